// The tray icon's picture: the 64x64 status icon drawn over the brand mark (or a drawn fallback
// when there is no mark), and where the mark is found and how it is read.
// Pure functions of their arguments (the mark lookup reads the file system): callable from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle {

// A straight-alpha RGBA picture, rows top to bottom, 4 bytes per pixel.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width*height*4
  // R, G, B, A of the pixel at (x, y), which must lie inside the picture.
  std::array<std::uint8_t, 4> at(int x, int y) const;
};

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
inline constexpr Rgb STATUS_GREY{148, 163, 184}, STATUS_AMBER{245, 158, 11},
    STATUS_GREEN{11, 122, 75};

inline constexpr int ICON_SIZE = 64;

// The tray icon, 64x64: the status colour as a ring around `mark` (a 64x64 picture) when given,
// else a drawn fallback (a disc in the status colour with "ORV" on a white centre). `private_`
// adds the amber Private marker at the lower right. A mark of any other size counts as none.
RgbaImage _make_icon(Rgb color, bool private_ = false, const RgbaImage* mark = nullptr);

// The fixed places of an installed icon, tried after the bundle and before the program's assets.
inline constexpr std::array<std::string_view, 3> SYSTEM_MARK_PATHS{
    "/usr/share/icons/hicolor/64x64/apps/orvelle.png",
    "/usr/share/icons/hicolor/48x48/apps/orvelle.png",
    "/usr/share/pixmaps/orvelle.png",
};

// The first of `candidates` that is an existing regular file, or nothing; empty entries are
// skipped, and a directory or a dangling link does not count. Each user of the brand mark (the
// tray, the sign-in windows, the notifications) passes the places it looks in, in its own order.
std::optional<std::string> first_mark_file(std::span<const std::string> candidates);

// Where to look for the brand mark, in this order (the first existing regular file wins):
struct MarkSearch {
  std::string env_icon;                   // $ORVELLE_ICON ("" when unset)
  std::optional<std::string> bundle_dir;  // packaged builds only: the bundle resource directory
  std::string assets_dir;                 // the "assets" directory shipped beside the program
};
// $ORVELLE_ICON when set; <bundle_dir>/quillmoor/agent/assets/orv-mark.png; SYSTEM_MARK_PATHS in
// order; <assets_dir>/orv-mark.png. A directory or a dangling link does not count.
std::optional<std::string> _orv_mark_path(const MarkSearch& where);
// The same with other places in the stead of SYSTEM_MARK_PATHS (tests, which cannot write there).
std::optional<std::string> _orv_mark_path(const MarkSearch& where,
                                          std::span<const std::string_view> system_paths);

// Reads the file (PNG and whatever stb_image reads), converts it to RGBA and scales it to 64x64
// with a Lanczos filter; nullopt when it cannot be read or converted.
std::optional<RgbaImage> _load_orv_base(const std::string& path);

}  // namespace orvelle
