// The logo of the sign-in window: an image file read as RGBA and scaled to a square. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvelle::tk_login {

// `side` x `side` straight-alpha RGBA pixels, rows top to bottom.
struct Square {
  int side = 0;
  std::vector<std::uint8_t> rgba;
};

// The file (PNG or anything else stb_image reads) converted to RGBA and resized to exactly
// side x side, its aspect ratio not kept; nullopt when it cannot be read.
std::optional<Square> load_logo(const std::string& path, int side);

}  // namespace orvelle::tk_login
