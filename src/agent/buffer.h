// The offline store of activity spans and screenshot references: one SQLite file.
//
// Threads: one connection shared by the loop thread and the tray's thread; every public operation
// holds the buffer's own lock for its whole length (statements and commit). Across processes
// SQLite's file locking with a 5 s busy time-out keeps statements whole.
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

class AgentBuffer {
 public:
  // Opens (creating the file and its directory unless ":memory:"); throws BufferError.
  explicit AgentBuffer(std::string db_path);
  ~AgentBuffer();  // closes
  AgentBuffer(const AgentBuffer&) = delete;
  AgentBuffer& operator=(const AgentBuffer&) = delete;

  const std::string& db_path() const { return db_path_; }
  void close();
  bool is_open() const;

  void add_activity(const std::string& app, const std::string& title, const std::string& category,
                    bool idle, double duration, double now, const std::string& url = "");
  void add_screenshot(double ts, const std::string& path, const std::string& app,
                      const std::string& title, long long width, long long height);
  std::vector<BufferedActivity> unsynced_activities(long long limit = 200);
  std::vector<BufferedShot> unsynced_screenshots(long long limit = 50);
  void mark_activities_synced(const std::vector<long long>& ids);
  void mark_screenshot_synced(long long shot_id);
  std::pair<long long, long long> pending_counts();

 private:
  std::string db_path_;
  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace orvelle
