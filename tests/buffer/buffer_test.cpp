#include "agent/buffer.h"
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace orvelle {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A second, independent connection: another process's view of the file.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open(path.string().c_str(), &db);
    db_.reset(db);
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(msg + " in: " + sql);
    }
  }
  // Every row as one "a|b|c" line; enough to compare schemas and contents.
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_.get()));
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (i) line += '|';
        const auto* t = sqlite3_column_text(s, i);
        line += t ? reinterpret_cast<const char*>(t) : "NULL";
      }
      out.push_back(line);
    }
    sqlite3_finalize(s);
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() ? "" : r.front();
  }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

std::string file_dump(RawDb& db) {
  std::string out;
  for (const char* sql :
       {"SELECT type, name, sql FROM sqlite_master ORDER BY name",
        "SELECT * FROM activities ORDER BY id", "SELECT * FROM screenshots ORDER BY id"}) {
    for (const auto& row : db.rows(sql)) out += row + "\n";
  }
  return out;
}

void expect_buffer_error(const std::function<void()>& op, const std::string& message) {
  try {
    op();
    ADD_FAILURE() << "expected BufferError: " << message;
  } catch (const BufferError& e) {
    EXPECT_EQ(e.what(), message);
    EXPECT_EQ(e.kind(), "BufferError");
  }
}

class BufferTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path db = dir / "agent-buffer.db";
};

TEST_F(BufferTest, FirstSampleInsertsRowOne) {
  AgentBuffer buf(db.string());
  buf.add_activity(Sample{"editor", "notes.txt", "productive", false, 5.0, 1000.0, "example.com"});
  auto rows = buf.unsynced_activities();
  ASSERT_EQ(rows.size(), 1u);
  const BufferedActivity& a = rows[0];
  EXPECT_EQ(a.id, 1);
  EXPECT_EQ(a.app, "editor");
  EXPECT_EQ(a.title, "notes.txt");
  EXPECT_EQ(a.url, "example.com");
  EXPECT_EQ(a.category, "productive");
  EXPECT_FALSE(a.idle);
  EXPECT_EQ(a.start_ts, 995.0);
  EXPECT_EQ(a.end_ts, 1000.0);
  EXPECT_EQ(a.duration, 5.0);
}

// The first sample is always ("app", "Title", "neutral", idle false, 5 s, now 100, url ""), a row
// from 95 to 100; each case adds one more sample.
struct MergeCase {
  const char* name;
  const char* title;
  const char* category;
  bool idle;
  double duration;
  double now;
  const char* url;  // nullptr: the argument left out
  bool merges;
};

void PrintTo(const MergeCase& c, std::ostream* os) {
  *os << c.name;
}

