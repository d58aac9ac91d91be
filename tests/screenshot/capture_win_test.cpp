// The GDI grab through the whole pipeline: the picture spans the virtual screen, and a window of a
// known colour comes out at its place in that colour (so the byte order is right).
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <thread>
#include <utility>

#include "core/image.h"
#include "platform/screenshot.h"
#include "support/win_window.h"

namespace orvelle {
namespace {

TEST(WindowsCapture, TheWholeVirtualScreen) {
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);

  // Pure red, so that swapped red and blue would show.
  testing::TestWindow window(L"capture target", RGB(255, 0, 0),
                             RECT{left + 100, top + 100, left + 300, top + 250});
  window.bring_to_front();

  // Wider than the screen: no scaling, so pixels can be compared where they are. Wine paints a new
  // window on the X server a little later than it says it is shown: grab until the window is
  // there (a few seconds at most; this bounds a failure, it measures nothing).
  std::optional<JpegShot> shot;
  std::optional<Image> image;
  const std::uint8_t* px = nullptr;  // inside the window; blue, green, red
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    RedrawWindow(window.handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
    testing::TestWindow::pump();
    GdiFlush();
    shot = capture_jpeg(width + 1, 95);
    ASSERT_TRUE(shot.has_value());
    image = decode_jpeg(shot->bytes);
    ASSERT_TRUE(image.has_value());
    ASSERT_EQ(image->width(), width);
    px = image->row(175) + 200 * 4;
    if (px[2] > 215) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(shot->width, width);
  EXPECT_EQ(shot->height, height);
  EXPECT_LT(px[0], 40) << "blue";
  EXPECT_LT(px[1], 40) << "green";
  EXPECT_GT(px[2], 215) << "red";

  // Scaled down to a maximum width, the proportions stay.
  const std::optional<JpegShot> small = capture_jpeg(width / 2);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(std::make_pair(small->width, small->height), scaled_size(width, height, width / 2));
}

}  // namespace
}  // namespace orvelle
