#include "core/image.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/errors.h"
#include "platform/screenshot.h"

namespace orvelle {
namespace {

struct Bgr {
  int b, g, r;
};

Image filled(int w, int h, const auto& colour_at) {
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Bgr c = colour_at(x, y);
      std::uint8_t* p = img.row(y) + x * 4;
      p[0] = static_cast<std::uint8_t>(c.b), p[1] = static_cast<std::uint8_t>(c.g);
      p[2] = static_cast<std::uint8_t>(c.r), p[3] = 0x5a;  // the unused byte must be ignored
    }
  return img;
}

TEST(ScaledSize, FollowsTheWidthAndNeverEnlarges) {
  struct Case {
    int w, h, max, ew, eh;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1920, 1080},  // exactly max_width: own size
      {1000, 500, 1920, 1000, 500},    // narrower: never enlarged
      {3840, 2160, 1920, 1920, 1080},  // twice as wide: halves
      {3841, 2161, 1920, 1920, 1080},  // floor(2161 * 1920 / 3841) = 1080.2 -> 1080
      {4000, 8, 100, 100, 1},          // 8 * 0.025 = 0.2 -> at least 1
      {1920, 1081, 320, 320, 180},     // floor(180.17)
      {640, 480, 0, 640, 480},         // no positive max_width: no scaling
      {640, 480, -5, 640, 480},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaled_size(c.w, c.h, c.max), std::make_pair(c.ew, c.eh))
        << c.w << "x" << c.h << " max " << c.max;
  }
}

// Odd sizes exercise the SIMD loops' tails and the single-tap remainders.
TEST(ResizeBicubic, KeepsFlatColourExact) {
  struct Case {
    int w, h, ow, oh;
  };
  const Case cases[] = {{37, 23, 11, 7}, {5, 5, 2, 2},     {17, 1, 3, 1},
                        {1, 9, 1, 4},    {64, 64, 63, 63}, {300, 3, 7, 1}};
  for (const Case& c : cases) {
    const Image src = filled(c.w, c.h, [](int, int) { return Bgr{10, 200, 255}; });
    const Image out = resize_bicubic(src.view(), c.ow, c.oh);
    ASSERT_EQ(out.width(), c.ow);
    ASSERT_EQ(out.height(), c.oh);
    for (int y = 0; y < c.oh; ++y)
      for (int x = 0; x < c.ow; ++x) {
        const std::uint8_t* p = out.row(y) + x * 4;
        ASSERT_EQ(p[0], 10) << c.w << "x" << c.h << " at " << x << "," << y;
        ASSERT_EQ(p[1], 200);
        ASSERT_EQ(p[2], 255);
      }
  }
}

TEST(ResizeBicubic, HalvesALinearRampAlongBothAxes) {
  // A ramp stays a ramp: each output pixel is the mean of the two source pixels it covers.
  const Image src = filled(512, 512, [](int x, int y) { return Bgr{x / 2, y / 2, 128}; });
  const Image out = resize_bicubic(src.view(), 256, 256);
  for (int i = 4; i < 252; ++i) {
    EXPECT_NEAR(out.row(100)[i * 4 + 0], i, 1) << i;
    EXPECT_NEAR(out.row(i)[100 * 4 + 1], i, 1) << i;
    EXPECT_EQ(out.row(i)[i * 4 + 2], 128);
  }
}

TEST(GaussianBlur, TurnsAStepIntoTheGaussianProfile) {
  for (const double sigma : {4.0, 12.0, 7.5}) {
    constexpr int w = 200;
    Image img = filled(w, 40, [](int x, int) {
      return x < w / 2 ? Bgr{0, 0, 0} : Bgr{255, 255, 255};
    });
    gaussian_blur(img, sigma);
    for (int x = 0; x < w; ++x) {
      // The step sits between pixels 99 and 100; pixel centres are at x + 0.5.
      const double expected =
          255.0 * 0.5 * std::erfc(-(x + 0.5 - w / 2) / (sigma * std::sqrt(2.0)));
      for (const int y : {0, 20, 39})  // also the rows at the clamped top and bottom edges
        ASSERT_NEAR(img.row(y)[x * 4 + 1], expected, 4.0) << "sigma " << sigma << " x " << x;
    }
  }
}

