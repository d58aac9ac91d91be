#include "core/tray_icon.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace orvelle {
namespace {

namespace fs = std::filesystem;
using Px = std::array<std::uint8_t, 4>;

Px px(Rgb c, std::uint8_t alpha) {
  return {c.r, c.g, c.b, alpha};
}
constexpr Rgb WHITE{255, 255, 255};
constexpr Px TRANSPARENT{0, 0, 0, 0};

RgbaImage picture(int w, int h, const auto& colour_at) {
  RgbaImage img{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Px c = colour_at(x, y);
      std::copy(c.begin(), c.end(), img.pixels.begin() + (std::ptrdiff_t(y) * w + x) * 4);
    }
  return img;
}

// A mark whose every pixel differs from its neighbours and from anything the icon draws (alpha
// 77), so a kept pixel is told apart from a drawn one.
Px mark_at(int x, int y) {
  return {std::uint8_t(x * 4), std::uint8_t(y * 4), 200, 77};
}
const RgbaImage& test_mark() {
  static const RgbaImage mark = picture(64, 64, mark_at);
  return mark;
}

void write_png(const fs::path& path, const RgbaImage& img) {
  ASSERT_TRUE(stbi_write_png(path.string().c_str(), img.width, img.height, 4, img.pixels.data(),
                             img.width * 4));
}

const Rgb STATUSES[] = {STATUS_GREY, STATUS_AMBER, STATUS_GREEN};

// ---------------------------------------------------------------------------------------------

TEST(MakeIcon, WithMarkDrawsTheRingAndMarkerAndKeepsTheRest) {
  struct Spot {
    int x, y;
    enum Kind {
      RING,
      MARK,
      AMBER,
      WHITE_230,
      MARK_UNLESS_PRIVATE_AMBER,
      MARK_UNLESS_PRIVATE_WHITE
    } kind;
  };
  const Spot spots[] = {
      // the ring touches the box's four sides and is 3 pixels thick, measured inwards
      {32, 1, Spot::RING},
      {1, 32, Spot::RING},
      {62, 32, Spot::RING},
      {32, 62, Spot::RING},
      {31, 1, Spot::RING},
      {32, 3, Spot::RING},
      {3, 31, Spot::RING},
      {60, 31, Spot::RING},
      {31, 60, Spot::RING},
      // just inside and just outside it, the corners and the centre: the mark's own pixels
      {32, 4, Spot::MARK},
      {4, 32, Spot::MARK},
      {59, 32, Spot::MARK},
      {32, 59, Spot::MARK},
      {32, 0, Spot::MARK},
      {0, 32, Spot::MARK},
      {63, 32, Spot::MARK},
      {32, 63, Spot::MARK},
      {0, 0, Spot::MARK},
      {63, 0, Spot::MARK},
      {0, 63, Spot::MARK},
      {63, 63, Spot::MARK},
      {1, 1, Spot::MARK},
      {62, 62, Spot::MARK},
      {32, 32, Spot::MARK},
      // the Private marker: an amber disc (42,42)-(60,60) around a white one (46,46)-(56,56)
      {43, 51, Spot::MARK_UNLESS_PRIVATE_AMBER},
      {51, 43, Spot::MARK_UNLESS_PRIVATE_AMBER},
      {42, 51, Spot::MARK_UNLESS_PRIVATE_AMBER},
      {60, 51, Spot::MARK_UNLESS_PRIVATE_AMBER},
      {51, 60, Spot::MARK_UNLESS_PRIVATE_AMBER},
      {45, 51, Spot::MARK_UNLESS_PRIVATE_AMBER},
      {51, 51, Spot::MARK_UNLESS_PRIVATE_WHITE},
      {46, 51, Spot::MARK_UNLESS_PRIVATE_WHITE},
      {56, 51, Spot::MARK_UNLESS_PRIVATE_WHITE},
      {51, 46, Spot::MARK_UNLESS_PRIVATE_WHITE},
      {41, 51, Spot::MARK},
      {42, 42, Spot::MARK},
      {61, 51, Spot::MARK},
  };
  for (const Rgb status : STATUSES) {
    for (const bool priv : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "status " << int(status.r) << " private " << priv);
      const RgbaImage icon = _make_icon(status, priv, &test_mark());
      ASSERT_EQ(icon.width, 64);
      ASSERT_EQ(icon.height, 64);
      ASSERT_EQ(icon.pixels.size(), 64u * 64 * 4);
      for (const auto& s : spots) {
        Px want = mark_at(s.x, s.y);
        if (s.kind == Spot::RING) want = px(status, 255);
        if (s.kind == Spot::MARK_UNLESS_PRIVATE_AMBER && priv) want = px(STATUS_AMBER, 255);
        if (s.kind == Spot::MARK_UNLESS_PRIVATE_WHITE && priv) want = px(WHITE, 230);
        EXPECT_EQ(icon.at(s.x, s.y), want) << "at " << s.x << "," << s.y;
      }
      // Nothing is blended: every pixel is the mark's, or one of the drawn colours.
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
          const Px p = icon.at(x, y);
          const bool drawn =
              p == px(status, 255) || (priv && (p == px(STATUS_AMBER, 255) || p == px(WHITE, 230)));
          ASSERT_TRUE(drawn || p == mark_at(x, y)) << "at " << x << "," << y;
        }
    }
  }
}

