#include "ui/idle_ui.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <thread>

#include "core/errors.h"
#include "core/tray_icon.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/thread_name.h"
#include "ui/overlay_helper.h"
#include "ui/ui_plugins.h"

namespace orvelle {
namespace {

constexpr char kDefaultIcon[] = "/usr/share/icons/hicolor/256x256/apps/orvelle.png";

// $ORVELLE_ICON when set (even to nothing: then the theme's icon), else the installed picture,
// else the theme's icon by name.
std::string notification_icon() {
  const std::string path = get_env("ORVELLE_ICON").value_or(kDefaultIcon);
  return first_mark_file(std::array{path}).value_or("orvelle");
}

// A callback of the caller must not end the countdown thread (and with it the process).
template <typename F>
void guarded(F&& call) noexcept {
  try {
    call();
  } catch (...) {
  }
}

void run_countdown(int seconds, const std::function<void(int)>& on_tick,
                   const std::function<void()>& on_done) {
  if (!_gtk_countdown(seconds, on_tick)) {
    for (int n = seconds; n >= 1; --n) {
      if (on_tick) guarded([&] { on_tick(n); });
      notify("Going offline", fmt::format("{}\u2026", n));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  if (on_done) {
    try {
      on_done();
    } catch (...) {
      std::cout << "[orvelle] going-offline countdown: " << describe_current() << '\n'
                << std::flush;
    }
  }
}

class DesktopIdleUi final : public IdleUi {
 public:
  void show_going_offline_countdown(int seconds, std::function<void()> on_done) override {
    orvelle::show_going_offline_countdown(seconds, {}, std::move(on_done));
  }
  void welcome_back(double offline_seconds) override { orvelle::welcome_back(offline_seconds); }
  void notice(const std::string& title, const std::string& body) override {
    // The line is in the log already: without a notification server nothing more is said.
    std::ostringstream quiet;
    notify(title, body, quiet);
  }
};

#if !ORVELLE_BUNDLED
// Hands each number of the overlay to the caller's on_tick; failures of it are ignored and never
// reach the plugin.
void tick_trampoline(void* context, int n) noexcept {
  auto* on_tick = static_cast<const std::function<void(int)>*>(context);
  guarded([&] { (*on_tick)(n); });
}
#endif

}  // namespace

IdleUi& desktop_idle_ui() {
  static DesktopIdleUi ui;
  return ui;
}

std::string human_duration(double seconds) {
  // Whole seconds toward zero; anything not a number or below zero counts as 0.
  double whole = std::trunc(seconds);
  std::int64_t total = 0;
  if (whole >= 9.2e18)
    total = std::numeric_limits<std::int64_t>::max();
  else if (whole > 0)
    total = static_cast<std::int64_t>(whole);
  std::int64_t h = total / 3600, m = total % 3600 / 60, s = total % 60;
  if (h != 0) return fmt::format("{}h {}m", h, m);
  if (m != 0) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

void notify(const std::string& title, const std::string& body, std::ostream& out) {
  if (process::spawn_detached(
          {"notify-send", "-a", "orvelle", "-u", "normal", "-i", notification_icon(), title, body}))
    return;
  out << "[orvelle] " << title << ": " << body << '\n' << std::flush;
}

void show_going_offline_countdown(int seconds, std::function<void(int)> on_tick,
                                  std::function<void()> on_done) {
  std::thread thread([seconds, on_tick = std::move(on_tick), on_done = std::move(on_done)] {
    // Linux keeps 15 characters of a thread name: "orvelle-idle-countdown" shows as
    // "orvelle-idle-co".
    set_current_thread_name("orvelle-idle-co");
    run_countdown(seconds, on_tick, on_done);
  });
  thread.detach();  // never holds the process open
}

void welcome_back(double offline_seconds, std::ostream& out) {
  std::string dur = human_duration(offline_seconds);
  notify("Welcome again", "Total offline time: " + dur, out);
  out << "[orvelle] Welcome again \u2014 offline for " << dur << '\n' << std::flush;
}

bool _gtk_countdown(int seconds, const std::function<void(int)>& on_tick, std::string* error) {
#if ORVELLE_BUNDLED
  // A self-contained bundle does not carry GTK: its notifications show the countdown instead.
  (void)seconds;
  (void)on_tick;
  if (error) *error = "the overlay is not part of a packaged build";
  return false;
#else
  // Where GTK is in the process anyway (the "gtk" tray, a sign-in window shown earlier), its own
  // loop shows the overlay; elsewhere a process of its own does, so that GTK never stays behind.
  if (!shared_plugin_loaded("gtk_ui")) return countdown_in_helper(seconds, on_tick, error);
  std::string why;
  const OrvelleUiPlugin* ui = load_gtk_ui(&why);
  if (ui) {
    char message[512] = "";
    if (ui->countdown(seconds, on_tick ? tick_trampoline : nullptr,
                      const_cast<std::function<void(int)>*>(&on_tick), message, sizeof message))
      return true;
    why = message;
  }
  if (error) *error = why;
  return false;
#endif
}

}  // namespace orvelle
