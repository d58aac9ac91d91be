#include "agent/log_file.h"

#include "core/errors.h"
#include "platform/files.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string_view>
#include <thread>
#include <utility>

namespace orvelle {
namespace {

// The secrets of every LogSecret alive, in the order they came.
struct Secrets {
  std::mutex mutex;
  std::vector<std::string> list;
};

Secrets& secrets() {
  static Secrets s;
  return s;
}

// `line` with every secret alive replaced; the replacement is not scanned again, and where two
// secrets start at the same place the longer one goes.
std::string hide_secrets(const std::string& line) {
  Secrets& s = secrets();
  std::lock_guard lock(s.mutex);
  if (s.list.empty()) return line;
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = std::string::npos;
    std::size_t length = 0;
    for (const std::string& secret : s.list) {
      const std::size_t found = line.find(secret, from);
      if (found < at || (found == at && found != std::string::npos && secret.size() > length)) {
        at = found;
        length = secret.size();
      }
    }
    if (at == std::string::npos) break;
    out.append(line, from, at - from).append(LOG_HIDDEN);
    from = at + length;
  }
  return out.append(line, from, std::string::npos);
}

// spdlog names files in the system's own form: UTF-16 on Windows (so that a profile folder such as
// C:\Users\Jürgen works), bytes elsewhere. Our paths are UTF-8 everywhere.
spdlog::filename_t native_name(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).native();
}

}  // namespace

LogSecret::LogSecret(std::string secret) : secret_(std::move(secret)) {
  if (secret_.empty()) return;
  Secrets& s = secrets();
  std::lock_guard lock(s.mutex);
  s.list.push_back(secret_);
}

LogSecret::LogSecret(LogSecret&& other) noexcept : secret_(std::exchange(other.secret_, {})) {}

LogSecret::~LogSecret() {
  if (secret_.empty()) return;
  Secrets& s = secrets();
  std::lock_guard lock(s.mutex);
  auto it = std::find(s.list.begin(), s.list.end(), secret_);
  if (it != s.list.end()) s.list.erase(it);
}

// The logger and what every copied stream shares: one lock, taken for each piece of text any
// thread prints, so lines reach the file in the order their ends were printed.
struct LogFile::State {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> logger;
  std::streambuf* first_original = nullptr;  // where a failure of the log is said
  bool write_failure_said = false;           // guarded by mutex

  class Tee;
  std::vector<std::pair<std::ostream*, std::unique_ptr<Tee>>> tees;

  // Called with `mutex` held.
  void write(const std::string& line) { logger->log(spdlog::level::info, hide_secrets(line)); }
};

// Passes every byte on to the stream's own buffer at once, as before, and hands each finished
// line to the log. It has no buffer of its own, so the stream behaves exactly as without it.
class LogFile::State::Tee final : public std::streambuf {
 public:
  Tee(State& state, std::streambuf* original) : state_(state), original_(original) {}
  std::streambuf* original() const { return original_; }

  // Lines a thread had begun but not ended when the log closes.
  void flush_unfinished() {
    for (auto& [thread, text] : unfinished_) state_.write(text);
    unfinished_.clear();
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard lock(state_.mutex);
    std::string_view rest(s, static_cast<std::size_t>(n));
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::size_t take = end == std::string_view::npos ? rest.size() : end + 1;
      // What the stream printed goes out first; a warning about the log then lands after a
      // whole line.
      original_->sputn(rest.data(), static_cast<std::streamsize>(take));
      std::string& text = unfinished_[std::this_thread::get_id()];
      text.append(rest.data(), end == std::string_view::npos ? take : end);
      if (end != std::string_view::npos) {
        state_.write(text);
        unfinished_.erase(std::this_thread::get_id());
      }
      rest.remove_prefix(take);
    }
    // Always all of it: a console that is not there (a program started from the Start menu)
    // must not put the stream into a failed state and so stop the copies too.
    return n;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

  int sync() override {
    std::lock_guard lock(state_.mutex);
    original_->pubsync();
    return 0;
  }

 private:
  State& state_;
  std::streambuf* original_;
  std::map<std::thread::id, std::string> unfinished_;  // guarded by state_.mutex
};

LogFile::LogFile(const std::string& path, const std::vector<std::ostream*>& streams,
                 LogLimits limits)
    : state_(std::make_unique<State>()) {
  State& st = *state_;
  std::ostream* first = streams.empty() ? nullptr : streams.front();
  if (first) st.first_original = first->rdbuf();
  try {
    const std::filesystem::path parent = std::filesystem::path(native_name(path)).parent_path();
    const std::u8string dir8 = parent.u8string();
    const std::string dir(dir8.begin(), dir8.end());
    spdlog::file_event_handlers handlers;
    // Before every opening, the first and each one after a rotation: the file exists, empty and
    // the owner's only, so that nothing is ever written into a file others can read.
    handlers.before_open = [path, dir](const spdlog::filename_t&) {
      create_private_dirs(dir);
      create_private_file(path);
      restrict_to_owner(path);
    };
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        native_name(path), limits.max_bytes, limits.backups, false, handlers);
    st.logger = std::make_shared<spdlog::logger>("orvelle", std::move(sink));
  } catch (...) {
    if (first)
      *first << "[orvelle] no log file (" << describe_current() << "); running without one"
             << std::endl;
    return;
  }
  st.logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %z %v");
  // Every line is on disk before the next: a run that ends badly leaves its last words.
  st.logger->flush_on(spdlog::level::trace);
  // Errors come while a tee holds the lock, right after a whole line went out.
  st.logger->set_error_handler([&st](const std::string& message) {
    if (st.write_failure_said || !st.first_original) return;
    st.write_failure_said = true;
    const std::string line = "[orvelle] log file: " + message + "; lines may be missing from it\n";
    st.first_original->sputn(line.data(), static_cast<std::streamsize>(line.size()));
    st.first_original->pubsync();
  });
  for (std::ostream* stream : streams) {
    if (!stream || std::any_of(st.tees.begin(), st.tees.end(),
                               [stream](const auto& t) { return t.first == stream; }))
      continue;
    auto tee = std::make_unique<State::Tee>(st, stream->rdbuf());
    stream->rdbuf(tee.get());
    st.tees.emplace_back(stream, std::move(tee));
  }
  std::lock_guard lock(st.mutex);
  st.logger->log(spdlog::level::info, "--- log opened ---");
}

LogFile::~LogFile() {
  State& st = *state_;
  for (auto& [stream, tee] : st.tees) stream->rdbuf(tee->original());
  std::lock_guard lock(st.mutex);
  if (!st.logger) return;
  for (auto& [stream, tee] : st.tees) tee->flush_unfinished();
  st.logger->log(spdlog::level::info, "--- log closed ---");
}

bool LogFile::active() const {
  return state_->logger != nullptr;
}

}  // namespace orvelle
