// Waking a sleeper from another thread and from a real signal, and the thread name.
#include "platform/stop_signals.h"
#include "platform/thread_name.h"
#include "platform/wake_event.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace orvelle {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(WakeEvent, ASignalFromAnotherThreadEndsTheWaitEarly) {
  WakeEvent event;
  const auto start = Clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    event.signal();
  });
  EXPECT_TRUE(event.wait(30));
  waker.join();
  EXPECT_LT(seconds_since(start), 10);
}

TEST(WakeEvent, TimesOutWithoutASignalAndASignalCountsOnce) {
  WakeEvent event;
  auto start = Clock::now();
  EXPECT_FALSE(event.wait(0.2));
  EXPECT_GE(seconds_since(start), 0.2);

  event.signal();
  event.signal();  // sent before the wait: both are taken by it
  start = Clock::now();
  EXPECT_TRUE(event.wait(30));
  EXPECT_LT(seconds_since(start), 10);
  EXPECT_FALSE(event.wait(0.05));
}

struct StopContext {
  std::atomic<bool> stopped{false};
  WakeEvent wake;
};

void on_stop(void* context) {
  auto* c = static_cast<StopContext*>(context);
  c->stopped.store(true);
  c->wake.signal();
}

// The bodies run in a child process of their own (a death test), so a signal that is not handled
// ends the child, never the test runner. They report by their exit status.
[[noreturn]] void raise_while_handled(int sig) {
  StopContext context;
  install_stop_signal_handlers(on_stop, &context);
  ::raise(sig);
  const bool woke = context.wake.wait(30);
  std::_Exit(context.stopped.load() && woke ? 0 : 1);
}

[[noreturn]] void raise_after_removal() {
  StopContext context;
  StopContext other;
  install_stop_signal_handlers(on_stop, &context);
  remove_stop_signal_handlers(&other);  // not the installed one: still handled
  ::raise(SIGTERM);
  if (!context.stopped.load()) std::_Exit(1);
  remove_stop_signal_handlers(&context);
  ::raise(SIGTERM);  // the default again: ends the process
  std::_Exit(2);
}

TEST(StopSignals, ARealSignalCallsTheCallbackAndWakesTheSleeper) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(raise_while_handled(sig), ::testing::ExitedWithCode(0), "");
  }
}

TEST(StopSignals, RemovingRestoresTheDefaultOnlyForTheInstalledContext) {
  EXPECT_EXIT(raise_after_removal(), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(ThreadName, NamesTheCallingThread) {
  char name[16] = {};
  std::thread([&] {
    set_current_thread_name("orvelle-test");
    pthread_getname_np(pthread_self(), name, sizeof name);
  }).join();
  EXPECT_STREQ(name, "orvelle-test");
}

}  // namespace
}  // namespace orvelle
