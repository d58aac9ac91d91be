#include "plugins/tray_xorg/popups.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace orvelle::xtray {
namespace {

constexpr char kFont[] = "sans-serif:size=10";
constexpr char kBoldFont[] = "sans-serif:size=10:weight=bold";

constexpr int kMenuPadding = 4;  // above the first row and below the last
constexpr int kRowPadding = 4;   // above and below a row's text
constexpr int kSeparatorHeight = 9;
constexpr int kTextRight = 18;  // free space right of the longest text
constexpr int kMinMenuWidth = 140;
constexpr int kTipPadding = 6;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

int line_height(const XftFont* font) {
  return font->ascent + font->descent;
}

// Places a box of `width` x `height` beside `anchor`: below it when it fits there, else above,
// left-aligned with it, and always inside `screen`.
Rect beside(const Rect& anchor, int width, int height, const Rect& screen) {
  Rect r{anchor.x, anchor.y + anchor.height, width, height};
  if (r.y + height > screen.y + screen.height) r.y = anchor.y - height;
  r.x = std::clamp(r.x, screen.x, std::max(screen.x, screen.x + screen.width - width));
  r.y = std::clamp(r.y, screen.y, std::max(screen.y, screen.y + screen.height - height));
  return r;
}

}  // namespace

// ---- Style ----

std::unique_ptr<Style> Style::open(Display* display, int screen, std::string* why) {
  std::unique_ptr<Style> style(new Style(display, screen));
  style->font_ = XftFontOpenName(display, screen, kFont);
  style->bold_ = XftFontOpenName(display, screen, kBoldFont);
  if (!style->font_ || !style->bold_) {
    *why = std::string("no font matches \"") + kFont + "\" (fontconfig finds no fonts)";
    return nullptr;
  }
  const struct {
    XftColor* colour;
    unsigned rgb;
  } colours[] = {
      {&style->menu_back, 0xf6f6f4},      {&style->menu_text, 0x1d1d1b},
      {&style->menu_disabled, 0x9c9c98},  {&style->menu_border, 0x8e8e8a},
      {&style->menu_separator, 0xd6d6d2}, {&style->hover_back, 0x0b7a4b},
      {&style->hover_text, 0xffffff},     {&style->tip_back, 0x2a2a28},
      {&style->tip_text, 0xf4f4f2},       {&style->tip_border, 0x5a5a56},
  };
  for (const auto& c : colours) {
    if (!style->allocate(c.colour, c.rgb)) {
      *why = "cannot allocate the menu's colours";
      return nullptr;
    }
  }
  return style;
}

bool Style::allocate(XftColor* colour, unsigned rgb) {
  const XRenderColor value{static_cast<unsigned short>(((rgb >> 16) & 0xff) * 0x101),
                           static_cast<unsigned short>(((rgb >> 8) & 0xff) * 0x101),
                           static_cast<unsigned short>((rgb & 0xff) * 0x101), 0xffff};
  if (!XftColorAllocValue(display_, DefaultVisual(display_, screen_),
                          DefaultColormap(display_, screen_), &value, colour))
    return false;
  allocated_.push_back(colour);
  return true;
}

Style::~Style() {
  for (XftColor* c : allocated_)
    XftColorFree(display_, DefaultVisual(display_, screen_), DefaultColormap(display_, screen_), c);
  if (bold_) XftFontClose(display_, bold_);
  if (font_) XftFontClose(display_, font_);
}

int Style::text_width(XftFont* font, const std::string& text) const {
  XGlyphInfo extents{};
  XftTextExtentsUtf8(display_, font, reinterpret_cast<const FcChar8*>(text.data()),
                     static_cast<int>(text.size()), &extents);
  return extents.xOff;
}

// ---- Popup ----

void Popup::place(const Rect& area, const char* type, long events) {
  Display* d = style_.display();
  const int screen = style_.screen();
  const bool resized = area.width != area_.width || area.height != area_.height;
  area_ = area;
  if (window_ == None) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.save_under = True;
    attrs.event_mask = events;
    attrs.background_pixel = style_.menu_back.pixel;
    window_ = XCreateWindow(d, RootWindow(d, screen), area.x, area.y,
                            static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                            0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWSaveUnder | CWEventMask | CWBackPixel, &attrs);
    // Compositors and tests tell a menu from a tooltip by its type.
    const Atom wm_type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom value = XInternAtom(d, type, False);
    XChangeProperty(d, window_, wm_type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XClassHint hint{const_cast<char*>("orvelle-agent"), const_cast<char*>("Orvelle")};
    XSetClassHint(d, window_, &hint);
    XMapRaised(d, window_);
  } else {
    XMoveResizeWindow(d, window_, area.x, area.y, static_cast<unsigned>(area.width),
                      static_cast<unsigned>(area.height));
    XRaiseWindow(d, window_);
  }
  if (resized || buffer_ == None) {
    if (draw_) XftDrawDestroy(draw_);
    if (buffer_ != None) XFreePixmap(d, buffer_);
    buffer_ = XCreatePixmap(d, window_, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height),
                            static_cast<unsigned>(DefaultDepth(d, screen)));
    draw_ = XftDrawCreate(d, buffer_, DefaultVisual(d, screen), DefaultColormap(d, screen));
  }
}

