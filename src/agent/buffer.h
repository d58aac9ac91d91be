// The offline store of activity spans and screenshot references: one SQLite file.
//
// Threads: one connection shared by the loop thread and the tray's thread; every public operation
// holds the buffer's own lock for its whole length (statements and commit). Across processes
// SQLite's file locking with a 5 s busy time-out keeps statements whole; the file is kept in WAL
// mode so that a `status` or `flush` process can read while the agent writes.
//
// Every write is committed (synchronous=FULL) before the operation returns. Every SQLite failure
// is thrown as BufferError carrying SQLite's own message; so is any use after close().
#pragma once

#include "core/errors.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace orvelle {

class BufferError : public Error {
 public:
  explicit BufferError(const std::string& message) : Error("BufferError", message) {}
};

// Texts are valid UTF-8 (invalid sequences in the file are replaced by U+FFFD when read), except
// a screenshot's `path`, which is handed out byte for byte because it names a file.
struct BufferedActivity {
  long long id = 0;
  std::string app, title, url, category;
  bool idle = false;
  double start_ts = 0, end_ts = 0, duration = 0;
};

struct BufferedShot {
  long long id = 0;
  double ts = 0;
  std::string path, app, title;
  long long width = 0, height = 0;
};

// One sample as the buffer records it: the focused window, what it counts as, and the time it
// stands for, which ends at `at`.
struct Sample {
  std::string app, title, category;
  bool idle = false;
  double duration = 0;  // seconds
  double at = 0;        // wall-clock seconds when it was taken
  std::string url;      // the website inferred from the window, or ""
};

// Whether a new sample may lengthen the newest span or must start one of its own.
enum class Merge { allowed, new_span };

// The file beside the buffer whose lock keeps synchronisations of one buffer from overlapping
// across processes: "{db_path}.sync-lock". Empty for ":memory:", which no other process can open.
std::string sync_lock_path(const std::string& db_path);

class AgentBuffer {
 public:
  static constexpr int DEFAULT_BUSY_TIMEOUT_MS = 5000;

  // Opens (creating the file with mode 0600 and its directory unless ":memory:"), creates the
  // schema when missing and upgrades an older file; throws BufferError. The busy time-out is how
  // long an operation waits for another connection's lock before failing.
  explicit AgentBuffer(std::string db_path, int busy_timeout_ms = DEFAULT_BUSY_TIMEOUT_MS);
  ~AgentBuffer();  // closes
  AgentBuffer(const AgentBuffer&) = delete;
  AgentBuffer& operator=(const AgentBuffer&) = delete;

  const std::string& db_path() const { return db_path_; }
  // Idempotent. Afterwards every operation throws BufferError("buffer is closed").
  void close();
  bool is_open() const;

  // Extends the newest span when `merge` allows it and the span is unsynced, alike and adjacent
  // (within max(1, duration) seconds either way), else appends a new span. A caller passes
  // Merge::new_span while a synchronisation elsewhere may have read the newest span: extended
  // after its upload and then marked synced, the added time would never reach the server.
  void add_activity(const Sample& sample, Merge merge = Merge::allowed);
  void add_screenshot(double ts, const std::string& path, const std::string& app,
                      const std::string& title, long long width, long long height);
  // Oldest first; a limit of 0 gives nothing, a negative limit gives every unsynced row.
  std::vector<BufferedActivity> unsynced_activities(long long limit = 200);
  std::vector<BufferedShot> unsynced_screenshots(long long limit = 50);
  // An empty list does nothing; a list of any length is marked in one transaction.
  void mark_activities_synced(const std::vector<long long>& ids);
  void mark_screenshot_synced(long long shot_id);
  // (unsynced activities, unsynced screenshots)
  std::pair<long long, long long> pending_counts();

 private:
  struct Closer {
    void operator()(sqlite3* db) const noexcept;
  };

  sqlite3* _conn() const;  // the open connection; throws when closed. Caller holds mutex_.
  void _ensure_columns();

  std::string db_path_;
  mutable std::mutex mutex_;
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace orvelle
