#include "platform/stop_signals.h"

#include <signal.h>

#include <atomic>
#include <thread>

namespace orvelle {
namespace {

// Read by the handler, so lock-free: a handler may not take a lock.
std::atomic<SignalCallback> g_callback{nullptr};
std::atomic<void*> g_context{nullptr};
std::atomic<SignalCallback> g_refresh_callback{nullptr};
std::atomic<void*> g_refresh_context{nullptr};
static_assert(std::atomic<SignalCallback>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

// Handlers running a callback now, on any thread. A signal may be handled on a thread other than
// the one that removes the handler, so removal waits until they are done: only then may the
// owner of the context go.
std::atomic<int> g_in_flight{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

// Counted before the callback is read: a removal that cleared it either sees this handler in
// flight and waits, or came first, and then this handler reads no callback. Both halves are read,
// so a removal between the two reads never hands a callback a null context.
void run_callback(const std::atomic<SignalCallback>& callback, const std::atomic<void*>& context) {
  g_in_flight.fetch_add(1);
  const SignalCallback fn = callback.load();
  void* const ctx = context.load();
  if (fn && ctx) fn(ctx);
  g_in_flight.fetch_sub(1);
}

void on_stop_signal(int) {
  run_callback(g_callback, g_context);
}

void on_refresh_signal(int) {
  run_callback(g_refresh_callback, g_refresh_context);
}

// After a callback was cleared: waits for handlers that may have read it before.
void wait_for_running_handlers() {
  while (g_in_flight.load() != 0) std::this_thread::yield();
}

void handle(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(sig, &sa, nullptr);  // a signal that cannot be handled keeps its disposition
}

}  // namespace

void install_stop_signal_handlers(SignalCallback callback, void* context) {
  // The context is in place before the callback that reads it can run.
  g_context.store(context);
  g_callback.store(callback);
  for (int sig : kStopSignals) handle(sig, on_stop_signal);
}

void remove_stop_signal_handlers(void* context) {
  if (g_context.load() != context) return;
  for (int sig : kStopSignals) ::signal(sig, SIG_DFL);
  g_callback.store(nullptr);
  g_context.store(nullptr);
  wait_for_running_handlers();
}

void install_refresh_signal_handler(SignalCallback callback, void* context) {
  g_refresh_context.store(context);
  g_refresh_callback.store(callback);
  handle(SIGUSR1, on_refresh_signal);
}

void remove_refresh_signal_handler(void* context) {
  if (g_refresh_context.load() != context) return;
  // Ignored rather than the default, which would end the process: a late request finds nothing
  // to refresh, and that is all.
  ::signal(SIGUSR1, SIG_IGN);
  g_refresh_callback.store(nullptr);
  g_refresh_context.store(nullptr);
  wait_for_running_handlers();
}

void ignore_refresh_signal() {
  ::signal(SIGUSR1, SIG_IGN);
}

bool send_refresh_signal(long pid) {
  return pid > 1 && ::kill(static_cast<pid_t>(pid), SIGUSR1) == 0;
}

}  // namespace orvelle
