// Arguments quoted for a Windows command line, checked as text on every system; the Windows test
// programs also hand them to a real child and read them back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.h"

namespace orvelle {
namespace {

TEST(WindowsCommandLine, QuotesAsTheRuntimeSplits) {
  const struct {
    const char* what;
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {"plain words", {"C:\\bin\\tool.exe", "a", "b"}, R"("C:\bin\tool.exe" a b)"},
      {"the program name is always quoted, never escaped",
       {"C:\\Program Files\\t.exe"},
       R"("C:\Program Files\t.exe")"},
      {"blank inside", {"p", "two words", "tab\there"}, "\"p\" \"two words\" \"tab\there\""},
      {"empty argument", {"p", ""}, R"("p" "")"},
      {"quote", {"p", R"(say "hi")"}, R"("p" "say \"hi\"")"},
      {"backslashes are literal away from quotes", {"p", R"(C:\dir\file)"}, R"("p" C:\dir\file)"},
      {"backslashes before a quote are doubled", {"p", R"(a\"b)"}, R"("p" "a\\\"b")"},
      {"trailing backslashes inside quotes are doubled",
       {"p", "C:\\my dir\\"},
       R"("p" "C:\my dir\\")"},
      {"trailing backslash without quotes stays", {"p", "C:\\dir\\"}, R"("p" C:\dir\)"},
      {"UTF-8 passes through", {"p", "Zürich"}, R"("p" Zürich)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(process::windows_command_line(c.argv), c.want);
  }
}

}  // namespace
}  // namespace orvelle
