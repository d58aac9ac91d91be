#include "platform/screenshot.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/image.h"
#include "platform/capture_plugin.h"
#include "platform/plugin.h"

namespace orvelle {
namespace {

// The grab plugin stays loaded once used: unloading Xlib between screenshots gains nothing and
// some toolkits' libraries do not survive being unloaded. It is reopened only when the plugin
// directory changes.
const OrvelleCaptureApi* capture_api() {
  static std::mutex mutex;
  static Plugin plugin;
  static std::string loaded_from;
  std::lock_guard lock(mutex);
  const std::string dir = plugin_dir();
  if (plugin && dir == loaded_from) return plugin.table<OrvelleCaptureApi>();
  Plugin fresh = Plugin::load("capture_x11", ORVELLE_CAPTURE_ENTRY, ORVELLE_CAPTURE_ABI,
                              sizeof(OrvelleCaptureApi));
  if (!fresh || !fresh.table<OrvelleCaptureApi>()->grab) return nullptr;
  plugin = std::move(fresh);
  loaded_from = dir;
  return plugin.table<OrvelleCaptureApi>();
}

struct Grab {
  int max_width = 0;
  std::optional<Image> image;
  std::exception_ptr error;
};

// Scales straight out of the grab's own memory (shared with the X server), so the full-size
// picture exists only once.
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
  const OrvelleCaptureApi* api = capture_api();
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
