// The screen grab of a GNOME Wayland session, where neither X nor wlroots' screencopy is there and
// org.gnome.Shell.Screenshot is kept for the shell's own programs: Mutter's screen cast. A screen
// cast session records each monitor into a PipeWire stream; one frame of each is taken, the
// session is stopped at once (so the screen-sharing indicator is only up while the frame is
// fetched), and the monitors are placed by their logical positions into one picture, as the
// wlroots grab does. Areas no monitor covers stay black.
//
// Each grab makes its own bus connection and its own PipeWire connection and closes both:
// screenshots are minutes apart, and a screen cast session held open between them would keep the
// indicator on.
#include <gio/gio.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "plugin_abi/capture.h"
#include "plugin_abi/compose_screens.h"

namespace orvelle::screencast {
namespace {

using Clock = std::chrono::steady_clock;

// A grab that takes longer than this is given up: the compositor or PipeWire is stuck or gone.
constexpr auto GRAB_TIME = std::chrono::seconds(5);
// Whatever is left of the grab's time, for one D-Bus call; never less than a little, so a grab
// that ran out still gets its session stopped.
int call_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 500, 5000));
}

const char* const kMutterCast = "org.gnome.Mutter.ScreenCast";
const char* const kSessionIface = "org.gnome.Mutter.ScreenCast.Session";
const char* const kStreamIface = "org.gnome.Mutter.ScreenCast.Stream";

// ---- the monitor layout -------------------------------------------------------------------

struct Monitor {
  std::string connector;
  // The place in the layout in logical pixels, and the size of the monitor's picture.
  int64_t x = 0, y = 0, w = 0, h = 0;

  std::string stream_path;
  uint32_t node = 0;
  bool have_node = false;

  // The frame, converted to blue, green, red, x.
  std::vector<unsigned char> pixels;
  int frame_w = 0, frame_h = 0;
};

void unref(GVariant* v) {
  if (v) g_variant_unref(v);
}

GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface,
               const char* method, GVariant* args, const char* reply_type,
               Clock::time_point deadline) {
  return g_dbus_connection_call_sync(
      c, dest, path, iface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, call_ms(deadline), nullptr, nullptr);
}

// The logical monitors of org.gnome.Mutter.DisplayConfig.GetCurrentState: each one's place, and
// the first of its monitors (they show the same picture when there are several) as the one to
// record. Empty when the layout cannot be read.
std::list<Monitor> read_layout(GDBusConnection* c, Clock::time_point deadline) {
  std::list<Monitor> out;
  GVariant* state = call(c, "org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                         "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr,
                         "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})", deadline);
  if (!state) return out;
  GVariant* monitors = g_variant_get_child_value(state, 1);
  GVariant* logical = g_variant_get_child_value(state, 2);
  GVariant* properties = g_variant_get_child_value(state, 3);

  // In the physical layout mode (Mutter's default without fractional scaling) positions are in
  // physical pixels and a monitor takes its mode's size, whatever its scale; in the logical one
  // the size is divided by the scale.
  guint32 layout_mode = 1;
  g_variant_lookup(properties, "layout-mode", "u", &layout_mode);

  // The current mode's size of a connector.
  const auto mode_size = [&](const char* connector, int32_t& w, int32_t& h) {
    for (gsize i = 0; i < g_variant_n_children(monitors); ++i) {
      GVariant* monitor = g_variant_get_child_value(monitors, i);
      const gchar* name = nullptr;
      g_variant_get_child(monitor, 0, "(&ssss)", &name, nullptr, nullptr, nullptr);
      if (name && std::strcmp(name, connector) == 0) {
        GVariant* modes = g_variant_get_child_value(monitor, 1);
        for (gsize m = 0; m < g_variant_n_children(modes); ++m) {
          GVariant* mode = g_variant_get_child_value(modes, m);
          int32_t mw = 0, mh = 0;
          GVariant* mode_props = nullptr;
          g_variant_get(mode, "(&siidd@ad@a{sv})", nullptr, &mw, &mh, nullptr, nullptr, nullptr,
                        &mode_props);
          gboolean current = FALSE;
          g_variant_lookup(mode_props, "is-current", "b", &current);
          if (current) {
            w = mw;
            h = mh;
          }
          unref(mode_props);
          unref(mode);
        }
        unref(modes);
      }
      unref(monitor);
    }
  };

  for (gsize i = 0; i < g_variant_n_children(logical); ++i) {
    GVariant* lm = g_variant_get_child_value(logical, i);
    int32_t x = 0, y = 0;
    double scale = 1;
    guint32 transform = 0;
    GVariant* members = nullptr;
    g_variant_get(lm, "(iidub@a(ssss)@a{sv})", &x, &y, &scale, &transform, nullptr, &members,
                  nullptr);
    if (members && g_variant_n_children(members) > 0) {
      const gchar* connector = nullptr;
      g_variant_get_child(members, 0, "(&ssss)", &connector, nullptr, nullptr, nullptr);
      int32_t w = 0, h = 0;
      mode_size(connector, w, h);
      // Turned a quarter (90 and 270 degrees, flipped or not): width and height swap.
      if (transform % 2 == 1) std::swap(w, h);
      if (layout_mode == 1 && scale > 0) {
        w = static_cast<int32_t>(w / scale + 0.5);
        h = static_cast<int32_t>(h / scale + 0.5);
      }
      if (w > 0 && h > 0) {
        Monitor& m = out.emplace_back();
        m.connector = connector;
        m.x = x;
        m.y = y;
        m.w = w;
        m.h = h;
      }
    }
    unref(members);
    unref(lm);
  }
  unref(properties);
  unref(logical);
  unref(monitors);
  unref(state);
  return out;
}

