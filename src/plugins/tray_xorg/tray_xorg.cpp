// The "xorg" tray back end: an icon in any XEmbed system tray (trayer, xfce4-panel, stalonetray,
// ...) on plain Xlib, with our own menu and tooltip drawn through Xft, and no GTK in the process.
//
// The tray's thread owns the one display connection: create() opens it, run() polls it together
// with a self-pipe, and nothing else ever makes an Xlib call on it. Other threads only queue
// functions (post) or raise the stop flag, under one mutex, and write a byte to the pipe to wake
// the loop. The icon window is made afresh for every tray host that appears (its visual follows
// the host's _NET_SYSTEM_TRAY_VISUAL), so a restarted tray simply gets a new icon.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin_abi/tray.h"
#include "plugin_abi/tray_adapter.h"
#include "plugin_abi/tray_tasks.h"
#include "plugins/tray_xorg/popups.h"
#include "plugins/tray_xorg/scale.h"

namespace orvelle::xtray {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRequestDock = 0;  // SYSTEM_TRAY_REQUEST_DOCK
constexpr long kXembedMapped = 1;
// What we ask the tray for; it decides the real size and tells us through ConfigureNotify.
constexpr int kIconSize = 24;
constexpr int kMaxIconSize = 64;
constexpr auto kTooltipDelay = std::chrono::milliseconds(500);

using plugin::put_error;
using plugin::reported;

// ---- what any thread may touch, always under `mutex` ----

struct Shared : plugin::TrayTasks<Shared> {
  bool accepting = false;  // between create() and the end of run()
  int wake = -1;           // the self-pipe's write end while the loop may wait on it

