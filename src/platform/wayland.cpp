#include "platform/wayland.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>

#include "core/text.h"
#include "platform/env.h"
#include "platform/plugin.h"
#include "plugin_abi/wayland.h"

namespace orvelle {
namespace {

double monotonic_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool wayland_session() {
  const std::optional<std::string> display = get_env("WAYLAND_DISPLAY");
  if (display && !display->empty()) return true;
  return get_env("XDG_SESSION_TYPE").value_or("") == "wayland";
}

WaylandLink::~WaylandLink() {
  drop();
}

OrvelleWayland* WaylandLink::get(std::string& why) {
  if (wl_) return wl_;
  if (!api_) {
    std::string error;
    api_ = shared_plugin<OrvelleWaylandApi>("wayland", ORVELLE_WAYLAND_ENTRY, ORVELLE_WAYLAND_ABI,
                                            &error);
    if (!api_) {
      why = "the Wayland plugin cannot be loaded: " + error;
      return nullptr;
    }
  }
  char error[512] = "";
  wl_ = api_->open(error, sizeof error);
  if (!wl_) {
    why = error;
    return nullptr;
  }
  ++generation_;
  return wl_;
}

void WaylandLink::drop() {
  if (wl_ && api_) api_->close(wl_);
  wl_ = nullptr;
}

bool gnome_first() {
  return text::lower(get_env("XDG_CURRENT_DESKTOP").value_or("")).find("gnome") !=
         std::string::npos;
}

bool kde_first() {
  return text::lower(get_env("XDG_CURRENT_DESKTOP").value_or("")).find("kde") != std::string::npos;
}

WaylandBackend::WaylandBackend()
    : window_("window", window_methods(), RETRY_SECONDS),
      idle_("idle", idle_methods(), RETRY_SECONDS) {}

std::vector<SessionMethod<std::optional<ActiveWindow>>> WaylandBackend::window_methods() {
  using Method = SessionMethod<std::optional<ActiveWindow>>;
  std::vector<Method> wayland_and_x11 = {
      {"wlr-foreign-toplevel (Wayland)",
       [this](std::string& why) {
         OrvelleWayland* wl = link_.get(why);
         if (!wl) return false;
         if (link_.api()->offers(wl) & ORVELLE_WL_TOPLEVELS) return true;
         why = "the compositor offers no toplevel list";
         return false;
       },
       [this]() -> std::optional<std::optional<ActiveWindow>> {
         std::string why;
         OrvelleWayland* wl = link_.get(why);
         if (!wl) return std::nullopt;
         std::optional<ActiveWindow> focused;
         const int ok = link_.api()->active_window(
             wl,
             [](void* user, const char* app_id, const char* title) {
               // The app id exactly as the compositor gives it; a window without
               // one is a window whose owner is not known.
               auto* w = static_cast<std::optional<ActiveWindow>*>(user);
               const std::string app = app_id ? app_id : "";
               *w = ActiveWindow{app.empty() ? "unknown" : app, title ? title : ""};
             },
             &focused);
         if (!ok) {
           link_.drop();
           return std::nullopt;
         }
         return focused;
       }},
      {"X11 tools (XWayland windows only)",
       [this](std::string& why) {
         if (get_env("DISPLAY").value_or("").empty()) {
           why = "no XWayland display (DISPLAY is not set)";
           return false;
         }
         if (!x11_._have("xdotool") && !x11_._have("xprop")) {
           why = "neither xdotool nor xprop is installed";
           return false;
         }
         // A display that no X server answers serves nothing.
         if (!x11_._run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"})) {
           why = "no X server answers on the XWayland display";
           return false;
         }
         return true;
       },
       [this]() -> std::optional<std::optional<ActiveWindow>> {
         return x11_.get_active_window();
       }}};
  Method gnome{"orvelle GNOME extension (GNOME Shell)",
               [this](std::string& why) {
                 if (gnome_focus(bus_, why)) return true;
                 return false;
               },
               [this]() -> std::optional<std::optional<ActiveWindow>> {
                 std::string why;
                 return gnome_focus(bus_, why);
               },
               /*advise=*/true};
  Method kwin{"KWin script (KDE Plasma)",
              [this](std::string& why) { return kwin_focus(kwin_bus_, why).has_value(); },
              [this]() -> std::optional<std::optional<ActiveWindow>> {
                std::string why;
                return kwin_focus(kwin_bus_, why);
              },
              /*advise=*/kde_first()};
  // The session's desktop orders the chain; what answers decides.
  auto at = gnome_first() ? wayland_and_x11.begin() : wayland_and_x11.end() - 1;
  wayland_and_x11.insert(at, std::move(gnome));
  at = kde_first() ? wayland_and_x11.begin() : wayland_and_x11.end() - 1;
  wayland_and_x11.insert(at, std::move(kwin));
  return wayland_and_x11;
}

std::vector<SessionMethod<double>> WaylandBackend::idle_methods() {
  std::vector<SessionMethod<double>> methods = {
      idle_method(ORVELLE_WL_EXT_IDLE, "ext-idle-notify (Wayland)"),
      idle_method(ORVELLE_WL_KDE_IDLE, "org_kde_kwin_idle (Wayland)"),
  };
  SessionMethod<double> gnome{
      "IdleMonitor (GNOME)",
      [this](std::string& why) { return gnome_idle_seconds(bus_, why).has_value(); },
      [this]() -> std::optional<double> {
        std::string why;
        return gnome_idle_seconds(bus_, why);
      }};
  methods.insert(gnome_first() ? methods.begin() : methods.end(), std::move(gnome));
  return methods;
}

SessionMethod<double> WaylandBackend::idle_method(unsigned protocol, std::string name) {
  // The compositor tells "idle since" and "active again" once the user has made no input for
  // the watch's time-out; the idle seconds are that time-out plus the time since it said so.
  const auto arm = [this, protocol](std::string& why) {
    OrvelleWayland* wl = link_.get(why);
    if (!wl) return false;
    if (!(link_.api()->offers(wl) & protocol)) {
      why = "the compositor offers no idle notification";
      return false;
    }
    if (watch_generation_ == link_.generation() && watch_protocol_ == protocol &&
        watch_threshold_ == threshold_) {
      return true;
    }
    const double ms = std::round(std::max(threshold_, 1.0) * 1000.0);
    if (!link_.api()->watch_idle(wl, protocol, static_cast<uint32_t>(std::min(ms, 4.0e9)))) {
      link_.drop();
      why = "the Wayland compositor does not answer";
      return false;
    }
    watch_generation_ = link_.generation();
    watch_protocol_ = protocol;
    watch_threshold_ = threshold_;
    return true;
  };
  return {std::move(name), arm, [this, arm]() -> std::optional<double> {
            std::string why;
            // Set again when the threshold changed or the connection is a new one.
            if (!arm(why)) return std::nullopt;
            OrvelleWayland* wl = link_.get(why);
            int64_t idle_ms = -1;
            if (!wl || !link_.api()->idle_since(wl, &idle_ms)) {
              link_.drop();
              return std::nullopt;
            }
            if (idle_ms < 0) return 0.0;
            return watch_threshold_ + static_cast<double>(idle_ms) / 1000.0;
          }};
}

std::optional<ActiveWindow> WaylandBackend::get_active_window() {
  return window_.ask(monotonic_now()).value_or(std::nullopt);
}

double WaylandBackend::get_idle_seconds() {
  return idle_.ask(monotonic_now()).value_or(0.0);
}

void WaylandBackend::set_idle_threshold(double seconds) {
  if (seconds > 0) threshold_ = seconds;
}

void WaylandBackend::set_reporter(
    std::function<void(const std::string& line, bool problem)> report) {
  window_.on_change(report);
  idle_.on_change(report);
}

void WaylandBackend::release() {
  kwin_focus_stop(kwin_bus_);
  window_.reset();
}

std::vector<std::pair<std::string, std::string>> WaylandBackend::capabilities() {
  // A command asks once: the chains probe now, whatever they found before.
  window_.reset();
  idle_.reset();
  if (threshold_ <= 0) threshold_ = 60;
  const double now = monotonic_now();
  window_.ask(now);
  idle_.ask(now);
  return {{"window", window_.describe()}, {"idle", idle_.describe()}};
}

}  // namespace orvelle
