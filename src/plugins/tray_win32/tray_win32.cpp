// The "win32" tray back end: Shell_NotifyIconW on a hidden window of the tray's thread, a
// TrackPopupMenu menu built from the agent's rows, and the icon drawn from the agent's picture.
//
// Only the tray's thread touches the icon, its window and its menus. Other threads post
// messages to the window (a function to run, or "stop"), under one mutex that also says whether
// the window still takes them.
#include "plugins/tray_win32/tray_win32.h"

#include <windows.h>

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "plugin_abi/plugin_support.h"
#include "plugin_abi/tray_adapter.h"

#include "plugin_abi/stb_resize_impl.h"

namespace orvelle::win32tray {
namespace {

using plugin::reported;
using plugin::TrayRow;

constexpr UINT kPostedMessage = WM_APP + 2;  // wParam: the function, lParam: its context
constexpr UINT kStopMessage = WM_APP + 3;
// While the shell cannot take the icon (Explorer not started yet at log-in, or busy), it is
// offered again now and then, besides at "TaskbarCreated".
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 5000;

// ---- what any thread may touch, always under `mutex` ----

struct Shared {
  std::mutex mutex;
  HWND window = nullptr;  // set while the window takes posted functions (create() to run()'s end)
  bool stop = false;      // consumed when run() returns
};
Shared g_shared;

// ---- pictures and text ----

using Picture = plugin::TrayPicture;

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // Invalid bytes become U+FFFD (no MB_ERR_INVALID_CHARS).
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(std::max(n, 0)), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

// Copies as much of `text` as fits with its terminator, never ending on half a surrogate pair.
template <size_t N>
void copy_truncated(const std::wstring& text, wchar_t (&out)[N]) {
  size_t n = std::min(text.size(), N - 1);
  if (n > 0 && n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
  std::copy_n(text.data(), n, out);
  out[n] = L'\0';
}

// A row's text as a menu item: "&" would underline the next letter and a tab would split the
// row into columns, and a window title in the "Now:" row may hold either.
std::wstring menu_text(const std::string& utf8) {
  std::wstring out;
  for (wchar_t c : widen(utf8)) {
    if (c == L'&')
      out += L"&&";
    else if (c == L'\t')
      out += L' ';
    else
      out += c;
  }
  return out;
}

struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using IconPtr = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

struct ObjectDeleter {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using BitmapPtr = std::unique_ptr<std::remove_pointer_t<HBITMAP>, ObjectDeleter>;

// `picture` fitted into a side x side square (aspect kept, centred, transparent around it), as
// straight-alpha R, G, B, A bytes. Resampled with stb_image_resize, alpha-weighted and in sRGB
// space, so the ring stays smooth at 16 pixels.
std::vector<uint8_t> fit(const Picture& picture, int side) {
  std::vector<uint8_t> out(static_cast<size_t>(side) * side * 4, 0);
  const double scale = std::min(double(side) / picture.width, double(side) / picture.height);
  const int w = std::clamp(int(std::lround(picture.width * scale)), 1, side);
  const int h = std::clamp(int(std::lround(picture.height * scale)), 1, side);
  std::vector<uint8_t> scaled(static_cast<size_t>(w) * h * 4);
  if (!stbir_resize_uint8_generic(picture.rgba.data(), picture.width, picture.height, 0,
                                  scaled.data(), w, h, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                                  STBIR_FILTER_DEFAULT, STBIR_COLORSPACE_SRGB, nullptr))
    return out;
  const int left = (side - w) / 2, top = (side - h) / 2;
  for (int y = 0; y < h; ++y)
    std::copy_n(&scaled[static_cast<size_t>(y) * w * 4], static_cast<size_t>(w) * 4,
                &out[(static_cast<size_t>(top + y) * side + left) * 4]);
  return out;
}

// The notification area's icon size at `dpi`: the shell's small-icon size, 16 pixels at 96 DPI
// (100%) and 24 at 144 (150%). An icon made at that size is shown pixel for pixel; any other is
// stretched by the shell and blurs the ring. GetSystemMetricsForDpi came with Windows 10 1607;
// before it, the size at the system's DPI is the best there is.
int small_icon_side(UINT dpi) {
  using ForDpi = int(WINAPI*)(int, UINT);
  static const auto for_dpi = reinterpret_cast<ForDpi>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetSystemMetricsForDpi")));
  const int side = for_dpi && dpi ? for_dpi(SM_CXSMICON, dpi) : GetSystemMetrics(SM_CXSMICON);
  return std::clamp(side, 16, 256);
}

// The DPI of the monitor `window` is on, 0 where the system cannot say (before Windows 10 1607).
// For a per-monitor aware program (the agent's manifest says so) that is the monitor's own DPI,
// for any other the system's or 96.
UINT window_dpi(HWND window) {
  using ForWindow = UINT(WINAPI*)(HWND);
  static const auto for_window = reinterpret_cast<ForWindow>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  return for_window && window ? for_window(window) : 0;
}

// A side x side icon: a 32-bit top-down DIB section with straight alpha (what icons take) for the
// colour, and a mask that marks the transparent pixels for whoever draws without alpha.
IconPtr make_icon(const Picture& picture, int side, std::string* why) {
  const std::vector<uint8_t> rgba = fit(picture, side);

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = side;
  info.bmiHeader.biHeight = -side;  // rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  BitmapPtr colour(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!colour || !bits) {
    *why = "cannot make the icon's bitmap (CreateDIBSection failed)";
    return nullptr;
  }
  auto* bgra = static_cast<uint8_t*>(bits);
  const size_t stride = ((static_cast<size_t>(side) + 15) / 16) * 2;  // mask rows are WORD-aligned
  std::vector<uint8_t> mask(stride * side, 0);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const size_t i = (static_cast<size_t>(y) * side + x) * 4;
      bgra[i + 0] = rgba[i + 2];
      bgra[i + 1] = rgba[i + 1];
      bgra[i + 2] = rgba[i + 0];
      bgra[i + 3] = rgba[i + 3];
      if (rgba[i + 3] < 128) mask[y * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  GdiFlush();
  BitmapPtr monochrome(CreateBitmap(side, side, 1, 1, mask.data()));
  if (!monochrome) {
    *why = "cannot make the icon's mask (CreateBitmap failed)";
    return nullptr;
  }
  ICONINFO icon_info{};
  icon_info.fIcon = TRUE;
  icon_info.hbmMask = monochrome.get();
  icon_info.hbmColor = colour.get();
  // The icon gets copies of both bitmaps.
  IconPtr icon(CreateIconIndirect(&icon_info));
  if (!icon) *why = "cannot make the icon (CreateIconIndirect failed)";
  return icon;
}

std::string last_error_text(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// ---- the icon ----

// The one tray icon of the process. Everything in it runs on the tray's thread.
class Tray {
 public:
  struct Model {
    Picture picture;
    std::string tooltip;
    std::vector<TrayRow> rows;
    OrvelleTrayHandler handler;
  };

  static std::unique_ptr<Tray> make(Model model, std::string* why);
  explicit Tray(Model model);  // make() finishes it
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  bool on_thread() const { return GetCurrentThreadId() == thread_; }
  HWND window() const { return window_; }
  bool set_picture(Picture picture, std::string* why);
  void set_tooltip(const std::string& text);
  void set_rows(std::vector<TrayRow> rows) { rows_ = std::move(rows); }
  void update_menu();

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

  NOTIFYICONDATAW notify_data(UINT flags) const;
  void fit_to_dpi(UINT dpi);
  bool add();
  void modify(UINT flags);
  void on_notification(WPARAM wparam, LPARAM lparam);
  void select();
  void show_menu(POINT at);
  HMENU build_menu() const;
  void choose(size_t index);

  Model model_;
  std::vector<TrayRow>& rows_ = model_.rows;
  std::wstring tip_;
  IconPtr icon_;
  int icon_side_ = 0;  // the side icon_ was made at
  HWND window_ = nullptr;
  DWORD thread_ = GetCurrentThreadId();
  UINT taskbar_created_ = 0;
  bool added_ = false;
  // Whether the shell took NOTIFYICON_VERSION_4 (NIN_SELECT, WM_CONTEXTMENU and the anchor
  // point) or speaks the old mouse messages.
  bool version4_ = false;
  HMENU open_menu_ = nullptr;  // the menu being tracked, while TrackPopupMenuEx runs
  DWORD last_select_ = 0;
  bool selected_once_ = false;
};

std::unique_ptr<Tray> g_tray;

Tray::Tray(Model model) : model_(std::move(model)), tip_(widen(model_.tooltip)) {}

std::unique_ptr<Tray> Tray::make(Model model, std::string* why) {
  auto tray = std::make_unique<Tray>(std::move(model));
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    *why = last_error_text("RegisterClassExW");
    return nullptr;
  }
  // Top-level but never shown, and a tool window so that nothing puts it on the taskbar. A
  // top-level window hears the "TaskbarCreated" broadcast and can be put in the foreground for
  // the popup menu, which a message-only window can do neither of.
  tray->window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"orvelle", WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, tray.get());
  if (!tray->window_) {
    *why = last_error_text("CreateWindowExW");
    return nullptr;
  }
  // The window sits at 0,0, on the primary monitor, where the taskbar with the notification area
  // is: its DPI is the icon's.
  tray->icon_side_ = small_icon_side(window_dpi(tray->window_));
  tray->icon_ = make_icon(tray->model_.picture, tray->icon_side_, why);
  if (!tray->icon_) return nullptr;
  // Explorer broadcasts this when it (re)starts: every icon has to be added again.
  tray->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // An agent started elevated would otherwise never hear it from a non-elevated Explorer.
  ChangeWindowMessageFilterEx(tray->window_, tray->taskbar_created_, MSGFLT_ALLOW, nullptr);
  if (!tray->add()) SetTimer(tray->window_, kRetryTimer, kRetryMs, nullptr);
  return tray;
}

Tray::~Tray() {
  if (!window_) return;
  KillTimer(window_, kRetryTimer);
  if (added_) {
    NOTIFYICONDATAW data = notify_data(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
}

LRESULT CALLBACK Tray::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* tray = reinterpret_cast<Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!tray || tray->window_ != window) return DefWindowProcW(window, message, wparam, lparam);
  return tray->handle(message, wparam, lparam);
}

LRESULT Tray::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_created_ && taskbar_created_ != 0) {
    // The old icon went with the old Explorer, and the new one may run at another scale.
    added_ = false;
    fit_to_dpi(window_dpi(window_));
    if (!add()) SetTimer(window_, kRetryTimer, kRetryMs, nullptr);
    return 0;
  }
  switch (message) {
    case kCallbackMessage:
      on_notification(wparam, lparam);
      return 0;
    case WM_COMMAND:
      // Menu commands only (no accelerators, no controls on this window).
      if (HIWORD(wparam) == 0 && lparam == 0 && LOWORD(wparam) >= kFirstCommand)
        choose(LOWORD(wparam) - kFirstCommand);
      return 0;
    case kPostedMessage:
      if (wparam) reinterpret_cast<void (*)(void*)>(wparam)(reinterpret_cast<void*>(lparam));
      return 0;
    case kStopMessage:
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      // A polite close of the program (taskkill, End task) comes to every top-level window; the
      // agent hears it elsewhere, and the icon stays until Quit, as after SIGTERM elsewhere.
      return 0;
    case WM_TIMER:
      if (wparam == kRetryTimer && add()) KillTimer(window_, kRetryTimer);
      return 0;
    case WM_DPICHANGED:
      // The monitor's scale changed (the window never shows, so it has nothing to move or size).
      fit_to_dpi(LOWORD(wparam));
      return 0;
    case WM_DISPLAYCHANGE:
    case WM_SETTINGCHANGE:
      // Monitors came, went or were rearranged (the primary one may be another now), or a
      // setting changed, the scale among them: every top-level window hears these, which a
      // window that never shows cannot count on for WM_DPICHANGED.
      fit_to_dpi(window_dpi(window_));
      return DefWindowProcW(window_, message, wparam, lparam);
    case WM_GETICON:
      // The icon the shell has, for whoever asks the window (tests, Spy++).
      if (wparam == ICON_SMALL || wparam == ICON_SMALL2)
        return reinterpret_cast<LRESULT>(icon_.get());
      return DefWindowProcW(window_, message, wparam, lparam);
    default:
      return DefWindowProcW(window_, message, wparam, lparam);
  }
}

NOTIFYICONDATAW Tray::notify_data(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = flags;
  data.uCallbackMessage = kCallbackMessage;
  data.hIcon = icon_.get();
  copy_truncated(tip_, data.szTip);
  return data;
}

// Makes the icon again at the small-icon size of `dpi` when that is not the size it has.
void Tray::fit_to_dpi(UINT dpi) {
  const int side = small_icon_side(dpi);
  if (side == icon_side_) return;
  std::string why;
  IconPtr icon = make_icon(model_.picture, side, &why);
  if (!icon) return;  // the icon at the old size is better than none
  icon_side_ = side;
  // The old icon lives until the shell has the new one.
  std::swap(icon_, icon);
  modify(NIF_ICON);
}

bool Tray::add() {
  if (added_) return true;
  // NIF_SHOWTIP: with version 4 the shell shows the standard tooltip only when asked to.
  NOTIFYICONDATAW data = notify_data(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP);
  // A "TaskbarCreated" that was not a new Explorer (the shell says it on other occasions too)
  // finds the icon still there: then it only takes the current state.
  if (!Shell_NotifyIconW(NIM_ADD, &data) && !Shell_NotifyIconW(NIM_MODIFY, &data)) return false;
  data.uVersion = NOTIFYICON_VERSION_4;
  version4_ = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
  added_ = true;
  return true;
}

void Tray::modify(UINT flags) {
  if (!added_) return;
  NOTIFYICONDATAW data = notify_data(flags | NIF_SHOWTIP);
  if (Shell_NotifyIconW(NIM_MODIFY, &data)) return;
  // The shell lost the icon without saying so: offer it again, whole.
  added_ = false;
  if (!add()) SetTimer(window_, kRetryTimer, kRetryMs, nullptr);
}

bool Tray::set_picture(Picture picture, std::string* why) {
  IconPtr icon = make_icon(picture, icon_side_, why);
  if (!icon) return false;
  // Kept, to be drawn again at another size when the DPI changes.
  model_.picture = std::move(picture);
  // The old icon lives until the shell has the new one.
  std::swap(icon_, icon);
  modify(NIF_ICON);
  return true;
}

void Tray::set_tooltip(const std::string& text) {
  tip_ = widen(text);
  modify(NIF_TIP);
}

void Tray::on_notification(WPARAM wparam, LPARAM lparam) {
  // Version 4: LOWORD(lparam) is the event and wparam the anchor point; before it lparam is the
  // mouse message itself. The shell sends NIN_SELECT and WM_CONTEXTMENU only with version 4, and
  // with it the button messages come as well, so they count only without it.
  const UINT event = LOWORD(lparam);
  POINT at{};
  if (version4_) {
    at = {GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
  } else {
    GetCursorPos(&at);
  }
  switch (event) {
    case WM_CONTEXTMENU:
      show_menu(at);
      break;
    case WM_RBUTTONUP:
      if (!version4_) show_menu(at);
      break;
    case NIN_SELECT:
    case NIN_KEYSELECT:
      select();
      break;
    case WM_LBUTTONUP:
      if (!version4_) select();
      break;
    default:
      break;
  }
}

void Tray::select() {
  // A double click (and Enter, which the shell reports twice) runs the default row once: a
  // selection within the double-click time of the one before is the same gesture.
  const DWORD now = GetTickCount();
  if (selected_once_ && now - last_select_ < GetDoubleClickTime()) return;
  selected_once_ = true;
  last_select_ = now;
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].is_default && !rows_[i].separator) {
      choose(i);
      return;
    }
  }
}

