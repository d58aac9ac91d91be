#include "platform/paths.h"

#include <windows.h>

#include <string_view>
#include <vector>

#include "platform/win_text.h"

#ifndef ORVELLE_BUNDLED
#define ORVELLE_BUNDLED 0
#endif

namespace orvelle {

std::string executable_dir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      const std::wstring_view path(buf.data(), n);
      const size_t cut = path.find_last_of(L"\\/");
      if (cut == std::wstring_view::npos) return {};
      // "C:\agent.exe" lives in "C:\", not in "C:".
      const size_t keep = (cut == 2 && path[1] == L':') ? cut + 1 : cut;
      return win::narrow(path.substr(0, keep));
    }
    // Cut to fit: a longer path (up to the system's 32767 units) needs a bigger buffer.
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 4);
  }
}

std::optional<std::string> install_dir() {
  if constexpr (ORVELLE_BUNDLED) {
    std::string dir = executable_dir();
    if (!dir.empty()) return dir;
  }
  return std::nullopt;
}

}  // namespace orvelle
