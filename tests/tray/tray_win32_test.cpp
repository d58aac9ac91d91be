// The "win32" tray back end on the shell it runs under (Wine's in CI): the icon the shell knows,
// its hidden window, the shell's notifications and menu commands, the menu as built, refreshes
// handed over from another thread, the icon coming back after "TaskbarCreated", and the icon's
// size following the monitor's DPI.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/tray_win32/tray_win32.h"

namespace orvelle::win32tray {
namespace {

using namespace std::chrono_literals;

const OrvelleTrayPlugin* api() {
  return reinterpret_cast<const OrvelleTrayPlugin*>(orvelle_tray_win32());
}

std::vector<uint8_t> disc(uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> rgba(64 * 64 * 4, 0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      if ((x - 32) * (x - 32) + (y - 32) * (y - 32) > 30 * 30) continue;
      uint8_t* p = &rgba[(y * 64 + x) * 4];
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  return rgba;
}

// The rows of the agent's menu that matter here, by index.
enum Row : size_t { kStatus, kNow, kSeparator, kPrivate, kOpen, kSync, kQuit, kRows };

std::vector<OrvelleTrayEntry> rows(bool private_checked, bool private_enabled) {
  std::vector<OrvelleTrayEntry> e(kRows);
  e[kStatus] = {"Status: Tracking", 1, 0, 0, 0};
  e[kNow] = {"Now: notepad.exe \u2014 Fish & Chips\tmenu", 1, 0, 0, 0};
  e[kSeparator] = {nullptr, 0, 0, 0, 0};
  e[kPrivate] = {"Private Time", private_enabled ? 1 : 0, 1, private_checked ? 1 : 0, 0};
  e[kOpen] = {"Open My Day", 1, 0, 0, 1};
  e[kSync] = {"Sync now", 1, 0, 0, 0};
  e[kQuit] = {"Quit", 1, 0, 0, 0};
  return e;
}

bool shell_knows_icon(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kIconId;
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

template <typename F>
bool eventually(F&& f, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The icon on a tray thread of its own, as the agent's main thread would run it; the chosen rows
// are recorded, and choosing Quit stops the loop as the agent does.
class RunningTray {
 public:
  RunningTray() {
    std::promise<void> ready;
    auto created = ready.get_future();
    thread_ = std::thread([this, &ready] {
      tray_thread_ = GetCurrentThreadId();
      const std::vector<uint8_t> picture = disc(0x2e, 0xb8, 0x4a);
      const OrvelleTrayImage image{64, 64, picture.data()};
      const std::vector<OrvelleTrayEntry> entries = rows(false, true);
      char error[512] = "";
      created_ok_ = api()->create(
          "orvelle", &image, "orvelle \u00b7 Online\nJane\nWine Test Org", entries.data(),
          entries.size(), OrvelleTrayHandler{this, &RunningTray::on_activate}, error, sizeof error);
      create_error_ = error;
      ready.set_value();
      if (created_ok_) ran_ok_ = api()->run(error, sizeof error);
      finished_ = true;
    });
    created.wait();
    EXPECT_TRUE(created_ok_) << create_error_;
    window_ = FindWindowW(kWindowClass, nullptr);
  }
  ~RunningTray() { stop(); }

  void stop() {
    if (!thread_.joinable()) return;
    // A stop() after the loop has ended would hold for the next icon's run().
    if (!finished_) api()->stop();
    thread_.join();
  }

  HWND window() const { return window_; }
  DWORD tray_thread() const { return tray_thread_; }
  bool finished() const { return finished_; }
  bool ran_ok() const { return ran_ok_; }

  std::vector<size_t> chosen() {
    std::lock_guard lock(mutex_);
    return chosen_;
  }
  bool wait_chosen(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return chosen_.size() >= count; });
  }

  // Runs `fn` on the tray's thread through post() and waits for it.
  template <typename F>
  void on_tray(F fn) {
    struct Call {
      F fn;
      std::promise<void> done;
    } call{std::move(fn), {}};
    auto done = call.done.get_future();
    ASSERT_EQ(api()->post(
                  [](void* c) {
                    auto* call = static_cast<Call*>(c);
                    call->fn();
                    call->done.set_value();
                  },
                  &call),
              1);
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  }

 private:
  static void on_activate(void* self, size_t index) {
    auto* tray = static_cast<RunningTray*>(self);
    {
      std::lock_guard lock(tray->mutex_);
      tray->chosen_.push_back(index);
    }
    tray->changed_.notify_all();
    if (index == kQuit) api()->stop();
  }

  std::thread thread_;
  DWORD tray_thread_ = 0;
  HWND window_ = nullptr;
  bool created_ok_ = false;
  std::string create_error_;
  std::atomic<bool> ran_ok_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<size_t> chosen_;
};

// The popup menu window on screen, if any.
HWND open_menu_window() {
  HWND found = nullptr;
  for (HWND w = FindWindowW(L"#32768", nullptr); w;
       w = FindWindowExW(nullptr, w, L"#32768", nullptr))
    if (IsWindowVisible(w)) found = w;
  return found;
}

TEST(Win32Tray, AvailableOnTheDesktop) {
  const OrvellePluginHeader* header = orvelle_tray_win32();
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->abi_version, ORVELLE_TRAY_PLUGIN_ABI);
  EXPECT_EQ(header->struct_size, sizeof(OrvelleTrayPlugin));
  char error[256] = "";
  EXPECT_EQ(header->available(error, sizeof error), 1) << error;
}

TEST(Win32Tray, TheShellHasTheIconOfAHiddenWindowUntilStop) {
  RunningTray tray;
  const HWND window = tray.window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(GetParent(window), nullptr);  // top-level: it hears TaskbarCreated
  EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), tray.tray_thread());
  EXPECT_TRUE(shell_knows_icon(window));