  bool accepting_locked() const { return accepting; }
  void wake_locked() {
    if (wake < 0) return;
    const char byte = 1;
    // A full pipe already wakes the loop; nothing is lost by a write that does not fit.
    [[maybe_unused]] const ssize_t n = ::write(wake, &byte, 1);
  }
};
Shared g_shared;

// ---- Xlib plumbing ----

// Xlib's error handler is process-wide and its default ends the process. Requests about windows of
// a tray host that is going away fail as a matter of course, so errors on our display are ignored;
// those of other displays (a screen grab on another thread) go to whoever handled them before.
std::atomic<Display*> g_display{nullptr};
XErrorHandler g_prev_error = nullptr;

int on_x_error(Display* d, XErrorEvent* e) {
  if (d == g_display.load()) return 0;
  return g_prev_error ? g_prev_error(d, e) : 0;
}

// Replaces Xlib's exit(1) when the connection breaks: the display is marked dead and the loop
// reports the failure instead of ending the agent.
void on_io_exit(Display*, void* broken) {
  static_cast<std::atomic<bool>*>(broken)->store(true);
}

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Runs a clean-up at the end of a scope (X resources made for one drawing).
template <typename F>
class Deferred {
 public:
  explicit Deferred(F f) : f_(std::move(f)) {}
  ~Deferred() { f_(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  F f_;
};

std::string tray_selection_name(int screen) {
  return "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
}

// The agent's picture as scale.h takes it; the bytes move, they are not copied again.
Rgba to_rgba(plugin::TrayPicture picture) {
  return {picture.width, picture.height, std::move(picture.rgba)};
}

struct Atoms {
  Atom selection, opcode, visual, manager, xembed_info, net_wm_name, utf8;
};

// ---- the icon ----

// The one tray icon of the process. Everything in it runs on the tray's thread.
class Tray {
 public:
  struct Model {
    std::string id;
    Rgba picture;
    std::string tooltip;
    std::vector<MenuRow> rows;
    OrvelleTrayHandler handler;
  };

  static std::unique_ptr<Tray> make(Model model, std::string* why);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The event loop, until stop() (true) or a lost connection (false, `why` set).
  bool run(std::string* why);

  bool on_thread() const { return std::this_thread::get_id() == thread_; }
  void set_picture(Rgba picture);
  void set_tooltip(std::string text);
  void set_rows(std::vector<MenuRow> rows);
  void update_menu();

 private:
  explicit Tray(Model model) : model_(std::move(model)) {}
  bool open(std::string* why);

  void handle(const XEvent& ev);
  void look_for_tray();
  void forget_tray();
  void make_icon();
  void set_size_hints(int side);
  void destroy_icon();
  void paint_icon();
  Rect icon_rect() const;
  Rect screen_rect() const;
  void show_tooltip();
  // The fonts behind the menu and the tooltip, opened on first use: fontconfig's configuration,
  // FreeType and the font files cost about 2 MB that an icon nobody points at never needs. False
  // (once said on standard error) when no font can be opened.
  bool popups();
  bool menu_open() const { return menu_ && menu_->is_open(); }
  bool tooltip_shown() const { return tooltip_ && tooltip_->shown(); }
  void hide_tooltip();
  void activate(size_t index);

  Model model_;
  std::thread::id thread_ = std::this_thread::get_id();
  DisplayPtr display_;  // first in, last out: everything below uses it
  Display* d_ = nullptr;
  std::atomic<bool> broken_{false};
  XErrorHandler installed_ = nullptr;
  int screen_ = 0;
  Window root_ = None;
  Atoms atoms_{};
  std::unique_ptr<Style> style_;
  std::unique_ptr<Menu> menu_;
  std::unique_ptr<Tooltip> tooltip_;
  bool popups_failed_ = false;
  Fd wake_read_, wake_write_;

  Window owner_ = None;  // the tray host's selection owner
  Window icon_ = None;
  Visual* icon_visual_ = nullptr;
  Colormap icon_colormap_ = None;
  int icon_width_ = kIconSize, icon_height_ = kIconSize;
  int hint_size_ = kIconSize;
  std::optional<Clock::time_point> tooltip_due_;
  bool pointer_in_icon_ = false;
  bool left_pressed_ = false;
};

std::unique_ptr<Tray> Tray::make(Model model, std::string* why) {
  std::unique_ptr<Tray> tray(new Tray(std::move(model)));
  if (!tray->open(why)) return nullptr;
  return tray;
}

bool Tray::open(std::string* why) {
  const std::string name = XDisplayName(nullptr);
  display_.reset(XOpenDisplay(nullptr));
  if (!display_) {
    *why =
        name.empty() ? "cannot open display (DISPLAY is not set)" : "cannot open display " + name;
    return false;
  }
  d_ = display_.get();
  int event_base = 0, error_base = 0;
  if (!XRenderQueryExtension(d_, &event_base, &error_base)) {
    *why = std::string("display ") + DisplayString(d_) + " has no RENDER extension";
    return false;
  }
  g_prev_error = XSetErrorHandler(on_x_error);
  installed_ = on_x_error;
  g_display = d_;
  XSetIOErrorExitHandler(d_, on_io_exit, &broken_);

  screen_ = DefaultScreen(d_);
  root_ = RootWindow(d_, screen_);
  const std::string selection = tray_selection_name(screen_);
  const char* names[] = {selection.c_str(),
                         "_NET_SYSTEM_TRAY_OPCODE",
                         "_NET_SYSTEM_TRAY_VISUAL",
                         "MANAGER",
                         "_XEMBED_INFO",
                         "_NET_WM_NAME",
                         "UTF8_STRING"};
  Atom atoms[std::size(names)];
  XInternAtoms(d_, const_cast<char**>(names), std::size(names), False, atoms);
  atoms_ = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6]};
  // A tray host that starts announces itself with MANAGER, sent to the root window.
  XSelectInput(d_, root_, StructureNotifyMask);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *why = std::string("cannot make the tray's wake-up pipe: ") + std::strerror(errno);
    return false;
  }
  wake_read_.reset(fds[0]);
  wake_write_.reset(fds[1]);
  {
    std::lock_guard lock(g_shared.mutex);
    g_shared.accepting = true;
    g_shared.wake = wake_write_.get();
  }
  look_for_tray();
  XFlush(d_);
  return true;
}