void Popup::destroy() {
  Display* d = style_.display();
  if (draw_) XftDrawDestroy(draw_);
  if (buffer_ != None) XFreePixmap(d, buffer_);
  if (window_ != None) XDestroyWindow(d, window_);
  draw_ = nullptr;
  buffer_ = None;
  window_ = None;
  area_ = {};
}

void Popup::present() const {
  if (window_ == None || buffer_ == None) return;
  Display* d = style_.display();
  GC gc = DefaultGC(d, style_.screen());
  XCopyArea(d, buffer_, window_, gc, 0, 0, static_cast<unsigned>(area_.width),
            static_cast<unsigned>(area_.height), 0, 0);
}

// ---- Tooltip ----

void Tooltip::show(const std::string& text, const Rect& anchor, const Rect& screen) {
  XftFont* font = style_.font();
  const auto lines = lines_of(text);
  int width = 0;
  for (const auto& line : lines) width = std::max(width, style_.text_width(font, line));
  const int step = line_height(font);
  const Rect box = beside(anchor, width + 2 * kTipPadding,
                          step * static_cast<int>(lines.size()) + 2 * kTipPadding, screen);
  place(box, "_NET_WM_WINDOW_TYPE_TOOLTIP", ExposureMask);

  XftDrawRect(canvas(), &style_.tip_border, 0, 0, static_cast<unsigned>(box.width),
              static_cast<unsigned>(box.height));
  XftDrawRect(canvas(), &style_.tip_back, 1, 1, static_cast<unsigned>(box.width - 2),
              static_cast<unsigned>(box.height - 2));
  int y = kTipPadding + font->ascent;
  for (const auto& line : lines) {
    XftDrawStringUtf8(canvas(), &style_.tip_text, font, kTipPadding, y,
                      reinterpret_cast<const FcChar8*>(line.data()), static_cast<int>(line.size()));
    y += step;
  }
  present();
}

// ---- Menu ----

bool Menu::open(const std::vector<MenuRow>& rows, const Rect& anchor, const Rect& screen,
                Time time) {
  if (rows.empty()) return false;
  rows_ = rows;
  anchor_ = anchor;
  screen_ = screen;
  hover_.reset();
  layout();
  Display* d = style_.display();
  // The click that opened the menu may still hold the pointer for a moment (another client's
  // passive grab); a few tries cover that.
  const unsigned pointer_events =
      ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask;
  int grabbed = GrabNotViewable;
  for (int attempt = 0; attempt < 20 && grabbed != GrabSuccess; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    grabbed = XGrabPointer(d, window(), True, pointer_events, GrabModeAsync, GrabModeAsync, None,
                           None, attempt ? CurrentTime : time);
  }
  if (grabbed != GrabSuccess) {
    destroy();
    return false;
  }
  // Without the keyboard Escape does not reach us, but the menu still works with the pointer.
  XGrabKeyboard(d, window(), True, GrabModeAsync, GrabModeAsync, CurrentTime);
  return true;
}

void Menu::close() {
  if (!is_open()) return;
  Display* d = style_.display();
  XUngrabKeyboard(d, CurrentTime);
  XUngrabPointer(d, CurrentTime);
  destroy();
  rows_.clear();
  hover_.reset();
}

void Menu::update(const std::vector<MenuRow>& rows) {
  if (!is_open()) return;
  if (rows.empty()) {
    close();
    return;
  }
  rows_ = rows;
  if (hover_ && !choosable(*hover_)) hover_.reset();
  layout();
}

void Menu::layout() {
  XftFont* font = style_.font();
  const int row_height = line_height(font) + 2 * kRowPadding;
  // The check-mark column is there only when some row can carry a mark.
  const bool marks = std::any_of(rows_.begin(), rows_.end(), [](auto& r) { return r.checkable; });
  text_left_ = marks ? font->ascent + 16 : 12;
  int width = 0;
  tops_.clear();
  int y = kMenuPadding;
  for (const auto& row : rows_) {
    tops_.push_back(y);
    if (row.separator) {
      y += kSeparatorHeight;
      continue;
    }
    width = std::max(width, style_.text_width(row.is_default ? style_.bold() : font, row.text));
    y += row_height;
  }
  tops_.push_back(y);
  const Rect box = beside(anchor_, std::max(kMinMenuWidth, text_left_ + width + kTextRight),
                          y + kMenuPadding, screen_);
  place(box, "_NET_WM_WINDOW_TYPE_POPUP_MENU",
        ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask |
            KeyPressMask);
  draw();
}

