// The log file of a tracking run. Started from autostart, a menu or at log-in, the agent's
// standard output goes nowhere anybody reads; so every line it prints is also written, with its
// date and time, to a file that rotates and keeps no secret. What the streams print is unchanged.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace orvelle {

// agent.log grows to LOG_MAX_BYTES at most, then becomes agent.1.log (agent.1.log becomes
// agent.2.log, and so on); LOG_BACKUPS old files are kept and the oldest goes.
inline constexpr std::size_t LOG_MAX_BYTES = 1024 * 1024;
inline constexpr std::size_t LOG_BACKUPS = 3;

// While it lives, `secret` (the API token, a password on its way to the server) never reaches a
// log file: each occurrence in a line is written as LOG_HIDDEN. It hides nothing on the streams
// themselves, which print as they always did. An empty secret hides nothing. Any thread.
inline constexpr const char* LOG_HIDDEN = "[hidden]";
class LogSecret {
 public:
  explicit LogSecret(std::string secret);
  ~LogSecret();
  // A moved-from guard hides nothing; the secret stays hidden by the new one.
  LogSecret(LogSecret&& other) noexcept;
  LogSecret& operator=(LogSecret&&) = delete;
  LogSecret(const LogSecret&) = delete;
  LogSecret& operator=(const LogSecret&) = delete;

 private:
  std::string secret_;
};

// How large agent.log grows and how many old files are kept; tests make them small.
struct LogLimits {
  std::size_t max_bytes = LOG_MAX_BYTES;
  std::size_t backups = LOG_BACKUPS;
};

// Copies each line written to `streams` into the log file `path`, prefixed with the local date
// and time ("2024-05-02 14:03:07.512 +02:00 "). The directory is made for the owner only (0700)
// and the file, each time it is opened, rotation included, is the owner's only (0600). The lines
// "--- log opened ---" and "--- log closed ---" (missing after a crash) frame each run's lines.
//
// Lines stay whole when threads print at the same time: each thread's text is collected on its
// own until its line ends. A file that cannot be made or opened never stops the caller: the
// streams are then left as they are, and the first stream says so in one line. A failure to write
// later is said once, the same way.
//
// Thread affinity: make and destroy it while no other thread prints to the streams (it swaps
// their buffers); in between, any thread may print. Only one process should write a given path:
// the tracking run, which holds the instance lock.
class LogFile {
 public:
  // `streams` may name a stream twice; it is copied once.
  LogFile(const std::string& path, const std::vector<std::ostream*>& streams,
          LogLimits limits = {});
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Whether the lines are being written to the file.
  bool active() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvelle
