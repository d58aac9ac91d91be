// Grabs the root window of the default X screen, which spans every monitor of that screen
// (Xinerama and RandR lay all monitors out inside it), and hands the picture over as 32-bit
// blue-green-red-x pixels.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin_abi/capture.h"

namespace orvelle {
namespace {

// Xlib's error handlers are process-wide, and a toolkit on another thread may own a display of
// its own. Ours claim only events of the display being grabbed and pass everything else on.
std::atomic<Display*> g_display{nullptr};
std::atomic<bool> g_failed{false};
std::atomic<bool> g_broken{false};
XErrorHandler g_prev_error = nullptr;
XIOErrorHandler g_prev_io = nullptr;

int on_error(Display* d, XErrorEvent* e) {
  if (d == g_display.load()) {
    g_failed = true;
    return 0;
  }
  return g_prev_error ? g_prev_error(d, e) : 0;
}

// The default handler prints "XIO: fatal IO error"; a lost grab is reported by our result.
int on_io_error(Display* d) {
  if (d == g_display.load()) return 0;
  return g_prev_io ? g_prev_io(d) : 0;
}

// Replaces Xlib's exit(1) after a broken connection: returning marks the display dead, and the
// pending call fails instead of ending the agent.
void on_io_exit(Display*, void*) {
  g_failed = true;
  g_broken = true;
}

class HandlerScope {
 public:
  HandlerScope() {
    g_failed = false;
    g_broken = false;
    g_prev_error = XSetErrorHandler(on_error);
    g_prev_io = XSetIOErrorHandler(on_io_error);
  }
  ~HandlerScope() {
    XSetIOErrorHandler(g_prev_io);
    XSetErrorHandler(g_prev_error);
    g_display = nullptr;
  }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;
};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* img) const { XDestroyImage(img); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

bool failed(Display* d) {
  XSync(d, False);
  return g_failed.load();
}

// A shared-memory image: the server writes the pixels straight into our memory, which saves the
// copy through the socket (about a tenth of the time of a plain XGetImage).
class ShmImage {
 public:
  ShmImage(Display* d, const XWindowAttributes& root) : d_(d) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(d, &major, &minor, &pixmaps)) return;
    info_.shmid = -1;
    info_.shmaddr = reinterpret_cast<char*>(-1);
    image_.reset(XShmCreateImage(d, root.visual, static_cast<unsigned>(root.depth), ZPixmap,
                                 nullptr, &info_, static_cast<unsigned>(root.width),
                                 static_cast<unsigned>(root.height)));
    if (!image_) return;
    const size_t size = static_cast<size_t>(image_->bytes_per_line) * image_->height;
    info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (info_.shmid < 0) return;
    info_.shmaddr = image_->data = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) return;
    info_.readOnly = False;
    // A remote or sandboxed client is refused here (BadAccess); then the plain grab is used.
    attached_ = XShmAttach(d, &info_) && !failed(d);
    // Both sides hold the segment now; removing its id means it vanishes with the last detach,
    // even if this process dies.
    shmctl(info_.shmid, IPC_RMID, nullptr);
    info_.shmid = -1;
    if (!g_broken) g_failed = false;
  }
  ~ShmImage() {
    if (attached_) {
      XShmDetach(d_, &info_);
      XSync(d_, False);
    }
    if (image_) image_->data = nullptr;
    image_.reset();
    if (info_.shmaddr != reinterpret_cast<char*>(-1) && info_.shmaddr) shmdt(info_.shmaddr);
    if (info_.shmid >= 0) shmctl(info_.shmid, IPC_RMID, nullptr);
  }
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  bool attached() const { return attached_; }
  XImage* grab(Window root) {
    if (!XShmGetImage(d_, root, image_.get(), 0, 0, AllPlanes) || failed(d_)) return nullptr;
    return image_.get();
  }

 private:
  Display* d_;
  XShmSegmentInfo info_{};
  ImagePtr image_;
  bool attached_ = false;
};

bool is_native(const XImage& img) {
  return img.bits_per_pixel == 32 && img.byte_order == LSBFirst && img.red_mask == 0xff0000 &&
         img.green_mask == 0x00ff00 && img.blue_mask == 0x0000ff;
}

// Widens one channel taken out of a pixel value by its mask to 0..255.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  unsigned long max = 0;
  explicit Channel(unsigned long m) : mask(m) {
    if (!m) return;
    while (!((m >> shift) & 1UL)) ++shift;
    max = m >> shift;
  }
  unsigned char operator()(unsigned long pixel) const {
    if (!max) return 0;
    const unsigned long v = (pixel & mask) >> shift;
    return static_cast<unsigned char>((v * 255 + max / 2) / max);
  }
};