TEST(GaussianBlur, SpreadsAlongColumnsToo) {
  Image img = filled(8, 120, [](int, int y) {
    return y == 60 ? Bgr{255, 255, 255} : Bgr{0, 0, 0};
  });
  gaussian_blur(img, 4.0);
  double sum = 0, var = 0;
  for (int y = 0; y < 120; ++y) sum += img.row(y)[4];
  for (int y = 0; y < 120; ++y) var += img.row(y)[4] * (y - 60.0) * (y - 60.0) / sum;
  EXPECT_NEAR(sum, 255.0, 6.0);           // mass is kept
  EXPECT_NEAR(std::sqrt(var), 4.0, 0.3);  // and spread by sigma
}

std::vector<std::uint8_t> quadrants_jpeg(int w, int h, int quality = 90) {
  return encode_jpeg(filled(w, h,
                            [&](int x, int y) {
                              if (y < h / 2) return x < w / 2 ? Bgr{0, 0, 255} : Bgr{0, 255, 0};
                              return x < w / 2 ? Bgr{255, 0, 0} : Bgr{255, 255, 255};
                            }),
                     quality);
}

void expect_colour(const Image& img, int x, int y, Bgr c) {
  const std::uint8_t* p = img.row(y) + x * 4;
  EXPECT_NEAR(p[0], c.b, 12) << x << "," << y;
  EXPECT_NEAR(p[1], c.g, 12) << x << "," << y;
  EXPECT_NEAR(p[2], c.r, 12) << x << "," << y;
}

TEST(Jpeg, RoundTripsColoursInPlace) {
  const std::vector<std::uint8_t> bytes = quadrants_jpeg(64, 48);
  ASSERT_GT(bytes.size(), 2u);
  EXPECT_EQ(bytes[0], 0xff);
  EXPECT_EQ(bytes[1], 0xd8);
  const std::optional<Image> img = decode_jpeg(bytes);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width(), 64);
  EXPECT_EQ(img->height(), 48);
  expect_colour(*img, 16, 12, {0, 0, 255});
  expect_colour(*img, 48, 12, {0, 255, 0});
  expect_colour(*img, 16, 36, {255, 0, 0});
  expect_colour(*img, 48, 36, {255, 255, 255});
}

TEST(Jpeg, EncodingFailureIsAnImageError) {
  // Wider than baseline JPEG allows: libjpeg's fatal error must arrive as an exception.
  const Image too_wide(70000, 1);
  try {
    (void)encode_jpeg(too_wide, 82);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ImageError");
    EXPECT_NE(std::string(e.what()).find("JPEG"), std::string::npos) << e.what();
  }
}

TEST(Thumbnail, ScalesTo320WideAtTheSameProportions) {
  struct Case {
    int w, h, ew, eh;
  };
  const Case cases[] = {{1920, 1080, 320, 180}, {1920, 1081, 320, 180}, {200, 100, 200, 100}};
  for (const Case& c : cases) {
    const auto thumb = make_thumbnail(quadrants_jpeg(c.w, c.h));
    ASSERT_TRUE(thumb) << c.w;
    const std::optional<Image> img = decode_jpeg(*thumb);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width(), c.ew);
    EXPECT_EQ(img->height(), c.eh);
    expect_colour(*img, c.ew / 4, c.eh / 4, {0, 0, 255});
    expect_colour(*img, c.ew * 3 / 4, c.eh * 3 / 4, {255, 255, 255});
  }
}

TEST(Thumbnail, QualityControlsTheSize) {
  const Image noise = filled(640, 360, [](int x, int y) {
    const int v = (x * 7919 + y * 104729) % 251;
    return Bgr{v, 255 - v, (v * 3) % 256};
  });
  const std::vector<std::uint8_t> src = encode_jpeg(noise, 95);
  const auto q55 = make_thumbnail(src);
  const auto q95 = make_thumbnail(src, 320, 95);
  ASSERT_TRUE(q55 && q95);
  EXPECT_LT(q55->size(), q95->size());
}

TEST(Thumbnail, UnreadableBytesAreAbsent) {
  const std::vector<std::uint8_t> good = quadrants_jpeg(64, 48);
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
      std::vector<std::uint8_t>(good.begin(), good.begin() + 2),                // SOI only
      std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2),  // truncated
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0},
  };
  for (const auto& bytes : bad) EXPECT_FALSE(make_thumbnail(bytes)) << bytes.size() << " bytes";
}

}  // namespace
}  // namespace orvelle