TEST(MakeIcon, FallbackIsADiscWithOrvOnWhite) {
  struct Spot {
    int x, y;
    enum Kind { CLEAR, STATUS, WHITE_235, WHITE_UNLESS_PRIVATE } kind;
  };
  const Spot spots[] = {
      // corners and the edge beyond the disc (2,2)-(61,61) stay fully transparent
      {0, 0, Spot::CLEAR},
      {63, 0, Spot::CLEAR},
      {0, 63, Spot::CLEAR},
      {63, 63, Spot::CLEAR},
      {2, 2, Spot::CLEAR},
      {1, 32, Spot::CLEAR},
      {62, 32, Spot::CLEAR},
      {32, 1, Spot::CLEAR},
      // the status disc, out to the box's sides, around the white disc (12,12)-(51,51)
      {2, 32, Spot::STATUS},
      {61, 32, Spot::STATUS},
      {32, 2, Spot::STATUS},
      {32, 61, Spot::STATUS},
      {11, 32, Spot::STATUS},
      {52, 32, Spot::STATUS},
      {32, 11, Spot::STATUS},
      {12, 32, Spot::WHITE_235},
      {51, 32, Spot::WHITE_235},
      {32, 12, Spot::WHITE_235},
      {32, 51, Spot::WHITE_235},
      {32, 40, Spot::WHITE_235},
      {20, 45, Spot::WHITE_235},
      // "ORV" from (18,20): strokes of O, R and V in the status colour, their insides white
      {18, 25, Spot::STATUS},
      {19, 25, Spot::STATUS},
      {24, 25, Spot::STATUS},
      {21, 20, Spot::STATUS},
      {21, 33, Spot::STATUS},
      {21, 25, Spot::WHITE_235},
      {28, 20, Spot::STATUS},
      {28, 33, Spot::STATUS},
      {33, 22, Spot::STATUS},
      {31, 23, Spot::WHITE_235},
      {38, 20, Spot::STATUS},
      {45, 20, Spot::STATUS},
      {41, 33, Spot::STATUS},
      {41, 22, Spot::WHITE_235},
      {38, 33, Spot::WHITE_235},
      // the Private marker: an amber disc (40,40)-(58,58) with no white centre
      {44, 44, Spot::WHITE_UNLESS_PRIVATE},
      {49, 40, Spot::WHITE_UNLESS_PRIVATE},
      {40, 49, Spot::WHITE_UNLESS_PRIVATE},
  };
  for (const Rgb status : STATUSES) {
    for (const bool priv : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "status " << int(status.r) << " private " << priv);
      const RgbaImage icon = _make_icon(status, priv);
      ASSERT_EQ(icon.pixels.size(), 64u * 64 * 4);
      for (const auto& s : spots) {
        Px want = s.kind == Spot::CLEAR    ? TRANSPARENT
                  : s.kind == Spot::STATUS ? px(status, 255)
                                           : px(WHITE, 235);
        if (s.kind == Spot::WHITE_UNLESS_PRIVATE && priv) want = px(STATUS_AMBER, 255);
        EXPECT_EQ(icon.at(s.x, s.y), want) << "at " << s.x << "," << s.y;
      }
      if (priv) {
        for (const auto& [x, y] : {std::pair{49, 49}, {58, 49}, {49, 58}})
          EXPECT_EQ(icon.at(x, y), px(STATUS_AMBER, 255)) << "at " << x << "," << y;
      }
      // The text fits inside the white disc: its box holds only white and the status colour,
      // with enough of both for strokes 2 pixels thick and open counters.
      int ink = 0;
      for (int y = 20; y <= 33; ++y)
        for (int x = 18; x <= 45; ++x) {
          const Px p = icon.at(x, y);
          ASSERT_TRUE(p == px(status, 255) || p == px(WHITE, 235)) << "at " << x << "," << y;
          ink += p == px(status, 255);
        }
      EXPECT_GT(ink, 28 * 14 / 4);
      EXPECT_LT(ink, 28 * 14 * 3 / 4);
      std::set<int> alphas;
      for (std::size_t i = 3; i < icon.pixels.size(); i += 4) alphas.insert(icon.pixels[i]);
      EXPECT_EQ(alphas, (std::set<int>{0, 235, 255}));
    }
  }
}