UINT row_state(const TrayRow& row) {
  UINT state = row.enabled ? MFS_ENABLED : MFS_GRAYED;
  if (row.checkable && row.checked) state |= MFS_CHECKED;
  if (row.is_default) state |= MFS_DEFAULT;
  return state;
}

HMENU Tray::build_menu() const {
  HMENU menu = CreatePopupMenu();
  if (!menu) return nullptr;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const TrayRow& row = rows_[i];
    if (row.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    std::wstring text = menu_text(row.text);
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE | MIIM_FTYPE;
    item.fType = MFT_STRING;
    item.fState = row_state(row);
    item.wID = static_cast<UINT>(kFirstCommand + i);
    item.dwTypeData = text.data();
    InsertMenuItemW(menu, GetMenuItemCount(menu), TRUE, &item);
    if (row.is_default) SetMenuDefaultItem(menu, item.wID, FALSE);
  }
  return menu;
}

void Tray::show_menu(POINT at) {
  if (open_menu_) return;
  HMENU menu = build_menu();
  if (!menu) return;
  open_menu_ = menu;
  // The documented dance: without the foreground the menu would not close when the user clicks
  // elsewhere, and the posted message lets the menu's loop see the foreground change.
  SetForegroundWindow(window_);
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, window_, nullptr);
  PostMessageW(window_, WM_NULL, 0, 0);
  open_menu_ = nullptr;
  DestroyMenu(menu);
}

