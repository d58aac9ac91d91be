// The screen grab of a wlroots compositor: zwlr_screencopy_manager_v1 copies each output into a
// shared-memory buffer of ours, and the outputs are placed by their logical positions (xdg-output)
// into one picture, as an X server lays its monitors out in the root window. Areas no output
// covers stay black, as they do there.
//
// Each grab makes a connection of its own and closes it: screenshots are minutes apart, and a
// connection held between them would only hold memory.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <list>
#include <vector>

#include "plugin_abi/capture.h"
#include "plugin_abi/compose_screens.h"
#include "plugin_abi/wayland.h"
#include "wl_wait.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace orvelle::wl {
namespace {

// A grab that takes longer than this is given up: the compositor is stuck or gone.
constexpr auto GRAB_TIME = std::chrono::seconds(5);

struct Output {
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  // wl_output: the position in the compositor's space, the current mode and the scale.
  int32_t x = 0, y = 0, mode_w = 0, mode_h = 0, scale = 1;
  // xdg-output: the place and size in the layout, in logical pixels.
  bool have_logical = false;
  int32_t lx = 0, ly = 0, lw = 0, lh = 0;

  zwlr_screencopy_frame_v1* frame = nullptr;
  uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool have_shm = false, copying = false, ready = false, failed = false, y_invert = false;
  uint32_t version = 1;
  wl_buffer* buffer = nullptr;
  void* pixels = MAP_FAILED;
  size_t size = 0;
};

struct Grab {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_shm* shm = nullptr;
  zwlr_screencopy_manager_v1* manager = nullptr;
  uint32_t manager_version = 1;
  zxdg_output_manager_v1* xdg_manager = nullptr;
  std::list<Output> outputs;

  ~Grab() {
    for (Output& o : outputs) {
      if (o.frame) zwlr_screencopy_frame_v1_destroy(o.frame);
      if (o.buffer) wl_buffer_destroy(o.buffer);
      if (o.pixels != MAP_FAILED) munmap(o.pixels, o.size);
      if (o.xdg) zxdg_output_v1_destroy(o.xdg);
      if (o.output) wl_output_destroy(o.output);
    }
    if (xdg_manager) zxdg_output_manager_v1_destroy(xdg_manager);
    if (manager) zwlr_screencopy_manager_v1_destroy(manager);
    if (shm) wl_shm_destroy(shm);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }
};

// ---- outputs --------------------------------------------------------------------------------

void on_geometry(void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t,
                 const char*, const char*, int32_t) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
}
void on_mode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
  auto* o = static_cast<Output*>(data);
  if (flags & WL_OUTPUT_MODE_CURRENT) {
    o->mode_w = w;
    o->mode_h = h;
  }
}
void on_output_done(void*, wl_output*) {}
void on_scale(void* data, wl_output*, int32_t scale) {
  static_cast<Output*>(data)->scale = scale > 0 ? scale : 1;
}
void on_name(void*, wl_output*, const char*) {}
const wl_output_listener output_listener{on_geometry, on_mode, on_output_done,
                                         on_scale,    on_name, on_name};

void on_logical_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->lx = x;
  o->ly = y;
  o->have_logical = true;
}
void on_logical_size(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
  auto* o = static_cast<Output*>(data);
  o->lw = w;
  o->lh = h;
}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_name(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener xdg_listener{on_logical_position, on_logical_size, on_xdg_done,
                                           on_xdg_name, on_xdg_name};

// ---- frames ---------------------------------------------------------------------------------

// The formats whose bytes we can read: the two orders of red and blue, the fourth byte unused.
bool readable_format(uint32_t f) {
  return f == WL_SHM_FORMAT_XRGB8888 || f == WL_SHM_FORMAT_ARGB8888 ||
         f == WL_SHM_FORMAT_XBGR8888 || f == WL_SHM_FORMAT_ABGR8888;
}

void start_copy(Grab& g, Output& o) {
  if (o.copying || o.failed) return;
  o.copying = true;
  if (!o.have_shm || !readable_format(o.format) || o.width == 0 || o.height == 0 ||
      o.stride < o.width * 4 || o.height > INT32_MAX / o.stride) {
    o.failed = true;
    return;
  }
  o.size = static_cast<size_t>(o.stride) * o.height;
  const int fd = memfd_create("orvelle-screencopy", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(o.size)) < 0) {
    if (fd >= 0) ::close(fd);
    o.failed = true;
    return;
  }
  o.pixels = mmap(nullptr, o.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (o.pixels == MAP_FAILED) {
    ::close(fd);
    o.failed = true;
    return;
  }
  wl_shm_pool* pool = wl_shm_create_pool(g.shm, fd, static_cast<int32_t>(o.size));
  o.buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(o.width),
                                       static_cast<int32_t>(o.height),
                                       static_cast<int32_t>(o.stride), o.format);
  wl_shm_pool_destroy(pool);
  ::close(fd);
  zwlr_screencopy_frame_v1_copy(o.frame, o.buffer);
}

struct FrameData {
  Grab* grab;
  Output* output;
};