class MergeTest : public BufferTest, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeTest, SecondSample) {
  const MergeCase& c = GetParam();
  AgentBuffer buf(db.string());
  buf.add_activity(Sample{"app", "Title", "neutral", false, 5.0, 100.0, ""});
  if (c.url) {
    buf.add_activity(Sample{"app", c.title, c.category, c.idle, c.duration, c.now, c.url});
  } else {
    buf.add_activity(Sample{"app", c.title, c.category, c.idle, c.duration, c.now, ""});
  }
  auto rows = buf.unsynced_activities();
  if (c.merges) {
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].start_ts, 95.0);
    EXPECT_EQ(rows[0].end_ts, c.now);
    EXPECT_EQ(rows[0].duration, 5.0 + c.duration);
  } else {
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].end_ts, 100.0);
    EXPECT_EQ(rows[0].duration, 5.0);
    EXPECT_EQ(rows[1].id, 2);
    EXPECT_EQ(rows[1].start_ts, c.now - c.duration);
    EXPECT_EQ(rows[1].end_ts, c.now);
    EXPECT_EQ(rows[1].url, c.url ? c.url : "");
    EXPECT_EQ(rows[1].idle, c.idle);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Buffer, MergeTest,
    ::testing::Values(
        MergeCase{"adjacent", "Title", "neutral", false, 5.0, 105.0, "", true},
        MergeCase{"url_left_out", "Title", "neutral", false, 5.0, 105.0, nullptr, true},
        MergeCase{"gap_equal_to_duration", "Title", "neutral", false, 5.0, 110.0, "", true},
        MergeCase{"gap_beyond_duration", "Title", "neutral", false, 5.0, 110.5, "", false},
        MergeCase{"overlap", "Title", "neutral", false, 5.0, 102.0, "", true},
        MergeCase{"overlap_equal_to_duration", "Title", "neutral", false, 5.0, 100.0, "", true},
        MergeCase{"overlap_beyond_duration", "Title", "neutral", false, 5.0, 99.5, "", false},
        MergeCase{"short_sample_gap_one", "Title", "neutral", false, 0.5, 101.5, "", true},
        MergeCase{"short_sample_gap_beyond_one", "Title", "neutral", false, 0.5, 101.75, "", false},
        MergeCase{"other_url", "Title", "neutral", false, 5.0, 105.0, "example.com", false},
        MergeCase{"other_category", "Title", "productive", false, 5.0, 105.0, "", false},
        MergeCase{"idle", "Title", "neutral", true, 5.0, 105.0, "", false},
        MergeCase{"title_case", "title", "neutral", false, 5.0, 105.0, "", false},
        MergeCase{"title_trailing_space", "Title ", "neutral", false, 5.0, 105.0, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BufferTest, OnlyTheNewestUnsyncedRowIsExtended) {
  AgentBuffer buf(db.string());
  buf.add_activity(Sample{"a", "", "neutral", false, 5.0, 100.0, ""});
  buf.add_activity(Sample{"b", "", "neutral", false, 5.0, 105.0, ""});
  buf.add_activity(
      Sample{"a", "", "neutral", false, 5.0, 105.0, ""});  // adjacent to row 1, not the newest
  EXPECT_EQ(buf.unsynced_activities().size(), 3u);

  // After an upload the ongoing activity opens a new row; the synced one stays in the file.
  buf.mark_activities_synced({1, 2, 3});
  buf.add_activity(Sample{"a", "", "neutral", false, 5.0, 110.0, ""});
  auto rows = buf.unsynced_activities();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 4);
  EXPECT_EQ(rows[0].start_ts, 105.0);
  RawDb raw(db);
  EXPECT_EQ(raw.one("SELECT group_concat(synced) FROM (SELECT synced FROM activities ORDER BY id)"),
            "1,1,1,0");
  EXPECT_EQ(raw.one("SELECT end_ts, duration FROM activities WHERE id = 3"), "105.0|5.0");
}

TEST_F(BufferTest, ScreenshotsAndPendingCounts) {
  AgentBuffer buf(db.string());
  EXPECT_EQ(buf.pending_counts(), std::make_pair(0LL, 0LL));
  EXPECT_TRUE(buf.unsynced_activities().empty());
  EXPECT_TRUE(buf.unsynced_screenshots().empty());

  buf.add_activity(Sample{"a", "", "neutral", false, 5.0, 100.0, ""});
  buf.add_activity(Sample{"b", "", "neutral", false, 5.0, 105.0, ""});
  buf.add_screenshot(101.5, "/shots/1.jpg", "a", "t1", 1280, 720);
  buf.add_screenshot(102.5, "/shots/2.jpg", "b", "t2", 640, 360);
  EXPECT_EQ(buf.pending_counts(), std::make_pair(2LL, 2LL));

  auto shots = buf.unsynced_screenshots();
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0].id, 1);
  EXPECT_EQ(shots[0].ts, 101.5);
  EXPECT_EQ(shots[0].path, "/shots/1.jpg");
  EXPECT_EQ(shots[0].app, "a");
  EXPECT_EQ(shots[0].title, "t1");
  EXPECT_EQ(shots[0].width, 1280);
  EXPECT_EQ(shots[0].height, 720);

  buf.mark_activities_synced({1, 99});  // an unknown id is ignored
  buf.mark_screenshot_synced(1);
  EXPECT_EQ(buf.pending_counts(), std::make_pair(1LL, 1LL));
  EXPECT_EQ(buf.unsynced_screenshots().at(0).id, 2);
  EXPECT_EQ(RawDb(db).one("SELECT count(*) FROM screenshots"), "2");
}