void Menu::draw() {
  Display* d = style_.display();
  XftDraw* c = canvas();
  const unsigned width = static_cast<unsigned>(area_.width);
  XftDrawRect(c, &style_.menu_border, 0, 0, width, static_cast<unsigned>(area_.height));
  XftDrawRect(c, &style_.menu_back, 1, 1, width - 2, static_cast<unsigned>(area_.height - 2));
  GC gc = XCreateGC(d, XftDrawDrawable(c), 0, nullptr);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const MenuRow& row = rows_[i];
    const int top = tops_[i], height = tops_[i + 1] - tops_[i];
    if (row.separator) {
      XftDrawRect(c, &style_.menu_separator, 8, top + height / 2, width - 16, 1);
      continue;
    }
    const bool hovered = hover_ == i;
    if (hovered)
      XftDrawRect(c, &style_.hover_back, 1, top, width - 2, static_cast<unsigned>(height));
    const XftColor& ink = hovered       ? style_.hover_text
                          : row.enabled ? style_.menu_text
                                        : style_.menu_disabled;
    XftFont* font = row.is_default ? style_.bold() : style_.font();
    const int baseline = top + kRowPadding + font->ascent;
    if (row.checkable) {
      // A box for every checkable row, with a tick in it when checked.
      const int size = std::max(9, style_.font()->ascent - 1);
      const int bx = 8, by = top + (height - size) / 2;
      XSetForeground(d, gc, ink.pixel);
      XSetLineAttributes(d, gc, 1, LineSolid, CapButt, JoinMiter);
      XDrawRectangle(d, XftDrawDrawable(c), gc, bx, by, static_cast<unsigned>(size),
                     static_cast<unsigned>(size));
      if (row.checked) {
        XSetLineAttributes(d, gc, 2, LineSolid, CapRound, JoinRound);
        XPoint tick[] = {{static_cast<short>(bx + 2), static_cast<short>(by + size / 2)},
                         {static_cast<short>(bx + size * 2 / 5), static_cast<short>(by + size - 3)},
                         {static_cast<short>(bx + size - 2), static_cast<short>(by + 3)}};
        XDrawLines(d, XftDrawDrawable(c), gc, tick, 3, CoordModeOrigin);
      }
    }
    XftDrawStringUtf8(c, &ink, font, text_left_, baseline,
                      reinterpret_cast<const FcChar8*>(row.text.data()),
                      static_cast<int>(row.text.size()));
  }
  XFreeGC(d, gc);
  present();
}

std::optional<std::size_t> Menu::row_at(int x, int y) const {
  if (x < 0 || x >= area_.width || y < 0 || y >= area_.height) return std::nullopt;
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (y >= tops_[i] && y < tops_[i + 1]) return i;
  return std::nullopt;
}

bool Menu::choosable(std::size_t row) const {
  return row < rows_.size() && !rows_[row].separator && rows_[row].enabled;
}

void Menu::move_hover(int step) {
  const int n = static_cast<int>(rows_.size());
  int i = hover_ ? static_cast<int>(*hover_) : (step > 0 ? -1 : n);
  for (int k = 0; k < n; ++k) {
    i = ((i + step) % n + n) % n;
    if (choosable(static_cast<std::size_t>(i))) {
      hover_ = static_cast<std::size_t>(i);
      draw();
      return;
    }
  }
}

Menu::Outcome Menu::handle(const XEvent& event) {
  Outcome out;
  if (!is_open()) return out;
  const bool ours = event.xany.window == window();
  switch (event.type) {
    case Expose:
      if (ours && event.xexpose.count == 0) present();
      break;
    case ButtonPress:
      // A press inside waits for its release; anywhere else (our icon included) it closes.
      if (!ours || event.xbutton.x < 0 || event.xbutton.y < 0 || event.xbutton.x >= area_.width ||
          event.xbutton.y >= area_.height) {
        close();
        out.closed = true;
      }
      break;
    case ButtonRelease:
      // The release of the click that opened the menu lands on the icon, never on a row.
      if (ours) {
        const auto row = row_at(event.xbutton.x, event.xbutton.y);
        if (row && choosable(*row)) {
          close();
          out.closed = true;
          out.chosen = row;
        }
      }
      break;
    case MotionNotify: {
      std::optional<std::size_t> row;
      if (ours) row = row_at(event.xmotion.x, event.xmotion.y);
      if (row && !choosable(*row)) row.reset();
      if (row != hover_) {
        hover_ = row;
        draw();
      }
      break;
    }
    case LeaveNotify:
      if (ours && hover_) {
        hover_.reset();
        draw();
      }
      break;
    case KeyPress: {
      const KeySym key = XLookupKeysym(const_cast<XKeyEvent*>(&event.xkey), 0);
      if (key == XK_Escape) {
        close();
        out.closed = true;
      } else if (key == XK_Down) {
        move_hover(1);
      } else if (key == XK_Up) {
        move_hover(-1);
      } else if ((key == XK_Return || key == XK_KP_Enter || key == XK_space) && hover_) {
        out.chosen = hover_;
        close();
        out.closed = true;
      }
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace orvelle::xtray
