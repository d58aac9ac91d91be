// The screen grab through Quartz: the bounds of every active display joined into one rectangle,
// and one window-list picture of it (the whole desktop as the user sees it, every display at its
// place). Plain C++ over the call table, so it is built and tested on every system.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/quartz.h"
#include "platform/screen_grab.h"

namespace orvelle {
namespace {

using namespace quartz;

// Where blue, green and red lie within a 32-bit pixel of this layout; absent for a layout that is
// not 8 bits per channel with one byte of alpha or padding.
std::optional<std::array<int, 3>> bgr_offsets(CGBitmapInfo info) {
  const CGBitmapInfo alpha = info & kCGBitmapAlphaInfoMask;
  const CGBitmapInfo order = info & kCGBitmapByteOrderMask;
  const bool first = alpha == kCGImageAlphaPremultipliedFirst || alpha == kCGImageAlphaFirst ||
                     alpha == kCGImageAlphaNoneSkipFirst;
  const bool last = alpha == kCGImageAlphaPremultipliedLast || alpha == kCGImageAlphaLast ||
                    alpha == kCGImageAlphaNoneSkipLast;
  // The default order of 32-bit pixels is big-endian: memory order as the channels are named.
  const bool little = order == kCGBitmapByteOrder32Little;
  const bool big = order == kCGBitmapByteOrder32Big || order == kCGBitmapByteOrderDefault;
  if (first && little) return std::array{0, 1, 2};  // B G R A, what the pipeline takes as it is
  if (first && big) return std::array{3, 2, 1};     // A R G B
  if (last && little) return std::array{1, 2, 3};   // A B G R
  if (last && big) return std::array{2, 1, 0};      // R G B A
  return std::nullopt;
}

// The rectangle that bounds every active display, in global display coordinates; absent when
// there is no display.
std::optional<CGRect> desktop_bounds(const Calls& q) {
  std::uint32_t count = 0;
  if (q.CGGetActiveDisplayList(0, nullptr, &count) != kCGErrorSuccess || count == 0)
    return std::nullopt;
  std::vector<CGDirectDisplayID> displays(count);
  if (q.CGGetActiveDisplayList(count, displays.data(), &count) != kCGErrorSuccess || count == 0)
    return std::nullopt;
  displays.resize(std::min<std::size_t>(count, displays.size()));

  double left = 0, top = 0, right = 0, bottom = 0;
  bool any = false;
  for (CGDirectDisplayID d : displays) {
    const CGRect r = q.CGDisplayBounds(d);
    if (!(r.size.width > 0 && r.size.height > 0)) continue;
    const double l = r.origin.x, t = r.origin.y;
    const double rr = l + r.size.width, b = t + r.size.height;
    left = any ? std::min(left, l) : l;
    top = any ? std::min(top, t) : t;
    right = any ? std::max(right, rr) : rr;
    bottom = any ? std::max(bottom, b) : b;
    any = true;
  }
  if (!any) return std::nullopt;
  return CGRect{{left, top}, {right - left, bottom - top}};
}

}  // namespace

int quartz_grab(const Calls& q, OrvelleCaptureSink sink, void* user) {
  if (!q.has_capture()) return ORVELLE_CAPTURE_UNAVAILABLE;
  // Without the permission the window list yields the wallpaper and the menu bar only: no
  // picture at all is the honest answer.
  if (q.CGPreflightScreenCaptureAccess && !q.CGPreflightScreenCaptureAccess())
    return ORVELLE_CAPTURE_UNAVAILABLE;
  const std::optional<CGRect> bounds = desktop_bounds(q);
  if (!bounds) return ORVELLE_CAPTURE_UNAVAILABLE;

  const Owned image_ref(q, q.CGWindowListCreateImage(*bounds, kCGWindowListOptionOnScreenOnly,
                                                     kCGNullWindowID, kCGWindowImageDefault));
  if (!image_ref) return ORVELLE_CAPTURE_UNAVAILABLE;
  const auto image = static_cast<CGImageRef>(image_ref.get());
  const std::size_t width = q.CGImageGetWidth(image);
  const std::size_t height = q.CGImageGetHeight(image);
  const std::size_t stride = q.CGImageGetBytesPerRow(image);
  const std::optional<std::array<int, 3>> bgr = bgr_offsets(q.CGImageGetBitmapInfo(image));
  if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX || !bgr ||
      q.CGImageGetBitsPerComponent(image) != 8 || q.CGImageGetBitsPerPixel(image) != 32 ||
      stride < width * 4 || stride > static_cast<std::size_t>(PTRDIFF_MAX) / height)
    return ORVELLE_CAPTURE_UNAVAILABLE;

  const CGDataProviderRef provider = q.CGImageGetDataProvider(image);
  if (!provider) return ORVELLE_CAPTURE_UNAVAILABLE;
  const Owned data_ref(q, q.CGDataProviderCopyData(provider));
  if (!data_ref) return ORVELLE_CAPTURE_UNAVAILABLE;
  const auto data = static_cast<CFDataRef>(data_ref.get());
  const std::uint8_t* bytes = q.CFDataGetBytePtr(data);
  const CFIndex length = q.CFDataGetLength(data);
  if (!bytes || length < 0 || static_cast<std::size_t>(length) < stride * (height - 1) + width * 4)
    return ORVELLE_CAPTURE_UNAVAILABLE;

  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  if (*bgr == std::array{0, 1, 2}) {
    const OrvelleCapturePixels pixels{bytes, w, h, static_cast<ptrdiff_t>(stride)};
    return sink(user, &pixels) == 0 ? ORVELLE_CAPTURE_OK : ORVELLE_CAPTURE_SINK_FAILED;
  }
  // Another channel order: one pass into the layout the pipeline takes.
  const auto [b, g, r] = *bgr;
  std::vector<std::uint8_t> bgrx;
  try {
    bgrx.resize(width * height * 4);
  } catch (...) {
    return ORVELLE_CAPTURE_UNAVAILABLE;  // the grab reports, it never throws
  }
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* in = bytes + y * stride;
    std::uint8_t* out = bgrx.data() + y * width * 4;
    for (std::size_t x = 0; x < width; ++x, in += 4, out += 4) {
      out[0] = in[b];
      out[1] = in[g];
      out[2] = in[r];
      out[3] = 0;
    }
  }
  const OrvelleCapturePixels pixels{bgrx.data(), w, h, static_cast<ptrdiff_t>(width) * 4};
  return sink(user, &pixels) == 0 ? ORVELLE_CAPTURE_OK : ORVELLE_CAPTURE_SINK_FAILED;
}

}  // namespace orvelle
