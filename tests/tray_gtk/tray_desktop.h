// Helpers of the GTK tray back-end tests on a real desktop: the tray hosts (trayer, xfce4-panel
// with its own xfconfd), screenshots and what is in them, the X windows of open menus and
// tooltips, D-Bus questions through dbus-send, and a harness that runs a tray back end's
// create()+run() on a thread of its own.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "plugin_abi/tray.h"
#include "platform/plugin.h"
#include "support/test_util.h"

namespace orvelle::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a program to its end and returns what it printed ("" when it failed to start).
inline std::string output_of(const std::vector<std::string>& argv, int* status = nullptr) {
  TempDir dir("orvelle-out");
  const fs::path out = dir / "out.txt";
  ChildProcess child(argv, out);
  const int rc = child.wait();
  if (status) *status = rc;
  return read_file(out);
}

inline bool bus_name_owned(const std::string& name) {
  return output_of({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                    "org.freedesktop.DBus.NameHasOwner", "string:" + name})
             .find("boolean true") != std::string::npos;
}

// One D-Bus property as dbus-send prints it.
inline std::string dbus_property(const std::string& dest, const std::string& path,
                                 const std::string& interface, const std::string& property) {
  return output_of({"dbus-send", "--session", "--print-reply", "--dest=" + dest, path,
                    "org.freedesktop.DBus.Properties.Get", "string:" + interface,
                    "string:" + property});
}

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

// An Xlib connection of the test's own.
class XConnection {
 public:
  // A window that goes while the test looks at it must not end the test process (Xlib's default
  // error handler exits), which would leave the tray hosts it started running.
  XConnection() : display_(XOpenDisplay(nullptr)) {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XConnection() {
    if (display_) XCloseDisplay(display_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  Display* get() const { return display_; }

  bool tray_owner() const {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_));
    return XGetSelectionOwner(display_, XInternAtom(display_, name.c_str(), False)) != None;
  }

  // Mapped top-level windows whose _NET_WM_WINDOW_TYPE is `type` (such as
  // "_NET_WM_WINDOW_TYPE_POPUP_MENU"), in stacking order.
  std::vector<Rect> windows_of_type(const char* type) const {
    std::vector<Rect> found;
    const Atom wanted = XInternAtom(display_, type, False);
    const Atom property = XInternAtom(display_, "_NET_WM_WINDOW_TYPE", False);
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display_, children[i], &a) || a.map_state != IsViewable) continue;
      Atom actual = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], property, 0, 16, False, XA_ATOM, &actual,
                             &format, &n, &after, &data) == Success &&
          data) {
        const Atom* atoms = reinterpret_cast<const Atom*>(data);
        if (std::find(atoms, atoms + n, wanted) != atoms + n)
          found.push_back({a.x, a.y, a.width, a.height});
        XFree(data);
      }
    }
    if (children) XFree(children);
    return found;
  }

 private:
  Display* display_;
};

