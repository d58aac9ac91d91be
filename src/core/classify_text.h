// Allocation-light text helpers shared by the classifier and the website inference. Both run on
// every activity sample, so the usual all-ASCII title takes paths that borrow instead of copying;
// anything else goes through the Unicode helpers of core/text.h.
#pragma once

#include "core/text.h"

#include <utf8proc.h>

#include <string>
#include <string_view>

namespace orvelle::classify_detail {

inline bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Valid UTF-8 view of outside text: the input itself when it is valid, else a sanitised copy
// (invalid sequences as U+FFFD). Pinned in place because the view may point into the copy.
class Utf8 {
 public:
  explicit Utf8(std::string_view s) {
    if (is_ascii(s) || text::is_valid_utf8(s)) {
      view_ = s;
    } else {
      own_ = text::sanitize_utf8(s);
      view_ = own_;
    }
  }
  Utf8(const Utf8&) = delete;
  Utf8& operator=(const Utf8&) = delete;

  std::string_view view() const { return view_; }

 private:
  std::string own_;
  std::string_view view_;
};

// Surrounding Unicode white space removed from valid UTF-8, without copying.
inline std::string_view trim_view(std::string_view s) {
  auto space_at = [&](size_t i, size_t end) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return text::is_space(c);
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(end - i), &cp);
    return n > 0 && text::is_space(static_cast<char32_t>(cp));
  };
  auto width_at = [&](size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  };
  size_t b = 0, e = s.size();
  while (b < e && space_at(b, e)) b += static_cast<size_t>(width_at(b));
  while (e > b) {
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!space_at(start, e)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Unicode lower case of valid UTF-8 into a reusable buffer.
inline void lower_into(std::string& out, std::string_view s) {
  out.clear();
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      out = text::lower(s);
      return;
    }
    out.push_back(u >= 'A' && u <= 'Z' ? static_cast<char>(u + 32) : c);
  }
}

// True when lower-casing would leave the text as it is, so it can be used without a copy.
inline bool is_ascii_lower(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u >= 'A' && u <= 'Z')) return false;
  }
  return true;
}

}  // namespace orvelle::classify_detail
