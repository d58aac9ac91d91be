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

// Valid UTF-8 for the bytes of a title as a tool printed them. Bytes holding an ISO 2022 escape
// sequence (ESC, intermediate bytes, a final byte) are decoded as COMPOUND_TEXT: UTF-8 segments,
// ASCII in GL and the ISO 8859-1 right half in GR (the starting sets, and what ESC ( B and ESC - A
// choose again); other escape sequences are dropped, and bytes of a character set that cannot be
// decoded become U+FFFD. Bytes without such a sequence are only sanitised (sanitize_utf8): they
// cannot be told from UTF-8, which is what most titles are.
std::string decode_compound_text(std::string_view s);

}  // namespace orvelle::text
