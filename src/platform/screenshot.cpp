#include "platform/screenshot.h"

#include <algorithm>
#include <exception>

#include "core/image.h"
#include "platform/screen_grab.h"
#include "plugin_abi/capture.h"

namespace orvelle {
namespace {

struct Grab {
  int max_width = 0;
  std::optional<Image> image;
  std::exception_ptr error;
};

// Scales straight out of the grab's own memory (shared with the X server, or the GDI bitmap), so
// the full-size picture exists only once.
extern "C" int take_pixels(void* user, const OrvelleCapturePixels* px) {
  auto* grab = static_cast<Grab*>(user);
  try {
    grab->image =
        scale_to_width(PixelView{px->data, px->width, px->height, px->stride}, grab->max_width);
    return 0;
  } catch (...) {
    grab->error = std::current_exception();
    return 1;
  }
}

}  // namespace

std::optional<JpegShot> capture_jpeg(int max_width, int quality, bool blur, int blur_radius) {
  const OrvelleCaptureApi* api = screen_grabber();
  if (!api) return std::nullopt;
  Grab grab;
  grab.max_width = max_width;
  const int rc = api->grab(take_pixels, &grab);
  if (grab.error) std::rethrow_exception(grab.error);
  if (rc != ORVELLE_CAPTURE_OK || !grab.image) return std::nullopt;

  Image& image = *grab.image;
  if (blur) gaussian_blur(image, std::max(4, blur_radius));
  JpegShot shot;
  shot.width = image.width();
  shot.height = image.height();
  shot.bytes = encode_jpeg(image, quality);
  return shot;
}

std::optional<std::vector<std::uint8_t>> make_thumbnail(const std::vector<std::uint8_t>& jpeg_bytes,
                                                        int max_width, int quality) {
  std::optional<Image> image = decode_jpeg(jpeg_bytes);
  if (!image) return std::nullopt;
  const auto [w, h] = scaled_size(image->width(), image->height(), max_width);
  if (w == image->width() && h == image->height()) return encode_jpeg(*image, quality);
  const Image small = resize_bicubic(image->view(), w, h);
  image.reset();
  return encode_jpeg(small, quality);
}

}  // namespace orvelle
