// The macOS screen grab over a fake Quartz table: every display in one picture of their bounding
// rectangle, handed on as blue-green-red-x rows whatever the picture's own channel order, and no
// picture when the process may not record the screen. The real table is not available here.
#include <gtest/gtest.h>

#include <array>

#include "platform/quartz.h"
#include "platform/screen_grab.h"
#include "plugin_abi/capture.h"
#include "support/fake_quartz.h"

namespace orvelle {
namespace {

using testing::FakeQuartz;
using namespace quartz;

// What the sink was handed, copied out as blue-green-red rows.
struct Received {
  int width = 0, height = 0, calls = 0;
  std::vector<std::array<std::uint8_t, 3>> bgr;
};

extern "C" int keep(void* user, const OrvelleCapturePixels* px) {
  auto* r = static_cast<Received*>(user);
  ++r->calls;
  r->width = px->width;
  r->height = px->height;
  for (int y = 0; y < px->height; ++y)
    for (int x = 0; x < px->width; ++x) {
      const unsigned char* p = px->data + y * px->stride + x * 4;
      r->bgr.push_back({p[0], p[1], p[2]});
    }
  return 0;
}

// The colour of the desktop at (x, y) of the picture: every pixel tells where it is.
std::array<std::uint8_t, 3> colour(std::size_t x, std::size_t y) {
  return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
          static_cast<std::uint8_t>(x * 7 + y * 3)};
}

// A picture of `bounds` in the channel order of `info`, with 8 bytes of padding per row.
std::function<std::unique_ptr<FakeQuartz::Image>(CGRect)> desktop(CGBitmapInfo info) {
  return [info](CGRect bounds) {
    FakeQuartz::ImageLayout layout;
    layout.width = static_cast<std::size_t>(bounds.size.width);
    layout.height = static_cast<std::size_t>(bounds.size.height);
    layout.bytes_per_row = layout.width * 4 + 8;
    layout.bitmap_info = info;
    return FakeQuartz::image(layout, [info](std::size_t x, std::size_t y) {
      const auto [b, g, r] = colour(x, y);
      const bool first = (info & kCGBitmapAlphaInfoMask) == kCGImageAlphaPremultipliedFirst ||
                         (info & kCGBitmapAlphaInfoMask) == kCGImageAlphaNoneSkipFirst;
      const bool little = (info & kCGBitmapByteOrderMask) == kCGBitmapByteOrder32Little;
      if (first && little) return std::array<std::uint8_t, 4>{b, g, r, 0xFF};
      if (first) return std::array<std::uint8_t, 4>{0xFF, r, g, b};
      if (little) return std::array<std::uint8_t, 4>{0xFF, b, g, r};
      return std::array<std::uint8_t, 4>{r, g, b, 0xFF};
    });
  };
}

// Two displays of different sizes: the main one, and one to its right that reaches higher.
const std::vector<CGRect> kTwoDisplays = {{{0, 0}, {48, 30}}, {{48, -10}, {32, 24}}};
const CGRect kUnion = {{0, -10}, {80, 40}};

bool same(const CGRect& a, const CGRect& b) {
  return a.origin.x == b.origin.x && a.origin.y == b.origin.y && a.size.width == b.size.width &&
         a.size.height == b.size.height;
}

TEST(QuartzGrab, AllDisplaysAsOnePictureInEveryChannelOrder) {
  const std::pair<const char*, CGBitmapInfo> orders[] = {
      {"BGRA (the screen's own)", kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little},
      {"ARGB", kCGImageAlphaNoneSkipFirst | kCGBitmapByteOrder32Big},
      {"ABGR", kCGImageAlphaNoneSkipLast | kCGBitmapByteOrder32Little},
      {"RGBA", kCGImageAlphaPremultipliedLast | kCGBitmapByteOrderDefault},
  };
  for (const auto& [what, info] : orders) {
    SCOPED_TRACE(what);
    FakeQuartz q;
    q.displays = kTwoDisplays;
    q.make_image = desktop(info);
    Received got;
    EXPECT_EQ(quartz_grab(q.calls(), keep, &got), ORVELLE_CAPTURE_OK);
    ASSERT_EQ(q.image_requests.size(), 1u);
    EXPECT_TRUE(same(q.image_requests[0], kUnion));
    EXPECT_EQ(got.calls, 1);
    ASSERT_EQ(got.width, 80);
    ASSERT_EQ(got.height, 40);
    for (const auto& [x, y] :
         std::initializer_list<std::pair<int, int>>{{0, 0}, {79, 0}, {0, 39}, {79, 39}, {50, 20}})
      EXPECT_EQ(got.bgr[static_cast<std::size_t>(y * got.width + x)], colour(x, y));
    EXPECT_EQ(q.outstanding(), 0u);
    EXPECT_EQ(q.stray_releases, 0);
  }
}

TEST(QuartzGrab, NoPictureWhenItCannotBeHad) {
  struct Case {
    const char* what;
    std::function<void(FakeQuartz&)> setup;
    int want;
    bool asks_for_picture;
  };
  const Case cases[] = {
      {"recording the screen not permitted", [](FakeQuartz& q) { q.capture_permitted = false; },
       ORVELLE_CAPTURE_UNAVAILABLE, false},
      {"a system without the permission (before 10.15)",
       [](FakeQuartz& q) { q.calls().CGPreflightScreenCaptureAccess = nullptr; },
       ORVELLE_CAPTURE_OK, true},
      {"no display", [](FakeQuartz& q) { q.displays.clear(); }, ORVELLE_CAPTURE_UNAVAILABLE, false},
      {"no picture", [](FakeQuartz& q) { q.make_image = nullptr; }, ORVELLE_CAPTURE_UNAVAILABLE,
       true},
      {"16-bit pixels",
       [](FakeQuartz& q) {
         q.make_image = [](CGRect r) {
           FakeQuartz::ImageLayout layout{80, 40, 160, 5, 16, kCGImageAlphaNoneSkipFirst};
           return FakeQuartz::image(
               layout, [](std::size_t, std::size_t) { return std::array<std::uint8_t, 4>{}; });
         };
       },
       ORVELLE_CAPTURE_UNAVAILABLE, true},
      {"no window list calls", [](FakeQuartz& q) { q.calls().CGWindowListCreateImage = nullptr; },
       ORVELLE_CAPTURE_UNAVAILABLE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeQuartz q;
    q.displays = kTwoDisplays;
    q.make_image = desktop(kCGImageAlphaPremultipliedFirst | kCGBitmapByteOrder32Little);
    c.setup(q);
    Received got;
    EXPECT_EQ(quartz_grab(q.calls(), keep, &got), c.want);
    EXPECT_EQ(got.calls, c.want == ORVELLE_CAPTURE_OK ? 1 : 0);
    EXPECT_EQ(q.image_requests.size(), c.asks_for_picture ? 1u : 0u);
    EXPECT_EQ(q.outstanding(), 0u);
    EXPECT_EQ(q.stray_releases, 0);
  }
}

TEST(QuartzGrab, TheRealTableIsNotAvailableHere) {
  Received got;
  EXPECT_EQ(quartz_grab(quartz::system_calls(), keep, &got), ORVELLE_CAPTURE_UNAVAILABLE);
  EXPECT_EQ(got.calls, 0);
}

}  // namespace
}  // namespace orvelle