  tray.stop();
  EXPECT_TRUE(tray.ran_ok());
  EXPECT_FALSE(IsWindow(window));
  EXPECT_FALSE(shell_knows_icon(window));
}

TEST(Win32Tray, MenuCommandsRunTheirRowsAndQuitEndsTheLoop) {
  RunningTray tray;
  ASSERT_NE(tray.window(), nullptr);
  // A row the menu shows disabled is never run, even when its command arrives.
  std::vector<OrvelleTrayEntry> disabled = rows(false, false);
  tray.on_tray([&] {
    char error[256] = "";
    EXPECT_EQ(api()->set_menu(disabled.data(), disabled.size(), error, sizeof error), 1) << error;
  });
  PostMessageW(tray.window(), WM_COMMAND, kFirstCommand + kPrivate, 0);
  PostMessageW(tray.window(), WM_COMMAND, kFirstCommand + kSync, 0);
  ASSERT_TRUE(tray.wait_chosen(1));
  // The shell's left click (NIN_SELECT) runs the default row.
  PostMessageW(tray.window(), kCallbackMessage, MAKEWPARAM(10, 10),
               MAKELPARAM(NIN_SELECT, kIconId));
  ASSERT_TRUE(tray.wait_chosen(2));
  PostMessageW(tray.window(), WM_COMMAND, kFirstCommand + kQuit, 0);
  ASSERT_TRUE(tray.wait_chosen(3));
  EXPECT_EQ(tray.chosen(), (std::vector<size_t>{kSync, kOpen, kQuit}));
  EXPECT_TRUE(eventually([&] { return tray.finished(); }));
  EXPECT_TRUE(tray.ran_ok());
}

struct ItemState {
  UINT type = 0;
  UINT state = 0;
  UINT id = 0;
  std::wstring text;
};

ItemState item(HMENU menu, UINT position) {
  wchar_t text[256] = L"";
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
  info.dwTypeData = text;
  info.cch = 255;
  EXPECT_TRUE(GetMenuItemInfoW(menu, position, TRUE, &info)) << position;
  return {info.fType, info.fState, info.wID, text};
}