Tray::~Tray() {
  {
    std::lock_guard lock(g_shared.mutex);
    if (g_shared.wake == wake_write_.get()) g_shared.wake = -1;
    g_shared.accepting = false;
    g_shared.queue.clear();
  }
  if (d_) {
    menu_.reset();  // ungrabs
    tooltip_.reset();
    destroy_icon();  // the tray host sees the window go and drops its place
    style_.reset();
    if (!broken_) XSync(d_, False);
  }
  if (installed_) {
    g_display = nullptr;
    // Put back the handler we replaced, unless someone installed one over ours since.
    const XErrorHandler current = XSetErrorHandler(g_prev_error);
    if (current != installed_) XSetErrorHandler(current);
  }
}

void Tray::look_for_tray() {
  if (owner_ != None) return;
  // Held so that the owner cannot vanish between asking for it and watching it.
  XGrabServer(d_);
  const Window owner = XGetSelectionOwner(d_, atoms_.selection);
  if (owner != None) XSelectInput(d_, owner, StructureNotifyMask);
  XUngrabServer(d_);
  XFlush(d_);
  if (owner == None) return;  // wait for a MANAGER message
  owner_ = owner;
  make_icon();
}

bool Tray::popups() {
  if (style_) return true;
  if (popups_failed_) return false;
  std::string why;
  style_ = Style::open(d_, screen_, &why);
  if (!style_) {
    popups_failed_ = true;
    std::fprintf(stderr, "[orvelle] tray menu unavailable: %s\n", why.c_str());
    return false;
  }
  menu_ = std::make_unique<Menu>(*style_);
  tooltip_ = std::make_unique<Tooltip>(*style_);
  return true;
}

void Tray::forget_tray() {
  if (menu_) menu_->close();
  hide_tooltip();
  destroy_icon();
  owner_ = None;
}

void Tray::make_icon() {
  destroy_icon();
  // The host may ask for a visual with alpha: then the picture's transparency is real. Otherwise
  // the icon takes its parent's background and the picture is blended over it.
  Visual* visual = DefaultVisual(d_, screen_);
  int depth = DefaultDepth(d_, screen_);
  bool alpha = false;
  {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, owner_, atoms_.visual, 0, 1, False, XA_VISUALID, &type, &format,
                           &count, &after, &data) == Success &&
        data && type == XA_VISUALID && format == 32 && count == 1) {
      XVisualInfo want{};
      want.visualid = static_cast<VisualID>(*reinterpret_cast<unsigned long*>(data));
      want.screen = screen_;
      int n = 0;
      if (XVisualInfo* info = XGetVisualInfo(d_, VisualIDMask | VisualScreenMask, &want, &n)) {
        XRenderPictFormat* format32 = XRenderFindVisualFormat(d_, info->visual);
        if (info->depth == 32 && format32 && format32->direct.alphaMask) {
          visual = info->visual;
          depth = 32;
          alpha = true;
        }
        XFree(info);
      }
    }
    if (data) XFree(data);
  }

  XSetWindowAttributes attrs{};
  unsigned long mask = CWEventMask;
  attrs.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask |
                     EnterWindowMask | LeaveWindowMask;
  if (alpha) {
    icon_colormap_ = XCreateColormap(d_, root_, visual, AllocNone);
    attrs.colormap = icon_colormap_;
    attrs.background_pixel = 0;
    attrs.border_pixel = 0;
    mask |= CWColormap | CWBackPixel | CWBorderPixel;
  } else {
    attrs.background_pixmap = ParentRelative;
    mask |= CWBackPixmap;
  }
  icon_visual_ = visual;
  icon_width_ = icon_height_ = kIconSize;
  icon_ = XCreateWindow(d_, root_, 0, 0, kIconSize, kIconSize, 0, depth, InputOutput, visual, mask,
                        &attrs);

  set_size_hints(kIconSize);
  XClassHint class_hint{const_cast<char*>(model_.id.c_str()), const_cast<char*>("Orvelle")};
  XSetClassHint(d_, icon_, &class_hint);
  XChangeProperty(d_, icon_, atoms_.net_wm_name, atoms_.utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(model_.id.data()),
                  static_cast<int>(model_.id.size()));
  // XEmbed version 0; the host maps the icon once it has embedded it.
  const long info[2] = {0, kXembedMapped};
  XChangeProperty(d_, icon_, atoms_.xembed_info, atoms_.xembed_info, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(info), 2);

  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = owner_;
  ev.xclient.message_type = atoms_.opcode;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = kRequestDock;
  ev.xclient.data.l[2] = static_cast<long>(icon_);
  XSendEvent(d_, owner_, False, NoEventMask, &ev);
  XFlush(d_);
}

