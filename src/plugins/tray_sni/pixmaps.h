// The icon's picture as a StatusNotifierItem host takes it. Pure computation; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace orvelle::sni {

// One picture of the icon: side x side pixels, each 4 bytes A, R, G, B (ARGB32 in network byte
// order), straight alpha, rows top to bottom.
struct Pixmap {
  int side = 0;
  std::vector<std::uint8_t> argb;
};

// The sides given to hosts: each picks the one nearest to its own size (a panel of 16 to 64
// pixels, HiDPI included), so none has to scale a 64-pixel picture down itself, which some do
// coarsely.
inline constexpr int kPixmapSides[] = {16, 22, 24, 32, 48, 64};

// `rgba` (width * height pixels of R, G, B, A, straight alpha) fitted into a side x side square:
// aspect kept, centred, transparent around it. Resampled with stb_image_resize, alpha-weighted and
// in sRGB space, so thin lines stay smooth and edges get no dark fringe.
Pixmap fit_pixmap(const std::vector<std::uint8_t>& rgba, int width, int height, int side);

}  // namespace orvelle::sni
