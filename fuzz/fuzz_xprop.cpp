// The readers of tool output in the Linux backend: xprop's answers (the active window id, the
// window's title, pid and class, the type of WM_NAME), xprintidle's number, a /proc stat line
// with the command line that completes a cut name, and the title decoding for xdotool's bytes.
// Every reader gets the same input, as any of the tools may print anything.
//
// Invariants:
// - The window id starts with "0x", holds no ",", has no surrounding white space and is valid
//   UTF-8; it is absent exactly when the output has no "0x".
// - Titles and class names are valid UTF-8 (they go on into the buffer and JSON); a title has no
//   surrounding quote, a class name is never empty.
// - A pid is the digits' value (so its decimal text is theirs without leading zeros).
// - Idle seconds are finite and not negative.
// - A process name from stat lies inside the line; its completion only ever extends it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>

#include "core/compound_text.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "platform/linux_parse.h"

namespace {

bool is_space_free(std::string_view s) {
  return orvelle::text::trim(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelle;
  using namespace orvelle::linux_parse;
  FuzzedDataProvider in(data, size);
  const std::string cmdline = in.ConsumeRandomLengthString(64);
  const std::string out = in.ConsumeRemainingBytesAsString();

  const std::optional<std::string> wid = xprop_active_window(out);
  FUZZ_CHECK(wid.has_value() == (out.find("0x") != std::string::npos));
  if (wid) {
    FUZZ_CHECK(wid->rfind("0x", 0) == 0);
    FUZZ_CHECK(wid->find(',') == std::string::npos);
    FUZZ_CHECK(text::is_valid_utf8(*wid));
    FUZZ_CHECK(is_space_free(wid->substr(2)));
  }

  const XpropWindow w = xprop_window(out);
  FUZZ_CHECK(text::is_valid_utf8(w.title));
  FUZZ_CHECK(w.title.empty() || (w.title.front() != '"' && w.title.back() != '"'));
  FUZZ_CHECK(text::is_valid_utf8(w.wm_class));
  FUZZ_CHECK(!w.wm_class.empty());
  if (w.pid) FUZZ_CHECK(*w.pid >= 0);

  (void)xprop_wm_name_is_latin1(out);

  const std::string trimmed = text::trim(out);
  if (std::optional<long long> pid = parse_pid(trimmed)) {
    const size_t first = trimmed.find_first_not_of('0');
    const std::string digits = first == std::string::npos ? "0" : trimmed.substr(first);
    FUZZ_CHECK(std::to_string(*pid) == digits);
  }

  if (std::optional<double> idle = xprintidle_seconds(out)) {
    FUZZ_CHECK(std::isfinite(*idle) && *idle >= 0.0);
  }

  if (std::optional<std::string> name = stat_name(out)) {
    FUZZ_CHECK(!name->empty());
    FUZZ_CHECK(out.find(*name) != std::string::npos);
    const std::string whole = completed_name(*name, cmdline);
    FUZZ_CHECK(whole.rfind(*name, 0) == 0);
  }

  // The title bytes xdotool prints, read as the backend reads them.
  FUZZ_CHECK(text::is_valid_utf8(text::decode_compound_text(out)));
  const std::string title = text::decode_if_compound_text(out);
  FUZZ_CHECK(text::is_valid_utf8(title));
  if (out.find('\x1b') == std::string::npos) FUZZ_CHECK(title == text::sanitize_utf8(out));
  return 0;
}
