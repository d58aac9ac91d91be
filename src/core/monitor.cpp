#include "core/monitor.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "core/classify_text.h"
#include "core/text.h"

namespace orvelle {

namespace {

using classify_detail::is_ascii_lower;
using classify_detail::lower_into;
using classify_detail::trim_view;
using classify_detail::Utf8;

// Any of these inside the lower-cased application name marks a browser.
constexpr std::array<std::string_view, 11> BROWSER_APPS = {
    "chrome", "chromium", "firefox", "msedge", "edge", "brave",
    "opera",  "vivaldi",  "safari",  "arc",    "zen"};

// Browsers end their titles with "<page> - <browser>"; some pages put the host last. Tried in
// this fixed order, whatever their positions in the title.
constexpr std::array<std::string_view, 5> kSeparators = {" - ", " \u2014 ", " | ", " \u00B7 ",
                                                         " \u2022 "};

// White space inside a character class: the characters of text::is_space (Python's
// str.isspace()). PCRE2's \s under UCP differs (it leaves out U+001C..U+001F and takes in U+180E),
// so a URL would keep a trailing U+001C that every other reading of the title trims.
#define ORVELLE_SPACE_CLASS                                                                  \
  "\\t\\n\\x0B\\f\\r\\x1C-\\x20\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}" \
  "\\x{202F}\\x{205F}\\x{3000}"
constexpr const char* URL_RE = "https?://[^" ORVELLE_SPACE_CLASS "<>\"']+";
// Before and after the host: white space, "|", "-", en dash, em dash, bullet, middle dot (and
// "/" or ":" after it, for a path or a port).
constexpr const char* DOMAIN_RE =
    "(?:^|[" ORVELLE_SPACE_CLASS
    "\\|\\-\u2013\u2014\u2022\u00B7])"
    "((?:www\\.)?[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+)"
    "(?:$|[" ORVELLE_SPACE_CLASS "\\|\\-\u2013\u2014\u2022\u00B7/:])";
#undef ORVELLE_SPACE_CLASS

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Titles are Unicode: the patterns match code points, fold case and read \s the Unicode way.
Code compile(const char* pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS, &err, &offset, nullptr));
  // Without JIT support the interpreter gives the same matches, only slower.
  if (code) pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

const pcre2_code* url_re() {
  static const Code code = compile(URL_RE);
  return code.get();
}

const pcre2_code* domain_re() {
  static const Code code = compile(DOMAIN_RE);
  return code.get();
}

// Byte range of capture group `group` of the first match in valid UTF-8 `subject`.
std::optional<std::string_view> search(const pcre2_code* re, std::string_view subject, int group) {
  if (re == nullptr) return std::nullopt;
  // Two groups suffice for both patterns; one buffer per thread avoids an allocation per call.
  thread_local MatchData md(pcre2_match_data_create(2, nullptr));
  if (!md) return std::nullopt;
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_NO_UTF_CHECK, md.get(), nullptr);
  if (rc <= group) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  if (ov[2 * group] == PCRE2_UNSET) return std::nullopt;
  return subject.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]);
}

std::string lowered(std::string_view s) {
  std::string out;
  lower_into(out, s);
  return out;
}

bool is_browser_valid(std::string_view app) {
  thread_local std::string buf;
  std::string_view low = app;
  if (!is_ascii_lower(app)) {
    lower_into(buf, app);
    low = buf;
  }
  for (auto needle : BROWSER_APPS)
    if (low.find(needle) != std::string_view::npos) return true;
  return false;
}

bool looks_like_host_valid(std::string_view raw) {
  std::string_view t = trim_view(raw);
  std::string buf;
  if (!is_ascii_lower(t)) {
    // Lower-casing can turn a non-ASCII letter into an ASCII one (the Kelvin sign into k).
    lower_into(buf, t);
    t = buf;
  }
  // Only ASCII letters, digits, "." and "-" are allowed, so bytes count as characters here.
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return t.size() >= 3 && t.size() <= 120 && t.find('.') != std::string_view::npos;
}

constexpr bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Host of "scheme://[userinfo@]host[:port]/...", or nullopt when there is none or the authority
// cannot be read (an unbalanced IPv6 bracket).
std::optional<std::string_view> url_host(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  char first = url[0];
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(url[i])) return std::nullopt;
  if (url.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  bool open = authority.find('[') != std::string_view::npos;
  bool close = authority.find(']') != std::string_view::npos;
  if (open != close) return std::nullopt;
  size_t at = authority.rfind('@');
  std::string_view hostinfo = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view host;
  size_t bracket = hostinfo.find('[');
  if (bracket != std::string_view::npos) {
    std::string_view inside = hostinfo.substr(bracket + 1);
    host = inside.substr(0, inside.find(']'));
  } else {
    host = hostinfo.substr(0, hostinfo.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

bool is_browser(const std::string& app) {
  Utf8 a(app);
  return is_browser_valid(a.view());
}

bool _looks_like_host(const std::string& text) {
  Utf8 t(text);
  return looks_like_host_valid(t.view());
}

std::string extract_url(const std::string& app, const std::string& title_in) {
  Utf8 clean(title_in);
  std::string_view title = trim_view(clean.view());
  if (title.empty()) return "";

  // A full URL anywhere in any application's title wins; sentence punctuation around it is not
  // part of it.
  if (title.find("://") != std::string_view::npos) {
    if (auto m = search(url_re(), title, 0)) {
      std::string_view url = *m;
      size_t end = url.find_last_not_of(".,);]");
      return std::string(url.substr(0, end == std::string_view::npos ? 0 : end + 1));
    }
  }

  bool has_dot = title.find('.') != std::string_view::npos;
  if (!has_dot) {
    Utf8 a(app);
    if (!is_browser_valid(a.view())) return "";
  }

  for (auto sep : kSeparators) {
    size_t pos = title.rfind(sep);
    if (pos == std::string_view::npos) continue;
    std::string_view part = trim_view(title.substr(pos + sep.size()));
    if (looks_like_host_valid(part)) return lowered(part);
  }

  // A host needs a dot; without one the search cannot match.
  if (!has_dot) return "";
  thread_local std::string padded;
  padded.clear();
  padded.reserve(title.size() + 2);
  padded.push_back(' ');
  padded.append(title);
  padded.push_back(' ');
  if (auto m = search(domain_re(), padded, 1)) return lowered(*m);
  return "";
}

std::string extract_domain(const std::string& url_or_host) {
  Utf8 clean(url_or_host);
  std::string_view s = trim_view(clean.view());
  if (s.empty()) return "";
  std::string_view host = s;
  if (s.find("://") != std::string_view::npos) {
    auto h = url_host(s);
    if (!h) return "";
    host = *h;
  }
  std::string out = lowered(host);
  if (text::starts_with(out, "www.")) out.erase(0, 4);
  return out;
}

}  // namespace orvelle
