// The log file over real streams and real files: the streams print exactly what they printed
// without it, each line reaches the file whole with its date and time, a secret never does, and
// the files rotate at their limit and stay the owner's.
#include "agent/log_file.h"
#include "log_reading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvelle::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

const std::string kOpened = "--- log opened ---";
const std::string kClosed = "--- log closed ---";

// The lines between the opening and closing marks of a log file that held one run.
Lines run_lines(const fs::path& file) {
  Lines lines = logged_lines(file);
  if (!lines.empty() && lines.front() == kOpened) lines.erase(lines.begin());
  if (!lines.empty() && lines.back() == kClosed) lines.pop_back();
  return lines;
}

TEST(LogFile, CopiesEachLineWithItsTimeAndLeavesTheStreamsAsTheyWere) {
  TempDir dir;
  const fs::path path = dir / "state" / "orvelle" / "agent.log";
  std::ostringstream out, err;
  {
    const LogFile log(path.string(), {&out, &err, &out});
    ASSERT_TRUE(log.active());
    out << "[orvelle] one\n";
    out << "two, " << 2 << " parts" << std::endl;
    err << "orvelle-agent: an error {} with braces" << std::endl;
    out << "half ";
    out << "and half\nunfinished";
  }
  EXPECT_EQ(out.str(), "[orvelle] one\ntwo, 2 parts\nhalf and half\nunfinished");
  EXPECT_EQ(err.str(), "orvelle-agent: an error {} with braces\n");
  EXPECT_THAT(logged_lines(path), ElementsAre(kOpened, "[orvelle] one", "two, 2 parts",
                                              "orvelle-agent: an error {} with braces",
                                              "half and half", "unfinished", kClosed));

  // Closed, the log takes nothing more and the streams are their own again.
  out << "after\n";
  EXPECT_EQ(out.str(),
            "[orvelle] one\ntwo, 2 parts\nhalf and half\nunfinished"
            "after\n");
  EXPECT_EQ(logged_lines(path).size(), 7u);

  EXPECT_EQ(mode_bits(path), 0600u);
  EXPECT_EQ(mode_bits(path.parent_path()), 0700u);
  EXPECT_EQ(mode_bits(path.parent_path().parent_path()), 0700u);
}

TEST(LogFile, AnotherRunAppendsAndAWiderModeIsNarrowed) {
  TempDir dir;
  const fs::path path = dir / "agent.log";
  std::ofstream(path) << "an earlier line\n";
  fs::permissions(path, fs::perms(0644));
  std::ostringstream out;
  {
    const LogFile log(path.string(), {&out});
    out << "now\n";
  }
  EXPECT_THAT(logged_lines(path),
              ElementsAre("NO TIME STAMP: an earlier line", kOpened, "now", kClosed));
  EXPECT_EQ(mode_bits(path), 0600u);
}

TEST(LogFile, LinesOfThreadsPrintingAtOnceStayWhole) {
  TempDir dir;
  const fs::path path = dir / "agent.log";
  std::ostringstream out;
  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  {
    const LogFile log(path.string(), {&out});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&out, t] {
        // A stream of its own over the shared buffer, as std::cout and the agent's stream are
        // for the threads that print: each line goes out in several pieces. (The buffer the
        // stream now writes to, not the string stream's own.)
        std::ostream mine(static_cast<std::ostream&>(out).rdbuf());
        for (int i = 0; i < kLines; ++i) {
          mine << "thread " << t;
          std::this_thread::yield();
          mine << " line " << i << '\n';
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  const Lines lines = run_lines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line, "thread " + std::to_string(t) + " line " + std::to_string(i));
    EXPECT_EQ(i, next[t]++) << "each thread's lines in the order it printed them";
  }
}

TEST(LogFile, SecretsNeverReachTheFile) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::vector<std::string> pieces;  // written one after the other
    std::string logged;
  };
  const Case cases[] = {
      {"a token in a line", {"tok-123"}, {"user=tok-123 org=x\n"}, "user=[hidden] org=x"},
      {"twice, and cut across writes",
       {"tok-123"},
       {"a tok-", "123 b tok", "-123\n"},
       "a [hidden] b [hidden]"},
      {"the token and a password", {"tok-123", "pw"}, {"pw tok-123\n"}, "[hidden] [hidden]"},
      {"of two that start at one place, the longer",
       {"abc", "abcdef"},
       {"xabcdefx abc\n"},
       "x[hidden]x [hidden]"},
      {"a replacement is not searched again", {"[hidden]x", "se"}, {"sex\n"}, "[hidden]x"},
      {"an empty secret hides nothing", {""}, {"plain\n"}, "plain"},
      {"nothing to hide", {}, {"plain\n"}, "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "agent.log";
    std::ostringstream out;
    std::string printed;
    {
      const LogFile log(path.string(), {&out});
      std::vector<LogSecret> hidden;
      for (const auto& s : c.secrets) hidden.emplace_back(s);
      for (const auto& piece : c.pieces) {
        out << piece << std::flush;
        printed += piece;
      }
    }
    EXPECT_EQ(out.str(), printed);
    EXPECT_THAT(run_lines(path), ElementsAre(c.logged));
  }
}

