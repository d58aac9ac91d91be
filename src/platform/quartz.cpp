// The real Quartz table: the system frameworks opened by their fixed paths and every call looked
// up by name. Nothing is linked against them, so this builds on every system; where they do not
// exist (anything but macOS) opening fails and the table stays empty.
#include "platform/quartz.h"

#include "platform/plugin_library.h"

namespace orvelle::quartz {
namespace {

constexpr const char* kCoreFoundation =
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
constexpr const char* kCoreGraphics =
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";

// One opened framework, closed with its owner.
class Library {
 public:
  Library() = default;
  explicit Library(const char* path) : path_(path) {
    handle_ = plugin_library::open(path_, error_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (handle_) plugin_library::close(handle_);
  }
  explicit operator bool() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

  // The address of `symbol`, or nullptr: a call a system lacks is left out, not an error.
  void* find(const char* symbol) const {
    std::string ignored;
    return handle_ ? plugin_library::find(handle_, symbol, path_, ignored) : nullptr;
  }
  template <class Fn>
  void bind(Fn& slot, const char* symbol) const {
    slot = reinterpret_cast<Fn>(find(symbol));
  }
  // The value of an exported CFStringRef variable.
  void bind_key(CFStringRef& slot, const char* symbol) const {
    const auto* variable = static_cast<const CFStringRef*>(find(symbol));
    slot = variable ? *variable : nullptr;
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
  std::string error_;
};

// The frameworks stay open for the life of the process: the table points into them.
struct Binding {
  Library core_foundation{kCoreFoundation};
  Library core_graphics{kCoreGraphics};
  Calls calls;
  std::string error;

  Binding() {
    if (!core_foundation || !core_graphics) {
      error = !core_foundation ? core_foundation.error() : core_graphics.error();
      return;
    }
    const Library& cf = core_foundation;
    cf.bind(calls.CFRelease, "CFRelease");
    cf.bind(calls.CFGetTypeID, "CFGetTypeID");
    cf.bind(calls.CFDictionaryGetTypeID, "CFDictionaryGetTypeID");
    cf.bind(calls.CFNumberGetTypeID, "CFNumberGetTypeID");
    cf.bind(calls.CFStringGetTypeID, "CFStringGetTypeID");
    cf.bind(calls.CFArrayGetCount, "CFArrayGetCount");
    cf.bind(calls.CFArrayGetValueAtIndex, "CFArrayGetValueAtIndex");
    cf.bind(calls.CFDictionaryGetValue, "CFDictionaryGetValue");
    cf.bind(calls.CFNumberGetValue, "CFNumberGetValue");
    cf.bind(calls.CFStringGetLength, "CFStringGetLength");
    cf.bind(calls.CFStringGetMaximumSizeForEncoding, "CFStringGetMaximumSizeForEncoding");
    cf.bind(calls.CFStringGetCString, "CFStringGetCString");
    cf.bind(calls.CFDataGetBytePtr, "CFDataGetBytePtr");
    cf.bind(calls.CFDataGetLength, "CFDataGetLength");

    const Library& cg = core_graphics;
    cg.bind(calls.CGWindowListCopyWindowInfo, "CGWindowListCopyWindowInfo");
    cg.bind_key(calls.kCGWindowLayer, "kCGWindowLayer");
    cg.bind_key(calls.kCGWindowOwnerName, "kCGWindowOwnerName");
    cg.bind_key(calls.kCGWindowOwnerPID, "kCGWindowOwnerPID");
    cg.bind_key(calls.kCGWindowName, "kCGWindowName");
    cg.bind(calls.CGEventSourceSecondsSinceLastEventType, "CGEventSourceSecondsSinceLastEventType");
    cg.bind(calls.CGGetActiveDisplayList, "CGGetActiveDisplayList");
    cg.bind(calls.CGDisplayBounds, "CGDisplayBounds");
    cg.bind(calls.CGWindowListCreateImage, "CGWindowListCreateImage");
    cg.bind(calls.CGImageGetWidth, "CGImageGetWidth");
    cg.bind(calls.CGImageGetHeight, "CGImageGetHeight");
    cg.bind(calls.CGImageGetBitsPerComponent, "CGImageGetBitsPerComponent");
    cg.bind(calls.CGImageGetBitsPerPixel, "CGImageGetBitsPerPixel");
    cg.bind(calls.CGImageGetBytesPerRow, "CGImageGetBytesPerRow");
    cg.bind(calls.CGImageGetBitmapInfo, "CGImageGetBitmapInfo");
    cg.bind(calls.CGImageGetDataProvider, "CGImageGetDataProvider");
    cg.bind(calls.CGDataProviderCopyData, "CGDataProviderCopyData");
    cg.bind(calls.CGPreflightScreenCaptureAccess, "CGPreflightScreenCaptureAccess");
  }
};

const Binding& binding() {
  static const Binding b;
  return b;
}

}  // namespace

bool Calls::has_window_list() const {
  return CFRelease && CFGetTypeID && CFDictionaryGetTypeID && CFNumberGetTypeID &&
         CFStringGetTypeID && CFArrayGetCount && CFArrayGetValueAtIndex && CFDictionaryGetValue &&
         CFNumberGetValue && CFStringGetLength && CFStringGetMaximumSizeForEncoding &&
         CFStringGetCString && CGWindowListCopyWindowInfo && kCGWindowLayer && kCGWindowOwnerName &&
         kCGWindowOwnerPID && kCGWindowName;
}

bool Calls::has_capture() const {
  return CFRelease && CFDataGetBytePtr && CFDataGetLength && CGGetActiveDisplayList &&
         CGDisplayBounds && CGWindowListCreateImage && CGImageGetWidth && CGImageGetHeight &&
         CGImageGetBitsPerComponent && CGImageGetBitsPerPixel && CGImageGetBytesPerRow &&
         CGImageGetBitmapInfo && CGImageGetDataProvider && CGDataProviderCopyData;
}

const Calls& system_calls() {
  return binding().calls;
}

const std::string& load_error() {
  return binding().error;
}

}  // namespace orvelle::quartz
