#include "core/compound_text.h"

#include <algorithm>
#include <optional>

#include "core/text.h"

namespace orvelle::text {
namespace {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char CSI = 0x9B;
constexpr char32_t kReplacement = 0xFFFD;

bool is_intermediate(unsigned char c) {
  return c >= 0x20 && c <= 0x2F;
}
bool is_final(unsigned char c) {
  return c >= 0x30 && c <= 0x7E;
}

unsigned char byte_at(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// One ISO 2022 escape sequence starting at s[at] (an ESC): its intermediate bytes and final byte.
struct Escape {
  std::string_view intermediates;
  char final_byte;
  size_t end;  // just past the sequence
};

std::optional<Escape> escape_at(std::string_view s, size_t at) {
  size_t j = at + 1;
  while (j < s.size() && is_intermediate(byte_at(s, j))) ++j;
  if (j >= s.size() || !is_final(byte_at(s, j))) return std::nullopt;
  return Escape{s.substr(at + 1, j - at - 1), s[j], j + 1};
}

// Where a broken escape sequence (an ESC with no final byte after its intermediates) ends.
size_t past_broken_escape(std::string_view s, size_t at) {
  size_t j = at + 1;
  while (j < s.size() && is_intermediate(byte_at(s, j))) ++j;
  return j;
}

// A control sequence (CSI, parameter bytes, intermediate bytes, final byte), which COMPOUND_TEXT
// uses for writing direction only: where it ends.
size_t past_control_sequence(std::string_view s, size_t at) {
  size_t j = at + 1;
  while (j < s.size() && byte_at(s, j) >= 0x30 && byte_at(s, j) <= 0x3F) ++j;
  while (j < s.size() && is_intermediate(byte_at(s, j))) ++j;
  if (j < s.size() && byte_at(s, j) >= 0x40 && byte_at(s, j) <= 0x7E) ++j;
  return j;
}

class Decoder {
 public:
  std::string run(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      const unsigned char c = byte_at(s, i);
      if (c == ESC) {
        i = escape(s, i);
      } else if (_utf8) {
        size_t end = s.find(static_cast<char>(ESC), i);
        if (end == std::string_view::npos) end = s.size();
        _out += sanitize_utf8(s.substr(i, end - i));
        i = end;
      } else if (c == CSI) {
        i = past_control_sequence(s, i);
      } else {
        byte(c);
        ++i;
      }
    }
    return std::move(_out);
  }

 private:
  enum class Set { ascii, latin1_right, unknown };

  void byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) {
      _out.push_back(static_cast<char>(c));  // controls and space mean the same in every set
    } else if (c < 0x7F) {
      append_utf8(_out, _gl == Set::ascii ? c : kReplacement);
    } else if (c >= 0xA0) {
      append_utf8(_out, _gr == Set::latin1_right ? c : kReplacement);  // U+00A0..U+00FF
    } else {
      append_utf8(_out, kReplacement);  // a C1 control has no place in a title
    }
  }

  // Acts on the escape sequence at s[at]; returns where decoding goes on.
  size_t escape(std::string_view s, size_t at) {
    if (at + 1 < s.size() && s[at + 1] == '[')
      return past_control_sequence(s, at + 1);  // 7-bit CSI
    auto e = escape_at(s, at);
    if (!e) return past_broken_escape(s, at);
    const std::string_view in = e->intermediates;
    const char f = e->final_byte;
    if (in == "%" && (f == 'G' || f == '@')) {
      _utf8 = f == 'G';
    } else if (in == "%/" && f >= '0' && f <= '4') {
      return extended_segment(s, e->end);
    } else if (_utf8) {
      // Only ESC % @ leaves a UTF-8 segment; anything else inside it is dropped.
    } else if (in == "(" || in == "$(" || in == "$") {
      _gl = in == "(" && f == 'B' ? Set::ascii : Set::unknown;
    } else if (in == ")" || in == "-" || in == "$)") {
      _gr = in == "-" && f == 'A' ? Set::latin1_right : Set::unknown;
    }
    return e->end;
  }

  // An extended segment (ESC % / F M L, then M*128+L bytes of "name STX text") in an encoding
  // named by its writer: shown as one U+FFFD.
  size_t extended_segment(std::string_view s, size_t at) {
    append_utf8(_out, kReplacement);
    if (s.size() - at < 2) return s.size();
    const size_t len = (byte_at(s, at) & 0x7Fu) * 128u + (byte_at(s, at + 1) & 0x7Fu);
    return std::min(s.size(), at + 2 + len);
  }

  std::string _out;
  Set _gl = Set::ascii;
  Set _gr = Set::latin1_right;
  bool _utf8 = false;
};

bool has_escape_sequence(std::string_view s) {
  for (size_t at = s.find(static_cast<char>(ESC)); at != std::string_view::npos;
       at = s.find(static_cast<char>(ESC), at + 1)) {
    if (at + 1 < s.size() && is_intermediate(byte_at(s, at + 1))) return true;
  }
  return false;
}

}  // namespace

std::string decode_compound_text(std::string_view s) {
  return Decoder().run(s);
}

std::string decode_if_compound_text(std::string_view s) {
  if (!has_escape_sequence(s)) return sanitize_utf8(s);
  return decode_compound_text(s);
}

}  // namespace orvelle::text
