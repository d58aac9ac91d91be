#include "store.h"

#include <chrono>
#include <stdexcept>

#include "crypto.h"

namespace orvelle::devserver {
namespace {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

const char* kind_name(TokenKind kind) {
  return kind == TokenKind::Api ? "api" : "session";
}

// One prepared statement; binds by position and steps through rows.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db));
    }
    stmt_.reset(raw);
  }
  Statement& bind(int i, const std::string& v) {
    check(
        sqlite3_bind_text(stmt_.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  Statement& bind(int i, double v) {
    check(sqlite3_bind_double(stmt_.get(), i, v));
    return *this;
  }
  Statement& bind(int i, std::int64_t v) {
    check(sqlite3_bind_int64(stmt_.get(), i, v));
    return *this;
  }
  Statement& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Statement& bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  void run() {
    while (step()) {
    }
  }
  void reset() { sqlite3_reset(stmt_.get()); }
  std::string text(int col) const {
    auto p = sqlite3_column_text(stmt_.get(), col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), col)))
             : std::string();
  }
  double real(int col) const { return sqlite3_column_double(stmt_.get(), col); }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
};

// Rolls back unless committed, so a failure halfway through a batch stores none of it.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) { Statement(db, "BEGIN IMMEDIATE").run(); }
  void commit() {
    Statement(db_, "COMMIT").run();
    done_ = true;
  }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

 private:
  sqlite3* db_;
  bool done_ = false;
};

Shot read_shot(const Statement& s) {
  Shot shot;
  shot.id = s.integer(0);
  shot.ts = s.real(1);
  shot.app = s.text(2);
  shot.title = s.text(3);
  shot.width = static_cast<int>(s.integer(4));
  shot.height = static_cast<int>(s.integer(5));
  shot.blurred = s.integer(6) != 0;
  return shot;
}

}  // namespace

Store::Store(const std::filesystem::path& db_path) {
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error("cannot open " + db_path.string() + ": " +
                             (raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  // The CLI's --issue-token may write while a server holds the same file.
  sqlite3_busy_timeout(db_.get(), 5000);
  exec("PRAGMA journal_mode=WAL");
  exec(R"sql(
    CREATE TABLE IF NOT EXISTS tokens(
      digest TEXT PRIMARY KEY, username TEXT NOT NULL, kind TEXT NOT NULL,
      created REAL NOT NULL, expires REAL);
    CREATE TABLE IF NOT EXISTS activities(
      id INTEGER PRIMARY KEY, username TEXT NOT NULL, app TEXT NOT NULL, title TEXT NOT NULL,
      url TEXT NOT NULL, category TEXT NOT NULL, idle INTEGER NOT NULL, start_ts REAL NOT NULL,
      end_ts REAL NOT NULL, duration REAL NOT NULL, received REAL NOT NULL,
      UNIQUE(username, start_ts, app, title, idle));
    CREATE INDEX IF NOT EXISTS activities_by_time ON activities(username, start_ts);
    CREATE TABLE IF NOT EXISTS screenshots(
      id INTEGER PRIMARY KEY, username TEXT NOT NULL, ts REAL NOT NULL, app TEXT NOT NULL,
      title TEXT NOT NULL, width INTEGER NOT NULL, height INTEGER NOT NULL,
      blurred INTEGER NOT NULL, received REAL NOT NULL, UNIQUE(username, ts));
    CREATE TABLE IF NOT EXISTS private_time(
      username TEXT PRIMARY KEY, active INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS private_periods(
      username TEXT NOT NULL, start_ts REAL NOT NULL, end_ts REAL);
    CREATE INDEX IF NOT EXISTS private_periods_by_time ON private_periods(username, start_ts);
  )sql");
}

void Store::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error("sqlite: " + msg);
  }
}

std::string Store::issue_token(const std::string& username, TokenKind kind, double ttl_seconds) {
  std::string token = random_hex(32);
  std::lock_guard lock(mutex_);
  double now = now_seconds();
  Statement s(db_.get(),
              "INSERT INTO tokens(digest, username, kind, created, expires) VALUES(?,?,?,?,?)");
  s.bind(1, sha256_hex(token)).bind(2, username).bind(3, std::string(kind_name(kind)));
  s.bind(4, now);
  if (ttl_seconds > 0) s.bind(5, now + ttl_seconds);
  s.run();
  return token;
}

std::optional<std::string> Store::token_user(const std::string& token, TokenKind kind) {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mutex_);
  Statement s(db_.get(),
              "SELECT username FROM tokens WHERE digest = ? AND kind = ? "
              "AND (expires IS NULL OR expires > ?)");
  s.bind(1, sha256_hex(token)).bind(2, std::string(kind_name(kind))).bind(3, now_seconds());
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void Store::revoke_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(),
              "DELETE FROM tokens WHERE digest = ? OR (expires IS NOT NULL AND expires <= ?)");
  s.bind(1, sha256_hex(token)).bind(2, now_seconds()).run();
}

