// From the idle threshold to the countdown overlay on screen: the time from the call of
// show_going_offline_countdown() to the X server mapping a window over the whole screen, and to
// the first number reported back. Run inside scripts/with-desktop.
//   overlay_latency_bench [RUNS] [--in-process]
// --in-process loads the GTK plugin into this process first, so the overlay is shown by its UI
// thread there (as with the "gtk" tray) instead of by the helper process.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ui/idle_ui.h"
#include "ui/ui_plugins.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Waits (at most `limit`) until a window as large as the root window is mapped; its time.
std::optional<Clock::time_point> wait_full_screen_map(Display* d, std::chrono::seconds limit) {
  const Window root = DefaultRootWindow(d);
  const int width = DisplayWidth(d, DefaultScreen(d));
  const int height = DisplayHeight(d, DefaultScreen(d));
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != MapNotify || e.xmap.event != root) continue;
      const auto seen = Clock::now();
      XWindowAttributes a;
      if (XGetWindowAttributes(d, e.xmap.window, &a) && a.width >= width && a.height >= height)
        return seen;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

void summary(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%-34s none\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%-34s min %7.1f  median %7.1f  max %7.1f ms  (%zu runs)\n", what, v.front(),
              v[v.size() / 2], v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  bool in_process = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--in-process") == 0)
      in_process = true;
    else
      runs = std::max(1, std::atoi(argv[i]));
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "overlay_latency_bench: no display (run inside scripts/with-desktop)\n");
    return 1;
  }
  if (in_process) {
    std::string why;
    if (!orvelle::load_gtk_ui(&why)) {
      std::fprintf(stderr, "overlay_latency_bench: %s\n", why.c_str());
      return 1;
    }
  }
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);

  std::vector<double> mapped, first_tick, first_run_mapped;
  for (int run = 0; run < runs; ++run) {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<double> tick_ms;
    bool done = false;
    XSync(d, True);  // drop what earlier runs left
    const auto t0 = Clock::now();
    orvelle::show_going_offline_countdown(
        1,
        [&](int) {
          std::lock_guard lock(mutex);
          if (!tick_ms) tick_ms = ms_since(t0);
        },
        [&] {
          std::lock_guard lock(mutex);
          done = true;
          cv.notify_all();
        });
    const auto seen = wait_full_screen_map(d, std::chrono::seconds(10));
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(15), [&] { return done; })) {
      std::fprintf(stderr, "overlay_latency_bench: a countdown did not end\n");
      return 1;
    }
    if (seen) {
      const double ms = std::chrono::duration<double, std::milli>(*seen - t0).count();
      (run == 0 ? first_run_mapped : mapped).push_back(ms);
    }
    if (tick_ms) first_tick.push_back(*tick_ms);
  }
  std::printf("overlay shown by: %s\n",
              in_process ? "this process (GTK loaded here)" : "the helper process");
  summary("first countdown: window mapped", first_run_mapped);
  summary("later countdowns: window mapped", mapped);
  summary("every countdown: first number", first_tick);
  XCloseDisplay(d);
  return 0;
}
