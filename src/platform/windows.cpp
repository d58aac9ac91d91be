#include "platform/windows.h"

#include <windows.h>

#include <string_view>
#include <vector>

#include "platform/win_handle.h"
#include "platform/win_text.h"

namespace orvelle {
namespace {

std::string last_component(std::wstring_view path) {
  const size_t cut = path.find_last_of(L"\\/");
  return win::narrow(cut == std::wstring_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

std::optional<ActiveWindow> WindowsBackend::get_active_window() {
  try {
    HWND hwnd = GetForegroundWindow();
    if (!hwnd) return std::nullopt;

    const int n = GetWindowTextLengthW(hwnd);
    std::wstring title;
    if (n > 0) {
      // One unit more for the terminating NUL; the length is an upper bound, so the text ends at
      // the first NUL that GetWindowTextW wrote.
      std::vector<wchar_t> buf(static_cast<size_t>(n) + 1, L'\0');
      GetWindowTextW(hwnd, buf.data(), n + 1);
      title.assign(buf.data());
    }

    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    std::optional<long long> window_pid;
    if (pid != 0) window_pid = static_cast<long long>(pid);
    return ActiveWindow{_process_name(window_pid), win::narrow(title), window_pid};
  } catch (...) {
    return std::nullopt;
  }
}

std::string WindowsBackend::_process_name(std::optional<long long> pid) const {
  if (!pid || *pid == 0) return "unknown";
  try {
    // The limited right is granted for processes of other users and elevated ones too, where
    // PROCESS_QUERY_INFORMATION would be refused.
    win::UniqueHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(*pid)));
    if (!process) return "unknown";
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      DWORD size = static_cast<DWORD>(buf.size());
      if (QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size)) {
        const std::string name = last_component(std::wstring_view(buf.data(), size));
        return name.empty() ? "unknown" : name;
      }
      // Long paths (\\?\ prefixes, deep folders) exceed MAX_PATH; the limit is 32767 units.
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768) return "unknown";
      buf.resize(buf.size() * 4);
    }
  } catch (...) {
    return "unknown";
  }
}

double WindowsBackend::get_idle_seconds() {
  IdleTickCalls calls;
  calls.last_input = [](std::uint32_t& tick) {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    if (!GetLastInputInfo(&info)) return false;
    tick = info.dwTime;
    return true;
  };
  calls.now = [] { return static_cast<std::uint32_t>(GetTickCount()); };
  return idle_seconds_from_ticks(calls);
}

}  // namespace orvelle
