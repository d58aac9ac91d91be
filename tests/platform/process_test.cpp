#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "helpers.h"

namespace orvelle {
namespace {

using testing::TempDir;
using Out = std::optional<std::string>;

struct RunCase {
  const char* what;
  std::vector<std::string> argv;
  Out run;  // what run() gives
  Out any;  // what run_any_status() gives
};

TEST(ProcessRun, OutputStatusAndStartFailures) {
  const RunCase cases[] = {
      {"whole output", {"sh", "-c", "printf 'a\\nb'"}, "a\nb", "a\nb"},
      {"stderr discarded", {"sh", "-c", "echo out; echo err >&2"}, "out\n", "out\n"},
      {"empty output", {"true"}, "", ""},
      {"stdin is /dev/null", {"cat"}, "", ""},
      {"exit status 3", {"sh", "-c", "printf x; exit 3"}, std::nullopt, "x"},
      {"killed by a signal", {"sh", "-c", "printf y; kill -9 $$"}, std::nullopt, "y"},
      {"invalid UTF-8",
       {"printf", "\\377a\\303"},
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD",
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD"},
      {"no such program", {"orvelle-no-such-program"}, std::nullopt, std::nullopt},
      {"not executable", {"/etc/passwd"}, std::nullopt, std::nullopt},
      {"a directory", {"/tmp"}, std::nullopt, std::nullopt},
      {"no command", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(process::run(c.argv), c.run);
    EXPECT_EQ(process::run_any_status(c.argv), c.any);
  }
  EXPECT_TRUE(testing::no_children());
}

TEST(ProcessRun, NoDescriptorReachesTheChild) {
  // A descriptor opened without O_CLOEXEC, as some library might.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  auto out = process::run({"sh", "-c", "exec ls /proc/$$/fd"});
  ::close(stray);
  // ls lists its own descriptors: the three standard ones and the one it reads the list with.
  EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST(ProcessRun, LargeOutputIsReadWhole) {
  auto out = process::run({"head", "-c", "300000", "/dev/zero"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 300000u);
}

struct HangCase {
  const char* what;
  std::string script;  // "$1" is a file to write the pid of a grandchild to
};

TEST(ProcessRun, HangingChildrenAreKilledWithTheirGroupAndReaped) {
  const HangCase cases[] = {
      {"sleeps", "echo $$ > \"$1\"; exec /bin/sleep 30"},
      {"closed its output first", "echo $$ > \"$1\"; exec >&-; exec /bin/sleep 30"},
      {"grandchild holds the pipe", "/bin/sleep 30 & echo $! > \"$1\"; /bin/sleep 30"},
      {"never stops writing", "echo $$ > \"$1\"; exec yes"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto pidfile = dir.path() / "pid";
    const int fds_before = testing::count_open_fds();
    EXPECT_EQ(process::run({"sh", "-c", c.script, "sh", pidfile.string()}, 0.3), std::nullopt);
    EXPECT_EQ(testing::count_open_fds(), fds_before);
    EXPECT_TRUE(testing::no_children());
    const pid_t pid = std::stoi(testing::read_file(pidfile));
    EXPECT_TRUE(testing::ends_soon(pid));
  }
}

TEST(ProcessRun, GrandchildHoldingThePipeDoesNotDelayAFinishedChild) {
  TempDir dir;
  const auto pidfile = dir.path() / "pid";
  // The child prints and exits at once; its background grandchild keeps the pipe open.
  auto out = process::run(
      {"sh", "-c", "/bin/sleep 30 & echo $! > \"$1\"; echo done", "sh", pidfile.string()}, 5.0);
  const pid_t grandchild = std::stoi(testing::read_file(pidfile));
  ::kill(grandchild, SIGKILL);
  EXPECT_EQ(out, "done\n");
  EXPECT_TRUE(testing::ends_soon(grandchild));
}

// Lines come while the program runs: the first is seen before the program has written the second
// (which it does only once the test has answered through a file).
TEST(ProcessRunLines, LinesArriveAsWrittenAndTheStatusCounts) {
  TempDir dir;
  const auto go = dir.path() / "go";
  std::vector<std::string> lines;
  const auto ok = process::run_lines(
      {"sh", "-c",
       "printf 'one\\n'; while [ ! -e \"$1\" ]; do sleep 0.01; done; printf 'tw\\377o\\n\\nlast'",
       "sh", go.string()},
      [&](const std::string& line) {
        lines.push_back(line);
        if (line == "one") std::ofstream(go) << "go";
      },
      10.0);
  EXPECT_EQ(ok, std::optional<bool>(true));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "tw\xEF\xBF\xBDo", "", "last"}));

  const struct {
    const char* what;
    std::vector<std::string> argv;
    std::optional<bool> result;
    std::vector<std::string> lines;
  } cases[] = {
      {"exit status 1", {"sh", "-c", "echo a; exit 1"}, false, {"a"}},
      {"nothing printed", {"true"}, true, {}},
      {"no such program", {"orvelle-no-such-program"}, std::nullopt, {}},
      {"times out", {"sh", "-c", "echo a; exec sleep 30"}, std::nullopt, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got;
    EXPECT_EQ(process::run_lines(
                  c.argv, [&](const std::string& l) { got.push_back(l); }, 0.5),
              c.result);
    EXPECT_EQ(got, c.lines);
  }
}

TEST(ProcessHave, SearchesPathForExecutableFiles) {
  TempDir dir;
  testing::write_tool(dir.path(), "tool", "exit 0");
  testing::write_file(dir.path() / "plain", "data", std::filesystem::perms::owner_read);
  std::filesystem::create_directory(dir.path() / "folder");
  std::filesystem::permissions(dir.path() / "folder", std::filesystem::perms::owner_all);

  testing::ScopedEnv path("PATH", dir.str() + ":/usr/bin:/bin");
  const std::pair<std::string, bool> cases[] = {
      {"tool", true}, {"sh", true},      {"plain", false},        {"folder", false},
      {"", false},    {"/bin/sh", true}, {"no-such-tool", false},
  };
  for (const auto& [name, found] : cases) EXPECT_EQ(process::have(name), found) << name;

  // Looked up again on every call.
  std::filesystem::remove(dir.path() / "tool");
  EXPECT_FALSE(process::have("tool"));
  testing::ScopedEnv empty("PATH", "");
  EXPECT_FALSE(process::have("sh"));
}

TEST(ProcessSpawnDetached, DoesNotWaitAndLeavesNoZombie) {
  TempDir dir;
  const auto pidfile = dir.path() / "pid";
  const int fds_before = testing::count_open_fds();
  ASSERT_TRUE(process::spawn_detached(
      {"sh", "-c", "echo $$ > \"$1\".tmp && mv \"$1\".tmp \"$1\"; exec /bin/sleep 30", "sh",
       pidfile.string()}));
  testing::eventually([&] { return std::filesystem::exists(pidfile); }, std::chrono::seconds(5));
  const pid_t pid = std::stoi(testing::read_file(pidfile));
  // Still running after the call returned, then reaped in the background once it ends.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testing::eventually(
      [pid] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); },
      std::chrono::seconds(5)));
  EXPECT_EQ(testing::count_open_fds(), fds_before);

  EXPECT_FALSE(process::spawn_detached({"orvelle-no-such-program"}));
  EXPECT_FALSE(process::spawn_detached({}));
}

}  // namespace
}  // namespace orvelle
