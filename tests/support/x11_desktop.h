// The X display as desktop tests look at it: the window tree, pixels and what shows in them,
// popups of a given type, the pointer moved and clicked, screenshots kept for people to look at,
// and a trayer panel as a tray host.
// Include it after gtest: Xlib's macros (None, Bool, Status) would break gtest's templates.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_util.h"

namespace orvelle::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o, int tolerance = 40) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance &&
           std::abs(b - o.b) <= tolerance;
  }
};

// The test's own look at the display.
class Screen {
 public:
  // Windows of other programs come and go while a test looks at them: an X error about one that
  // has just gone must not end the test process (Xlib's default handler exits), which would leave
  // the tray hosts and agents it started running.
  Screen() : d_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~Screen() {
    if (d_) XCloseDisplay(d_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  Display* display() const { return d_; }
  Window root() const { return DefaultRootWindow(d_); }

  // The tray host of this screen (the owner of its system tray selection), or None.
  Window tray_owner() const {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d_));
    return XGetSelectionOwner(d_, XInternAtom(d_, name.c_str(), False));
  }

  // WM_CLASS: the instance and the class name.
  std::pair<std::string, std::string> wm_class(Window w) const {
    XClassHint hint{};
    if (!XGetClassHint(d_, w, &hint)) return {};
    std::pair<std::string, std::string> names{hint.res_name ? hint.res_name : "",
                                              hint.res_class ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return names;
  }

  std::vector<Window> children(Window w) const {
    Window root_return = None, parent = None, *kids = nullptr;
    unsigned n = 0;
    std::vector<Window> out;
    if (XQueryTree(d_, w, &root_return, &parent, &kids, &n)) out.assign(kids, kids + n);
    if (kids) XFree(kids);
    return out;
  }

  Window parent(Window w) const {
    Window root_return = None, parent = None, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d_, w, &root_return, &parent, &kids, &n)) return None;
    if (kids) XFree(kids);
    return parent;
  }

  // The tray icon: the window anywhere in the tree whose WM_CLASS instance name is `id`.
  Window icon(const std::string& id) const { return find(root(), id); }

  // Whether the icon is shown inside trayer's panel (a window of class "trayer" above it).
  bool docked_in_trayer(const std::string& id) const {
    const Window i = icon(id);
    if (i == None || !viewable(i)) return false;
    for (Window w = parent(i); w != None && w != root(); w = parent(w))
      if (wm_class(w).second == "trayer") return true;
    return false;
  }

  bool viewable(Window w) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }

  // The mapped top-level windows whose _NET_WM_WINDOW_TYPE lists `type`, bottom to top.
  std::vector<Window> popups(const char* type) const {
    const Atom wm_type = XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False);
    const Atom want = XInternAtom(d_, type, False);
    std::vector<Window> found;
    for (Window w : children(root())) {
      if (!viewable(w)) continue;
      Atom actual = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, w, wm_type, 0, 16, False, XA_ATOM, &actual, &format, &n, &after,
                             &data) == Success &&
          data) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        if (std::find(atoms, atoms + n, want) != atoms + n) found.push_back(w);
      }
      if (data) XFree(data);
    }
    return found;
  }
  // The topmost of them (the one opened last), or None.
  Window popup(const char* type) const {
    const std::vector<Window> all = popups(type);
    return all.empty() ? None : all.back();
  }
  Window menu() const { return popup("_NET_WM_WINDOW_TYPE_POPUP_MENU"); }
  Window tooltip() const { return popup("_NET_WM_WINDOW_TYPE_TOOLTIP"); }

  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int cx() const { return x + width / 2; }
    int cy() const { return y + height / 2; }
  };
  Box box(Window w) const {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return {};
    int x = 0, y = 0;
    Window child = None;
    XTranslateCoordinates(d_, w, root(), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  // The whole screen.
  Box whole() const {
    return {0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
  }

  // The screen's pixels in `b` (as shown: the root window includes every window on it). Read
  // straight from the server, which neither grabs anything nor walks the window tree: an open
  // menu stays open, and a window closing meanwhile cannot make it fail.
  struct Pixels {
    int width = 0, height = 0;
    std::vector<Rgb> px;
    const Rgb& at(int x, int y) const { return px[static_cast<size_t>(y * width + x)]; }
  };
  Pixels grab(const Box& b) const {
    Pixels p{b.width, b.height, {}};
    XImage* img = XGetImage(d_, root(), b.x, b.y, static_cast<unsigned>(b.width),
                            static_cast<unsigned>(b.height), AllPlanes, ZPixmap);
    if (!img) return {};
    p.px.reserve(static_cast<size_t>(b.width) * static_cast<size_t>(b.height));
    for (int y = 0; y < b.height; ++y) {
      for (int x = 0; x < b.width; ++x) {
        const unsigned long v = XGetPixel(img, x, y);
        p.px.push_back({int((v >> 16) & 0xff), int((v >> 8) & 0xff), int(v & 0xff)});
      }
    }
    XDestroyImage(img);
    return p;
  }

 private:
  Window find(Window w, const std::string& name) const {
    for (Window c : children(w)) {
      if (wm_class(c).first == name) return c;
      if (Window f = find(c, name); f != None) return f;
    }
    return None;
  }

  Display* d_;
};

// The pixels in `area` of `p` that match, as the box around them; nullopt when fewer than
// `minimum` do (a stray pixel or two is not a picture).
inline std::optional<Screen::Box> find_pixels(const Screen::Pixels& p, const Screen::Box& area,
                                              const std::function<bool(const Rgb&)>& match,
                                              int minimum = 12) {
  int x0 = p.width, y0 = p.height, x1 = -1, y1 = -1, n = 0;
  for (int y = std::max(0, area.y); y < std::min(p.height, area.y + area.height); ++y) {
    for (int x = std::max(0, area.x); x < std::min(p.width, area.x + area.width); ++x) {
      if (!match(p.at(x, y))) continue;
      x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      ++n;
    }
  }
  if (n < minimum) return std::nullopt;
  return Screen::Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// The screenshot kept for people to look at; its path.
// Taken with xwd, which only reads the screen: ImageMagick's import may grab the pointer, which
// breaks the grab of an open toolkit menu and closes it. xwd walks the window tree for the
// visuals in use, and fails on a window that goes away meanwhile (a closing toolkit window, say):
// it is given a few tries. Tests read pixels with Screen::grab, not from this file.
inline std::string screenshot(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name + ".png";
  const std::string raw = dir + "/" + name + ".xwd";
  int status = -1;
  for (int attempt = 0; attempt < 3 && status != 0; ++attempt)
    status = ChildProcess({"xwd", "-root", "-silent", "-out", raw}).wait();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ChildProcess({"convert", raw, path}).wait(), 0);
  std::filesystem::remove(raw);
  return path;
}

// A run of pixel rows that hold ink; `left` is its leftmost ink.
struct Band {
  int top = 0, bottom = 0, left = 0;
  int cy() const { return (top + bottom) / 2; }
};

// The bands of `area` of `p`, top to bottom: each run of rows in which some pixel is `ink`. A
// menu shows each text row, and each separator drawn darkly enough, as one band; reading them
// off the screen spares a test knowing (and repeating) the toolkit's layout.
inline std::vector<Band> ink_bands(const Screen::Pixels& p, const Screen::Box& area,
                                   const std::function<bool(const Rgb&)>& ink) {
  std::vector<Band> bands;
  bool open = false;
  for (int y = area.y; y < area.y + area.height; ++y) {
    int left = -1;
    for (int x = area.x; x < area.x + area.width && left < 0; ++x)
      if (ink(p.at(x, y))) left = x;
    if (left >= 0 && !open) bands.push_back({y, y, left});
    if (left >= 0) {
      bands.back().bottom = y;
      bands.back().left = std::min(bands.back().left, left);
    }
    open = left >= 0;
  }
  return bands;
}

// The centres (screen rows) of an open menu's bands, told from its background by any colour
// difference, so that separators count as rows too.
inline std::vector<int> row_centres(const Screen& screen, Window menu) {
  const Screen::Box b = screen.box(menu);
  const Screen::Pixels p = screen.grab(b);
  if (p.px.empty()) return {};
  const Rgb back = p.at(3, 3);
  std::vector<int> centres;
  for (const Band& band : ink_bands(p, {2, 2, p.width - 4, p.height - 4},
                                    [&](const Rgb& c) { return !c.near(back, 24); }))
    centres.push_back(b.y + band.cy());
  return centres;
}

// The pointer moved to a place on the screen, and a click there. The pointer rests a moment
// before the click, as a hand's would: a GTK menu row takes a press only once the pointer's
// arrival has selected it, which a loaded machine can deliver late.
inline void move_pointer(int x, int y) {
  ASSERT_EQ(ChildProcess({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}).wait(), 0);
}
inline void click(int x, int y, int button) {
  ASSERT_EQ(ChildProcess({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "sleep",
                          "0.15", "click", std::to_string(button)})
                .wait(),
            0);
}

// trayer as the tests start it, stopped (and its selection gone) when the object goes.
class Trayer {
 public:
  explicit Trayer(const Screen& screen) : screen_(screen) {
    process_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
        "--SetDockType", "true", "--transparent", "false", "--tint", "0x202020"});
    running_ = eventually([&] { return screen_.tray_owner() != None; });
  }
  ~Trayer() { stop(); }
  Trayer(const Trayer&) = delete;
  Trayer& operator=(const Trayer&) = delete;

  bool running() const { return running_; }
  void stop() {
    if (!process_) return;
    process_.reset();
    eventually([&] { return screen_.tray_owner() == None; });
  }

 private:
  const Screen& screen_;
  std::unique_ptr<ChildProcess> process_;
  bool running_ = false;
};

}  // namespace orvelle::testing