TEST(MakeIcon, AMarkOfAnotherSizeGivesTheFallback) {
  const RgbaImage small = picture(32, 32, mark_at);
  const RgbaImage icon = _make_icon(STATUS_GREEN, false, &small);
  EXPECT_EQ(icon.pixels, _make_icon(STATUS_GREEN).pixels);
}

// Pillow, the image library whose drawing and Lanczos resampling the icon follows, run as a
// reference: `script` gets `args` and the path it writes a 64x64 picture's raw RGBA bytes to.
// Under Wine the build machine's Python cannot be started: the Linux build makes the comparison.
#ifdef _WIN32
bool have_pillow() {
  return false;
}
RgbaImage pillow_picture(const std::string&, std::vector<std::string>) {
  return {};
}
#else
bool have_pillow() {
  static const bool have = [] {
    testing::ChildProcess probe({"/usr/bin/python3", "-c", "import PIL"});
    return probe.wait() == 0;
  }();
  return have;
}

RgbaImage pillow_picture(const std::string& script, std::vector<std::string> args) {
  testing::TempDir dir;
  std::ofstream(dir / "script.py") << "import sys\nfrom PIL import Image, ImageDraw\n" << script;
  args.insert(args.begin(), {"/usr/bin/python3", dir.file("script.py")});
  args.push_back(dir.file("out.rgba"));
  testing::ChildProcess python(args, dir / "python.log");
  EXPECT_EQ(python.wait(), 0) << testing::read_file(dir / "python.log");
  const std::string bytes = testing::read_file(dir / "out.rgba");
  EXPECT_EQ(bytes.size(), 64u * 64 * 4);
  RgbaImage img{64, 64, std::vector<std::uint8_t>(64 * 64 * 4)};
  std::copy_n(bytes.begin(), std::min(bytes.size(), img.pixels.size()), img.pixels.begin());
  return img;
}
#endif

