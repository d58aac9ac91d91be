// The backend of a Wayland session on Linux. The compositor, not an X server, knows the focused
// window and the user's input, so each capability is a chain of methods (session.h): the
// compositor's own protocols through the Wayland plugin (zwlr_foreign_toplevel_manager_v1 for the
// window; ext_idle_notifier_v1, else org_kde_kwin_idle, for idle time), GNOME's over the session
// bus (the orvelle Shell extension; Mutter's IdleMonitor), first in a GNOME session and after
// the protocols elsewhere, KWin's over the session bus (the orvelle-focus script, which calls
// the agent back), first in a KDE Plasma session and after the protocols elsewhere, and for the
// window the X11 tools last, which see only XWayland windows. No X11 tool answers for idle time
// here: XWayland sees no input given to native windows, and would call a typing user idle.
//
// Thread affinity: the run-loop thread (or a command's main thread), like every backend.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux.h"
#include "platform/platform.h"
#include "platform/session.h"
#include "platform/session_bus.h"

struct OrvelleWaylandApi;
struct OrvelleWayland;

namespace orvelle {

// One connection to the compositor through the Wayland plugin, opened when first needed and
// opened again after it was lost.
class WaylandLink {
 public:
  WaylandLink() = default;
  ~WaylandLink();
  WaylandLink(const WaylandLink&) = delete;
  WaylandLink& operator=(const WaylandLink&) = delete;

  // The connection, opening it when there is none; nullptr with the reason in `why`.
  OrvelleWayland* get(std::string& why);
  const OrvelleWaylandApi* api() const { return api_; }
  // Closes the connection after a failure; the next get() opens a new one.
  void drop();
  // Counts the connections opened, so that a watch set on an earlier one is set again.
  unsigned generation() const { return generation_; }

 private:
  const OrvelleWaylandApi* api_ = nullptr;
  OrvelleWayland* wl_ = nullptr;
  unsigned generation_ = 0;
};

class WaylandBackend final : public PlatformBackend {
 public:
  // The same name as the X11 backend: it is the Linux backend, in another kind of session.
  static constexpr const char* BACKEND_NAME = "linux";
  // How long a capability that nothing serves waits before it probes again, in seconds.
  static constexpr double RETRY_SECONDS = 30.0;

  WaylandBackend();

  std::string backend_name() const override { return BACKEND_NAME; }
  std::optional<ActiveWindow> get_active_window() override;
  double get_idle_seconds() override;
  std::vector<std::pair<std::string, std::string>> capabilities() override;
  void set_idle_threshold(double seconds) override;
  void set_reporter(std::function<void(const std::string& line, bool problem)> report) override;
  // Unloads the KWin script, if it was loaded.
  void release() override;

 private:
  SessionMethod<double> idle_method(unsigned protocol, std::string name);
  std::vector<SessionMethod<std::optional<ActiveWindow>>> window_methods();
  std::vector<SessionMethod<double>> idle_methods();

  LinuxBackend x11_;
  WaylandLink link_;
  BusLink bus_;
  // The connection the KWin script calls back on: a name of its own, kept while the script runs.
  BusLink kwin_bus_;
  // The window chain's answer: the focused window, or absent when none has the focus.
  SessionChain<std::optional<ActiveWindow>> window_;
  SessionChain<double> idle_;
  double threshold_ = 0;
  // The watch in place: the connection it was set on and its time-out, per protocol.
  unsigned watch_generation_ = 0;
  unsigned watch_protocol_ = 0;
  double watch_threshold_ = -1;
};

}  // namespace orvelle
