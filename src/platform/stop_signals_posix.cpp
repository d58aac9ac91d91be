#include "platform/stop_signals.h"

#include <atomic>
#include <csignal>

namespace orvelle {
namespace {
std::atomic<SignalCallback> g_callback{nullptr};
std::atomic<void*> g_context{nullptr};
void on_signal(int) {
  if (SignalCallback cb = g_callback.load()) cb(g_context.load());
}
}  // namespace

void install_stop_signal_handlers(SignalCallback callback, void* context) {
  g_context.store(context);
  g_callback.store(callback);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &sa, nullptr);
}

void remove_stop_signal_handlers(void* context) {
  if (g_context.load() != context) return;
  for (int sig : {SIGINT, SIGTERM}) signal(sig, SIG_DFL);
  g_callback.store(nullptr);
  g_context.store(nullptr);
}

}  // namespace orvelle
