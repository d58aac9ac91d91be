// Where the sign-in window goes: centred on the screen, as a Tk geometry string. Pure arithmetic,
// kept apart so it can be checked for screens of every size without a display.
#pragma once

#include <string>

namespace orvelle::tk_login {

// n / 2 rounded toward negative infinity: on a screen smaller than the window the offset is
// negative, and -1 / 2 must give -1, not C++'s 0, so the window still sits centred.
constexpr int half_floor(int n) {
  return n >= 0 ? n / 2 : -((1 - n) / 2);
}

struct Placement {
  int x = 0;
  int y = 0;
};

constexpr Placement centred(int screen_width, int screen_height, int width, int height) {
  return {half_floor(screen_width - width), half_floor(screen_height - height)};
}

// "{w}x{h}+{x}+{y}"; a negative offset reads "+-5", which Tk takes as 5 pixels beyond the left or
// top edge.
inline std::string geometry(int width, int height, Placement at) {
  return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(at.x) + "+" +
         std::to_string(at.y);
}

}  // namespace orvelle::tk_login
