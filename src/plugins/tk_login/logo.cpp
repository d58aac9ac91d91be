#include "plugins/tk_login/logo.h"

#include <stb_image.h>

#include <memory>

// stb_image is compiled into Debian's libstb.so; stb_image_resize is compiled in here.
#include "plugin_abi/stb_resize_impl.h"

namespace orvelle::tk_login {

std::optional<Square> load_logo(const std::string& path, int side) {
  int width = 0, height = 0, channels = 0;
  const std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> data{
      stbi_load(path.c_str(), &width, &height, &channels, 4), stbi_image_free};
  if (!data || width <= 0 || height <= 0 || side <= 0) return std::nullopt;
  Square out{side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4)};
  // Bicubic (Catmull-Rom), weighting colours by alpha so transparent pixels do not bleed a dark
  // fringe into the edges of the mark.
  if (!stbir_resize_uint8_generic(data.get(), width, height, 0, out.rgba.data(), side, side, 0, 4,
                                  3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                  STBIR_COLORSPACE_SRGB, nullptr))
    return std::nullopt;
  return out;
}

}  // namespace orvelle::tk_login
