#include "core/tray_icon.h"

#include <pixman.h>
#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <tuple>

// Debian's libstb ships stb_image compiled into libstb.so, so no source of ours defines
// STB_IMAGE_IMPLEMENTATION.

namespace orvelle {

std::array<std::uint8_t, 4> RgbaImage::at(int x, int y) const {
  const auto* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

namespace {

// ---------------------------------------------------------------------------------------------
// Drawing. Every shape replaces the pixels it covers, colour and alpha together; nothing is
// blended and nothing is anti-aliased, so the icon holds exactly the colours it is given.

struct Rgba {
  Rgb rgb;
  std::uint8_t alpha;
};

constexpr Rgb WHITE{255, 255, 255};

void put(RgbaImage& img, int x, int y, Rgba c) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) return;
  auto* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  p[0] = c.rgb.r, p[1] = c.rgb.g, p[2] = c.rgb.b, p[3] = c.alpha;
}

// A box-bounded ellipse drawn the way Pillow's ImageDraw.ellipse draws one (the same pixels for
// every circle up to 64 pixels across, filled or outlined 1 to 5 pixels thick):
//   In coordinates doubled about the box's centre, a box a+1 pixels wide and b+1 high has its
//   pixel centres at X = -a, -a+2, ..., a (likewise Y), and the ellipse X²b² + Y²a² = a²b² runs
//   through the centres of its outermost pixels, so it touches all four sides. A walk from the
//   top (X = a mod 2, Y = b) to the right end (X = a, Y = b mod 2) steps right, down or both,
//   each time to the candidate nearest the curve, |X²b² + Y²a² - a²b²| smallest (ties: right,
//   then down, then diagonal); mirroring gives the other quarters. Filled, a row covers |X| up to
//   the farthest X the walk visited on it. An outline `width` thick keeps the filled ellipse
//   minus the inside of the ellipse of the box shrunk by width - 1 on every side: on each row,
//   the |X| strictly below the nearest X that smaller ellipse's walk visited on the row.

struct RowReach {
  int nearest = INT_MAX, farthest = -1;  // |X| visited on one row, doubled coordinates
};

// The walk's reach for each row of the upper half, the box's top row first.
std::vector<RowReach> walk_quarter(int a, int b) {
  std::vector<RowReach> rows(static_cast<std::size_t>(b / 2 + 1));
  const std::int64_t a2 = std::int64_t{a} * a, b2 = std::int64_t{b} * b;
  const auto miss = [&](std::int64_t x, std::int64_t y) {
    return std::abs(x * x * b2 + y * y * a2 - a2 * b2);
  };
  int x = a % 2, y = b;
  for (;;) {
    RowReach& row = rows[static_cast<std::size_t>((b - y) / 2)];
    row.nearest = std::min(row.nearest, x), row.farthest = std::max(row.farthest, x);
    if (x == a && y == b % 2) return rows;
    const bool right = x + 2 <= a, down = y - 2 >= b % 2;
    std::int64_t best = INT64_MAX;
    int next_x = x, next_y = y;
    for (const auto& [cx, cy, ok] :
         {std::tuple{x + 2, y, right}, {x, y - 2, down}, {x + 2, y - 2, right && down}}) {
      if (ok && miss(cx, cy) < best) best = miss(cx, cy), next_x = cx, next_y = cy;
    }
    x = next_x, y = next_y;
  }
}

// `width` 0 fills the ellipse inside (x0,y0)-(x1,y1), corners included; otherwise an outline
// that many pixels thick, measured inwards from the box.
void draw_ellipse(RgbaImage& img, int x0, int y0, int x1, int y1, Rgba c, int width = 0) {
  const int a = x1 - x0, b = y1 - y0;
  if (a < 0 || b < 0) return;
  const auto outer = walk_quarter(a, b);
  const int ai = a - 2 * (width - 1), bi = b - 2 * (width - 1);
  const bool hollow = width > 0 && ai >= 0 && bi >= 0;
  const auto inner = hollow ? walk_quarter(ai, bi) : std::vector<RowReach>{};
  for (int py = 0; py <= b; ++py) {
    const int reach = outer[static_cast<std::size_t>(std::min(py, b - py))].farthest;
    const int iy = py - (width - 1);  // the row within the smaller box
    const int hole = hollow && iy >= 0 && iy <= bi
                         ? inner[static_cast<std::size_t>(std::min(iy, bi - iy))].nearest
                         : 0;
    for (int px = 0; px <= a; ++px) {
      const int ax = std::abs(2 * px - a);  // both ellipses share the centre
      if (ax <= reach && ax >= hole) put(img, x0 + px, y0 + py, c);
    }
  }
}

// "ORV" in a pixel font of our own: 8x14 glyphs with 2-pixel strokes, so the letters survive a
// panel shrinking the icon to a third of its size.
constexpr int GLYPH_WIDTH = 8, GLYPH_HEIGHT = 14, GLYPH_GAP = 2;
struct Glyph {
  char letter;
  std::array<std::string_view, GLYPH_HEIGHT> rows;
};
constexpr std::array<Glyph, 3> FONT{{
    {'O',
     {"..####..", ".######.", "##....##", "##....##", "##....##", "##....##", "##....##",
      "##....##", "##....##", "##....##", "##....##", "##....##", ".######.", "..####.."}},
    {'R',
     {"######..", "#######.", "##...###", "##....##", "##...###", "#######.", "######..",
      "##.##...", "##..##..", "##..##..", "##...##.", "##...##.", "##....##", "##....##"}},
    {'V',
     {"##....##", "##....##", "##....##", "##....##", ".##..##.", ".##..##.", ".##..##.",
      ".##..##.", "..####..", "..####..", "..####..", "...##...", "...##...", "...##..."}},
}};

// Letters missing from the font leave a blank of their width.
void draw_text(RgbaImage& img, int left, int top, std::string_view text, Rgba c) {
  for (const char letter : text) {
    const auto glyph = std::find_if(FONT.begin(), FONT.end(),
                                    [letter](const Glyph& g) { return g.letter == letter; });
    if (glyph != FONT.end()) {
      for (int y = 0; y < GLYPH_HEIGHT; ++y) {
        for (int x = 0; x < GLYPH_WIDTH; ++x) {
          if (glyph->rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] == '#') {
            put(img, left + x, top + y, c);
          }
        }
      }
    }
    left += GLYPH_WIDTH + GLYPH_GAP;
  }
}

