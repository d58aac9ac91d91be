#include "platform/browser.h"

#include <windows.h>

#include <objbase.h>
#include <shellapi.h>

#include "platform/win_text.h"

namespace orvelle {

bool open_in_browser(const std::string& url) {
  // The shell hands the URL to the user's default browser. Some shell extensions need COM on the
  // calling thread; it is set up here for the call when the thread has none yet.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // "open" on the URL alone: nothing in it can act as an option or a command.
  const HINSTANCE result =
      ShellExecuteW(nullptr, L"open", win::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) CoUninitialize();
  // Values above 32 mean success (the return type is historical).
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace orvelle