// ---- the screen cast session ---------------------------------------------------------------

void on_stream_added(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
                     GVariant* args, gpointer data) {
  auto* monitors = static_cast<std::list<Monitor>*>(data);
  for (Monitor& m : *monitors) {
    if (m.stream_path == path && g_variant_is_of_type(args, G_VARIANT_TYPE("(u)"))) {
      g_variant_get(args, "(u)", &m.node);
      m.have_node = true;
    }
  }
}

gboolean on_timeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Records every monitor in `session` and starts it; true once each stream has told its PipeWire
// node. The signals are subscribed to before Start, which is what makes the streams announce
// themselves.
bool start_streams(GDBusConnection* c, const std::string& session, std::list<Monitor>& monitors,
                   Clock::time_point deadline) {
  for (Monitor& m : monitors) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    // 0: the pointer is left out of the picture, as the other grabs leave it out.
    g_variant_builder_add(&props, "{sv}", "cursor-mode", g_variant_new_uint32(0));
    GVariant* reply = call(c, kMutterCast, session.c_str(), kSessionIface, "RecordMonitor",
                           g_variant_new("(sa{sv})", m.connector.c_str(), &props), "(o)", deadline);
    if (!reply) return false;
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    m.stream_path = path;
    g_variant_unref(reply);
  }

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const guint subscription = g_dbus_connection_signal_subscribe(
      c, kMutterCast, kStreamIface, "PipeWireStreamAdded", nullptr, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_stream_added, &monitors, nullptr);
  // The match rule goes to the bus without a reply; a call answered after it tells that the bus
  // has it (one connection's messages are handled in order), so Start cannot beat it.
  GVariant* ping = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetId", nullptr, nullptr, deadline);
  unref(ping);
  GVariant* started =
      call(c, kMutterCast, session.c_str(), kSessionIface, "Start", nullptr, nullptr, deadline);
  const bool start_ok = started != nullptr;
  unref(started);
  const auto all_known = [&] {
    return std::all_of(monitors.begin(), monitors.end(),
                       [](const Monitor& m) { return m.have_node; });
  };
  if (start_ok) {
    bool timed_out = false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(left, 0)));
    g_source_set_callback(timer, on_timeout, &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!all_known() && !timed_out) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  g_dbus_connection_signal_unsubscribe(c, subscription);
  // Whatever is still queued for this context is dropped with it.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return start_ok && all_known();
}

// ---- PipeWire ------------------------------------------------------------------------------

struct Capture;

struct Stream {
  Capture* capture = nullptr;
  Monitor* monitor = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw format{};
  bool have_format = false;
  bool done = false, failed = false;
};

struct Capture {
  pw_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  spa_hook core_listener{};
  bool core_failed = false;
  std::list<Stream> streams;

  ~Capture() {
    for (Stream& s : streams) {
      if (s.stream) {
        spa_hook_remove(&s.listener);
        pw_stream_destroy(s.stream);
      }
    }
    if (core) {
      spa_hook_remove(&core_listener);
      pw_core_disconnect(core);
    }
    if (context) pw_context_destroy(context);
    if (loop) pw_loop_destroy(loop);
  }
};

void on_core_error(void* data, uint32_t id, int, int, const char*) {
  // An error on the core object itself is the connection failing; errors of other objects come
  // to their streams as state changes.
  if (id == PW_ID_CORE) static_cast<Capture*>(data)->core_failed = true;
}

pw_core_events make_core_events() {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = on_core_error;
  return e;
}
const pw_core_events core_events = make_core_events();

// The formats whose bytes we can turn into blue, green, red, x without more than a reorder.
const uint32_t kFormats[] = {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_ARGB,
                             SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR};
