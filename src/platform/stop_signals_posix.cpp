#include "platform/stop_signals.h"

#include <signal.h>

#include <atomic>

namespace orvelle {
namespace {

// Read by the handler, so lock-free: a handler may not take a lock.
std::atomic<SignalCallback> g_callback{nullptr};
std::atomic<void*> g_context{nullptr};
static_assert(std::atomic<SignalCallback>::is_always_lock_free);
static_assert(std::atomic<void*>::is_always_lock_free);

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

void on_stop_signal(int) {
  const SignalCallback callback = g_callback.load();
  if (callback) callback(g_context.load());
}

}  // namespace

void install_stop_signal_handlers(SignalCallback callback, void* context) {
  // The context is in place before the callback that reads it can run.
  g_context.store(context);
  g_callback.store(callback);
  for (int sig : kStopSignals) {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(sig, &sa, nullptr);  // a signal that cannot be handled keeps its disposition
  }
}

void remove_stop_signal_handlers(void* context) {
  if (g_context.load() != context) return;
  for (int sig : kStopSignals) ::signal(sig, SIG_DFL);
  g_callback.store(nullptr);
  g_context.store(nullptr);
}

}  // namespace orvelle