void Tray::update_menu() {
  // A menu that is open now takes the new texts and states in place when it has the same rows;
  // any other change shows at the next right click.
  if (!open_menu_ || GetMenuItemCount(open_menu_) != static_cast<int>(rows_.size())) return;
  for (size_t i = 0; i < rows_.size(); ++i) {
    const TrayRow& row = rows_[i];
    if (row.separator) continue;
    std::wstring text = menu_text(row.text);
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_STRING | MIIM_STATE;
    item.fState = row_state(row);
    item.dwTypeData = text.data();
    SetMenuItemInfoW(open_menu_, static_cast<UINT>(i), TRUE, &item);
  }
}

void Tray::choose(size_t index) {
  if (index >= rows_.size() || rows_[index].separator || !rows_[index].enabled) return;
  if (model_.handler.activate) model_.handler.activate(model_.handler.context, index);
}

// ---- the C table ----

struct Win32Backend : plugin::OneTrayIcon<Tray, g_tray> {
  static constexpr const char* toolkit = "Windows Shell_NotifyIcon";

  static int available(char* error, size_t error_size) noexcept {
    return reported(error, error_size, [](std::string& why) {
      // A service's window station has no desktop anyone sees, so no notification area either.
      USEROBJECTFLAGS flags{};
      HWINSTA station = GetProcessWindowStation();
      if (station && GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) &&
          !(flags.dwFlags & WSF_VISIBLE)) {
        why = "this process runs outside the interactive desktop (no notification area)";
        return false;
      }
      return true;
    });
  }

  static bool create(plugin::TrayModel model, std::string* why) {
    g_tray = Tray::make(
        {std::move(model.picture), std::move(model.tooltip), std::move(model.rows), model.handler},
        why);
    if (!g_tray) return false;
    std::lock_guard lock(g_shared.mutex);
    g_shared.window = g_tray->window();
    // A stop() that came before the window did is on record in the flag.
    return true;
  }

  static bool run(std::string* why) {
    if (!on_tray_thread(why)) return false;
    {
      std::lock_guard lock(g_shared.mutex);
      if (g_shared.stop) return true;
    }
    MSG message;
    for (;;) {
      const BOOL got = GetMessageW(&message, nullptr, 0, 0);
      if (got == 0) return true;  // WM_QUIT, from stop()
      if (got == -1) {
        *why = last_error_text("GetMessageW");
        return false;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  // Whatever happened, the window stops taking functions, the icon goes, and the next stop() or
  // post() starts from nothing. Functions still queued die with the window.
  static void after_run() noexcept {
    {
      std::lock_guard lock(g_shared.mutex);
      g_shared.window = nullptr;
      g_shared.stop = false;
    }
    if (g_tray && g_tray->on_thread()) g_tray.reset();
  }

  static void stop() noexcept {
    std::lock_guard lock(g_shared.mutex);
    g_shared.stop = true;
    if (g_shared.window) PostMessageW(g_shared.window, kStopMessage, 0, 0);
  }

  static bool post(void (*fn)(void*), void* context) {
    std::lock_guard lock(g_shared.mutex);
    if (!g_shared.window) return false;
    return PostMessageW(g_shared.window, kPostedMessage, reinterpret_cast<WPARAM>(fn),
                        reinterpret_cast<LPARAM>(context));
  }

  static bool set_picture(Picture picture, std::string* why) {
    return g_tray->set_picture(picture, why);
  }
};

}  // namespace
}  // namespace orvelle::win32tray

extern "C" const OrvellePluginHeader* orvelle_tray_win32(void) {
  return orvelle::plugin::TrayAdapter<orvelle::win32tray::Win32Backend>::header();
}
