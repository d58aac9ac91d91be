#include "core/json_writer.h"

#include "core/numfmt.h"
#include "core/text.h"

#include <cmath>

namespace orvelle {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xf];
  out += kHex[(unit >> 8) & 0xf];
  out += kHex[(unit >> 4) & 0xf];
  out += kHex[unit & 0xf];
}

void append_value(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case T::number_float: {
      double d = v.get<double>();
      out += std::isfinite(d) ? format_float(d) : "null";
      return;
    }
    case T::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        append_value(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, key);
        out += ": ";
        append_value(out, e);
      }
      out += '}';
      return;
    }
    case T::binary: {
      // Never built by the agent; written as its bytes so the output stays valid JSON.
      out += '[';
      bool first = true;
      for (auto byte : v.get_binary()) {
        if (!first) out += ", ";
        first = false;
        out += std::to_string(static_cast<unsigned>(byte));
      }
      out += ']';
      return;
    }
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      // Plain ASCII runs are copied whole: the common case for window titles and app names.
      size_t j = i + 1;
      while (j < s.size()) {
        const auto b = static_cast<unsigned char>(s[j]);
        if (b < 0x20 || b >= 0x7f || b == '"' || b == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    char32_t c = text::decode_one(s, i);  // invalid bytes decode as U+FFFD
    switch (c) {
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (c < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(c));
    } else {
      unsigned u = static_cast<unsigned>(c) - 0x10000;
      append_u_escape(out, 0xd800 + (u >> 10));
      append_u_escape(out, 0xdc00 + (u & 0x3ff));
    }
  }
  out += '"';
}

std::string write_json(const nlohmann::ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace orvelle
