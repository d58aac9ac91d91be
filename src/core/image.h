// The image operations behind screenshots: bicubic down-scaling, Gaussian blur, JPEG encoding and
// decoding. Pictures are kept as 4-byte pixels in memory order blue, green, red, unused: the
// layout screen grabs deliver and libjpeg-turbo reads and writes directly, so no conversion pass is
// ever needed, and one pixel fits one 32-bit SIMD lane group.
// Failures to scale, blur or encode throw orvelle::Error of kind "ImageError".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvelle {

// A borrowed picture (for instance the grab, while the capture still owns it).
struct PixelView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;  // bytes from one row to the next
};

class Image {
 public:
  Image() = default;
  // Uninitialised pixels; throws ImageError for a size that cannot be allocated.
  Image(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  std::ptrdiff_t stride() const { return static_cast<std::ptrdiff_t>(width_) * 4; }
  std::uint8_t* row(int y) { return data_.get() + y * stride(); }
  const std::uint8_t* row(int y) const { return data_.get() + y * stride(); }
  PixelView view() const { return {data_.get(), width_, height_, stride()}; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<std::uint8_t[]> data_;
};

// The size a picture is scaled to for `max_width`: max_width by max(1, floor(height * ratio))
// when wider than max_width, else unchanged (never enlarged). max_width <= 0 means no scaling.
std::pair<int, int> scaled_size(int width, int height, int max_width);

// Resamples with the bicubic (Catmull-Rom, a = -0.5) filter, widened when shrinking so that every
// source pixel contributes (no aliasing).
Image resize_bicubic(const PixelView& src, int width, int height);
// scaled_size + resize_bicubic, or a plain copy when the size stays.
Image scale_to_width(const PixelView& src, int max_width);

// Gaussian blur of standard deviation `sigma` pixels, in place: three extended box filters per
// axis whose combined variance equals sigma squared. Edges repeat the border pixels.
void gaussian_blur(Image& image, double sigma);

// Baseline JPEG, 4:2:0, optimised Huffman tables; quality 1..100 (clamped).
std::vector<std::uint8_t> encode_jpeg(const Image& image, int quality);
// Absent for bytes that are not a complete, readable JPEG.
std::optional<Image> decode_jpeg(std::span<const std::uint8_t> bytes);
// A PNG file (what a desktop portal saves a screenshot as), alpha dropped; absent when the file
// cannot be read or is not a PNG picture.
std::optional<Image> read_png(const std::string& path);

}  // namespace orvelle
