#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/text.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/plugin.h"
#include "platform/screen_grab.h"
#include "platform/screenshot.h"
#include "platform/session_bus.h"
#include "plugin_abi/dbus.h"
#include "plugin_abi/wayland.h"

namespace orvelle {
namespace {

// How long the portal may take for one screenshot (GNOME Shell writes a PNG of every monitor).
constexpr uint32_t PORTAL_MS = 15000;
// How long KWin may take to write one picture of every output into the pipe.
constexpr uint32_t KWIN_MS = 10000;

std::atomic<bool> g_screencast_allowed{false};

bool gnome_desktop() {
  return text::lower(get_env("XDG_CURRENT_DESKTOP").value_or("")).find("gnome") !=
         std::string::npos;
}

const OrvelleCaptureApi* plugin_grab(const char* name) {
  std::string error;
  const auto* api =
      shared_plugin<OrvelleCaptureApi>(name, ORVELLE_CAPTURE_ENTRY, ORVELLE_CAPTURE_ABI, &error);
  return api && api->grab ? api : nullptr;
}

// The desktop portal's Screenshot, once the user has allowed it: the portal saves a PNG of every
// monitor into the user's folder, which is read and deleted at once. Never asked from here: the
// question it would put to a user who did not ask for anything is answered at sign-in instead.
int portal_grab(OrvelleCaptureSink sink, void* user) {
  BusLink link;
  std::string why;
  const std::optional<int> permission = screenshot_permission(link, why);
  if (permission != 1) return ORVELLE_CAPTURE_UNAVAILABLE;
  OrvelleBus* bus = link.get(why);
  if (!bus) return ORVELLE_CAPTURE_UNAVAILABLE;
  std::vector<char> path(4096);
  char error[512] = "";
  if (link.api()->portal_screenshot(bus, PORTAL_MS, path.data(), path.size(), error,
                                    sizeof error) != ORVELLE_BUS_OK) {
    return ORVELLE_CAPTURE_UNAVAILABLE;
  }
  const std::string file = path.data();
  std::optional<Image> image;
  try {
    image = read_png(file);
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (!image) return ORVELLE_CAPTURE_UNAVAILABLE;
  const OrvelleCapturePixels pixels{image->row(0), image->width(), image->height(),
                                    image->stride()};
  return sink(user, &pixels) == 0 ? ORVELLE_CAPTURE_OK : ORVELLE_CAPTURE_SINK_FAILED;
}

// KWin's ScreenShot2, which KWin allows only to a program an installed .desktop file grants it
// (X-KDE-DBUS-Restricted-Interfaces): every output as one picture, straight from the compositor.
int kwin_grab(OrvelleCaptureSink sink, void* user) {
  BusLink link;
  std::string why;
  OrvelleBus* bus = link.get(why);
  if (!bus) return ORVELLE_CAPTURE_UNAVAILABLE;
  int sink_rc = 0;
  char error[512] = "";
  if (link.api()->kwin_screenshot(bus, 0, KWIN_MS, sink, user, &sink_rc, error, sizeof error) !=
      ORVELLE_BUS_OK) {
    return ORVELLE_CAPTURE_UNAVAILABLE;
  }
  return sink_rc == 0 ? ORVELLE_CAPTURE_OK : ORVELLE_CAPTURE_SINK_FAILED;
}

// The grabs a Wayland session may offer, in the session's order: GNOME's portal first on GNOME,
// the wlroots protocol first elsewhere, then KWin's ScreenShot2 before the portal. The first
// that has a picture serves.
int session_grab(OrvelleCaptureSink sink, void* user) {
  const OrvelleCaptureApi* wayland = plugin_grab("wayland");
  const auto screencopy = [&] {
    return wayland ? wayland->grab(sink, user) : ORVELLE_CAPTURE_UNAVAILABLE;
  };
  const bool gnome = gnome_desktop();
  int rc = gnome ? portal_grab(sink, user) : screencopy();
  if (rc != ORVELLE_CAPTURE_UNAVAILABLE) return rc;
  if (!gnome) {
    rc = kwin_grab(sink, user);
    if (rc != ORVELLE_CAPTURE_UNAVAILABLE) return rc;
  }
  rc = gnome ? screencopy() : portal_grab(sink, user);
  if (rc != ORVELLE_CAPTURE_UNAVAILABLE || !gnome || !g_screencast_allowed.load()) return rc;
  // Last, and only when the user turned it on: GNOME's own screen cast.
  const OrvelleCaptureApi* screencast = plugin_grab("screencast");
  return screencast ? screencast->grab(sink, user) : ORVELLE_CAPTURE_UNAVAILABLE;
}

const OrvelleCaptureApi kSessionGrab = {
    {ORVELLE_CAPTURE_ABI, sizeof(OrvelleCaptureApi), nullptr},
    session_grab,
};

// What the portal method would say: in use, waiting for the user, refused, or missing.
std::string portal_method() {
  BusLink link;
  std::string why;
  const std::optional<int> permission = screenshot_permission(link, why);
  if (!permission) return "no method: " + why;
  if (*permission == 1) return "desktop portal Screenshot (allowed by the user)";
  if (*permission == 0) {
    return "no method: screenshots were refused in the desktop's question; allow them again in "
           "Settings > Apps (or with `flatpak permission-set screenshot screenshot \"\" yes`)";
  }
  const std::string asks = gnome_desktop()
                               ? "GNOME asks \"Allow applications to take screenshots?\" once"
                               : "the desktop portal asks once whether programs may take "
                                 "screenshots";
  return "waiting for permission: " + asks +
         "; pick \"Allow Screenshots\u2026\" in the tray menu (or sign in again)";
}

// What KWin's ScreenShot2 would say: "" when KWin does not offer it; the method in use; or, for
// a refusal, "refused: " and why (which the portal's line then carries).
std::string kwin_method() {
  BusLink link;
  std::string why;
  OrvelleBus* bus = link.get(why);
  if (!bus) return "";
  char error[512] = "";
  const int rc =
      link.api()->kwin_screenshot(bus, 1, KWIN_MS, nullptr, nullptr, nullptr, error, sizeof error);
  if (rc == ORVELLE_BUS_OK) return "KWin ScreenShot2 (KDE Plasma)";
  if (rc == ORVELLE_BUS_REFUSED) {
    return std::string("refused: KWin's ScreenShot2 refused (") + error +
           "): no installed .desktop file grants it to " + executable_dir() +
           "/orvelle-agent (install the orvelle-agent-desktop package and log in again, so that "
           "KDE reads its entry)";
  }
  if (rc == ORVELLE_BUS_ABSENT) return "";
  return std::string("refused: KWin's ScreenShot2 does not answer: ") + error;
}

}  // namespace

void allow_gnome_screencast(bool allowed) {
  g_screencast_allowed.store(allowed);
}

bool capture_needs_permission() {
  if (!wayland_session()) return false;
  BusLink link;
  std::string why;
  return screenshot_permission(link, why) == -1 && gnome_desktop();
}

bool ask_capture_permission() {
  if (!wayland_session()) return true;
  BusLink link;
  std::string why;
  const std::optional<int> permission = screenshot_permission(link, why);
  if (!permission) return false;
  if (*permission != -1) return *permission == 1;
  OrvelleBus* bus = link.get(why);
  if (!bus) return false;
  // A screenshot without a dialog of its own: the portal puts its question first, and saves a
  // picture once allowed, which is of no use here.
  std::vector<char> path(4096);
  char error[512] = "";
  const int rc =
      link.api()->portal_screenshot(bus, 120000, path.data(), path.size(), error, sizeof error);
  if (rc == ORVELLE_BUS_OK) {
    std::error_code ec;
    std::filesystem::remove(path.data(), ec);
  }
  return screenshot_permission(link, why) == 1;
}

// The grab: the capture_x11 plugin in an X11 session; in a Wayland session the compositor's own
// ways, which an X11 grab cannot replace (XWayland's root window is black). Plugins come from the
// process's registry: loaded when the first screenshot is due, and kept.
const OrvelleCaptureApi* screen_grabber() {
  if (!wayland_session()) return plugin_grab("capture_x11");
  return &kSessionGrab;
}

std::string capture_method() {
  std::string error;
  if (!wayland_session()) {
    const auto* grab = shared_plugin<OrvelleCaptureApi>("capture_x11", ORVELLE_CAPTURE_ENTRY,
                                                        ORVELLE_CAPTURE_ABI, &error);
    if (!grab) return "no method: the screen grab cannot be loaded: " + error;
    const std::optional<std::string> display = get_env("DISPLAY");
    if (!display || display->empty()) return "no method: no X display (DISPLAY is not set)";
    return "X11 screen grab";
  }
  // The compositor is asked what it offers, over a connection of this call's own.
  std::string screencopy;
  const auto* api = shared_plugin<OrvelleWaylandApi>("wayland", ORVELLE_WAYLAND_ENTRY,
                                                     ORVELLE_WAYLAND_ABI, &error);
  if (!api) {
    screencopy = "no method: the Wayland plugin cannot be loaded: " + error;
  } else {
    char why[512] = "";
    OrvelleWayland* wl = api->open(why, sizeof why);
    if (!wl) {
      screencopy = std::string("no method: ") + why;
    } else {
      const bool offered = api->offers(wl) & ORVELLE_WL_SCREENCOPY;
      api->close(wl);
      screencopy = offered ? "wlr-screencopy (Wayland)"
                           : "no method: the compositor offers no screen capture to other "
                             "programs";
    }
  }
  const bool screencopy_works = screencopy.rfind("no method: ", 0) != 0;
  if (screencopy_works && !gnome_desktop()) return screencopy;
  std::string kwin;
  if (!gnome_desktop()) {
    kwin = kwin_method();
    if (!kwin.empty() && kwin.rfind("refused: ", 0) != 0) return kwin;
  }
  const std::string portal = portal_method();
  if (!kwin.empty()) {
    // KWin serves no screenshots here: the portal does, or says why it cannot; the line says
    // both, for the user can make KWin's way work.
    const std::string refused = kwin.substr(std::string("refused: ").size());
    if (portal.rfind("desktop portal", 0) == 0) return portal + "; " + refused;
    return "no method: " + refused + "; the desktop portal instead: " +
           portal.substr(portal.rfind("no method: ", 0) == 0 ? 11 : 0);
  }
  const bool portal_works = portal.rfind("no method: ", 0) != 0;
  if (gnome_desktop()) {
    if (portal.rfind("desktop portal", 0) == 0 || screencopy_works) {
      return portal_works || !screencopy_works ? portal : screencopy;
    }
    // The user's own choice, when the portal cannot serve (yet).
    if (g_screencast_allowed.load() && plugin_grab("screencast")) {
      return "Mutter screen cast (gnome_screencast = true; GNOME shows its screen-sharing "
             "indicator while it records) while the portal waits: " + portal;
    }
    return portal;
  }
  return portal.rfind("desktop portal", 0) == 0 ? portal : screencopy;
}

}  // namespace orvelle
