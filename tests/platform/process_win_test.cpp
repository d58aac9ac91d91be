// The Windows child-process runner against a real child (orvelle-test-args.exe, beside this
// program): the arguments arrive as given, a time-out ends the child, the exit status counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace orvelle {
namespace {

std::string child() {
  return executable_dir() + "\\orvelle-test-args.exe";
}

TEST(WindowsProcess, ArgumentsArriveAsGiven) {
  const std::vector<std::string> args = {
      "plain",      "two words",    "",         R"(say "hi")",
      R"(C:\dir\)", "C:\\my dir\\", R"(a\\"b)", "Z\u00fcrich \u65e5\u672c",
      "tab\there",
  };
  std::vector<std::string> argv = {child()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(process::run(argv, 30.0), want);
}

TEST(WindowsProcess, StatusAndTimeOut) {
  EXPECT_EQ(process::run({child(), "--exit", "0"}, 30.0), "bye\n");
  EXPECT_EQ(process::run({child(), "--exit", "3"}, 30.0), std::nullopt);
  EXPECT_EQ(process::run_any_status({child(), "--exit", "3"}, 30.0), "bye\n");
  EXPECT_EQ(process::run({child(), "--sleep-ms", "60000"}, 0.5), std::nullopt);
  EXPECT_EQ(process::run({executable_dir() + "\\no-such-program.exe"}), std::nullopt);
}

TEST(WindowsProcess, FindsProgramsOnPath) {
  const std::optional<std::string> old_path = get_env("PATH");
  ASSERT_TRUE(set_env("PATH", "C:\\nowhere;\"" + executable_dir() + "\";" + old_path.value_or("")));
  EXPECT_EQ(process::find_program("orvelle-test-args"), child());
  EXPECT_EQ(process::find_program("orvelle-test-args.exe"), child());
  EXPECT_TRUE(process::have("orvelle-test-args"));
  EXPECT_EQ(process::run({"orvelle-test-args", "x"}, 30.0), "x\n");
  EXPECT_FALSE(process::have("orvelle-no-such-tool"));
  if (old_path) set_env("PATH", *old_path);
}

}  // namespace
}  // namespace orvelle