bool readable_format(uint32_t f) {
  return std::find(std::begin(kFormats), std::end(kFormats), f) != std::end(kFormats);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* s = static_cast<Stream*>(data);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) s->failed = true;
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<Stream*>(data);
  if (id != SPA_PARAM_Format || !param) return;
  spa_video_info_raw info{};
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 ||
      media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw ||
      spa_format_video_raw_parse(param, &info) < 0 || !readable_format(info.format) ||
      info.size.width == 0 || info.size.height == 0 || info.size.width > 16384 ||
      info.size.height > 16384) {
    s->failed = true;
    return;
  }
  s->format = info;
  s->have_format = true;

  // Buffers in memory we can read (plain or a memfd, mapped for us): a DMA-BUF would need the GPU
  // to read it back. The header metadata tells a corrupted frame.
  uint8_t storage[512];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, storage, sizeof(storage));
  const spa_pod* params[2];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  params[1] = static_cast<const spa_pod*>(
      spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                 SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
  pw_stream_update_params(s->stream, params, 2);
}

// Copies a frame into the monitor's picture in blue, green, red, x; false when the buffer holds
// no whole frame.
bool take_frame(Stream& s, const spa_buffer* buffer) {
  if (buffer->n_datas < 1) return false;
  const spa_data& d = buffer->datas[0];
  if (!d.data || !d.chunk) return false;
  if (d.type != SPA_DATA_MemPtr && d.type != SPA_DATA_MemFd) return false;
  if (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) return false;
  const auto* header = static_cast<const spa_meta_header*>(
      spa_buffer_find_meta_data(buffer, SPA_META_Header, sizeof(spa_meta_header)));
  if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) return false;

  const int64_t w = s.format.size.width, h = s.format.size.height;
  int64_t stride = d.chunk->stride;
  if (stride <= 0) stride = w * 4;
  const int64_t offset = d.chunk->offset % std::max<uint32_t>(d.maxsize, 1);
  // An empty chunk is a frame with nothing new in it (a pointer move, say): the next one is
  // waited for.
  if (d.chunk->size == 0 || stride < w * 4) return false;
  if (offset + stride * (h - 1) + w * 4 > static_cast<int64_t>(d.maxsize)) return false;

  const auto* src = static_cast<const unsigned char*>(d.data) + offset;
  Monitor& m = *s.monitor;
  m.frame_w = static_cast<int>(w);
  m.frame_h = static_cast<int>(h);
  m.pixels.assign(static_cast<size_t>(w * h * 4), 0);
  // Where blue, green and red are in each pixel's four bytes.
  int bi = 0, gi = 1, ri = 2;
  switch (s.format.format) {
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      bi = 2, gi = 1, ri = 0;
      break;
    case SPA_VIDEO_FORMAT_xRGB:
    case SPA_VIDEO_FORMAT_ARGB:
      bi = 3, gi = 2, ri = 1;
      break;
    case SPA_VIDEO_FORMAT_xBGR:
    case SPA_VIDEO_FORMAT_ABGR:
      bi = 1, gi = 2, ri = 3;
      break;
    default:
      break;
  }
  for (int64_t y = 0; y < h; ++y) {
    const unsigned char* row = src + y * stride;
    unsigned char* out = m.pixels.data() + y * w * 4;
    for (int64_t x = 0; x < w; ++x) {
      out[x * 4 + 0] = row[x * 4 + bi];
      out[x * 4 + 1] = row[x * 4 + gi];
      out[x * 4 + 2] = row[x * 4 + ri];
      out[x * 4 + 3] = 0xff;
    }
  }
  return true;
}

void on_process(void* data) {
  auto* s = static_cast<Stream*>(data);
  // Every queued buffer is given back; only the first whole frame is kept.
  while (pw_buffer* b = pw_stream_dequeue_buffer(s->stream)) {
    if (!s->done && s->have_format && take_frame(*s, b->buffer)) s->done = true;
    pw_stream_queue_buffer(s->stream, b);
  }
}

pw_stream_events make_stream_events() {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state_changed;
  e.param_changed = on_param_changed;
  e.process = on_process;
  return e;
}
const pw_stream_events stream_events = make_stream_events();

