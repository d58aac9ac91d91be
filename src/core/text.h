// UTF-8 text helpers. Outside text (tool output, /proc, titles, server JSON, settings files) may be
// invalid UTF-8; it is sanitised where it enters so that nothing later produces invalid JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvelle::text {

// Valid UTF-8 unchanged; every invalid byte sequence becomes U+FFFD.
std::string sanitize_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Unicode white space (the characters Python's str.isspace() accepts).
bool is_space(char32_t c);
// Surrounding Unicode white space removed.
std::string trim(std::string_view s);
// Unicode simple lower-case mapping of every code point (utf8proc). Input is sanitised first.
std::string lower(std::string_view s);

// Code points of UTF-8 text (invalid bytes decode as U+FFFD) and back.
std::u32string to_u32(std::string_view s);
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t c);
// Decodes the code point at s[i] and advances i; an invalid sequence gives U+FFFD and one byte.
char32_t decode_one(std::string_view s, size_t& i);
// UTF-16, the text of the Windows wide APIs, from UTF-8 (invalid bytes become U+FFFD) and back (a
// surrogate without its partner becomes U+FFFD). Pure arithmetic, so it builds and is tested
// everywhere.
std::u16string to_utf16(std::string_view s);
std::string from_utf16(std::u16string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
// ASCII-only digits test: at least one character, all 0-9.
bool is_decimal_digits(std::string_view s);

// Numbers written as text, as settings files and the server may send them: surrounding white space
// allowed, one leading '+' accepted, nothing else around the digits. Absent for anything else,
// and for a value that is not finite or does not fit.
std::optional<double> parse_decimal(std::string_view s);
std::optional<long long> parse_whole(std::string_view s);

// The text without its trailing slashes ("https://host//" gives "https://host").
std::string strip_trailing_slashes(std::string s);

}  // namespace orvelle::text
