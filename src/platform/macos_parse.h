// Readers of what the macOS backend's command-line tools print: osascript's application name and
// ioreg's HIDIdleTime. Tool output is outside text and may be anything; each reader takes whatever
// it is handed.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvelle::macos_parse {

// The application osascript named: its output trimmed of surrounding white space, "unknown" when
// nothing is left. Valid UTF-8.
std::string applescript_app(std::string_view out);

// The idle time in `ioreg -c IOHIDSystem` output, in seconds: from the first line that holds
// "HIDIdleTime" and "=" and whose text after its first "=", trimmed, is decimal digits only (a
// count of nanoseconds). Lines whose value is anything else are passed over. Absent when no line
// gives a value. Always finite and not negative.
std::optional<double> ioreg_idle_seconds(std::string_view out);

}  // namespace orvelle::macos_parse
