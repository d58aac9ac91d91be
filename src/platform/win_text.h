// Text at the edge of the Windows wide (UTF-16) APIs, for the *_win.cpp sources only: everything
// inside the program is UTF-8, and every call into the system goes through the "W" functions with
// text converted here, so no path or title ever passes through the ANSI code page.
#pragma once

#include <string>
#include <string_view>

#include "core/text.h"

namespace orvelle::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the wide APIs take UTF-16 units");

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
inline std::wstring widen(std::string_view utf8) {
  const std::u16string u = text::to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// UTF-16 (as the system hands it out, possibly with unpaired surrogates) to valid UTF-8.
inline std::string narrow(std::wstring_view wide) {
  return text::from_utf16(std::u16string(wide.begin(), wide.end()));
}

// The system's message for a Win32 error code, in UTF-8 and without the trailing line end;
// "error N" when the system has none.
std::string error_text(unsigned long code);

// The errno value closest to a Win32 error code, so that callers which name failures by errno
// (the settings, the buffer) read the same on every system. EIO for anything unusual.
int errno_from(unsigned long code);

}  // namespace orvelle::win