// pw_init once for the process: the library keeps global state (its support plugins) that must
// not be torn down while another grab, or the host program, still uses it.
void init_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// One frame of each monitor's stream, on a loop of our own run on this thread.
bool fetch_frames(std::list<Monitor>& monitors, Clock::time_point deadline) {
  init_pipewire();
  Capture cap;
  cap.loop = pw_loop_new(nullptr);
  if (!cap.loop) return false;
  cap.context = pw_context_new(cap.loop, nullptr, 0);
  if (!cap.context) return false;
  // The session's PipeWire daemon, found as every client finds it (PIPEWIRE_REMOTE, else
  // pipewire-0 in XDG_RUNTIME_DIR).
  cap.core = pw_context_connect(cap.context, nullptr, 0);
  if (!cap.core) return false;
  pw_core_add_listener(cap.core, &cap.core_listener, &core_events, &cap);

  for (Monitor& m : monitors) {
    Stream& s = cap.streams.emplace_back();
    s.capture = &cap;
    s.monitor = &m;
    s.stream = pw_stream_new(cap.core, "orvelle-screencast",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!s.stream) return false;
    pw_stream_add_listener(s.stream, &s.listener, &stream_events, &s);

    uint8_t storage[1024];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof(storage));
    spa_rectangle size_default{static_cast<uint32_t>(m.w), static_cast<uint32_t>(m.h)};
    spa_rectangle size_min{1, 1};
    spa_rectangle size_max{16384, 16384};
    // No modifier is offered, which keeps the producer to buffers in memory.
    const spa_pod* format = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(9, kFormats[0], kFormats[0], kFormats[1], kFormats[2], kFormats[3],
                               kFormats[4], kFormats[5], kFormats[6], kFormats[7]),
        SPA_FORMAT_VIDEO_size,
        SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max)));
    const spa_pod* params[1] = {format};
    if (pw_stream_connect(
            s.stream, PW_DIRECTION_INPUT, m.node,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1) < 0) {
      return false;
    }
  }

  const auto finished = [&] {
    return std::all_of(cap.streams.begin(), cap.streams.end(),
                       [](const Stream& s) { return s.done || s.failed; });
  };
  pw_loop_enter(cap.loop);
  while (!finished() && !cap.core_failed) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    if (pw_loop_iterate(cap.loop, static_cast<int>(std::min<long long>(left, 100))) < 0 &&
        errno != EINTR) {
      break;
    }
  }
  pw_loop_leave(cap.loop);
  // A picture with a monitor missing would pass for the whole screen: all or nothing.
  return std::all_of(cap.streams.begin(), cap.streams.end(),
                     [](const Stream& s) { return s.done; });
}

// ---- the grab ------------------------------------------------------------------------------

struct Bus {
  GDBusConnection* c = nullptr;
  ~Bus() {
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
  }
};

int grab(OrvelleCaptureSink sink, void* user) noexcept {
  try {
    const auto deadline = Clock::now() + GRAB_TIME;
    Bus bus;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return ORVELLE_CAPTURE_UNAVAILABLE;
    // A connection of our own, not GLib's shared one: closing it must not close a toolkit's.
    bus.c = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (!bus.c) return ORVELLE_CAPTURE_UNAVAILABLE;
    g_dbus_connection_set_exit_on_close(bus.c, FALSE);

    std::list<Monitor> monitors = read_layout(bus.c, deadline);
    if (monitors.empty()) return ORVELLE_CAPTURE_UNAVAILABLE;

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    GVariant* made = call(bus.c, kMutterCast, "/org/gnome/Mutter/ScreenCast", kMutterCast,
                          "CreateSession", g_variant_new("(a{sv})", &options), "(o)", deadline);
    if (!made) return ORVELLE_CAPTURE_UNAVAILABLE;
    const gchar* path = nullptr;
    g_variant_get(made, "(&o)", &path);
    const std::string session = path;
    g_variant_unref(made);

    const bool got =
        start_streams(bus.c, session, monitors, deadline) && fetch_frames(monitors, deadline);
    // Stopped whatever happened: a session left running keeps the screen-sharing indicator on
    // (Mutter would end it with our connection too, but not before the bus tells it).
    GVariant* stopped = call(bus.c, kMutterCast, session.c_str(), kSessionIface, "Stop", nullptr,
                             nullptr, deadline);
    unref(stopped);
    if (!got) return ORVELLE_CAPTURE_UNAVAILABLE;

    std::vector<plugin::PlacedFrame> frames;
    for (const Monitor& m : monitors) {
      frames.push_back({m.x, m.y, m.w, m.h, m.pixels.data(), m.frame_w, m.frame_h, m.frame_w * 4});
    }
    return plugin::hand_over_layout(frames, sink, user);
  } catch (...) {
    return ORVELLE_CAPTURE_UNAVAILABLE;
  }
}

}  // namespace
}  // namespace orvelle::screencast

extern "C" ORVELLE_PLUGIN_EXPORT const OrvellePluginHeader* orvelle_capture_plugin(void) {
  static const OrvelleCaptureApi api{
      {ORVELLE_CAPTURE_ABI, sizeof(OrvelleCaptureApi), nullptr},
      &orvelle::screencast::grab,
  };
  return &api.header;
}