TEST_F(BufferTest, LimitsFollowSqlite) {
  AgentBuffer buf(db.string());
  for (int i = 0; i < 5; ++i) {
    buf.add_activity(Sample{"app" + std::to_string(i), "", "neutral", false, 1.0, 100.0 + i, ""});
    buf.add_screenshot(100.0 + i, "p" + std::to_string(i), "", "", 0, 0);
  }
  struct {
    long long limit;
    size_t rows;
  } cases[] = {{0, 0}, {-1, 5}, {-100, 5}, {2, 2}, {10, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto acts = buf.unsynced_activities(c.limit);
    auto shots = buf.unsynced_screenshots(c.limit);
    ASSERT_EQ(acts.size(), c.rows);
    ASSERT_EQ(shots.size(), c.rows);
    for (size_t i = 0; i < c.rows; ++i) {
      EXPECT_EQ(acts[i].id, static_cast<long long>(i + 1));  // oldest first
      EXPECT_EQ(shots[i].id, static_cast<long long>(i + 1));
    }
  }
}

TEST_F(BufferTest, OlderFileWithoutUrlIsUpgraded) {
  {
    RawDb raw(db);
    raw.exec(
        "CREATE TABLE activities (id INTEGER PRIMARY KEY AUTOINCREMENT, app TEXT NOT NULL, "
        "title TEXT NOT NULL DEFAULT '', category TEXT NOT NULL DEFAULT 'neutral', "
        "idle INTEGER NOT NULL DEFAULT 0, start_ts REAL NOT NULL, end_ts REAL NOT NULL, "
        "duration REAL NOT NULL DEFAULT 0, synced INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO activities (app, title, category, idle, start_ts, end_ts, duration) "
        "VALUES ('old', 'T', 'productive', 1, 10, 20, 10);");
  }
  {
    AgentBuffer buf(db.string());
    auto rows = buf.unsynced_activities();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].app, "old");
    EXPECT_EQ(rows[0].url, "");
    EXPECT_TRUE(rows[0].idle);
    EXPECT_EQ(rows[0].duration, 10.0);
    // The old row takes part in merging like any other.
    buf.add_activity(Sample{"old", "T", "productive", true, 5.0, 25.0, ""});
    EXPECT_EQ(buf.unsynced_activities().size(), 1u);
  }
  RawDb raw(db);
  EXPECT_EQ(raw.one("SELECT group_concat(name) FROM pragma_table_info('activities')"),
            "id,app,title,category,idle,start_ts,end_ts,duration,synced,url");
  EXPECT_EQ(raw.one("SELECT \"notnull\", dflt_value FROM pragma_table_info('activities') "
                    "WHERE name = 'url'"),
            "1|''");
  EXPECT_EQ(raw.one("SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                    "WHERE type = 'index' ORDER BY name)"),
            "idx_act_synced,idx_shot_synced");
}

TEST_F(BufferTest, FreshSchemaAndReopeningChangesNothing) {
  {
    AgentBuffer buf(db.string());
    buf.add_activity(Sample{"a", "t", "neutral", false, 5.0, 100.0, "u"});
    buf.add_screenshot(1.0, "p", "a", "t", 2, 3);
  }
  RawDb raw(db);
  EXPECT_EQ(raw.one("SELECT group_concat(name) FROM pragma_table_info('activities')"),
            "id,app,title,url,category,idle,start_ts,end_ts,duration,synced");
  EXPECT_EQ(raw.one("SELECT group_concat(name) FROM pragma_table_info('screenshots')"),
            "id,ts,path,app,title,width,height,synced");
  const std::string before = file_dump(raw);
  AgentBuffer(db.string()).close();
  AgentBuffer again(db.string());
  EXPECT_EQ(file_dump(raw), before);
}

