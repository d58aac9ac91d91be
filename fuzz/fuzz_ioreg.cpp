// The readers of the macOS backend's tool output: ioreg's HIDIdleTime and osascript's application
// name. Both get the same input, as either tool may print anything.
//
// Invariants:
// - Idle seconds are finite and not negative, and only ever come from output that names
//   HIDIdleTime.
// - The first line that gives a value decides: what follows it never changes the answer, and a
//   good line put in front always wins.
// - The application name is valid UTF-8, never empty, with no surrounding white space.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>

#include "core/text.h"
#include "fuzz_support.h"
#include "platform/macos_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvelle;
  using namespace orvelle::macos_parse;
  FuzzedDataProvider in(data, size);
  const std::string tail = in.ConsumeRandomLengthString(256);
  const std::string out = in.ConsumeRemainingBytesAsString();

  const std::optional<double> idle = ioreg_idle_seconds(out);
  if (idle) {
    FUZZ_CHECK(std::isfinite(*idle) && *idle >= 0.0);
    FUZZ_CHECK(out.find("HIDIdleTime") != std::string::npos);
    FUZZ_CHECK(ioreg_idle_seconds(out + "\n" + tail) == idle);
  }
  FUZZ_CHECK(ioreg_idle_seconds("\"HIDIdleTime\" = 5000000000\n" + out) == 5.0);

  const std::string app = applescript_app(out);
  FUZZ_CHECK(!app.empty());
  FUZZ_CHECK(text::is_valid_utf8(app));
  FUZZ_CHECK(text::trim(app) == app);
  return 0;
}
