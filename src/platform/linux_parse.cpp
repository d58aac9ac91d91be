#include "platform/linux_parse.h"

#include <charconv>
#include <system_error>

#include "core/text.h"

namespace orvelle::linux_parse {
namespace {

std::string strip_quotes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return std::string(s.substr(b, e - b));
}

// Trimmed text after the first "=" of a line that is known to hold one.
std::string value_after_equals(std::string_view line) {
  return text::trim(line.substr(line.find('=') + 1));
}

bool contains(std::string_view s, std::string_view what) {
  return s.find(what) != std::string_view::npos;
}

}  // namespace

std::optional<long long> parse_pid(std::string_view s) {
  if (!text::is_decimal_digits(s)) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::string> xprop_active_window(std::string_view out) {
  size_t at = out.find("0x");
  if (at == std::string_view::npos) return std::nullopt;
  std::string rest = text::trim(out.substr(at + 2));
  rest = text::trim(std::string_view(rest).substr(0, rest.find(',')));
  return "0x" + rest;
}

XpropWindow xprop_window(std::string_view all) {
  XpropWindow w;
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);

    if (!contains(line, "=")) continue;
    if (contains(line, "_NET_WM_NAME")) {
      w.title = strip_quotes(value_after_equals(line));
    } else if (contains(line, "_NET_WM_PID")) {
      if (auto p = parse_pid(value_after_equals(line))) w.pid = p;
    } else if (contains(line, "WM_CLASS")) {
      // Instance and class name, each quoted: the last piece (the class) names the application.
      std::string_view value = line.substr(line.find('=') + 1);
      size_t comma = value.rfind(',');
      std::string last = strip_quotes(
          text::trim(comma == std::string_view::npos ? value : value.substr(comma + 1)));
      if (!last.empty()) w.wm_class = std::move(last);
    }
  }
  return w;
}

bool xprop_wm_name_is_latin1(std::string_view out) {
  if (contains(out, "_NET_WM_NAME(")) return false;
  return contains(out, "WM_NAME(STRING)") || contains(out, "WM_NAME(COMPOUND_TEXT)");
}

std::optional<double> xprintidle_seconds(std::string_view out) {
  const std::string ms = text::trim(out);
  if (!text::is_decimal_digits(ms)) return std::nullopt;
  // Digits only; a number too large for a double still counts as unusable.
  double v = 0.0;
  auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v / 1000.0;
}

std::optional<std::string> stat_name(std::string_view stat) {
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return std::nullopt;
  }
  std::string name(stat.substr(open + 1, close - open - 1));
  if (name.empty()) return std::nullopt;
  return name;
}

std::string completed_name(std::string name, std::string_view cmdline) {
  std::string_view arg0 = cmdline.substr(0, cmdline.find('\0'));
  size_t slash = arg0.rfind('/');
  std::string_view base = slash == std::string_view::npos ? arg0 : arg0.substr(slash + 1);
  if (base.size() > name.size() && text::starts_with(base, name)) name = std::string(base);
  return name;
}

}  // namespace orvelle::linux_parse
