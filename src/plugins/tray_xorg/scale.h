// The icon's picture at the size the tray gives it. Pure computation; any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace orvelle::xtray {

// A picture as the agent gives it: width * height pixels of R, G, B, A bytes, straight alpha.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
};

// `picture` scaled to fit a side x side square (aspect kept, centred, transparent around it), as
// premultiplied ARGB words in native byte order: what RENDER's a8r8g8b8 format takes. Resampled
// with stb_image_resize (Mitchell when shrinking, Catmull-Rom when enlarging), alpha-weighted and
// in sRGB space, so thin lines stay smooth and edges get no dark fringe.
std::vector<uint32_t> fit(const Rgba& picture, int side);

}  // namespace orvelle::xtray