// Without a minimum size trayer gives the icon one pixel of width.
void Tray::set_size_hints(int side) {
  hint_size_ = side;
  XSizeHints* hints = XAllocSizeHints();
  if (!hints) return;
  hints->flags = PMinSize | PBaseSize;
  hints->min_width = hints->min_height = side;
  hints->base_width = hints->base_height = side;
  XSetWMNormalHints(d_, icon_, hints);
  XFree(hints);
}

void Tray::destroy_icon() {
  if (icon_ != None) XDestroyWindow(d_, icon_);
  if (icon_colormap_ != None) XFreeColormap(d_, icon_colormap_);
  icon_ = None;
  icon_colormap_ = None;
  pointer_in_icon_ = false;
  left_pressed_ = false;
  tooltip_due_.reset();
}

void Tray::paint_icon() {
  if (icon_ == None || icon_width_ <= 0 || icon_height_ <= 0) return;
  const int side = std::min(icon_width_, icon_height_);
  std::vector<uint32_t> pixels = fit(model_.picture, side);
  const unsigned u = static_cast<unsigned>(side);

  // The scaled picture goes to a 32-bit pixmap and RENDER blends it over the icon's background
  // (the tray's own, or transparent on an alpha visual).
  const Pixmap pixmap = XCreatePixmap(d_, icon_, u, u, 32);
  const GC gc = XCreateGC(d_, pixmap, 0, nullptr);
  const ::Picture source = XRenderCreatePicture(
      d_, pixmap, XRenderFindStandardFormat(d_, PictStandardARGB32), 0, nullptr);
  XRenderPictFormat* target_format = XRenderFindVisualFormat(d_, icon_visual_);
  const ::Picture target =
      target_format ? XRenderCreatePicture(d_, icon_, target_format, 0, nullptr) : None;
  Deferred release([&] {
    if (target != None) XRenderFreePicture(d_, target);
    XRenderFreePicture(d_, source);
    XFreeGC(d_, gc);
    XFreePixmap(d_, pixmap);
  });
  XImage* image = XCreateImage(d_, icon_visual_, 32, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), u, u, 32, side * 4);
  if (!image || target == None) {
    if (image) XFree(image);
    return;
  }
  image->byte_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst;
  XPutImage(d_, pixmap, gc, image, 0, 0, 0, 0, u, u);
  image->data = nullptr;  // the vector owns the pixels
  XDestroyImage(image);
  XClearWindow(d_, icon_);
  XRenderComposite(d_, PictOpOver, source, None, target, 0, 0, 0, 0, (icon_width_ - side) / 2,
                   (icon_height_ - side) / 2, u, u);
}

Rect Tray::icon_rect() const {
  int x = 0, y = 0;
  Window child = None;
  XTranslateCoordinates(d_, icon_, root_, 0, 0, &x, &y, &child);
  return {x, y, icon_width_, icon_height_};
}

Rect Tray::screen_rect() const {
  return {0, 0, DisplayWidth(d_, screen_), DisplayHeight(d_, screen_)};
}

void Tray::show_tooltip() {
  tooltip_due_.reset();
  if (icon_ == None || menu_open() || model_.tooltip.empty() || !popups()) return;
  tooltip_->show(model_.tooltip, icon_rect(), screen_rect());
}

void Tray::hide_tooltip() {
  tooltip_due_.reset();
  if (tooltip_) tooltip_->hide();
}

void Tray::activate(size_t index) {
  if (index < model_.rows.size() && model_.handler.activate)
    model_.handler.activate(model_.handler.context, index);
}

