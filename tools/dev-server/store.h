// The development server's SQLite database: tokens and sessions (stored as digests), activity
// spans, screenshot rows and each user's Private Time. Safe to use from the HTTP worker threads.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvelle::devserver {

struct Activity {
  std::string app, title, url, category;
  bool idle = false;
  double start_ts = 0, end_ts = 0, duration = 0;
};

struct Shot {
  std::int64_t id = 0;
  double ts = 0;
  std::string app, title;
  int width = 0, height = 0;
  bool blurred = false;
};

enum class TokenKind { Api, Session };

class Store {
 public:
  explicit Store(const std::filesystem::path& db_path);

  // A fresh random token for `username`; only its SHA-256 digest is kept. `ttl_seconds` <= 0
  // means it does not expire.
  std::string issue_token(const std::string& username, TokenKind kind, double ttl_seconds);
  std::optional<std::string> token_user(const std::string& token, TokenKind kind);
  void revoke_token(const std::string& token);

  // An agent re-sends a batch whose answer it never saw, and may extend a span between tries,
  // so a span is keyed by its start and content: a repeat updates the row instead of doubling it.
  void add_activities(const std::string& username, const std::vector<Activity>& spans);
  // Spans that overlap [from, to), oldest first.
  std::vector<Activity> activities(const std::string& username, double from, double to);

  // The id of the user's screenshot taken at `ts`, when there is one.
  std::optional<std::int64_t> find_shot(const std::string& username, double ts);
  std::int64_t add_shot(const std::string& username, const Shot& shot);
  void delete_shot(std::int64_t id);
  std::vector<Shot> shots(const std::string& username, double from, double to);
  std::optional<Shot> shot(const std::string& username, std::int64_t id);

  bool private_active(const std::string& username);
  // Also keeps when each stretch of Private Time began and ended, for the day page.
  void set_private_active(const std::string& username, bool active);
  // Stretches of Private Time overlapping [from, to), oldest first; one still on ends now.
  std::vector<std::pair<double, double>> private_periods(const std::string& username, double from,
                                                         double to);

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  void exec(const char* sql);

  std::mutex mutex_;
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace orvelle::devserver