// Pillow's ImageDraw is the model the shapes follow: draw the same shapes with it and compare
// every pixel (the text is ours, so its box may differ from Pillow's plain white).
TEST(MakeIcon, ShapesMatchPillowPixelForPixel) {
  if (!have_pillow()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  const std::string script = R"(
r, g, b, variant, priv, out = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5] == "1", sys.argv[6]
im = Image.new("RGBA", (64, 64), (0, 0, 0, 0))
d = ImageDraw.Draw(im)
amber = (245, 158, 11, 255)
if variant == "mark":
    d.ellipse((1, 1, 62, 62), outline=(r, g, b, 255), width=3)
    if priv:
        d.ellipse((42, 42, 60, 60), fill=amber)
        d.ellipse((46, 46, 56, 56), fill=(255, 255, 255, 230))
else:
    d.ellipse((2, 2, 61, 61), fill=(r, g, b, 255))
    d.ellipse((12, 12, 51, 51), fill=(255, 255, 255, 235))
    if priv:
        d.ellipse((40, 40, 58, 58), fill=amber)
open(out, "wb").write(im.tobytes())
)";
  const RgbaImage clear = picture(64, 64, [](int, int) { return TRANSPARENT; });
  for (const Rgb status : STATUSES) {
    for (const bool with_mark : {true, false}) {
      for (const bool priv : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << "status " << int(status.r) << " mark " << with_mark << " private " << priv);
        const RgbaImage want = pillow_picture(
            script, {std::to_string(status.r), std::to_string(status.g), std::to_string(status.b),
                     with_mark ? "mark" : "fallback", priv ? "1" : "0"});
        const RgbaImage icon = _make_icon(status, priv, with_mark ? &clear : nullptr);
        int differing = 0;
        for (int y = 0; y < 64; ++y)
          for (int x = 0; x < 64; ++x) {
            const bool in_text = !with_mark && x >= 18 && x <= 45 && y >= 20 && y <= 33;
            if (icon.at(x, y) != want.at(x, y) && !(in_text && icon.at(x, y) == px(status, 255))) {
              ++differing;
              ADD_FAILURE() << "at " << x << "," << y;
            }
          }
        EXPECT_EQ(differing, 0);
      }
    }
  }
}

// Writes the icons into the build tree to be looked at (also 8 times enlarged).
TEST(MakeIcon, PreviewsForPeople) {
  const fs::path dir = fs::path(ORVELLE_BINARY_DIR) / "tests" / "icon" / "preview";
  fs::create_directories(dir);
  const auto mark = _load_orv_base(ORVELLE_SOURCE_DIR "/assets/orv-mark.png");
  ASSERT_TRUE(mark);
  std::vector<RgbaImage> row;
  for (const bool with_mark : {true, false})
    for (const bool priv : {false, true})
      for (const Rgb status : STATUSES) {
        row.push_back(_make_icon(status, priv, with_mark ? &*mark : nullptr));
        write_png(dir / ("icon-" + std::string(with_mark ? "mark" : "fallback") +
                         (priv ? "-private-" : "-") + std::to_string(status.r) + ".png"),
                  row.back());
      }
  // One sheet: the 12 icons, 8 times enlarged, on a mid-grey so transparency shows.
  const int scale = 8, cell = 64 * scale + 16;
  const RgbaImage sheet = picture(cell * 6, cell * 2, [&](int x, int y) -> Px {
    const int i = y / cell * 6 + x / cell, ix = x % cell - 8, iy = y % cell - 8;
    if (ix < 0 || iy < 0 || ix >= 64 * scale || iy >= 64 * scale) return {96, 96, 96, 255};
    const Px p = row[std::size_t(i)].at(ix / scale, iy / scale);
    const auto over = [&](int c) { return std::uint8_t((c * p[3] + 128 * (255 - p[3])) / 255); };
    return {over(p[0]), over(p[1]), over(p[2]), 255};
  });
  write_png(dir / "sheet.png", sheet);
  write_png(dir / "mark-64.png", *mark);
}

// ---------------------------------------------------------------------------------------------

