#include "agent/buffer.h"

#include "core/text.h"
#include "platform/files.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace orvelle {
namespace {

constexpr const char* MEMORY_PATH = ":memory:";

constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS activities (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  app TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT 'neutral',
  idle INTEGER NOT NULL DEFAULT 0,
  start_ts REAL NOT NULL,
  end_ts REAL NOT NULL,
  duration REAL NOT NULL DEFAULT 0,
  synced INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS screenshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts REAL NOT NULL,
  path TEXT NOT NULL,
  app TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  synced INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_act_synced ON activities(synced);
CREATE INDEX IF NOT EXISTS idx_shot_synced ON screenshots(synced);
)sql";

[[noreturn]] void fail(sqlite3* db) {
  throw BufferError(sqlite3_errmsg(db));
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db);
}

// One prepared statement, finalized when it goes out of scope. Columns are looked up by name so
// that a file whose columns were added later (in another order) reads the same.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
        SQLITE_OK) {
      fail(db);
    }
    stmt_.reset(raw);
  }

  Stmt& bind(int index, std::string_view value) {
    return check(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(),
                                     SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  Stmt& bind(int index, double value) {
    return check(sqlite3_bind_double(stmt_.get(), index, value));
  }
  Stmt& bind(int index, long long value) {
    return check(sqlite3_bind_int64(stmt_.get(), index, value));
  }

  // True while a row is available; false when done.
  bool step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_);
  }
  void run() {
    while (step()) {
    }
  }

  int column(std::string_view name) const {
    int n = sqlite3_column_count(stmt_.get());
    for (int i = 0; i < n; ++i) {
      if (name == sqlite3_column_name(stmt_.get(), i)) return i;
    }
    throw BufferError("no such column: " + std::string(name));
  }
  // Raw bytes as stored (compared exactly when merging).
  std::string_view raw_text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
    if (!p) return {};
    return {p, static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), col))};
  }
  // Text handed out of the buffer: someone else may have written invalid UTF-8.
  std::string text(int col) const { return text::sanitize_utf8(raw_text(col)); }
  double real(int col) const { return sqlite3_column_double(stmt_.get(), col); }
  long long integer(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
  };
  Stmt& check(int rc) {
    if (rc != SQLITE_OK) fail(db_);
    return *this;
  }

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// A write transaction that takes the write lock up front (waiting up to the busy time-out), so a
// read followed by a write never fails half-way on a lock upgrade. Rolled back unless committed.
class WriteTxn {
 public:
  explicit WriteTxn(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
  ~WriteTxn() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  void commit() {
    exec(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

}  // namespace

std::string sync_lock_path(const std::string& db_path) {
  return db_path == MEMORY_PATH ? std::string() : db_path + ".sync-lock";
}

void AgentBuffer::Closer::operator()(sqlite3* db) const noexcept {
  sqlite3_close_v2(db);
}

AgentBuffer::AgentBuffer(std::string db_path, int busy_timeout_ms) : db_path_(std::move(db_path)) {
  const bool in_memory = db_path_ == MEMORY_PATH;
  if (!in_memory) {
    std::error_code ec;
    auto dir = std::filesystem::absolute(db_path_, ec).parent_path();
    if (!ec && !dir.empty()) {
      // The buffer holds window titles: its directories are the owner's only, like the others.
      try {
        create_private_dirs(dir.string());
      } catch (const std::system_error& e) {
        ec = e.code();
      }
    }
    if (ec) {
      throw BufferError("unable to create directory " + dir.string() + ": " + ec.message());
    }
    // Window titles are private: a new buffer file is readable by its owner only. SQLite gives
    // its -wal and -shm files the database file's permissions. Any failure to create it (it
    // exists, no permission) is left to SQLite's open to report in its own words.
    create_private_file(db_path_);
  }

  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(db_path_.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    if (!raw) throw BufferError(sqlite3_errstr(rc));
    fail(raw);
  }
  sqlite3* db = db_.get();
  sqlite3_busy_timeout(db, busy_timeout_ms);
  // WAL: readers in another process (status, flush) neither block nor are blocked by the agent's
  // writes. FULL: each commit is synced to disk, so a committed span survives even a power cut.
  if (!in_memory) exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=FULL");
  // Each statement is a no-op on an up-to-date file and then needs no write lock.
  exec(db, SCHEMA_SQL);
  _ensure_columns();
}

AgentBuffer::~AgentBuffer() {
  close();
}

void AgentBuffer::close() {
  std::lock_guard lock(mutex_);
  db_.reset();
}

bool AgentBuffer::is_open() const {
  std::lock_guard lock(mutex_);
  return db_ != nullptr;
}

sqlite3* AgentBuffer::_conn() const {
  if (!db_) throw BufferError("buffer is closed");
  return db_.get();
}

void AgentBuffer::_ensure_columns() {
  sqlite3* db = _conn();
  auto has_url = [db] {
    Stmt info(db, "PRAGMA table_info(activities)");
    int name = info.column("name");
    while (info.step()) {
      if (info.raw_text(name) == "url") return true;
    }
    return false;
  };
  if (has_url()) return;
  // Another process may be upgrading the same file: decide again under the write lock.
  WriteTxn txn(db);
  if (!has_url()) exec(db, "ALTER TABLE activities ADD COLUMN url TEXT NOT NULL DEFAULT ''");
  txn.commit();
}

void AgentBuffer::add_activity(const Sample& sample, Merge merge) {
  const auto& [app, title, category, idle, duration, now, url] = sample;
  std::lock_guard lock(mutex_);
  sqlite3* db = _conn();
  const double start = now - duration;
  WriteTxn txn(db);

  bool extend = false;
  long long newest_id = 0;
  {
    Stmt newest(db,
                "SELECT id, app, title, url, category, idle, end_ts, synced FROM activities "
                "ORDER BY id DESC LIMIT 1");
    if (merge == Merge::allowed && newest.step()) {
      newest_id = newest.integer(newest.column("id"));
      extend = newest.integer(newest.column("synced")) == 0 &&
               newest.raw_text(newest.column("app")) == app &&
               newest.raw_text(newest.column("title")) == title &&
               newest.raw_text(newest.column("url")) == url &&
               newest.raw_text(newest.column("category")) == category &&
               (newest.real(newest.column("idle")) != 0) == idle &&
               std::fabs(newest.real(newest.column("end_ts")) - start) <= std::max(1.0, duration);
    }
  }

  if (extend) {
    Stmt(db, "UPDATE activities SET end_ts = ?1, duration = duration + ?2 WHERE id = ?3")
        .bind(1, now)
        .bind(2, duration)
        .bind(3, newest_id)
        .run();
  } else {
    Stmt(db,
         "INSERT INTO activities (app, title, url, category, idle, start_ts, end_ts, duration, "
         "synced) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0)")
        .bind(1, app)
        .bind(2, title)
        .bind(3, url)
        .bind(4, category)
        .bind(5, idle ? 1LL : 0LL)
        .bind(6, start)
        .bind(7, now)
        .bind(8, duration)
        .run();
  }
  txn.commit();
}

void AgentBuffer::add_screenshot(double ts, const std::string& path, const std::string& app,
                                 const std::string& title, long long width, long long height) {
  std::lock_guard lock(mutex_);
  sqlite3* db = _conn();
  // A single statement in autocommit mode is its own committed transaction.
  Stmt(db,
       "INSERT INTO screenshots (ts, path, app, title, width, height, synced) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)")
      .bind(1, ts)
      .bind(2, path)
      .bind(3, app)
      .bind(4, title)
      .bind(5, width)
      .bind(6, height)
      .run();
}

std::vector<BufferedActivity> AgentBuffer::unsynced_activities(long long limit) {
  std::lock_guard lock(mutex_);
  Stmt q(_conn(),
         "SELECT id, app, title, url, category, idle, start_ts, end_ts, duration FROM activities "
         "WHERE synced = 0 ORDER BY id LIMIT ?1");
  q.bind(1, limit);
  const int id = q.column("id"), app = q.column("app"), title = q.column("title"),
            url = q.column("url"), category = q.column("category"), idle = q.column("idle"),
            start_ts = q.column("start_ts"), end_ts = q.column("end_ts"),
            duration = q.column("duration");
  std::vector<BufferedActivity> rows;
  while (q.step()) {
    BufferedActivity& a = rows.emplace_back();
    a.id = q.integer(id);
    a.app = q.text(app);
    a.title = q.text(title);
    a.url = q.text(url);
    a.category = q.text(category);
    a.idle = q.real(idle) != 0;
    a.start_ts = q.real(start_ts);
    a.end_ts = q.real(end_ts);
    a.duration = q.real(duration);
  }
  return rows;
}

std::vector<BufferedShot> AgentBuffer::unsynced_screenshots(long long limit) {
  std::lock_guard lock(mutex_);
  Stmt q(_conn(),
         "SELECT id, ts, path, app, title, width, height FROM screenshots "
         "WHERE synced = 0 ORDER BY id LIMIT ?1");
  q.bind(1, limit);
  const int id = q.column("id"), ts = q.column("ts"), path = q.column("path"),
            app = q.column("app"), title = q.column("title"), width = q.column("width"),
            height = q.column("height");
  std::vector<BufferedShot> rows;
  while (q.step()) {
    BufferedShot& s = rows.emplace_back();
    s.id = q.integer(id);
    s.ts = q.real(ts);
    // A file name, not uploaded text: kept byte for byte so that the file can still be opened.
    s.path = std::string(q.raw_text(path));
    s.app = q.text(app);
    s.title = q.text(title);
    s.width = q.integer(width);
    s.height = q.integer(height);
  }
  return rows;
}

void AgentBuffer::mark_activities_synced(const std::vector<long long>& ids) {
  std::lock_guard lock(mutex_);
  sqlite3* db = _conn();
  if (ids.empty()) return;
  // One parameter per id; a list longer than SQLite allows is marked in several statements of
  // one transaction, so it is still all or nothing.
  const size_t chunk =
      static_cast<size_t>(std::max(1, sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
  WriteTxn txn(db);
  for (size_t first = 0; first < ids.size(); first += chunk) {
    const size_t n = std::min(chunk, ids.size() - first);
    std::string sql = "UPDATE activities SET synced = 1 WHERE id IN (?";
    sql.reserve(sql.size() + 2 * n + 1);
    for (size_t i = 1; i < n; ++i) sql += ",?";
    sql += ')';
    Stmt update(db, sql);
    for (size_t i = 0; i < n; ++i) update.bind(static_cast<int>(i + 1), ids[first + i]);
    update.run();
  }
  txn.commit();
}

void AgentBuffer::mark_screenshot_synced(long long shot_id) {
  std::lock_guard lock(mutex_);
  Stmt(_conn(), "UPDATE screenshots SET synced = 1 WHERE id = ?1").bind(1, shot_id).run();
}

std::pair<long long, long long> AgentBuffer::pending_counts() {
  std::lock_guard lock(mutex_);
  // One statement, so both counts come from the same snapshot.
  Stmt q(_conn(),
         "SELECT (SELECT COUNT(*) FROM activities WHERE synced = 0) AS activities, "
         "(SELECT COUNT(*) FROM screenshots WHERE synced = 0) AS screenshots");
  q.step();
  return {q.integer(q.column("activities")), q.integer(q.column("screenshots"))};
}

}  // namespace orvelle
