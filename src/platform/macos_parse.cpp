#include "platform/macos_parse.h"

#include <charconv>
#include <cmath>

#include "core/text.h"

namespace orvelle::macos_parse {

std::string applescript_app(std::string_view out) {
  std::string app = text::trim(text::sanitize_utf8(out));
  return app.empty() ? "unknown" : app;
}

std::optional<double> ioreg_idle_seconds(std::string_view out) {
  while (!out.empty()) {
    const size_t end = out.find('\n');
    std::string_view line = out.substr(0, end);
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);

    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.find("HIDIdleTime") == std::string_view::npos)
      continue;
    const std::string value = text::trim(line.substr(eq + 1));
    if (!text::is_decimal_digits(value)) continue;
    // Read as a double at once: the count may have more digits than any integer type holds.
    double ns = 0.0;
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ns);
    if (ec != std::errc() || ptr != value.data() + value.size() || !std::isfinite(ns)) continue;
    return ns / 1000000000.0;
  }
  return std::nullopt;
}

}  // namespace orvelle::macos_parse
