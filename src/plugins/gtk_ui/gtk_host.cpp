// The GTK host: the UI thread's state machine, the hand-over of work to it, and the holding of its
// loop. Each request from another thread is queued on the UI thread's main loop; a caller that
// waits does so on a condition variable of its own request.
#include "gtk_host.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#ifdef __SANITIZE_THREAD__
#include <sanitizer/tsan_interface.h>
#endif

#include "login_window.h"
#include "overlay.h"

namespace orvelle::gtk_host {
namespace {

// One function that a thread wants run on the UI thread, waiting for it. The UI thread never
// touches it after finish(), so the waiter may destroy it then.
struct Call {
  void (*fn)(void*) = nullptr;
  void* context = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  bool ran = false;

  void finish(bool did_run) {
    std::lock_guard lock(mutex);
    finished = true;
    ran = did_run;
    cv.notify_all();
  }
  // True when fn ran.
  bool wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return finished; });
    return ran;
  }
};

// The UI thread while its loop runs (serve()); no thread otherwise. Not a thread_local flag: the
// plugin keeps no thread-local storage (see gtk_host.h).
std::atomic<std::thread::id> g_serving_thread{};

// GLib's queue hands work over to the UI thread: whatever the posting thread did before post() is
// seen by the work. ThreadSanitizer cannot see that (GLib is not instrumented, and its locks are
// futexes, not pthread mutexes), so a sanitized build tells it at both ends; otherwise these do
// nothing.
#ifdef __SANITIZE_THREAD__
void handed_over(void* work) {
  __tsan_release(work);
}
void taken_over(void* work) {
  __tsan_acquire(work);
}
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

// What post() queued.
struct Posted {
  GSourceFunc fn;
  gpointer data;
  GDestroyNotify destroy;
};

gboolean run_posted(gpointer posted) noexcept {
  taken_over(posted);
  auto* p = static_cast<Posted*>(posted);
  return p->fn(p->data);
}

void drop_posted(gpointer posted) noexcept {
  const std::unique_ptr<Posted> p(static_cast<Posted*>(posted));
  if (p->destroy) p->destroy(p->data);
}

// Runs on the UI thread. Calls still queued when a caller-run loop has ended are answered without
// running: the loop they were meant for is gone.
gboolean run_call(gpointer data) noexcept {
  auto* call = static_cast<Call*>(data);
  if (!serving()) {
    call->finish(false);
    return G_SOURCE_REMOVE;
  }
  call->fn(call->context);
  call->finish(true);
  return G_SOURCE_REMOVE;
}

// Where the loop stands and who holds it; shared by every thread, guarded by its mutex.
struct UiState {
  enum class Phase { kIdle, kStarting, kRunning, kFailed, kStopped };
  std::mutex mutex;
  std::condition_variable cv;
  Phase phase = Phase::kIdle;
  // The loop runs on the host's own UI thread (else on a holder's).
  bool own_thread = false;
  std::thread::id ui_thread;
  std::string error;
  // The own UI thread has left GTK for good (its loop ended, or GTK never started).
  bool own_thread_done = false;
  // The process is exiting: no own UI thread starts any more.
  bool exiting = false;
  // A holder has the loop until quit_loop(): it either runs the loop on its thread, or
  // (own_thread) waits while the UI thread serves it.
  bool held = false;
  bool quit_requested = false;
};

UiState& ui_state() {
  static UiState state;
  return state;
}

// Initialises GTK on the calling thread, which thereby becomes the UI thread.
bool init_toolkit(std::string* why) {
  // Keep GTK from starting the accessibility bus: nothing of ours is read out.
  setenv("NO_AT_BRIDGE", "1", 0);
  if (gtk_init_check(nullptr, nullptr)) return true;
  const char* display = std::getenv("DISPLAY");
  *why = fmt::format("GTK cannot open the display {}",
                     display && *display ? display : "(DISPLAY is not set)");
  return false;
}

// Marks the start as done one way or the other and wakes everyone waiting for it.
void settle(bool ok, std::string why) {
  UiState& s = ui_state();
  std::lock_guard lock(s.mutex);
  s.phase = ok ? UiState::Phase::kRunning : UiState::Phase::kFailed;
  s.error = std::move(why);
  s.cv.notify_all();
}