// A screenshot of the whole display (import -window root), kept as a PNG in the build tree.
struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  struct Pixel {
    int r, g, b;
  };
  Pixel at(int x, int y) const {
    const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

inline fs::path shots_dir() {
  fs::path dir = fs::path(ORVELLE_BINARY_DIR) / "test-artifacts" / "tray_gtk";
  fs::create_directories(dir);
  return dir;
}

inline Shot screenshot(const std::string& name) {
  const fs::path file = shots_dir() / (name + ".png");
  Shot shot;
  if (output_of({"import", "-window", "root", file.string()}) != "" || !fs::exists(file))
    return shot;
  int channels = 0;
  unsigned char* data = stbi_load(file.c_str(), &shot.width, &shot.height, &channels, 3);
  if (!data) return shot;
  shot.rgb.assign(data, data + std::size_t(shot.width) * shot.height * 3);
  stbi_image_free(data);
  return shot;
}

// The colours of the test pictures, as seen on screen.
inline bool greenish(Shot::Pixel p) {
  return p.g > 120 && p.r < 90 && p.b < 90;
}
inline bool reddish(Shot::Pixel p) {
  return p.r > 120 && p.g < 90 && p.b < 90;
}

// The bounding box of the pixels in `area` that match; nullopt when fewer than `minimum` do.
inline std::optional<Rect> find_pixels(const Shot& shot, Rect area,
                                       const std::function<bool(Shot::Pixel)>& match,
                                       int minimum = 12) {
  int x0 = shot.width, y0 = shot.height, x1 = -1, y1 = -1, n = 0;
  for (int y = std::max(0, area.y); y < std::min(shot.height, area.y + area.height); ++y)
    for (int x = std::max(0, area.x); x < std::min(shot.width, area.x + area.width); ++x)
      if (match(shot.at(x, y))) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        ++n;
      }
  if (n < minimum) return std::nullopt;
  return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// The strip along the top of the screen where both tray hosts sit.
inline Rect top_strip(const Shot& shot) {
  return {0, 0, shot.width, 40};
}

// The text lines of an open menu, top to bottom: bands of rows that hold "ink" (pixels far from
// the menu's background). Each menu item shows one line; separators are too faint or too thin to
// count. `left` of a band is its leftmost ink (a check mark shows left of the labels).
struct Band {
  int top = 0, bottom = 0, left = 0;
  int cy() const { return (top + bottom) / 2; }
};
inline std::vector<Band> menu_lines(const Shot& shot, const Rect& menu) {
  const Shot::Pixel bg = shot.at(menu.x + menu.width - 4, menu.cy());
  const auto ink = [&](Shot::Pixel p) {
    return std::abs(p.r - bg.r) + std::abs(p.g - bg.g) + std::abs(p.b - bg.b) > 150;
  };
  std::vector<Band> bands;
  bool open = false;
  for (int y = menu.y + 3; y < menu.y + menu.height - 3; ++y) {
    int left = -1;
    for (int x = menu.x + 4; x < menu.x + menu.width - 4; ++x)
      if (ink(shot.at(x, y))) {
        left = x;
        break;
      }
    if (left >= 0 && !open) bands.push_back({y, y, left});
    if (left >= 0) {
      bands.back().bottom = y;
      bands.back().left = std::min(bands.back().left, left);
    }
    open = left >= 0;
  }
  // A line of text is several pixels tall; anything thinner is a separator's edge.
  std::erase_if(bands, [](const Band& b) { return b.bottom - b.top < 4; });
  return bands;
}

inline void click(int x, int y, int button) {
  output_of({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click",
             std::to_string(button)});
}
inline void move_pointer(int x, int y) {
  output_of({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
}

// An XEmbed system tray: trayer along the top edge, started and stopped here.
class Trayer {
 public:
  Trayer()
      : process_({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                  "--height", "32", "--SetDockType", "true", "--transparent", "false", "--tint",
                  "0x202020"}) {}
  // True once it owns the tray selection.
  bool ready() {
    XConnection x;
    return process_.started() && x.get() && eventually([&] { return x.tray_owner(); });
  }

 private:
  ChildProcess process_;
};

// xfce4-panel with one panel along the top holding only its notification area ("systray"), which
// is a StatusNotifierWatcher and host as well as an XEmbed tray. The panel reads its settings from
// xfconf, so an xfconfd of our own serves them from a private XDG_CONFIG_HOME; both are stopped
// here (the plugin's wrapper process ends with the panel).
class XfcePanel {
 public:
  XfcePanel() : config_("orvelle-xfce") {
    const fs::path channel = config_ / "xfce4/xfconf/xfce-perchannel-xml";
    fs::create_directories(channel);
    std::ofstream(channel / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
    ScopedEnv config_home("XDG_CONFIG_HOME", config_.str());
    xfconfd_ = std::make_unique<ChildProcess>(std::vector<std::string>{xfconfd_path()},
                                              config_ / "xfconfd.log");
    if (!eventually([] { return bus_name_owned("org.xfce.Xfconf"); })) return;
    panel_ = std::make_unique<ChildProcess>(std::vector<std::string>{"xfce4-panel"},
                                            config_ / "panel.log");
  }
  ~XfcePanel() {
    panel_.reset();  // before the settings service it reads
    xfconfd_.reset();
  }
  XfcePanel(const XfcePanel&) = delete;
  XfcePanel& operator=(const XfcePanel&) = delete;

  // True once the watcher has a host and the XEmbed tray is there too.
  bool ready() {
    XConnection x;
    return panel_ && x.get() && eventually([&] {
             return x.tray_owner() &&
                    dbus_property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered")
                            .find("boolean true") != std::string::npos;
           });
  }

 private:
  static std::string xfconfd_path() {
    for (const char* p :
         {"/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd",
          "/usr/lib/aarch64-linux-gnu/xfce4/xfconf/xfconfd", "/usr/lib/xfce4/xfconf/xfconfd"})
      if (fs::exists(p)) return p;
    return "xfconfd";
  }

  TempDir config_;
  std::unique_ptr<ChildProcess> xfconfd_;
  std::unique_ptr<ChildProcess> panel_;
};

// A 64x64 straight-alpha picture: a ring of one colour on transparent.
struct Picture {
  std::vector<std::uint8_t> rgba;
  OrvelleTrayImage image() const { return {64, 64, rgba.data()}; }
};
inline Picture ring(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Picture p;
  p.rgba.assign(64 * 64 * 4, 0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      const double d = std::hypot(x - 31.5, y - 31.5);
      if (d >= 18 && d <= 31) {
        std::uint8_t* px = &p.rgba[(y * 64 + x) * 4];
        px[0] = r, px[1] = g, px[2] = b, px[3] = 255;
      }
    }
  return p;
}

// Menu rows as the agent passes them; the strings live as long as the object.
struct Menu {
  struct Row {
    std::string text;  // "" for a separator
    bool enabled = true, checkable = false, checked = false, is_default = false;
  };
  explicit Menu(std::vector<Row> rows_given) : rows(std::move(rows_given)) {
    for (const Row& s : rows)
      entries.push_back({s.text.empty() ? nullptr : s.text.c_str(), s.enabled, s.checkable,
                         s.checked, s.is_default});
  }
  std::vector<Row> rows;
  std::vector<OrvelleTrayEntry> entries;
};

inline Menu agent_menu(bool private_time = false) {
  return Menu({{"Status: Tracking", false},
               {"User: Jane Doe", false},
               {"Org: Acme", false},
               {"Role: dev · Shots ON", false},
               {"Now: xterm — report", false},
               {""},
               {"Private Time", true, true, private_time},
               {"Open My Day", true, false, false, true},
               {"Sync now"},
               {""},
               {"Sign out"},
               {"Quit"}});
}
// Menu row index -> line of the open menu (separators show no line).
inline int line_of(const Menu& menu, std::size_t row) {
  int line = 0;
  for (std::size_t i = 0; i < row; ++i) line += menu.rows[i].text.empty() ? 0 : 1;
  return line;
}

// A tray back end loaded from the GTK plugin through the plugin loader.
inline Plugin load_tray(const char* entry) {
  return Plugin::load("gtk_ui", entry, ORVELLE_TRAY_PLUGIN_ABI, sizeof(OrvelleTrayPlugin));
}

// Runs create() and then run() of a tray back end on a thread of its own, as the agent's main
// thread would, and records the rows the back end reports as chosen.
class TrayThread {
 public:
  TrayThread(const OrvelleTrayPlugin* tray, const Picture& picture, std::string tooltip,
             const Menu& menu)
      : tray_(tray) {
    std::promise<std::string> created;
    auto created_future = created.get_future();
    thread_ = std::thread([this, &picture, &menu, tooltip, created = std::move(created)]() mutable {
      char error[512] = "";
      const OrvelleTrayImage image = picture.image();
      const OrvelleTrayHandler handler{this, &TrayThread::on_activate};
      if (!tray_->create("orvelle_test", &image, tooltip.c_str(), menu.entries.data(),
                         menu.entries.size(), handler, error, sizeof error)) {
        created.set_value(std::string("create failed: ") + error);
        return;
      }
      created.set_value("");
      run_result_ = tray_->run(error, sizeof error);
      run_error_ = error;
    });
    thread_id_ = thread_.get_id();
    create_error_ = created_future.get();
  }
  ~TrayThread() {
    tray_->stop();
    if (thread_.joinable()) thread_.join();
  }
  TrayThread(const TrayThread&) = delete;
  TrayThread& operator=(const TrayThread&) = delete;

  // "" when create() succeeded.
  const std::string& create_error() const { return create_error_; }
  std::thread::id thread_id() const { return thread_id_; }

  // Runs `work` on the tray's thread through post() and waits for it; false when it did not run.
  bool on_tray(std::function<void()> work) {
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(job);  // kept alive should the function never run
    }
    if (!tray_->post(&TrayThread::run_job, job.get())) return false;
    return job->done.get_future().wait_for(20s) == std::future_status::ready;
  }

  // Waits until `count` rows were chosen; the rows chosen so far.
  std::vector<std::size_t> activations(std::size_t count = 0,
                                       std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return activated_.size() >= count; });
    return activated_;
  }
  std::thread::id activation_thread() {
    std::lock_guard lock(mutex_);
    return activation_thread_;
  }

  // Stops the tray and returns run()'s result, with its message in `error`.
  int stop_and_join(std::string* error) {
    tray_->stop();
    if (thread_.joinable()) thread_.join();
    *error = run_error_;
    return run_result_;
  }

 private:
  struct Job {
    std::function<void()> work;
    std::promise<void> done;
  };
  static void run_job(void* p) {
    auto* job = static_cast<Job*>(p);
    job->work();
    job->done.set_value();
  }
  static void on_activate(void* self, std::size_t index) {
    auto* t = static_cast<TrayThread*>(self);
    std::lock_guard lock(t->mutex_);
    t->activated_.push_back(index);
    t->activation_thread_ = std::this_thread::get_id();
    t->cv_.notify_all();
  }

  const OrvelleTrayPlugin* tray_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::string create_error_;
  int run_result_ = -1;
  std::string run_error_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::size_t> activated_;
  std::thread::id activation_thread_;
  std::vector<std::shared_ptr<Job>> jobs_;
};

}  // namespace orvelle::testing