// The buffer holds window titles: what it creates is the owner's only; a directory that was
// already there keeps its mode. (The Windows form, an owner-only access list, is tested with the
// private-file functions in tests/platform.)
#ifndef _WIN32
TEST_F(BufferTest, CreatesPrivateDirectoriesAndAPrivateFile) {
  fs::create_directory(dir / "a");
  fs::permissions(dir / "a", fs::perms(0755));
  fs::path nested = dir / "a/b/c/buffer.db";
  AgentBuffer buf(nested.string());
  EXPECT_EQ(buf.db_path(), nested.string());
  ASSERT_TRUE(fs::exists(nested));
  auto mode = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir / "a"), 0755u);
  EXPECT_EQ(mode(dir / "a/b"), 0700u);
  EXPECT_EQ(mode(dir / "a/b/c"), 0700u);
  EXPECT_EQ(mode(nested), 0600u);
}
#endif

TEST_F(BufferTest, MemoryBufferTouchesNoDisk) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());
  {
    AgentBuffer buf(":memory:");
    buf.add_activity(Sample{"a", "", "neutral", false, 5.0, 100.0, ""});
    EXPECT_EQ(buf.pending_counts().first, 1);
  }
  EXPECT_EQ(AgentBuffer(":memory:").pending_counts().first, 0);
  fs::current_path(old_cwd);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(BufferTest, UseAfterCloseFails) {
  AgentBuffer buf(db.string());
  buf.close();
  buf.close();  // idempotent
  EXPECT_FALSE(buf.is_open());
  const std::vector<std::function<void()>> ops = {
      [&] {
        buf.add_activity(Sample{"a", "", "neutral", false, 1.0, 1.0, ""});
      },
      [&] { buf.add_screenshot(1.0, "p", "", "", 0, 0); },
      [&] { buf.unsynced_activities(); },
      [&] { buf.unsynced_screenshots(); },
      [&] { buf.mark_activities_synced({1}); },
      [&] { buf.mark_screenshot_synced(1); },
      [&] { buf.pending_counts(); },
  };
  for (const auto& op : ops) expect_buffer_error(op, "buffer is closed");
}

TEST_F(BufferTest, NotADatabase) {
  std::ofstream(db) << std::string(4096, 'x');
  expect_buffer_error([&] { AgentBuffer buf(db.string()); }, "file is not a database");
}

TEST_F(BufferTest, SecondConnectionSeesCommittedWritesAtOnce) {
  AgentBuffer agent(db.string());
  AgentBuffer command(db.string());
  agent.add_activity(Sample{"a", "", "neutral", false, 5.0, 100.0, ""});
  agent.add_screenshot(1.0, "p", "", "", 0, 0);
  EXPECT_EQ(command.pending_counts(), std::make_pair(1LL, 1LL));
  command.mark_activities_synced({1});
  // The agent sees the other side's mark: its next sample opens a new row.
  agent.add_activity(Sample{"a", "", "neutral", false, 5.0, 105.0, ""});
  EXPECT_EQ(agent.unsynced_activities().at(0).id, 2);
}

TEST_F(BufferTest, LockHeldPastTheTimeout) {
  AgentBuffer buf(db.string(), 50);
  buf.add_activity(Sample{"a", "", "neutral", false, 5.0, 100.0, ""});
  RawDb other(db);
  other.exec("BEGIN IMMEDIATE; INSERT INTO screenshots (ts, path) VALUES (1, 'x');");

  const std::vector<std::function<void()>> writes = {
      [&] {
        buf.add_activity(Sample{"a", "", "neutral", false, 5.0, 105.0, ""});
      },
      [&] { buf.add_screenshot(1.0, "p", "", "", 0, 0); },
      [&] { buf.mark_activities_synced({1}); },
      [&] { buf.mark_screenshot_synced(1); },
  };
  for (const auto& op : writes) expect_buffer_error(op, "database is locked");
  // An empty list touches nothing, and readers are not held up by a writer.
  buf.mark_activities_synced({});
  EXPECT_EQ(buf.pending_counts(), std::make_pair(1LL, 0LL));
  EXPECT_EQ(buf.unsynced_activities().at(0).end_ts, 100.0);

  other.exec("COMMIT");
  buf.add_activity(
      Sample{"a", "", "neutral", false, 5.0, 105.0, ""});  // the failed write left nothing behind
  EXPECT_EQ(buf.unsynced_activities().at(0).duration, 10.0);
}

