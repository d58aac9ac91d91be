// The few Quartz (Core Graphics) and Core Foundation calls that the macOS backend and the macOS
// screen grab make, as a table of function pointers with Apple's own C signatures. The real table
// is filled at run time from the system frameworks (quartz.cpp: dlopen + dlsym), so nothing here
// needs Apple's headers or SDK and everything that uses the table builds and is tested on any
// system, against a fake table of the test's making. On a system without the frameworks the real
// table is simply not available and the callers take their fallbacks.
//
// The opaque types and signatures follow Apple's public documentation for 64-bit macOS (CFIndex
// is a signed long, CGFloat a double).
//
// Thread safety: the table is immutable once loaded; the calls themselves are thread-safe in the
// frameworks. The backend uses it from the run-loop thread, the screen grab from whichever thread
// takes the screenshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvelle::quartz {

// Core Foundation.
using CFTypeRef = const void*;
using CFArrayRef = const struct OpaqueCFArray*;
using CFDictionaryRef = const struct OpaqueCFDictionary*;
using CFStringRef = const struct OpaqueCFString*;
using CFNumberRef = const struct OpaqueCFNumber*;
using CFDataRef = const struct OpaqueCFData*;
using CFIndex = long;
using CFTypeID = unsigned long;
using Boolean = unsigned char;
using CFStringEncoding = std::uint32_t;
using CFNumberType = CFIndex;
using CFTimeInterval = double;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFNumberType kCFNumberSInt64Type = 4;
inline constexpr CFIndex kCFNotFound = -1;

// Core Graphics.
using CGImageRef = const struct OpaqueCGImage*;
using CGDataProviderRef = const struct OpaqueCGDataProvider*;
using CGWindowListOption = std::uint32_t;
using CGWindowID = std::uint32_t;
using CGWindowImageOption = std::uint32_t;
using CGDirectDisplayID = std::uint32_t;
using CGError = std::int32_t;
using CGEventSourceStateID = std::int32_t;
using CGEventType = std::uint32_t;
using CGBitmapInfo = std::uint32_t;
using CGFloat = double;

struct CGPoint {
  CGFloat x, y;
};
struct CGSize {
  CGFloat width, height;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};

inline constexpr CGWindowListOption kCGWindowListOptionOnScreenOnly = 1u << 0;
inline constexpr CGWindowID kCGNullWindowID = 0;
inline constexpr CGWindowImageOption kCGWindowImageDefault = 0;
inline constexpr CGError kCGErrorSuccess = 0;
inline constexpr CGEventSourceStateID kCGEventSourceStateHIDSystemState = 1;
inline constexpr CGEventType kCGAnyInputEventType = ~0u;
// CGBitmapInfo: where the alpha (or padding) byte sits, and the byte order of a 32-bit pixel.
inline constexpr CGBitmapInfo kCGBitmapAlphaInfoMask = 0x1F;
inline constexpr CGBitmapInfo kCGBitmapByteOrderMask = 0x7000;
inline constexpr CGBitmapInfo kCGBitmapByteOrderDefault = 0 << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Little = 2 << 12;
inline constexpr CGBitmapInfo kCGBitmapByteOrder32Big = 4 << 12;
// CGImageAlphaInfo values.
inline constexpr CGBitmapInfo kCGImageAlphaPremultipliedLast = 1;
inline constexpr CGBitmapInfo kCGImageAlphaPremultipliedFirst = 2;
inline constexpr CGBitmapInfo kCGImageAlphaLast = 3;
inline constexpr CGBitmapInfo kCGImageAlphaFirst = 4;
inline constexpr CGBitmapInfo kCGImageAlphaNoneSkipLast = 5;
inline constexpr CGBitmapInfo kCGImageAlphaNoneSkipFirst = 6;

