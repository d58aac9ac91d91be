// Costs of the buffer on a real file: one sample (extending the newest span or opening a new one,
// each a committed transaction with synchronous=FULL), and the reads of a synchronisation and of
// `status` once a million synced spans have accumulated. Run with --benchmark_repetitions=N for
// medians.
#include "agent/buffer.h"
#include "support/test_util.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace orvelle {
namespace {

using testing::TempDir;

struct Db {
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  explicit Db(const std::string& path) {
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    db.reset(raw);
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db.get()));
    }
  }
  std::unique_ptr<sqlite3, Closer> db;
};

constexpr long long kSyncedRows = 1'000'000;
constexpr long long kBacklog = 500;  // unsynced spans after an outage

// The large file is built once, with raw inserts in one transaction, and shared by the reads.
const std::string& large_file() {
  static TempDir dir;
  static const std::string path = [] {
    std::string p = dir.file("large.db");
    AgentBuffer(p).close();  // the real schema
    Db raw(p);
    raw.exec("BEGIN");
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw.db.get(),
                       "INSERT INTO activities (app, title, url, category, idle, start_ts, "
                       "end_ts, duration, synced) VALUES (?1, ?2, '', 'productive', 0, ?3, ?4, "
                       "5, ?5)",
                       -1, &s, nullptr);
    for (long long i = 0; i < kSyncedRows + kBacklog; ++i) {
      std::string app = "app" + std::to_string(i % 50);
      std::string title = "Document " + std::to_string(i % 1000) + " - Editor";
      sqlite3_bind_text(s, 1, app.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(s, 3, 1.7e9 + 5.0 * static_cast<double>(i));
      sqlite3_bind_double(s, 4, 1.7e9 + 5.0 * static_cast<double>(i + 1));
      sqlite3_bind_int(s, 5, i < kSyncedRows ? 1 : 0);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    raw.exec("COMMIT");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return p;
  }();
  return path;
}

void BM_AddActivityExtend(benchmark::State& state) {
  TempDir dir;
  AgentBuffer buf(dir.file("b.db"));
  double now = 1.7e9;
  for (auto _ : state) {
    now += 5.0;
    buf.add_activity(Sample{"editor", "notes.txt", "productive", false, 5.0, now, ""});
  }
}
BENCHMARK(BM_AddActivityExtend)->Unit(benchmark::kMicrosecond);

void BM_AddActivityInsert(benchmark::State& state) {
  TempDir dir;
  AgentBuffer buf(dir.file("b.db"));
  double now = 1.7e9;
  bool flip = false;
  for (auto _ : state) {
    now += 5.0;
    flip = !flip;
    buf.add_activity(
        Sample{flip ? "editor" : "browser", "notes.txt", "productive", false, 5.0, now, ""});
  }
}
BENCHMARK(BM_AddActivityInsert)->Unit(benchmark::kMicrosecond);

void BM_UnsyncedActivities200_1M(benchmark::State& state) {
  AgentBuffer buf(large_file());
  for (auto _ : state) {
    auto rows = buf.unsynced_activities(200);
    if (rows.size() != 200) state.SkipWithError("expected 200 rows");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_UnsyncedActivities200_1M)->Unit(benchmark::kMicrosecond);

void BM_PendingCounts_1M(benchmark::State& state) {
  AgentBuffer buf(large_file());
  for (auto _ : state) {
    auto counts = buf.pending_counts();
    if (counts.first != kBacklog) state.SkipWithError("unexpected count");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_PendingCounts_1M)->Unit(benchmark::kMicrosecond);

// The same one-row transaction as a sample that extends a span, in both journal modes with
// synchronous=FULL: what WAL costs or saves per commit on this disk.
void BM_RawCommit(benchmark::State& state) {
  const bool wal = state.range(0) != 0;
  TempDir dir;
  Db db(dir.file("raw.db"));
  db.exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
  db.exec("PRAGMA synchronous=FULL");
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, end_ts REAL, duration REAL)");
  db.exec("INSERT INTO t VALUES (1, 0, 0)");
  for (auto _ : state) {
    db.exec(
        "BEGIN IMMEDIATE; UPDATE t SET end_ts = end_ts + 5, duration = duration + 5 "
        "WHERE id = 1; COMMIT");
  }
  state.SetLabel(wal ? "WAL" : "rollback journal");
}
BENCHMARK(BM_RawCommit)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvelle

BENCHMARK_MAIN();
