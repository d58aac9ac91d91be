// The backend of systems without one of their own, and of machines without a desktop: no window
// and never idle, so the agent keeps recording ("unknown", empty title) and nothing fails.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace orvelle {

class FallbackBackend final : public PlatformBackend {
 public:
  static constexpr const char* BACKEND_NAME = "fallback";

  std::string backend_name() const override { return BACKEND_NAME; }
  std::optional<ActiveWindow> get_active_window() override { return std::nullopt; }
  double get_idle_seconds() override { return 0.0; }
  std::vector<std::pair<std::string, std::string>> capabilities() override {
    return {{"window", "no method: this system has no desktop backend"},
            {"idle", "no method: this system has no desktop backend"}};
  }
};

}  // namespace orvelle