void mark_stopped() {
  UiState& s = ui_state();
  std::lock_guard lock(s.mutex);
  s.phase = UiState::Phase::kStopped;
  s.cv.notify_all();
}

// After the loop has ended for good: countdowns and calls queued before still wait for an answer,
// so dispatch what is pending once more, now that they fail at once. Bounded, as GTK may keep
// sources of its own ready.
void answer_leftovers() {
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);
}

// Runs the main loop on this thread until gtk_main_quit().
void serve() {
  g_serving_thread.store(std::this_thread::get_id());
  gtk_main();
  g_serving_thread.store(std::thread::id());
  gtk_overlay::close_all();  // completes their requests as failed
  gtk_login::close_all();    // their callers get FAILED
  mark_stopped();
  answer_leftovers();
}

void own_ui_thread() {
  std::string why;
  bool ok = init_toolkit(&why);
  settle(ok, why);
  if (ok) serve();  // returns only once end_own_thread_at_exit() quits the loop
  UiState& s = ui_state();
  std::lock_guard lock(s.mutex);
  s.own_thread_done = true;
  s.cv.notify_all();
}

gboolean quit_main(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

// Runs when the process exits, before the libraries' own destructors: Xlib frees its global lock
// in one, and the own UI thread, should it still be opening the display or dispatching an event
// then, would take that lock and crash the exit. So the loop is ended and the thread waited for
// first; boundedly, as an exit must not hang on a display that does not answer.
void end_own_thread_at_exit() noexcept {
  UiState& s = ui_state();
  std::unique_lock lock(s.mutex);
  s.exiting = true;
  // An exit called from a function running on the UI thread cannot wait for that thread.
  if (!s.own_thread || s.ui_thread == std::this_thread::get_id()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  if (!s.cv.wait_until(lock, deadline, [&] { return s.phase != UiState::Phase::kStarting; }))
    return;
  if (s.phase == UiState::Phase::kRunning) g_idle_add(quit_main, nullptr);
  s.cv.wait_until(lock, deadline, [&] { return s.own_thread_done; });
}

bool ensure_ui_locked(std::unique_lock<std::mutex>& lock, std::string* why) {
  UiState& s = ui_state();
  if (s.phase == UiState::Phase::kIdle && s.exiting) {
    *why = "the process is exiting";
    return false;
  }
  if (s.phase == UiState::Phase::kIdle) {
    s.phase = UiState::Phase::kStarting;
    s.own_thread = true;
    std::thread t(own_ui_thread);
    s.ui_thread = t.get_id();
    t.detach();  // runs until end_own_thread_at_exit()
  }
  s.cv.wait(lock, [&] { return s.phase != UiState::Phase::kStarting; });
  switch (s.phase) {
    case UiState::Phase::kRunning:
      return true;
    case UiState::Phase::kStopped:
      *why = kStopped;
      return false;
    default:
      *why = s.error;
      return false;
  }
}

// Registered as the library loads, so that it is in place before any thread of it can start. (An
// exit already under way still runs it, as long as it has not reached the libraries' destructors
// yet.) The state comes first, so that its destructor runs after the handler.
// The library is linked never to be unloaded, so the handler stays valid.
[[maybe_unused]] const bool g_exit_handler_registered = [] {
  ui_state();
  return std::atexit(end_own_thread_at_exit) == 0;
}();

}  // namespace

int available(char* error, std::size_t error_size) noexcept {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value && *value) return 1;
  put_error(error, error_size, "GTK cannot open the display (DISPLAY is not set)");
  return 0;
}