// ---------------------------------------------------------------------------------------------
// Scaling: pixman's separable convolution with a Lanczos-3 kernel, on premultiplied pixels so
// that the colour of transparent pixels cannot bleed into the edges of the opaque ones.

struct PixmanUnref {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanUnref>;
struct FreeParams {
  void operator()(pixman_fixed_t* params) const { std::free(params); }
};

// Premultiplied a8r8g8b8, one 32-bit word per pixel as pixman reads it.
struct Premultiplied {
  int width = 0, height = 0;
  std::vector<std::uint32_t> words;
};

// Shrinking widens the Lanczos window over scale source pixels (no aliasing); enlarging
// interpolates with it. Scale 1 reproduces the source exactly.
std::pair<pixman_kernel_t, pixman_kernel_t> kernels(double scale) {
  if (scale > 1.0) return {PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3};
  return {PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_IMPULSE};
}

// pixman applies its "separable" filter as one 2-D window; resizing one axis at a time keeps the
// cost linear in the window's width when a large picture is shrunk a lot.
std::optional<Premultiplied> resize(Premultiplied& src, int width, int height) {
  Premultiplied dst{width, height, std::vector<std::uint32_t>(std::size_t(width) * height)};
  const PixmanImage in{pixman_image_create_bits(PIXMAN_a8r8g8b8, src.width, src.height,
                                                src.words.data(), src.width * 4)};
  const PixmanImage out{
      pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, dst.words.data(), width * 4)};
  if (!in || !out) return std::nullopt;
  const double sx = double(src.width) / width, sy = double(src.height) / height;
  pixman_transform_t scale;
  pixman_transform_init_scale(&scale, pixman_double_to_fixed(sx), pixman_double_to_fixed(sy));
  const auto [reconstruct_x, sample_x] = kernels(sx);
  const auto [reconstruct_y, sample_y] = kernels(sy);
  // 256 sub-pixel phases: with the 16 that pixman's examples use, the shipped mark's edges came
  // out up to 10 levels off Pillow's Lanczos; with 256, within 1.
  int n_params = 0;
  const std::unique_ptr<pixman_fixed_t, FreeParams> params{
      pixman_filter_create_separable_convolution(&n_params, pixman_double_to_fixed(sx),
                                                 pixman_double_to_fixed(sy), reconstruct_x,
                                                 reconstruct_y, sample_x, sample_y, 8, 8)};
  if (!params || !pixman_image_set_transform(in.get(), &scale) ||
      !pixman_image_set_filter(in.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params.get(),
                               n_params)) {
    return std::nullopt;
  }
  // Pixels beyond the border repeat the border, as a resampler that clips its window would.
  pixman_image_set_repeat(in.get(), PIXMAN_REPEAT_PAD);
  pixman_image_composite32(PIXMAN_OP_SRC, in.get(), nullptr, out.get(), 0, 0, 0, 0, 0, 0, width,
                           height);
  return dst;
}