void on_buffer(void* data, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t w, uint32_t h,
               uint32_t stride) {
  auto* f = static_cast<FrameData*>(data);
  Output& o = *f->output;
  o.have_shm = true;
  o.format = format;
  o.width = w;
  o.height = h;
  o.stride = stride;
  // Before version 3 the shared-memory buffer is the only one offered, and it comes last.
  if (f->grab->manager_version < 3) start_copy(*f->grab, o);
}
void on_flags(void* data, zwlr_screencopy_frame_v1*, uint32_t flags) {
  static_cast<FrameData*>(data)->output->y_invert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
}
void on_ready(void* data, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {
  static_cast<FrameData*>(data)->output->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<FrameData*>(data)->output->failed = true;
}
void on_damage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void on_dmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) {
  auto* f = static_cast<FrameData*>(data);
  start_copy(*f->grab, *f->output);
}
const zwlr_screencopy_frame_v1_listener frame_listener{
    on_buffer, on_flags, on_ready, on_failed, on_damage, on_dmabuf, on_buffer_done};

// ---- globals --------------------------------------------------------------------------------

void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
  auto* g = static_cast<Grab*>(data);
  const auto bind = [&](const wl_interface* iface, uint32_t most) {
    return wl_registry_bind(registry, name, iface, std::min(version, most));
  };
  if (std::strcmp(interface, wl_shm_interface.name) == 0 && !g->shm) {
    g->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 &&
             !g->manager) {
    g->manager_version = std::min(version, 3u);
    g->manager =
        static_cast<zwlr_screencopy_manager_v1*>(bind(&zwlr_screencopy_manager_v1_interface, 3));
  } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 &&
             !g->xdg_manager) {
    g->xdg_manager =
        static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 2));
  } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
    Output& o = g->outputs.emplace_back();
    o.output = static_cast<wl_output*>(bind(&wl_output_interface, 2));
    wl_output_add_listener(o.output, &output_listener, &o);
  }
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener{on_global, on_global_remove};

// Where an output lies in the layout, in logical pixels.
struct Rect {
  int64_t x, y, w, h;
};
Rect place(const Output& o) {
  if (o.have_logical && o.lw > 0 && o.lh > 0) return {o.lx, o.ly, o.lw, o.lh};
  return {o.x, o.y, std::max(1, o.mode_w / o.scale), std::max(1, o.mode_h / o.scale)};
}

int grab(OrvelleCaptureSink sink, void* user) noexcept {
  try {
    Grab g;
    g.display = wl_display_connect(nullptr);
    if (!g.display) return ORVELLE_CAPTURE_UNAVAILABLE;
    const auto deadline = Clock::now() + GRAB_TIME;
    g.registry = wl_display_get_registry(g.display);
    wl_registry_add_listener(g.registry, &registry_listener, &g);
    if (!roundtrip(g.display, nullptr, deadline)) return ORVELLE_CAPTURE_UNAVAILABLE;
    if (!g.manager || !g.shm || g.outputs.empty()) return ORVELLE_CAPTURE_UNAVAILABLE;
    if (g.xdg_manager) {
      for (Output& o : g.outputs) {
        o.xdg = zxdg_output_manager_v1_get_xdg_output(g.xdg_manager, o.output);
        zxdg_output_v1_add_listener(o.xdg, &xdg_listener, &o);
      }
    }
    // The outputs' geometry, modes and logical places.
    if (!roundtrip(g.display, nullptr, deadline)) return ORVELLE_CAPTURE_UNAVAILABLE;

    std::vector<FrameData> frames;
    frames.reserve(g.outputs.size());
    for (Output& o : g.outputs) {
      frames.push_back({&g, &o});
      o.frame = zwlr_screencopy_manager_v1_capture_output(g.manager, 0, o.output);
      zwlr_screencopy_frame_v1_add_listener(o.frame, &frame_listener, &frames.back());
    }
    const auto all_done = [&] {
      return std::all_of(g.outputs.begin(), g.outputs.end(),
                         [](const Output& o) { return o.ready || o.failed; });
    };
    if (!dispatch_until(g.display, nullptr, all_done, deadline)) {
      return ORVELLE_CAPTURE_UNAVAILABLE;
    }
    // A picture with an output missing would pass for the whole screen: all or nothing.
    for (const Output& o : g.outputs) {
      if (o.failed) return ORVELLE_CAPTURE_UNAVAILABLE;
    }

    std::vector<plugin::PlacedFrame> placed;
    for (const Output& o : g.outputs) {
      const Rect r = place(o);
      placed.push_back({r.x, r.y, r.w, r.h, static_cast<const unsigned char*>(o.pixels), o.width,
                        o.height, o.stride, o.y_invert,
                        o.format == WL_SHM_FORMAT_XBGR8888 || o.format == WL_SHM_FORMAT_ABGR8888});
    }
    return plugin::hand_over_layout(placed, sink, user);
  } catch (...) {
    return ORVELLE_CAPTURE_UNAVAILABLE;
  }
}

}  // namespace
}  // namespace orvelle::wl

extern "C" ORVELLE_PLUGIN_EXPORT const OrvellePluginHeader* orvelle_capture_plugin(void) {
  static const OrvelleCaptureApi api{
      {ORVELLE_CAPTURE_ABI, sizeof(OrvelleCaptureApi), nullptr},
      &orvelle::wl::grab,
  };
  return &api.header;
}