TEST(LogFile, ASecretIsHiddenWhileItsGuardLives) {
  TempDir dir;
  const fs::path path = dir / "agent.log";
  std::ostringstream out;
  {
    const LogFile log(path.string(), {&out});
    {
      LogSecret first("s3cret");
      const LogSecret moved(std::move(first));
      out << "a s3cret\n";
    }
    out << "b s3cret\n";
  }
  EXPECT_THAT(run_lines(path), ElementsAre("a [hidden]", "b s3cret"));
}

// The files of a log at `path`: agent.log, agent.1.log, ... that exist, newest first.
std::vector<fs::path> log_files(const fs::path& path) {
  std::vector<fs::path> files;
  for (int i = 0; i < 10; ++i) {
    const fs::path p = i == 0 ? path : path.parent_path() / ("agent." + std::to_string(i) + ".log");
    if (fs::exists(p)) files.push_back(p);
  }
  return files;
}

TEST(LogFile, RotatesAtItsLimitKeepingThreeOwnerOnlyOldFiles) {
  TempDir dir;
  const fs::path path = dir / "logs" / "agent.log";
  std::ostringstream out;
  constexpr int kLines = 400;
  {
    const LogFile log(path.string(), {&out}, {2000, LOG_BACKUPS});
    for (int i = 0; i < kLines; ++i) out << "line " << i << " of the run, long enough to count\n";
  }
  const std::vector<fs::path> files = log_files(path);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files.back().filename(), "agent.3.log");
  // The oldest first: every line kept, one after the other, up to the last one printed.
  Lines kept;
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    EXPECT_LE(fs::file_size(*it), 2000u) << *it;
    EXPECT_EQ(mode_bits(*it), 0600u) << *it;
    for (const std::string& line : logged_lines(*it))
      if (line != kOpened && line != kClosed) kept.push_back(line);
  }
  ASSERT_GT(kept.size(), 40u);
  const int first = kLines - static_cast<int>(kept.size());
  for (std::size_t k = 0; k < kept.size(); ++k)
    EXPECT_EQ(kept[k], "line " + std::to_string(first + static_cast<int>(k)) +
                           " of the run, long enough to count");
  EXPECT_EQ(mode_bits(path.parent_path()), 0700u);
}

TEST(LogFile, TheRealLimitIsOneMebibyteAndThreeOldFiles) {
  EXPECT_EQ(LOG_MAX_BYTES, 1048576u);
  EXPECT_EQ(LOG_BACKUPS, 3u);
  const LogLimits limits;
  EXPECT_EQ(limits.max_bytes, LOG_MAX_BYTES);
  EXPECT_EQ(limits.backups, LOG_BACKUPS);

  // A little more than one mebibyte of lines, through the defaults: one rotation.
  TempDir dir;
  const fs::path path = dir / "agent.log";
  std::ostringstream out;
  const std::string text(90, 'x');
  {
    const LogFile log(path.string(), {&out});
    for (int i = 0; i < 9000; ++i) out << i << ' ' << text << '\n';
  }
  ASSERT_EQ(log_files(path).size(), 2u);
  const auto rotated = fs::file_size(dir / "agent.1.log");
  EXPECT_LE(rotated, LOG_MAX_BYTES);
  EXPECT_GT(rotated, LOG_MAX_BYTES - 200);
  EXPECT_LT(fs::file_size(path), 1048576u / 4);
}

TEST(LogFile, WithoutAPlaceForTheFileTheStreamSaysSoOnceAndCarriesOn) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "a file where the directory would go";
  const fs::path path = dir / "blocker" / "orvelle" / "agent.log";
  std::ostringstream out, err;
  {
    const LogFile log(path.string(), {&out, &err});
    EXPECT_FALSE(log.active());
    out << "tracking all the same\n";
    err << "and errors\n";
  }
  EXPECT_EQ(out.str(), "[orvelle] no log file (OSError: cannot create directory " +
                           (dir / "blocker" / "orvelle").string() +
                           ": Not a directory); running without one\n"
                           "tracking all the same\n");
  EXPECT_EQ(err.str(), "and errors\n");
  EXPECT_FALSE(fs::exists(path));
}

TEST(LogFile, AFileThatCannotRotateIsSaidOnceAndTheStreamGoesOn) {
  TempDir dir;
  const fs::path path = dir / "agent.log";
  // agent.2.log cannot become agent.3.log, a directory with something in it.
  std::ofstream(dir / "agent.2.log") << "old\n";
  fs::create_directories(dir / "agent.3.log" / "something");
  std::ostringstream out;
  std::string printed;
  {
    const LogFile log(path.string(), {&out}, {300, 3});
    for (int i = 0; i < 12; ++i) {
      const std::string line = "line " + std::to_string(i) + " with some words to fill it\n";
      out << line;
      printed += line;
    }
  }
  const std::string said = out.str();
  const std::string warning = "[orvelle] log file: rotating_file_sink: failed renaming ";
  const std::size_t at = said.find(warning);
  ASSERT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find(warning, at + 1), std::string::npos) << "said once";
  const std::size_t end = said.find('\n', at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_THAT(said.substr(at, end - at), HasSubstr("; lines may be missing from it"));
  EXPECT_TRUE(at == 0 || said[at - 1] == '\n') << "after a whole line";
  EXPECT_EQ(said.substr(0, at) + said.substr(end + 1), printed);
}

}  // namespace
}  // namespace orvelle::testing
