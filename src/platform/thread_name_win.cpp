#include "platform/thread_name.h"

#include <windows.h>

#include "platform/win_text.h"

namespace orvelle {

void set_current_thread_name(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up at run time so that the agent
  // still starts on a system without it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC f = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    return reinterpret_cast<SetDescription>(reinterpret_cast<void*>(f));
  }();
  if (set_description && name) set_description(GetCurrentThread(), win::widen(name).c_str());
}

}  // namespace orvelle
