// The Windows backend against a real window of this test program: its UTF-16 title, its process
// name with the extension, and the real idle-time calls.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>

#include "platform/platform.h"
#include "platform/windows.h"
#include "support/win_window.h"

namespace orvelle {
namespace {

// The name this test program is built under.
constexpr const char* kOwnExe = "platform_win_test.exe";

TEST(WindowsBackend, IsTheBackendOfWindows) {
  EXPECT_EQ(make_backend("Windows")->backend_name(), "windows");
  EXPECT_EQ(backend_name(), "windows");
}

TEST(WindowsBackend, ReadsTheForegroundWindow) {
  // Non-ASCII from three planes of use: Latin, CJK and a surrogate pair.
  const std::wstring title = L"orvelle \u2014 Z\u00fcrich \u65e5\u672c \U0001F600";
  testing::TestWindow window(title, RGB(30, 144, 255), RECT{40, 40, 440, 240});
  ASSERT_TRUE(window.bring_to_front());

  WindowsBackend backend;
  const std::optional<ActiveWindow> w = backend.get_active_window();
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->title, "orvelle \u2014 Z\u00fcrich \u65e5\u672c \U0001F600");
  EXPECT_EQ(w->app, kOwnExe);
  EXPECT_EQ(w->pid, static_cast<long long>(GetCurrentProcessId()));
}

TEST(WindowsBackend, ProcessNames) {
  WindowsBackend backend;
  EXPECT_EQ(backend._process_name(std::nullopt), "unknown");
  EXPECT_EQ(backend._process_name(0), "unknown");
  EXPECT_EQ(backend._process_name(static_cast<long long>(GetCurrentProcessId())), kOwnExe);
  // Process ids are multiples of four; this one is never handed out.
  EXPECT_EQ(backend._process_name(0x7FFFFFFDLL), "unknown");
}

TEST(WindowsBackend, IdleTimeFromTheSystem) {
  const double idle = WindowsBackend().get_idle_seconds();
  EXPECT_TRUE(std::isfinite(idle));
  EXPECT_GE(idle, 0.0);
}

}  // namespace
}  // namespace orvelle