void Tray::handle(const XEvent& ev) {
  const Window w = ev.xany.window;
  if (menu_open()) {
    switch (ev.type) {
      case ButtonPress:
      case ButtonRelease:
      case MotionNotify:
      case KeyPress:
      case LeaveNotify:
      case Expose: {
        if (ev.type == Expose && w != menu_->window()) break;
        const Menu::Outcome out = menu_->handle(ev);
        if (out.chosen) activate(*out.chosen);  // last: the callback may change the menu
        return;
      }
      default:
        break;
    }
  }
  switch (ev.type) {
    case ClientMessage:
      if (w == root_ && ev.xclient.message_type == atoms_.manager &&
          static_cast<Atom>(ev.xclient.data.l[1]) == atoms_.selection) {
        // A (new) tray host took the selection: dock in it, dropping any old icon.
        forget_tray();
        look_for_tray();
      }
      break;
    case DestroyNotify:
      if (ev.xdestroywindow.window == owner_) {
        forget_tray();
        look_for_tray();  // another host may have taken over already
      } else if (ev.xdestroywindow.window == icon_) {
        icon_ = None;  // went down with its host
        destroy_icon();
        if (menu_) menu_->close();
        hide_tooltip();
      }
      break;
    case ReparentNotify:
      // Back on the root window: the host let go of it (it is closing). The icon would otherwise
      // stand alone on the desktop; a new host gets a new one.
      if (w == icon_ && ev.xreparent.window == icon_ && ev.xreparent.parent == root_) {
        if (menu_) menu_->close();
        hide_tooltip();
        destroy_icon();
      }
      break;
    case ConfigureNotify:
      if (w == icon_ && ev.xconfigure.window == icon_ &&
          (ev.xconfigure.width != icon_width_ || ev.xconfigure.height != icon_height_)) {
        icon_width_ = ev.xconfigure.width;
        icon_height_ = ev.xconfigure.height;
        // A host sizes the icon along its panel's thickness and by our hints across: ask for a
        // square of that thickness (trayer re-reads the hints when the icon resizes itself).
        if (const int side = std::min(std::max(icon_width_, icon_height_), kMaxIconSize);
            side > hint_size_) {
          set_size_hints(side);
          XResizeWindow(d_, icon_, static_cast<unsigned>(side), static_cast<unsigned>(side));
        }
        paint_icon();
      }
      break;
    case Expose:
      if (ev.xexpose.count != 0) break;
      if (w == icon_)
        paint_icon();
      else if (tooltip_ && w == tooltip_->window())
        tooltip_->expose();
      break;
    case EnterNotify:
      if (w == icon_ && ev.xcrossing.mode == NotifyNormal) {
        pointer_in_icon_ = true;
        if (!tooltip_shown()) tooltip_due_ = Clock::now() + kTooltipDelay;
      }
      break;
    case LeaveNotify:
      if (w == icon_) {
        pointer_in_icon_ = false;
        hide_tooltip();
      }
      break;
    case ButtonPress:
      if (w != icon_) break;
      hide_tooltip();
      if (ev.xbutton.button == Button3) {
        left_pressed_ = false;
        if (popups()) menu_->open(model_.rows, icon_rect(), screen_rect(), ev.xbutton.time);
      } else if (ev.xbutton.button == Button1) {
        left_pressed_ = true;
      }
      break;
    case ButtonRelease:
      if (w == icon_ && ev.xbutton.button == Button1 && left_pressed_) {
        left_pressed_ = false;
        const bool inside = ev.xbutton.x >= 0 && ev.xbutton.y >= 0 && ev.xbutton.x < icon_width_ &&
                            ev.xbutton.y < icon_height_;
        const auto row = std::find_if(model_.rows.begin(), model_.rows.end(),
                                      [](const MenuRow& r) { return r.is_default; });
        if (inside && row != model_.rows.end() && row->enabled && !row->separator)
          activate(static_cast<size_t>(row - model_.rows.begin()));
      }
      break;
    default:
      break;
  }
}

