#include "platform/macos.h"

#include <cmath>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/macos_parse.h"
#include "platform/process.h"

namespace orvelle {
namespace {

using namespace quartz;

// A value read from a window's description: missing (no such key, or not of the expected type),
// unreadable (there, but it cannot be converted), or the value.
template <class T>
struct Read {
  bool failed = false;
  std::optional<T> value;
};

Read<long long> number_at(const Calls& q, CFDictionaryRef dict, CFStringRef key) {
  const void* v = q.CFDictionaryGetValue(dict, key);
  if (!v || q.CFGetTypeID(v) != q.CFNumberGetTypeID()) return {};
  std::int64_t n = 0;
  if (!q.CFNumberGetValue(static_cast<CFNumberRef>(v), kCFNumberSInt64Type, &n)) return {true, {}};
  return {false, static_cast<long long>(n)};
}

Read<std::string> string_at(const Calls& q, CFDictionaryRef dict, CFStringRef key) {
  const void* v = q.CFDictionaryGetValue(dict, key);
  if (!v || q.CFGetTypeID(v) != q.CFStringGetTypeID()) return {};
  const auto s = static_cast<CFStringRef>(v);
  const CFIndex max =
      q.CFStringGetMaximumSizeForEncoding(q.CFStringGetLength(s), kCFStringEncodingUTF8);
  if (max == kCFNotFound || max < 0) return {true, {}};
  std::vector<char> buffer(static_cast<std::size_t>(max) + 1);
  if (!q.CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(buffer.size()),
                            kCFStringEncodingUTF8))
    return {true, {}};
  // The frameworks promise UTF-8; a title still never reaches the buffer unchecked.
  return {false, text::sanitize_utf8(buffer.data())};
}

}  // namespace

MacosBackend::MacosBackend() : MacosBackend(quartz::system_calls()) {}

MacosBackend::MacosBackend(const quartz::Calls& calls) : calls_(calls) {}

std::optional<ActiveWindow> MacosBackend::get_active_window() {
  if (auto w = _active_via_quartz()) return w;
  return _active_via_applescript();
}

std::optional<ActiveWindow> MacosBackend::_active_via_quartz() const {
  const Calls& q = calls_;
  if (!q.has_window_list()) return std::nullopt;
  // Front-most first; no list at all counts as an empty one.
  const Owned list(q,
                   q.CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID));
  if (!list) return std::nullopt;
  const auto windows = static_cast<CFArrayRef>(list.get());
  const CFIndex count = q.CFArrayGetCount(windows);
  for (CFIndex i = 0; i < count; ++i) {
    const void* item = q.CFArrayGetValueAtIndex(windows, i);
    if (!item || q.CFGetTypeID(item) != q.CFDictionaryGetTypeID()) continue;
    const auto window = static_cast<CFDictionaryRef>(item);
    // Menus, the Dock, panels and overlays sit above layer 0; without a layer a window counts as
    // one of them.
    const Read<long long> layer = number_at(q, window, q.kCGWindowLayer);
    if (layer.value.value_or(1) != 0) continue;

    const Read<std::string> owner = string_at(q, window, q.kCGWindowOwnerName);
    const Read<std::string> name = string_at(q, window, q.kCGWindowName);
    const Read<long long> pid = number_at(q, window, q.kCGWindowOwnerPID);
    // A value that is there but cannot be read makes the whole answer doubtful: the AppleScript
    // route answers instead.
    if (owner.failed || name.failed || pid.failed) return std::nullopt;
    std::string app = owner.value.value_or("");
    if (app.empty()) app = "unknown";
    std::optional<long long> owner_pid = pid.value;
    if (owner_pid == 0) owner_pid.reset();
    return ActiveWindow{std::move(app), name.value.value_or(""), owner_pid};
  }
  return std::nullopt;
}

std::optional<ActiveWindow> MacosBackend::_active_via_applescript() const {
  auto out = process::run({"osascript", "-e", FRONTMOST_SCRIPT}, _TIMEOUT);
  if (!out) return std::nullopt;
  return ActiveWindow{macos_parse::applescript_app(*out), "", std::nullopt};
}

std::vector<std::pair<std::string, std::string>> MacosBackend::capabilities() {
  std::string window;
  if (_active_via_quartz()) {
    window = "Quartz window list (macOS)";
  } else if (_active_via_applescript()) {
    window = "System Events through osascript (macOS)";
  } else {
    window = "no method: the window list needs the Screen Recording permission for titles, "
             "osascript the Automation permission";
  }
  const bool quartz_idle = calls_.has_idle();
  return {{"window", window},
          {"idle", quartz_idle ? "Quartz event source (macOS)" : "ioreg IOHIDSystem (macOS)"}};
}

double MacosBackend::get_idle_seconds() {
  if (calls_.has_idle()) {
    const double seconds = calls_.CGEventSourceSecondsSinceLastEventType(
        kCGEventSourceStateHIDSystemState, kCGAnyInputEventType);
    // A value no clock can give means the call failed.
    if (std::isfinite(seconds) && seconds >= 0.0) return seconds;
  }
  return _idle_via_ioreg();
}

double MacosBackend::_idle_via_ioreg() const {
  // Its exit status plays no part: whatever it printed is read.
  auto out = process::run_any_status({"ioreg", "-c", "IOHIDSystem"}, _TIMEOUT);
  if (!out) return 0.0;
  return macos_parse::ioreg_idle_seconds(*out).value_or(0.0);
}

}  // namespace orvelle