TEST(OrvMarkPath, SystemPathsAreTheInstalledIconsInOrder) {
  EXPECT_EQ(SYSTEM_MARK_PATHS[0], "/usr/share/icons/hicolor/64x64/apps/orvelle.png");
  EXPECT_EQ(SYSTEM_MARK_PATHS[1], "/usr/share/icons/hicolor/48x48/apps/orvelle.png");
  EXPECT_EQ(SYSTEM_MARK_PATHS[2], "/usr/share/pixmaps/orvelle.png");
}

TEST(OrvMarkPath, FirstExistingRegularFileWins) {
  // What lies at each candidate place: nothing, a file, a directory or a dangling link.
  enum What { NONE, FILE, DIR, DANGLING };
  struct Case {
    const char* name;
    What env, bundle, sys64, sys48, pixmaps, assets;
    bool bundled;
    const char* want;  // the winning place, or "" for none
  };
  const Case cases[] = {
      {"the environment wins", FILE, FILE, FILE, FILE, FILE, FILE, true, "env"},
      {"then the bundle", NONE, FILE, FILE, FILE, FILE, FILE, true, "bundle"},
      {"the bundle only in packaged builds", NONE, FILE, FILE, FILE, FILE, FILE, false, "sys64"},
      {"a directory is skipped", DIR, DIR, DIR, FILE, FILE, FILE, true, "sys48"},
      {"a dangling link is skipped", DANGLING, DANGLING, DANGLING, DANGLING, FILE, FILE, true,
       "pixmaps"},
      {"falls through to the assets", NONE, NONE, NONE, NONE, NONE, FILE, true, "assets"},
      {"env set to a directory falls through", DIR, NONE, NONE, NONE, NONE, FILE, false, "assets"},
      {"nothing anywhere", NONE, NONE, DIR, NONE, NONE, DIR, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // Making a symbolic link wants a privilege on Windows that a test cannot count on.
    if (c.env == DANGLING || c.bundle == DANGLING || c.sys64 == DANGLING) continue;
#endif
    testing::TempDir dir;
    // Built part by part, so that each path has the system's own separators, as the search's do.
    const std::map<std::string, fs::path> places{
        {"env", dir / "custom.png"},
        {"bundle", dir / "bundle" / "quillmoor" / "agent" / "assets" / "orv-mark.png"},
        {"sys64", dir / "hicolor" / "64x64" / "apps" / "orvelle.png"},
        {"sys48", dir / "hicolor" / "48x48" / "apps" / "orvelle.png"},
        {"pixmaps", dir / "pixmaps" / "orvelle.png"},
        {"assets", dir / "assets" / "orv-mark.png"},
    };
    const std::map<std::string, What> what{{"env", c.env},         {"bundle", c.bundle},
                                           {"sys64", c.sys64},     {"sys48", c.sys48},
                                           {"pixmaps", c.pixmaps}, {"assets", c.assets}};
    for (const auto& [name, path] : places) {
      fs::create_directories(path.parent_path());
      switch (what.at(name)) {
        case FILE:
          std::ofstream(path) << "x";
          break;
        case DIR:
          fs::create_directories(path);
          break;
        case DANGLING:
          fs::create_symlink(dir / "gone.png", path);
          break;
        case NONE:
          break;
      }
    }
    MarkSearch where;
    where.env_icon = c.env == NONE ? "" : places.at("env").string();
    if (c.bundled) where.bundle_dir = (dir / "bundle").string();
    where.assets_dir = (dir / "assets").string();
    const std::string system[] = {places.at("sys64").string(), places.at("sys48").string(),
                                  places.at("pixmaps").string()};
    const std::string_view system_views[] = {system[0], system[1], system[2]};
    const auto found = _orv_mark_path(where, system_views);
    if (*c.want) {
      EXPECT_EQ(found, places.at(c.want).string());
    } else {
      EXPECT_EQ(found, std::nullopt);
    }
  }
}

// With the real system paths: an installed icon, if this machine has one, comes before the
// assets; otherwise the assets are found.
TEST(OrvMarkPath, RealSystemPathsComeBeforeTheAssets) {
  testing::TempDir dir;
  std::ofstream(dir / "orv-mark.png") << "x";
  std::optional<std::string> installed;
  for (const auto path : SYSTEM_MARK_PATHS) {
    if (fs::is_regular_file(path)) {
      installed = std::string(path);
      break;
    }
  }
  EXPECT_EQ(_orv_mark_path({.env_icon = "", .bundle_dir = std::nullopt, .assets_dir = dir.str()}),
            installed.value_or(dir.file("orv-mark.png")));
  // An empty assets directory is not the current directory.
  if (!installed) {
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(_orv_mark_path({}), std::nullopt);
    fs::current_path(old);
  }
}

// ---------------------------------------------------------------------------------------------

void expect_near(const Px& got, const Px& want, int tolerance, const std::string& where) {
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(got[std::size_t(i)], want[std::size_t(i)], tolerance) << where << " channel " << i;
}

TEST(LoadOrvBase, ScalesAnyPictureTo64x64WithItsColours) {
  testing::TempDir dir;
  const Px green = px(STATUS_GREEN, 255);
  struct Case {
    const char* name;
    int w, h, channels;
  };
  // Solid pictures: shrunk, enlarged and stretched, RGBA, RGB and grey; every pixel keeps the
  // colour, edges included.
  const Case cases[] = {{"200x100 RGBA", 200, 100, 4},
                        {"16x16 RGB", 16, 16, 3},
                        {"64x64 RGBA", 64, 64, 4},
                        {"1000x40 RGB", 1000, 40, 3},
                        {"50x70 grey", 50, 70, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Px colour = c.channels == 1 ? Px{128, 128, 128, 255} : green;
    std::vector<std::uint8_t> bytes;
    for (int i = 0; i < c.w * c.h; ++i)
      bytes.insert(bytes.end(), colour.begin(), colour.begin() + c.channels);
    const fs::path path = dir / "solid.png";
    ASSERT_TRUE(stbi_write_png(path.string().c_str(), c.w, c.h, c.channels, bytes.data(),
                               c.w * c.channels));
    const auto base = _load_orv_base(path.string());
    ASSERT_TRUE(base);
    ASSERT_EQ(base->width, 64);
    ASSERT_EQ(base->height, 64);
    ASSERT_EQ(base->pixels.size(), 64u * 64 * 4);
    for (const auto& [x, y] : {std::pair{32, 32}, {0, 0}, {63, 0}, {0, 63}, {63, 63}, {5, 40}})
      expect_near(base->at(x, y), colour, 1, "at " + std::to_string(x) + "," + std::to_string(y));
  }
}

// Transparent pixels carry a colour too (here red); scaling must not let it tint the edge of
// the opaque part, nor darken it.
TEST(LoadOrvBase, TransparentColourDoesNotBleedIntoEdges) {
  testing::TempDir dir;
  const RgbaImage half = picture(256, 256, [](int x, int) {
    return x < 128 ? Px{255, 0, 0, 0} : px(STATUS_GREEN, 255);
  });
  write_png(dir / "half.png", half);
  const auto base = _load_orv_base(dir.file("half.png"));
  ASSERT_TRUE(base);
  for (int x = 0; x < 64; ++x) {
    const Px p = base->at(x, 32);
    if (x < 28) {
      EXPECT_EQ(p[3], 0) << "at " << x;
    }
    if (x >= 36) {
      EXPECT_EQ(p, px(STATUS_GREEN, 255)) << "at " << x;
    }
    if (p[3] >= 32) {
      expect_near(p, {11, 122, 75, p[3]}, 6, "edge at " + std::to_string(x));
    }
  }
  EXPECT_GT(base->at(31, 32)[3], 0);
  EXPECT_LT(base->at(31, 32)[3], 255);
}

TEST(LoadOrvBase, TheShippedMark) {
  const fs::path source = fs::path(ORVELLE_SOURCE_DIR) / "assets/orv-mark.png";
  const fs::path built = fs::path(ORVELLE_BINARY_DIR) / "share/orvelle/assets/orv-mark.png";
  ASSERT_TRUE(fs::is_regular_file(built)) << "the build tree holds the mark beside bin/";
  EXPECT_EQ(testing::read_file(built), testing::read_file(source));
  const auto mark = _load_orv_base(source.string());
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->at(32, 12), px(STATUS_GREEN, 255)) << "the top of the green O";
  EXPECT_EQ(mark->at(32, 32)[3], 0) << "its hole";
  EXPECT_EQ(mark->at(0, 0)[3], 0);
  EXPECT_EQ(mark->at(4, 32)[3], 0) << "clear of the status ring";
}

// The scaled mark agrees with Pillow's Lanczos resampling (premultiplied like ours) to within
// rounding: the shipped mark, and a picture with soft edges of its own made larger and smaller.
TEST(LoadOrvBase, AgreesWithPillowsLanczos) {
  if (!have_pillow()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
  testing::TempDir dir;
  write_png(dir / "blobs-150x90.png", picture(150, 90, [](int x, int y) -> Px {
              const int d2 = (x - 50) * (x - 50) + (y - 40) * (y - 40);
              return {std::uint8_t(x * 255 / 149), std::uint8_t(y * 255 / 89), 90,
                      std::uint8_t(d2 < 900    ? 255
                                   : d2 < 1600 ? 120
                                               : 0)};
            }));
  write_png(dir / "checks-24x24.png", picture(24, 24, [](int x, int y) -> Px {
              return (x / 4 + y / 4) % 2 ? Px{11, 122, 75, 255} : Px{245, 158, 11, 160};
            }));
  for (const fs::path& path : {fs::path(ORVELLE_SOURCE_DIR) / "assets/orv-mark.png",
                               dir / "blobs-150x90.png", dir / "checks-24x24.png"}) {
    SCOPED_TRACE(path.filename().string());
    const RgbaImage want = pillow_picture(
        "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGBA')"
        ".resize((64, 64), Image.LANCZOS).tobytes())\n",
        {path.string()});
    const auto got = _load_orv_base(path.string());
    ASSERT_TRUE(got);
    int worst_alpha = 0, worst_colour = 0;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) {
        const Px a = got->at(x, y), b = want.at(x, y);
        worst_alpha = std::max(worst_alpha, std::abs(a[3] - b[3]));
        // Compared premultiplied: un-premultiplying magnifies rounding where a pixel is nearly
        // clear, and a clear pixel's colour means nothing.
        for (int c = 0; c < 3; ++c)
          worst_colour = std::max(worst_colour, std::abs(a[c] * a[3] - b[c] * b[3]) / 255);
      }
    EXPECT_LE(worst_alpha, 2);
    EXPECT_LE(worst_colour, 2);
  }
}

TEST(LoadOrvBase, UnreadableFilesGiveNothing) {
  testing::TempDir dir;
  std::ofstream(dir / "corrupt.png") << "\x89PNG\r\n\x1a\n this is not a picture";
  std::ofstream(dir / "text.png") << "hello";
  const RgbaImage small = picture(40, 40, mark_at);
  write_png(dir / "good.png", small);
  const std::string good = testing::read_file(dir / "good.png");
  std::ofstream(dir / "truncated.png", std::ios::binary) << good.substr(0, good.size() / 2);
  fs::create_directory(dir / "dir.png");
  for (const char* name : {"corrupt.png", "text.png", "truncated.png", "dir.png", "missing.png"}) {
    EXPECT_EQ(_load_orv_base(dir.file(name)), std::nullopt) << name;
  }
  EXPECT_TRUE(_load_orv_base(dir.file("good.png")));
}

}  // namespace
}  // namespace orvelle