bool Tray::run(std::string* why) {
  const int xfd = ConnectionNumber(d_);
  while (true) {
    while (!broken_ && XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      handle(ev);
    }
    if (broken_) {
      *why = std::string("lost the connection to display ") + DisplayString(d_);
      return false;
    }
    if (!g_shared.run_posted()) return true;
    if (XPending(d_) > 0) continue;  // the functions may have caused events; XPending flushes

    int timeout = -1;
    if (tooltip_due_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*tooltip_due_ - Clock::now());
      if (left.count() <= 0) {
        if (pointer_in_icon_) show_tooltip();
        tooltip_due_.reset();
        continue;
      }
      timeout = static_cast<int>(left.count()) + 1;
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
      *why = std::string("the tray's event loop failed: ") + std::strerror(errno);
      return false;
    }
    if (fds[1].revents & POLLIN) {
      char buffer[64];
      while (::read(wake_read_.get(), buffer, sizeof buffer) > 0) {
      }
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      // Xlib notices the closed connection on the next read and calls the exit handler.
      XNoOp(d_);
      XSync(d_, False);
    }
  }
}

void Tray::set_picture(Rgba picture) {
  model_.picture = std::move(picture);
  paint_icon();
}

void Tray::set_tooltip(std::string text) {
  model_.tooltip = std::move(text);
  if (tooltip_shown()) {
    if (model_.tooltip.empty())
      hide_tooltip();
    else
      show_tooltip();
  }
}

void Tray::set_rows(std::vector<MenuRow> rows) {
  model_.rows = std::move(rows);
  // An open menu always shows the rows that its indices refer to.
  if (menu_) menu_->update(model_.rows);
}

void Tray::update_menu() {
  if (menu_) menu_->update(model_.rows);
}

std::unique_ptr<Tray> g_tray;  // the tray's thread only

// ---- the C table ----

struct XorgBackend : plugin::OneTrayIcon<Tray, g_tray> {
  static constexpr const char* toolkit = "Xlib XEmbed";

  static int available(char* error, size_t error_size) noexcept {
    return reported(error, error_size, [](std::string& why) {
      const std::string name = XDisplayName(nullptr);
      DisplayPtr display(XOpenDisplay(nullptr));
      if (!display) {
        why = name.empty() ? "cannot open display (DISPLAY is not set)"
                           : "cannot open display " + name;
        return false;
      }
      Display* d = display.get();
      int event_base = 0, error_base = 0;
      if (!XRenderQueryExtension(d, &event_base, &error_base)) {
        why = std::string("display ") + DisplayString(d) + " has no RENDER extension";
        return false;
      }
      return true;
    });
  }

  // The icon docks in a tray that starts later too (its MANAGER message), so a tray is asked for
  // only to order the choice.
  static int host_running() noexcept {
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) return 0;
    Display* d = display.get();
    const std::string selection = tray_selection_name(DefaultScreen(d));
    return XGetSelectionOwner(d, XInternAtom(d, selection.c_str(), False)) != None ? 1 : 0;
  }

  static bool create(plugin::TrayModel model, std::string* why) {
    g_tray = Tray::make({model.id.empty() ? "orvelle-agent" : std::move(model.id),
                         to_rgba(std::move(model.picture)), std::move(model.tooltip),
                         std::move(model.rows), model.handler},
                        why);
    return g_tray != nullptr;
  }

  static bool run(std::string* why) { return on_tray_thread(why) && g_tray->run(why); }

  // Whatever happened, the icon goes and the next stop() or post() starts from nothing.
  static void after_run() noexcept {
    if (g_tray && g_tray->on_thread()) {
      try {
        g_tray.reset();
      } catch (...) {
      }
    }
    std::lock_guard lock(g_shared.mutex);
    g_shared.stop = false;
    g_shared.accepting = false;
    g_shared.queue.clear();
  }

  static void stop() noexcept { g_shared.ask_stop(); }

  static bool post(void (*fn)(void*), void* context) { return g_shared.post(fn, context); }

  static bool set_picture(plugin::TrayPicture picture, std::string*) {
    g_tray->set_picture(to_rgba(std::move(picture)));
    return true;
  }
};

}  // namespace
}  // namespace orvelle::xtray

extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader* orvelle_tray_plugin(
    void) {
  return orvelle::plugin::TrayAdapter<orvelle::xtray::XorgBackend>::header();
}
