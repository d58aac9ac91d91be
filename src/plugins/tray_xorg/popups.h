// The tray icon's own popups on plain Xlib: its menu and its tooltip, with text drawn through Xft
// and fontconfig. Both are override-redirect windows made when shown and destroyed when hidden, so
// nothing of them stays in memory while the icon only sits in the tray.
//
// Threads: everything here runs on the tray's thread, the only thread that uses the Display.
#pragma once

#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugin_abi/plugin_support.h"

namespace orvelle::xtray {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// One menu row as the tray was given it (copied).
using MenuRow = plugin::TrayRow;

// The fonts and colours both popups draw with, opened once per display connection.
class Style {
 public:
  // nullptr with `why` set when no font can be opened.
  static std::unique_ptr<Style> open(Display* display, int screen, std::string* why);
  ~Style();
  Style(const Style&) = delete;
  Style& operator=(const Style&) = delete;

  Display* display() const { return display_; }
  int screen() const { return screen_; }
  XftFont* font() const { return font_; }
  XftFont* bold() const { return bold_; }
  // The advance width of UTF-8 `text` in `font`.
  int text_width(XftFont* font, const std::string& text) const;

  XftColor menu_back{}, menu_text{}, menu_disabled{}, menu_border{}, menu_separator{};
  XftColor hover_back{}, hover_text{};
  XftColor tip_back{}, tip_text{}, tip_border{};

 private:
  Style(Display* display, int screen) : display_(display), screen_(screen) {}
  bool allocate(XftColor* colour, unsigned rgb);

  Display* display_;
  int screen_;
  XftFont* font_ = nullptr;
  XftFont* bold_ = nullptr;
  std::vector<XftColor*> allocated_;
};

// A window of ours with a back buffer that Xft draws into; the base of both popups.
class Popup {
 public:
  explicit Popup(const Style& style) : style_(style) {}
  ~Popup() { destroy(); }
  Popup(const Popup&) = delete;
  Popup& operator=(const Popup&) = delete;

  Window window() const { return window_; }
  bool shown() const { return window_ != None; }

 protected:
  // Makes (or moves and resizes) the window at `area`; `type` is its _NET_WM_WINDOW_TYPE name.
  void place(const Rect& area, const char* type, long events);
  void destroy();
  // The back buffer to draw into; copy it to the window with present().
  XftDraw* canvas() const { return draw_; }
  void present() const;

  const Style& style_;
  Rect area_;

 private:
  Window window_ = None;
  Pixmap buffer_ = None;
  XftDraw* draw_ = nullptr;
};

// The tooltip: the text (lines split at '\n') in a small box below or above the icon.
class Tooltip : public Popup {
 public:
  using Popup::Popup;
  // Shows `text` next to `anchor` (the icon, root coordinates), kept inside `screen`.
  void show(const std::string& text, const Rect& anchor, const Rect& screen);
  void hide() { destroy(); }
  void expose() const { present(); }
};

// The icon's menu. While it is open it holds the pointer and the keyboard, so that Escape or a
// click anywhere else closes it.
class Menu : public Popup {
 public:
  using Popup::Popup;

  // Opens the menu with `rows` beside `anchor` (the icon, root coordinates), kept inside
  // `screen`. False when there is nothing to show or the pointer cannot be grabbed.
  bool open(const std::vector<MenuRow>& rows, const Rect& anchor, const Rect& screen, Time time);
  void close();
  bool is_open() const { return shown(); }
  // Shows `rows` in the open menu in place of the ones it shows.
  void update(const std::vector<MenuRow>& rows);

  // What an event did to an open menu.
  struct Outcome {
    bool closed = false;                // the menu closed (Escape, a click elsewhere, a choice)
    std::optional<std::size_t> chosen;  // the row chosen, when one was
  };
  // Takes the pointer and keyboard events that arrive while the menu is open (they may be
  // reported to any window of ours), and the menu window's own events.
  Outcome handle(const XEvent& event);

 private:
  void layout();
  void draw();
  std::optional<std::size_t> row_at(int x, int y) const;
  bool choosable(std::size_t row) const;
  void move_hover(int step);

  std::vector<MenuRow> rows_;
  std::vector<int> tops_;  // the top of each row, and the bottom of the last one
  Rect anchor_, screen_;
  int text_left_ = 0;
  std::optional<std::size_t> hover_;
};

}  // namespace orvelle::xtray