TEST(Win32Tray, RightClickShowsTheMenuTheModelGaveAndTakesRefreshesWhileOpen) {
  RunningTray tray;
  ASSERT_NE(tray.window(), nullptr);
  PostMessageW(tray.window(), kCallbackMessage, MAKEWPARAM(200, 200),
               MAKELPARAM(WM_CONTEXTMENU, kIconId));
  HWND popup = nullptr;
  ASSERT_TRUE(eventually([&] { return (popup = open_menu_window()) != nullptr; }));
  const auto menu = reinterpret_cast<HMENU>(SendMessageW(popup, MN_GETHMENU, 0, 0));
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(GetMenuItemCount(menu), static_cast<int>(kRows));

  EXPECT_TRUE(item(menu, kSeparator).type & MFT_SEPARATOR);
  EXPECT_EQ(item(menu, kStatus).text, L"Status: Tracking");
  // "&" would underline the next letter and a tab would split the row.
  EXPECT_EQ(item(menu, kNow).text, L"Now: notepad.exe \u2014 Fish && Chips menu");
  EXPECT_FALSE(item(menu, kPrivate).state & (MFS_CHECKED | MFS_GRAYED));
  EXPECT_TRUE(item(menu, kOpen).state & MFS_DEFAULT);
  EXPECT_EQ(GetMenuDefaultItem(menu, FALSE, 0), kFirstCommand + kOpen);
  EXPECT_EQ(item(menu, kQuit).id, kFirstCommand + kQuit);

  // A refresh from this thread, handed to the tray's thread, reaches the open menu.
  const std::vector<OrvelleTrayEntry> now = rows(true, false);
  DWORD ran_on = 0;
  tray.on_tray([&] {
    ran_on = GetCurrentThreadId();
    char error[256] = "";
    EXPECT_EQ(api()->set_menu(now.data(), now.size(), error, sizeof error), 1) << error;
    EXPECT_EQ(api()->update_menu(error, sizeof error), 1) << error;
  });
  EXPECT_EQ(ran_on, tray.tray_thread());
  EXPECT_TRUE(item(menu, kPrivate).state & MFS_CHECKED);
  EXPECT_TRUE(item(menu, kPrivate).state & MFS_GRAYED);

  tray.on_tray([] { EndMenu(); });
  EXPECT_TRUE(eventually([] { return open_menu_window() == nullptr; }));
  EXPECT_TRUE(tray.chosen().empty());
}

TEST(Win32Tray, RefreshesRunOnTheTrayThreadOnly) {
  RunningTray tray;
  ASSERT_NE(tray.window(), nullptr);
  char error[256] = "";
  EXPECT_EQ(api()->set_tooltip("from the wrong thread", error, sizeof error), 0);
  EXPECT_STREQ(error, "the tray icon is changed only on the tray's thread");

  const std::vector<uint8_t> amber = disc(0xf5, 0xa6, 0x23);
  // Longer than the shell's 127 units, with a pair of surrogates across the cut.
  std::string long_tip(126, 'x');
  long_tip += "\U0001F600 and more";
  DWORD ran_on = 0;
  tray.on_tray([&] {
    ran_on = GetCurrentThreadId();
    const OrvelleTrayImage image{64, 64, amber.data()};
    char e[256] = "";
    EXPECT_EQ(api()->set_image(&image, e, sizeof e), 1) << e;
    EXPECT_EQ(api()->set_tooltip(long_tip.c_str(), e, sizeof e), 1) << e;
  });
  EXPECT_EQ(ran_on, tray.tray_thread());
  EXPECT_TRUE(shell_knows_icon(tray.window()));
}

TEST(Win32Tray, TheIconComesBackAfterTaskbarCreated) {
  RunningTray tray;
  ASSERT_NE(tray.window(), nullptr);
  // What a restarted Explorer looks like: the icon is gone, then the broadcast comes.
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray.window();
  data.uID = kIconId;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  ASSERT_FALSE(shell_knows_icon(tray.window()));
  SendMessageW(tray.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(shell_knows_icon(tray.window()));
  // A broadcast while the icon is there leaves it there.
  SendMessageW(tray.window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(shell_knows_icon(tray.window()));
}

// The icon the window says the shell has: its side, and how many of its pixels are opaque.
struct IconSeen {
  int side = 0;
  int opaque = 0;
};

IconSeen icon_seen(HWND window) {
  const auto icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
  ICONINFO info{};
  if (!icon || !GetIconInfo(icon, &info)) return {};
  IconSeen seen;
  BITMAP bitmap{};
  if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap) &&
      bitmap.bmWidth == bitmap.bmHeight) {
    seen.side = bitmap.bmWidth;
    BITMAPINFO format{};
    format.bmiHeader.biSize = sizeof format.bmiHeader;
    format.bmiHeader.biWidth = seen.side;
    format.bmiHeader.biHeight = -seen.side;
    format.bmiHeader.biPlanes = 1;
    format.bmiHeader.biBitCount = 32;
    format.bmiHeader.biCompression = BI_RGB;
    std::vector<uint8_t> bgra(static_cast<size_t>(seen.side) * seen.side * 4);
    HDC screen = GetDC(nullptr);
    if (GetDIBits(screen, info.hbmColor, 0, seen.side, bgra.data(), &format, DIB_RGB_COLORS))
      for (size_t i = 3; i < bgra.size(); i += 4) seen.opaque += bgra[i] > 128;
    ReleaseDC(nullptr, screen);
  }
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return seen;
}