void Store::add_activities(const std::string& username, const std::vector<Activity>& spans) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_.get());
  Statement s(db_.get(), R"sql(
    INSERT INTO activities(username, app, title, url, category, idle, start_ts, end_ts, duration,
                           received)
    VALUES(?,?,?,?,?,?,?,?,?,?)
    ON CONFLICT(username, start_ts, app, title, idle) DO UPDATE SET
      url = excluded.url, category = excluded.category,
      end_ts = max(end_ts, excluded.end_ts), duration = max(duration, excluded.duration),
      received = excluded.received)sql");
  double now = now_seconds();
  for (const auto& a : spans) {
    s.bind(1, username).bind(2, a.app).bind(3, a.title).bind(4, a.url).bind(5, a.category);
    s.bind(6, a.idle).bind(7, a.start_ts).bind(8, a.end_ts).bind(9, a.duration).bind(10, now);
    s.run();
    s.reset();
  }
  tx.commit();
}

std::vector<Activity> Store::activities(const std::string& username, double from, double to) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), R"sql(
    SELECT app, title, url, category, idle, start_ts, end_ts, duration FROM activities
    WHERE username = ? AND start_ts < ? AND end_ts >= ? ORDER BY start_ts, id)sql");
  s.bind(1, username).bind(2, to).bind(3, from);
  std::vector<Activity> out;
  while (s.step()) {
    Activity a;
    a.app = s.text(0);
    a.title = s.text(1);
    a.url = s.text(2);
    a.category = s.text(3);
    a.idle = s.integer(4) != 0;
    a.start_ts = s.real(5);
    a.end_ts = s.real(6);
    a.duration = s.real(7);
    out.push_back(std::move(a));
  }
  return out;
}

std::optional<std::int64_t> Store::find_shot(const std::string& username, double ts) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "SELECT id FROM screenshots WHERE username = ? AND ts = ?");
  s.bind(1, username).bind(2, ts);
  if (!s.step()) return std::nullopt;
  return s.integer(0);
}

std::int64_t Store::add_shot(const std::string& username, const Shot& shot) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), R"sql(
    INSERT INTO screenshots(username, ts, app, title, width, height, blurred, received)
    VALUES(?,?,?,?,?,?,?,?))sql");
  s.bind(1, username).bind(2, shot.ts).bind(3, shot.app).bind(4, shot.title);
  s.bind(5, shot.width).bind(6, shot.height).bind(7, shot.blurred).bind(8, now_seconds());
  s.run();
  return sqlite3_last_insert_rowid(db_.get());
}

void Store::delete_shot(std::int64_t id) {
  std::lock_guard lock(mutex_);
  Statement(db_.get(), "DELETE FROM screenshots WHERE id = ?").bind(1, id).run();
}

std::vector<Shot> Store::shots(const std::string& username, double from, double to) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), R"sql(
    SELECT id, ts, app, title, width, height, blurred FROM screenshots
    WHERE username = ? AND ts >= ? AND ts < ? ORDER BY ts, id)sql");
  s.bind(1, username).bind(2, from).bind(3, to);
  std::vector<Shot> out;
  while (s.step()) out.push_back(read_shot(s));
  return out;
}

std::optional<Shot> Store::shot(const std::string& username, std::int64_t id) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), R"sql(
    SELECT id, ts, app, title, width, height, blurred FROM screenshots
    WHERE username = ? AND id = ?)sql");
  s.bind(1, username).bind(2, id);
  if (!s.step()) return std::nullopt;
  return read_shot(s);
}

bool Store::private_active(const std::string& username) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "SELECT active FROM private_time WHERE username = ?");
  s.bind(1, username);
  return s.step() && s.integer(0) != 0;
}

void Store::set_private_active(const std::string& username, bool active) {
  std::lock_guard lock(mutex_);
  Transaction tx(db_.get());
  Statement open(db_.get(),
                 "SELECT 1 FROM private_periods WHERE username = ? AND end_ts IS NULL LIMIT 1");
  open.bind(1, username);
  const bool was_open = open.step();
  const double now = now_seconds();
  if (active && !was_open) {
    Statement(db_.get(), "INSERT INTO private_periods(username, start_ts) VALUES(?, ?)")
        .bind(1, username)
        .bind(2, now)
        .run();
  } else if (!active && was_open) {
    Statement(db_.get(),
              "UPDATE private_periods SET end_ts = ? WHERE username = ? AND end_ts IS NULL")
        .bind(1, now)
        .bind(2, username)
        .run();
  }
  Statement s(db_.get(), R"sql(
    INSERT INTO private_time(username, active) VALUES(?, ?)
    ON CONFLICT(username) DO UPDATE SET active = excluded.active)sql");
  s.bind(1, username).bind(2, active).run();
  tx.commit();
}

std::vector<std::pair<double, double>> Store::private_periods(const std::string& username,
                                                              double from, double to) {
  std::lock_guard lock(mutex_);
  const double now = now_seconds();
  Statement s(db_.get(), R"sql(
    SELECT start_ts, COALESCE(end_ts, ?) FROM private_periods
    WHERE username = ? AND start_ts < ? AND COALESCE(end_ts, ?) >= ? ORDER BY start_ts)sql");
  s.bind(1, now).bind(2, username).bind(3, to).bind(4, now).bind(5, from);
  std::vector<std::pair<double, double>> periods;
  while (s.step()) periods.emplace_back(s.real(0), s.real(1));
  return periods;
}

}  // namespace orvelle::devserver