// Any other pixel format (16-bit, other byte orders or channel orders, colour maps) goes through
// XGetPixel, which knows every layout Xlib supports. Rare and slower, but correct.
bool to_bgrx(Display* d, const XWindowAttributes& root, XImage& img,
             std::vector<unsigned char>& out) {
  const int w = img.width, h = img.height;
  std::vector<unsigned char> lut;  // pixel value -> B, G, R for colour-mapped visuals
  const bool mapped = root.visual->c_class != TrueColor && root.visual->c_class != DirectColor;
  if (mapped) {
    if (root.depth > 12) return false;
    const int n = 1 << root.depth;
    std::vector<XColor> colours(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      colours[static_cast<size_t>(i)].pixel = static_cast<unsigned long>(i);
    XQueryColors(d, root.colormap, colours.data(), n);
    if (failed(d)) return false;
    lut.resize(static_cast<size_t>(n) * 3);
    for (int i = 0; i < n; ++i) {
      const XColor& c = colours[static_cast<size_t>(i)];
      lut[static_cast<size_t>(i) * 3 + 0] = static_cast<unsigned char>(c.blue >> 8);
      lut[static_cast<size_t>(i) * 3 + 1] = static_cast<unsigned char>(c.green >> 8);
      lut[static_cast<size_t>(i) * 3 + 2] = static_cast<unsigned char>(c.red >> 8);
    }
  } else if (!img.red_mask || !img.green_mask || !img.blue_mask) {
    return false;
  }
  const Channel red(img.red_mask), green(img.green_mask), blue(img.blue_mask);
  out.resize(static_cast<size_t>(w) * h * 4);
  unsigned char* p = out.data();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x, p += 4) {
      const unsigned long v = XGetPixel(&img, x, y);
      if (mapped) {
        const size_t i = (v & (lut.size() / 3 - 1)) * 3;
        p[0] = lut[i], p[1] = lut[i + 1], p[2] = lut[i + 2];
      } else {
        p[0] = blue(v), p[1] = green(v), p[2] = red(v);
      }
      p[3] = 0;
    }
  }
  return true;
}

int deliver(Display* d, const XWindowAttributes& root, XImage& img, OrvelleCaptureSink sink,
            void* user) {
  OrvelleCapturePixels px{};
  px.width = img.width;
  px.height = img.height;
  std::vector<unsigned char> converted;
  if (is_native(img)) {
    px.data = reinterpret_cast<const unsigned char*>(img.data);
    px.stride = img.bytes_per_line;
  } else {
    if (!to_bgrx(d, root, img, converted)) return ORVELLE_CAPTURE_UNAVAILABLE;
    px.data = converted.data();
    px.stride = static_cast<ptrdiff_t>(img.width) * 4;
  }
  return sink(user, &px) == 0 ? ORVELLE_CAPTURE_OK : ORVELLE_CAPTURE_SINK_FAILED;
}

std::mutex g_grab_mutex;

int grab(OrvelleCaptureSink sink, void* user) {
  std::lock_guard lock(g_grab_mutex);
  HandlerScope handlers;  // outlives the display, so closing it is covered too
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return ORVELLE_CAPTURE_UNAVAILABLE;
  Display* d = display.get();
  g_display = d;
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);

  const Window root = DefaultRootWindow(d);
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(d, root, &attrs) || failed(d) || attrs.width <= 0 || attrs.height <= 0)
    return ORVELLE_CAPTURE_UNAVAILABLE;

  {
    ShmImage shm(d, attrs);
    if (shm.attached()) {
      XImage* img = shm.grab(root);
      return img ? deliver(d, attrs, *img, sink, user) : ORVELLE_CAPTURE_UNAVAILABLE;
    }
  }
  if (g_broken) return ORVELLE_CAPTURE_UNAVAILABLE;  // the connection broke, not just the SHM
  ImagePtr img(XGetImage(d, root, 0, 0, static_cast<unsigned>(attrs.width),
                         static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap));
  if (!img || failed(d)) return ORVELLE_CAPTURE_UNAVAILABLE;
  return deliver(d, attrs, *img, sink, user);
}

}  // namespace
}  // namespace orvelle

// The display is opened per grab, so a display that comes or goes between screenshots is met
// there; loading the plugin only needs Xlib itself, which dlopen has already found.
extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader* orvelle_capture_plugin(
    void) {
  static const OrvelleCaptureApi api{
      {ORVELLE_CAPTURE_ABI, sizeof(OrvelleCaptureApi), nullptr},
      &orvelle::grab,
  };
  return &api.header;
}