// What Windows sends a per-monitor aware window when its monitor's scale changes.
void dpi_changed(HWND window, UINT dpi) {
  RECT suggested{0, 0, 0, 0};
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

// At 100% the notification area shows 16-pixel icons, at 150% 24, at 200% 32: an icon made at
// that size is shown pixel for pixel. scripts/windows-test runs this at 96 DPI and again with
// Wine at 150% (LogPixels 144, ORVELLE_TEST_DPI=144).
TEST(Win32Tray, TheIconHasTheSmallIconSizeOfItsMonitorsDpiAndFollowsIt) {
  RunningTray tray;
  const HWND window = tray.window();
  ASSERT_NE(window, nullptr);
  const UINT dpi = GetDpiForWindow(window);
  if (const char* expected = std::getenv("ORVELLE_TEST_DPI")) {
    ASSERT_EQ(dpi, static_cast<UINT>(std::atoi(expected))) << "the DPI Wine was set to";
  }
  const IconSeen at_start = icon_seen(window);
  EXPECT_EQ(at_start.side, MulDiv(16, static_cast<int>(dpi), 96));
  EXPECT_EQ(at_start.side, GetSystemMetricsForDpi(SM_CXSMICON, dpi));
  // The disc covers about 70% of the square.
  EXPECT_GT(at_start.opaque, at_start.side * at_start.side / 2);

  dpi_changed(window, 192);
  const IconSeen at_200 = icon_seen(window);
  EXPECT_EQ(at_200.side, 32);
  EXPECT_GT(at_200.opaque, 32 * 32 / 2);
  EXPECT_TRUE(shell_knows_icon(window));

  // A new picture from the agent comes at the size of the moment.
  const std::vector<uint8_t> amber = disc(0xf5, 0xa6, 0x23);
  tray.on_tray([&] {
    const OrvelleTrayImage image{64, 64, amber.data()};
    char error[256] = "";
    EXPECT_EQ(api()->set_image(&image, error, sizeof error), 1) << error;
  });
  EXPECT_EQ(icon_seen(window).side, 32);

  dpi_changed(window, 120);
  EXPECT_EQ(icon_seen(window).side, 20);
  // A display change (monitors added, removed, rearranged) takes the window's DPI as it is now,
  // and so do a changed setting and a new Explorer.
  SendMessageW(window, WM_DISPLAYCHANGE, 32, MAKELPARAM(1920, 1080));
  EXPECT_EQ(icon_seen(window).side, at_start.side);
  dpi_changed(window, 192);
  ASSERT_EQ(icon_seen(window).side, 32);
  SendMessageW(window, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"WindowMetrics"));
  EXPECT_EQ(icon_seen(window).side, at_start.side);
  dpi_changed(window, 192);
  ASSERT_EQ(icon_seen(window).side, 32);
  SendMessageW(window, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_EQ(icon_seen(window).side, at_start.side);
  EXPECT_TRUE(shell_knows_icon(window));
}

TEST(Win32Tray, StopBeforeRunEndsRunAtOnce) {
  std::thread t([] {
    const std::vector<uint8_t> picture = disc(0x9e, 0x9e, 0x9e);
    const OrvelleTrayImage image{64, 64, picture.data()};
    const std::vector<OrvelleTrayEntry> entries = rows(false, true);
    char error[256] = "";
    ASSERT_EQ(api()->create("orvelle", &image, "tip", entries.data(), entries.size(),
                            OrvelleTrayHandler{nullptr, nullptr}, error, sizeof error),
              1)
        << error;
    api()->stop();
    EXPECT_EQ(api()->run(error, sizeof error), 1) << error;
    EXPECT_EQ(FindWindowW(kWindowClass, nullptr), nullptr);
    EXPECT_EQ(api()->post([](void*) {}, nullptr), 0);
  });
  t.join();
}

}  // namespace
}  // namespace orvelle::win32tray