TEST_F(BufferTest, MarkMoreIdsThanStatementParameters) {
  AgentBuffer buf(db.string());
  for (int i = 0; i < 3; ++i)
    buf.add_activity(
        Sample{std::to_string(i), "", "neutral", false, 1, static_cast<double>(i), ""});
  std::vector<long long> ids(40000);
  std::iota(ids.rbegin(), ids.rend(), 1);  // the real ids land in the last chunk
  buf.mark_activities_synced(ids);
  EXPECT_EQ(buf.pending_counts().first, 0);
}

TEST_F(BufferTest, InvalidUtf8FromTheFileIsSanitised) {
  { AgentBuffer buf(db.string()); }
  RawDb(db).exec(
      "INSERT INTO activities (app, title, url, category, start_ts, end_ts) "
      "VALUES (CAST(x'61ff62' AS TEXT), 'ok', '', 'neutral', 0, 1);"
      "INSERT INTO screenshots (ts, path, title) VALUES (1, CAST(x'2fff' AS TEXT), "
      "CAST(x'c3' AS TEXT));");
  AgentBuffer buf(db.string());
  EXPECT_EQ(buf.unsynced_activities().at(0).app,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(buf.unsynced_screenshots().at(0).title, "\xEF\xBF\xBD");
  EXPECT_EQ(buf.unsynced_screenshots().at(0).path, "/\xFF");  // names a file: left as it is
}

TEST_F(BufferTest, ConcurrentSamplingAndSyncing) {
  AgentBuffer buf(db.string());
  constexpr int kSamples = 60;
  long long marked = 0;
  std::atomic<bool> sampling_done{false};
  std::thread sampler([&] {
    // Alternating apps: every sample opens a row.
    for (int i = 0; i < kSamples; ++i) {
      buf.add_activity(Sample{i % 2 ? "a" : "b", "", "neutral", false, 1.0, 100.0 + i, ""});
    }
    sampling_done = true;
  });
  std::thread syncer([&] {
    while (true) {
      bool last = sampling_done;
      std::vector<long long> ids;
      for (const auto& a : buf.unsynced_activities(50)) ids.push_back(a.id);
      buf.mark_activities_synced(ids);
      marked += static_cast<long long>(ids.size());
      if (last && ids.empty()) break;
    }
  });
  sampler.join();
  syncer.join();
  EXPECT_EQ(marked, kSamples);
  EXPECT_EQ(buf.pending_counts().first, 0);
  EXPECT_EQ(RawDb(db).one("SELECT count(*) FROM activities WHERE synced = 1"),
            std::to_string(kSamples));
}

// Every write has reached the file when it returns: a process killed at any moment loses
// nothing it had been told was stored. (A forked writer: POSIX only.)
#ifndef _WIN32
TEST_F(BufferTest, CommittedRowsSurviveAKill) {
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    try {
      AgentBuffer buf(db.string());
      for (int i = 0;; ++i) {
        buf.add_activity(Sample{i % 2 ? "a" : "b", "", "neutral", false, 1.0, 100.0 + i, ""});
        char c = 1;
        if (::write(pipefd[1], &c, 1) != 1) ::_exit(1);
      }
    } catch (...) {
    }
    ::_exit(2);
  }
  ::close(pipefd[1]);
  int acknowledged = 0;
  char c;
  while (acknowledged < 40 && ::read(pipefd[0], &c, 1) == 1) ++acknowledged;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipefd[0]);
  EXPECT_TRUE(WIFSIGNALED(status));

  AgentBuffer buf(db.string());
  EXPECT_GE(buf.pending_counts().first, acknowledged);
}
#endif

}  // namespace
}  // namespace orvelle
