// The screen grab on Windows, built into the agent (GDI is part of every Windows session, so
// there is nothing to keep out of the headless core): the whole virtual screen, every monitor in
// one picture at its place in the desktop's coordinates, as 32-bit blue-green-red-x rows.
#include "platform/screen_grab.h"
#include "platform/screenshot.h"

#include <windows.h>

namespace orvelle {
namespace {

// Device contexts and bitmaps released on every path.
class ScreenDc {
 public:
  ScreenDc() : dc_(GetDC(nullptr)) {}
  ~ScreenDc() {
    if (dc_) ReleaseDC(nullptr, dc_);
  }
  ScreenDc(const ScreenDc&) = delete;
  ScreenDc& operator=(const ScreenDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

class MemoryDc {
 public:
  explicit MemoryDc(HDC screen) : dc_(CreateCompatibleDC(screen)) {}
  ~MemoryDc() {
    if (dc_) DeleteDC(dc_);
  }
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

class Bitmap {
 public:
  explicit Bitmap(HBITMAP b) : b_(b) {}
  ~Bitmap() {
    if (b_) DeleteObject(b_);
  }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  HBITMAP get() const { return b_; }

 private:
  HBITMAP b_;
};

class Selection {
 public:
  Selection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
  ~Selection() {
    if (previous_ && previous_ != HGDI_ERROR) SelectObject(dc_, previous_);
  }
  Selection(const Selection&) = delete;
  Selection& operator=(const Selection&) = delete;
  bool ok() const { return previous_ && previous_ != HGDI_ERROR; }

 private:
  HDC dc_;
  HGDIOBJ previous_;
};

// Screen coordinates in real pixels for the calling thread while the grab runs: a process that
// has not declared itself DPI-aware would otherwise see a scaled-down virtual screen on a
// high-DPI monitor. Looked up at run time (Windows 10 1607 on); without it nothing changes.
class PerMonitorDpiScope {
 public:
  PerMonitorDpiScope() {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (!user32) return;
    set_ = reinterpret_cast<SetContext>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SetThreadDpiAwarenessContext")));
    if (set_) previous_ = set_(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  }
  ~PerMonitorDpiScope() {
    if (set_ && previous_) set_(previous_);
  }
  PerMonitorDpiScope(const PerMonitorDpiScope&) = delete;
  PerMonitorDpiScope& operator=(const PerMonitorDpiScope&) = delete;

 private:
  using SetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(DPI_AWARENESS_CONTEXT);
  SetContext set_ = nullptr;
  DPI_AWARENESS_CONTEXT previous_ = nullptr;
};

int grab(OrvelleCaptureSink sink, void* user) {
  PerMonitorDpiScope dpi;
  const int left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  const int top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  const int width = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (width <= 0 || height <= 0) return ORVELLE_CAPTURE_UNAVAILABLE;

  ScreenDc screen;
  if (!screen.get()) return ORVELLE_CAPTURE_UNAVAILABLE;
  MemoryDc memory(screen.get());
  if (!memory.get()) return ORVELLE_CAPTURE_UNAVAILABLE;

  // A top-down 32-bit DIB: rows in reading order, each pixel blue, green, red and one unused byte
  // in memory, which is the layout the pipeline takes; GDI writes straight into our memory.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  Bitmap bitmap(CreateDIBSection(screen.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!bitmap.get() || !bits) return ORVELLE_CAPTURE_UNAVAILABLE;
  {
    Selection selected(memory.get(), bitmap.get());
    if (!selected.ok()) return ORVELLE_CAPTURE_UNAVAILABLE;
    // CAPTUREBLT takes layered (translucent) windows in as well, as the user sees them.
    if (!BitBlt(memory.get(), 0, 0, width, height, screen.get(), left, top, SRCCOPY | CAPTUREBLT))
      return ORVELLE_CAPTURE_UNAVAILABLE;
  }
  GdiFlush();  // the DIB's memory is complete only once GDI has finished drawing into it

  const OrvelleCapturePixels pixels{static_cast<const unsigned char*>(bits), width, height,
                                    static_cast<ptrdiff_t>(width) * 4};
  return sink(user, &pixels) == 0 ? ORVELLE_CAPTURE_OK : ORVELLE_CAPTURE_SINK_FAILED;
}

const OrvelleCaptureApi kGdiGrab = {
    {ORVELLE_CAPTURE_ABI, sizeof(OrvelleCaptureApi), nullptr},
    grab,
};

}  // namespace

const OrvelleCaptureApi* screen_grabber() {
  return &kGdiGrab;
}

std::string capture_method() { return "GDI (Windows)"; }

// Windows asks nobody for screenshots of the user's own desktop.
bool capture_needs_permission() { return false; }
void allow_gnome_screencast(bool) {}
bool ask_capture_permission() { return true; }

}  // namespace orvelle