// The calls, each nullptr when the system does not have it. A member is usable only when every
// call its user needs is there: see has_window_list(), has_idle() and has_capture().
struct Calls {
  // Core Foundation: reference counting, run-time types, arrays, dictionaries, numbers,
  // strings and data.
  void (*CFRelease)(CFTypeRef cf) = nullptr;
  CFTypeID (*CFGetTypeID)(CFTypeRef cf) = nullptr;
  CFTypeID (*CFDictionaryGetTypeID)() = nullptr;
  CFTypeID (*CFNumberGetTypeID)() = nullptr;
  CFTypeID (*CFStringGetTypeID)() = nullptr;
  CFIndex (*CFArrayGetCount)(CFArrayRef array) = nullptr;
  const void* (*CFArrayGetValueAtIndex)(CFArrayRef array, CFIndex index) = nullptr;
  const void* (*CFDictionaryGetValue)(CFDictionaryRef dict, const void* key) = nullptr;
  Boolean (*CFNumberGetValue)(CFNumberRef number, CFNumberType type, void* value) = nullptr;
  CFIndex (*CFStringGetLength)(CFStringRef s) = nullptr;
  CFIndex (*CFStringGetMaximumSizeForEncoding)(CFIndex length, CFStringEncoding encoding) = nullptr;
  Boolean (*CFStringGetCString)(CFStringRef s, char* buffer, CFIndex size,
                                CFStringEncoding encoding) = nullptr;
  const std::uint8_t* (*CFDataGetBytePtr)(CFDataRef data) = nullptr;
  CFIndex (*CFDataGetLength)(CFDataRef data) = nullptr;

  // The window list and the keys of one window's description (the frameworks export the keys
  // as CFStringRef variables; these are their values).
  CFArrayRef (*CGWindowListCopyWindowInfo)(CGWindowListOption option,
                                           CGWindowID relative) = nullptr;
  CFStringRef kCGWindowLayer = nullptr;
  CFStringRef kCGWindowOwnerName = nullptr;
  CFStringRef kCGWindowOwnerPID = nullptr;
  CFStringRef kCGWindowName = nullptr;

  // The time since the last input event.
  CFTimeInterval (*CGEventSourceSecondsSinceLastEventType)(CGEventSourceStateID state,
                                                           CGEventType type) = nullptr;

  // The displays and a picture of a part of the desktop.
  CGError (*CGGetActiveDisplayList)(std::uint32_t max, CGDirectDisplayID* displays,
                                    std::uint32_t* count) = nullptr;
  CGRect (*CGDisplayBounds)(CGDirectDisplayID display) = nullptr;
  CGImageRef (*CGWindowListCreateImage)(CGRect bounds, CGWindowListOption option, CGWindowID window,
                                        CGWindowImageOption image) = nullptr;
  std::size_t (*CGImageGetWidth)(CGImageRef image) = nullptr;
  std::size_t (*CGImageGetHeight)(CGImageRef image) = nullptr;
  std::size_t (*CGImageGetBitsPerComponent)(CGImageRef image) = nullptr;
  std::size_t (*CGImageGetBitsPerPixel)(CGImageRef image) = nullptr;
  std::size_t (*CGImageGetBytesPerRow)(CGImageRef image) = nullptr;
  CGBitmapInfo (*CGImageGetBitmapInfo)(CGImageRef image) = nullptr;
  CGDataProviderRef (*CGImageGetDataProvider)(CGImageRef image) = nullptr;
  CFDataRef (*CGDataProviderCopyData)(CGDataProviderRef provider) = nullptr;
  // Whether this process may record the screen (macOS 10.15 on). Older systems have no such
  // permission: without the call, recording counts as permitted.
  bool (*CGPreflightScreenCaptureAccess)() = nullptr;

  // The window-list route: the list, its four keys and what reading them takes.
  bool has_window_list() const;
  // The idle query.
  bool has_idle() const { return CGEventSourceSecondsSinceLastEventType != nullptr; }
  // The screen grab (CGPreflightScreenCaptureAccess is optional).
  bool has_capture() const;
};

// The system's table, loaded on first use (thread-safe) and kept, with the frameworks, for the
// life of the process. Never nullptr: on a system without the frameworks every call in it is
// nullptr, and load_error() says why.
const Calls& system_calls();
// The loader's message when the frameworks could not be opened (dlerror's text); "" once loaded.
const std::string& load_error();

// A reference that this code owns (the result of a Copy or Create call), released once when it
// goes. Move-only.
class Owned {
 public:
  Owned(const Calls& calls, CFTypeRef ref) : calls_(&calls), ref_(ref) {}
  Owned(Owned&& other) noexcept : calls_(other.calls_), ref_(other.ref_) { other.ref_ = nullptr; }
  Owned& operator=(Owned&&) = delete;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (ref_ && calls_->CFRelease) calls_->CFRelease(ref_);
  }
  CFTypeRef get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }

 private:
  const Calls* calls_;
  CFTypeRef ref_;
};

}  // namespace orvelle::quartz