std::optional<RgbaImage> scale_lanczos(const std::uint8_t* rgba, int width, int height, int out_w,
                                       int out_h) {
  Premultiplied src{width, height, std::vector<std::uint32_t>(std::size_t(width) * height)};
  for (std::size_t i = 0; i < src.words.size(); ++i) {
    const std::uint8_t* p = rgba + i * 4;
    const auto pre = [a = std::uint32_t{p[3]}](std::uint32_t c) { return (c * a + 127) / 255; };
    src.words[i] = std::uint32_t{p[3]} << 24 | pre(p[0]) << 16 | pre(p[1]) << 8 | pre(p[2]);
  }
  auto across = resize(src, out_w, height);
  if (!across) return std::nullopt;
  const auto done = resize(*across, out_w, out_h);
  if (!done) return std::nullopt;
  RgbaImage out{out_w, out_h, std::vector<std::uint8_t>(std::size_t(out_w) * out_h * 4)};
  for (std::size_t i = 0; i < done->words.size(); ++i) {
    const std::uint32_t w = done->words[i], a = w >> 24;
    // Lanczos rings, so a channel may come out above its alpha: clamp after un-premultiplying.
    const auto straight = [a](std::uint32_t c) {
      return static_cast<std::uint8_t>(
          a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    std::uint8_t* p = out.pixels.data() + i * 4;
    p[0] = straight(w >> 16 & 0xff), p[1] = straight(w >> 8 & 0xff), p[2] = straight(w & 0xff);
    p[3] = static_cast<std::uint8_t>(a);
  }
  return out;
}

bool is_existing_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows links: a dangling one is false
}

}  // namespace

RgbaImage _make_icon(Rgb color, bool private_, const RgbaImage* mark) {
  const bool with_mark = mark && mark->width == ICON_SIZE && mark->height == ICON_SIZE &&
                         mark->pixels.size() == std::size_t(ICON_SIZE) * ICON_SIZE * 4;
  RgbaImage icon = with_mark ? *mark
                             : RgbaImage{ICON_SIZE, ICON_SIZE,
                                         std::vector<std::uint8_t>(ICON_SIZE * ICON_SIZE * 4, 0)};
  const Rgba status{color, 255}, amber{STATUS_AMBER, 255};
  if (with_mark) {
    draw_ellipse(icon, 1, 1, 62, 62, status, 3);
    if (private_) {
      draw_ellipse(icon, 42, 42, 60, 60, amber);
      draw_ellipse(icon, 46, 46, 56, 56, {WHITE, 230});
    }
  } else {
    draw_ellipse(icon, 2, 2, 61, 61, status);
    draw_ellipse(icon, 12, 12, 51, 51, {WHITE, 235});
    draw_text(icon, 18, 20, "ORV", status);
    if (private_) draw_ellipse(icon, 40, 40, 58, 58, amber);
  }
  return icon;
}

std::optional<std::string> _orv_mark_path(const MarkSearch& where) {
  return _orv_mark_path(where, SYSTEM_MARK_PATHS);
}

std::optional<std::string> first_mark_file(std::span<const std::string> candidates) {
  for (const std::string& path : candidates) {
    if (!path.empty() && is_existing_file(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> _orv_mark_path(const MarkSearch& where,
                                          std::span<const std::string_view> system_paths) {
  namespace fs = std::filesystem;
  std::vector<std::string> candidates{where.env_icon};
  if (where.bundle_dir) {
    candidates.push_back(
        (fs::path(*where.bundle_dir) / "quillmoor" / "agent" / "assets" / "orv-mark.png").string());
  }
  candidates.insert(candidates.end(), system_paths.begin(), system_paths.end());
  // An empty directory would mean the current one, which nobody meant.
  if (!where.assets_dir.empty())
    candidates.push_back((fs::path(where.assets_dir) / "orv-mark.png").string());
  return first_mark_file(candidates);
}

std::optional<RgbaImage> _load_orv_base(const std::string& path) {
  int width = 0, height = 0, channels = 0;
  const std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> data{
      stbi_load(path.c_str(), &width, &height, &channels, 4), stbi_image_free};
  if (!data || width <= 0 || height <= 0) return std::nullopt;
  return scale_lanczos(data.get(), width, height, ICON_SIZE, ICON_SIZE);
}

}  // namespace orvelle
