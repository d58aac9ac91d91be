// COMPOUND_TEXT, the ISO 2022 based encoding that xterm and many older X programs use for the
// WM_NAME title (they set no _NET_WM_NAME). `xdotool getwindowname` prints those bytes as they are:
// UTF-8 runs between ESC % G and ESC % @, ISO 8859-1 elsewhere, with ESC sequences that switch
// character sets.
//
// Thread safety: pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

namespace orvelle::text {

// Valid UTF-8 for bytes known to be COMPOUND_TEXT, or STRING (ISO 8859-1, which COMPOUND_TEXT
// starts out as): UTF-8 segments, ASCII in GL and the ISO 8859-1 right half in GR (the starting
// sets, and what ESC ( B and ESC - A choose again); other escape sequences are dropped, and bytes
// of a character set that cannot be decoded become U+FFFD.
std::string decode_compound_text(std::string_view s);

// For the bytes of a title as a tool printed them, of a type not known: decode_compound_text()
// when they hold an ISO 2022 escape sequence (ESC, intermediate bytes, a final byte); otherwise
// only sanitised (sanitize_utf8), as nothing tells them from UTF-8, which most titles are.
std::string decode_if_compound_text(std::string_view s);

}  // namespace orvelle::text