std::string toolkit_name() {
  return fmt::format("GTK {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                     gtk_get_micro_version());
}

bool ensure_ui(std::string* why) noexcept {
  try {
    UiState& s = ui_state();
    std::unique_lock lock(s.mutex);
    return ensure_ui_locked(lock, why);
  } catch (const std::exception& e) {
    *why = e.what();  // the thread could not start
    return false;
  }
}

bool on_ui_thread() noexcept {
  UiState& s = ui_state();
  std::lock_guard lock(s.mutex);
  return s.phase != UiState::Phase::kIdle && s.ui_thread == std::this_thread::get_id();
}

bool serving() noexcept {
  return g_serving_thread.load() == std::this_thread::get_id();
}

// Done under the state's lock, so nothing is queued after a caller-run loop has stopped and
// answered what was left (see serve()).
bool post(GSourceFunc fn, gpointer data, GDestroyNotify destroy, std::string* why) noexcept {
  UiState& s = ui_state();
  std::lock_guard lock(s.mutex);
  if (s.phase != UiState::Phase::kRunning) {
    *why = s.phase == UiState::Phase::kFailed ? s.error : kStopped;
    return false;
  }
  std::unique_ptr<Posted> posted;
  try {
    posted = std::make_unique<Posted>(Posted{fn, data, destroy});
  } catch (const std::bad_alloc&) {
    *why = "out of memory";
    return false;
  }
  handed_over(posted.get());
  // Always queued (never run here, as g_main_context_invoke would when it can take the context).
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_posted, posted.release(), drop_posted);
  return true;
}

bool call_on_ui(void (*fn)(void*), void* context, std::string* why) noexcept {
  if (!ensure_ui(why)) return false;
  if (on_ui_thread()) {
    fn(context);
    return true;
  }
  Call call;
  call.fn = fn;
  call.context = context;
  if (!post(run_call, &call, nullptr, why)) return false;
  if (call.wait()) return true;
  *why = kStopped;
  return false;
}

std::optional<bool> claim_loop(std::string* why) noexcept {
  try {
    UiState& s = ui_state();
    std::unique_lock lock(s.mutex);
    if (s.held) {
      *why = "a UI loop already runs on another thread";
      return std::nullopt;
    }
    // Another thread may be starting the host's own UI thread: see how that ends first.
    s.cv.wait(lock, [&] { return s.phase != UiState::Phase::kStarting; });
    bool here = false;
    switch (s.phase) {
      case UiState::Phase::kIdle:
        here = true;
        s.phase = UiState::Phase::kStarting;
        s.own_thread = false;
        s.ui_thread = std::this_thread::get_id();
        break;
      case UiState::Phase::kRunning:
        if (s.ui_thread == std::this_thread::get_id()) {
          *why = "the UI thread cannot wait for its own loop";
          return std::nullopt;
        }
        break;
      case UiState::Phase::kFailed:
        *why = s.error;
        return std::nullopt;
      default:
        *why = kStopped;
        return std::nullopt;
    }
    s.held = true;
    s.quit_requested = false;
    if (!here) return false;
    lock.unlock();
    const bool ok = init_toolkit(why);
    settle(ok, ok ? std::string() : *why);
    if (ok) return true;
    lock.lock();
    s.held = false;
  } catch (const std::exception& e) {
    *why = e.what();
  }
  return std::nullopt;
}

bool hold_loop(bool here, void (*on_running)(void*), void* context, std::string* why) noexcept {
  if (here) {
    // Lives until serve() returns; queued on the loop, so it runs once the loop runs (and not at
    // all should the loop be quit before).
    Call running;
    running.fn = on_running;
    running.context = context;
    if (on_running) g_idle_add(run_call, &running);
    serve();
    return true;
  }
  if (on_running && !call_on_ui(on_running, context, why)) return false;
  UiState& s = ui_state();
  std::unique_lock lock(s.mutex);
  s.cv.wait(lock, [&] { return s.quit_requested; });
  return true;
}

void release_loop(bool here) noexcept {
  bool unserved = false;
  {
    UiState& s = ui_state();
    std::lock_guard lock(s.mutex);
    s.held = false;
    unserved = here && s.phase == UiState::Phase::kRunning;
  }
  if (unserved) {
    mark_stopped();
    answer_leftovers();
  }
}

void quit_loop() noexcept {
  UiState& s = ui_state();
  std::lock_guard lock(s.mutex);
  if (!s.held || s.quit_requested) return;
  s.quit_requested = true;
  if (s.own_thread)
    s.cv.notify_all();
  else
    g_idle_add(quit_main, nullptr);  // runs once the holder's loop does, should it not yet
}

}  // namespace orvelle::gtk_host
