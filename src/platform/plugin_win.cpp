// The plugin loader on Windows: LoadLibraryExW and GetProcAddress.
#include <windows.h>

#include <algorithm>
#include <string_view>

#include "platform/plugin_library.h"
#include "platform/win_text.h"
#include "plugin_abi/tray.h"

// The "win32" tray back end (plugins/tray_win32), linked into the agent.
extern "C" const OrvellePluginHeader* orvelle_tray_win32(void);

namespace orvelle::plugin_library {

std::string file_name(const std::string& name) {
  return "liborvelle-" + name + ".dll";
}

void* open(const std::string& path, std::string& error) {
  // A plugin's own libraries (a toolkit's DLLs) are looked for in its directory, then in the
  // executable's (where Tcl/Tk lie) and the system's; LOAD_WITH_ALTERED_SEARCH_PATH would leave
  // the executable's out. The flags want an absolute path with backslashes.
  std::wstring wide = win::widen(path);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  const bool absolute =
      wide.size() > 2 && (wide[1] == L':' || (wide[0] == L'\\' && wide[1] == L'\\'));
  const DWORD search =
      absolute ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS : 0;
  // No "cannot find a DLL" dialog box for a missing dependency: the failure is reported instead.
  const UINT old_mode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE library = LoadLibraryExW(wide.c_str(), nullptr, search);
  const DWORD err = GetLastError();
  SetErrorMode(old_mode);
  if (!library) error = path + ": " + win::error_text(err);
  return reinterpret_cast<void*>(library);
}

void* find(void* library, const char* symbol, const std::string& path, std::string& error) {
  FARPROC address = GetProcAddress(static_cast<HMODULE>(library), symbol);
  if (!address) error = path + ": undefined symbol: " + symbol;
  return reinterpret_cast<void*>(address);
}

void close(void* library) noexcept {
  FreeLibrary(static_cast<HMODULE>(library));
}

// The shell's notification area is part of every Windows desktop, as GDI is for the screen grab,
// so its tray is linked into the agent rather than shipped as a DLL; it is handed out under the
// name and entry a DLL of it would have.
const OrvellePluginHeader* built_in(const std::string& name, const char* entry_symbol) {
  if (name == "tray_win32" && std::string_view(entry_symbol) == ORVELLE_TRAY_PLUGIN_ENTRY)
    return orvelle_tray_win32();
  return nullptr;
}

}  // namespace orvelle::plugin_library
