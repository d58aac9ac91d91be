// A Quartz table (platform/quartz.h) over a small world of objects that a test builds: strings
// (which may refuse to convert to UTF-8), numbers, dictionaries, the on-screen window list, the
// displays and a desktop picture. It keeps the books on ownership: every object handed out by a
// Copy or Create call must be released exactly once, and nothing else may be released.
//
// The calls are plain function pointers, so they reach the fake through one current instance:
// one FakeQuartz at a time, on the test's thread.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "platform/quartz.h"

namespace orvelle::testing {

class FakeQuartz {
 public:
  struct Image;
  enum Type : quartz::CFTypeID { kDictionary = 101, kNumber, kString, kArray, kImage, kData };

  FakeQuartz() {
    current() = this;
    using namespace quartz;
    Calls& c = calls_;
    c.CFRelease = [](CFTypeRef cf) { current()->release(cf); };
    c.CFGetTypeID = [](CFTypeRef cf) -> CFTypeID { return as<Object>(cf)->type; };
    c.CFDictionaryGetTypeID = []() -> CFTypeID { return kDictionary; };
    c.CFNumberGetTypeID = []() -> CFTypeID { return kNumber; };
    c.CFStringGetTypeID = []() -> CFTypeID { return kString; };
    c.CFArrayGetCount = [](CFArrayRef a) -> CFIndex {
      return static_cast<CFIndex>(as<Array>(a)->items.size());
    };
    c.CFArrayGetValueAtIndex = [](CFArrayRef a, CFIndex i) -> const void* {
      return as<Array>(a)->items.at(static_cast<std::size_t>(i));
    };
    c.CFDictionaryGetValue = [](CFDictionaryRef d, const void* key) -> const void* {
      const auto& entries = as<Dictionary>(d)->entries;
      auto it = entries.find(key);
      return it == entries.end() ? nullptr : it->second;
    };
    c.CFNumberGetValue = [](CFNumberRef n, CFNumberType type, void* out) -> Boolean {
      if (type != kCFNumberSInt64Type) return false;
      const std::int64_t v = as<Number>(n)->value;
      std::memcpy(out, &v, sizeof v);
      return true;
    };
    c.CFStringGetLength = [](CFStringRef s) -> CFIndex {
      return static_cast<CFIndex>(text::to_utf16(as<String>(s)->utf8).size());
    };
    // As Core Foundation answers: three bytes for every UTF-16 unit.
    c.CFStringGetMaximumSizeForEncoding = [](CFIndex length, CFStringEncoding e) -> CFIndex {
      return e == kCFStringEncodingUTF8 ? length * 3 : kCFNotFound;
    };
    c.CFStringGetCString = [](CFStringRef s, char* buffer, CFIndex size,
                              CFStringEncoding e) -> Boolean {
      const String* str = as<String>(s);
      if (e != kCFStringEncodingUTF8 || !str->convertible) return false;
      if (static_cast<std::size_t>(size) < str->utf8.size() + 1) return false;
      std::memcpy(buffer, str->utf8.c_str(), str->utf8.size() + 1);
      return true;
    };
    c.CFDataGetBytePtr = [](CFDataRef d) -> const std::uint8_t* {
      return as<Data>(d)->bytes.data();
    };
    c.CFDataGetLength = [](CFDataRef d) -> CFIndex {
      return static_cast<CFIndex>(as<Data>(d)->bytes.size());
    };

    c.CGWindowListCopyWindowInfo = [](CGWindowListOption option, CGWindowID relative) {
      FakeQuartz& q = *current();
      q.window_list_queries.push_back({option, relative});
      if (!q.windows) return static_cast<CFArrayRef>(nullptr);
      auto array = std::make_unique<Array>();
      array->items = *q.windows;
      return static_cast<CFArrayRef>(q.hand_out(std::move(array)));
    };
    c.kCGWindowLayer = static_cast<CFStringRef>(string("kCGWindowLayer"));
    c.kCGWindowOwnerName = static_cast<CFStringRef>(string("kCGWindowOwnerName"));
    c.kCGWindowOwnerPID = static_cast<CFStringRef>(string("kCGWindowOwnerPID"));
    c.kCGWindowName = static_cast<CFStringRef>(string("kCGWindowName"));

    c.CGEventSourceSecondsSinceLastEventType = [](CGEventSourceStateID state, CGEventType type) {
      FakeQuartz& q = *current();
      q.idle_queries.push_back({state, type});
      return q.idle_seconds;
    };

    c.CGGetActiveDisplayList = [](std::uint32_t max, CGDirectDisplayID* ids,
                                  std::uint32_t* count) -> CGError {
      const auto& displays = current()->displays;
      if (!ids) {
        *count = static_cast<std::uint32_t>(displays.size());
        return kCGErrorSuccess;
      }
      std::uint32_t n = 0;
      for (; n < max && n < displays.size(); ++n) ids[n] = 1000 + n;
      *count = n;
      return kCGErrorSuccess;
    };
    c.CGDisplayBounds = [](CGDirectDisplayID id) { return current()->displays.at(id - 1000); };
    c.CGWindowListCreateImage = [](CGRect bounds, CGWindowListOption option, CGWindowID window,
                                   CGWindowImageOption image) -> CGImageRef {
      FakeQuartz& q = *current();
      q.image_requests.push_back(bounds);
      if (!q.make_image) return nullptr;
      return static_cast<CGImageRef>(q.hand_out(q.make_image(bounds)));
    };
    c.CGImageGetWidth = [](CGImageRef i) { return as<Image>(i)->width; };
    c.CGImageGetHeight = [](CGImageRef i) { return as<Image>(i)->height; };
    c.CGImageGetBitsPerComponent = [](CGImageRef i) { return as<Image>(i)->bits_per_component; };
    c.CGImageGetBitsPerPixel = [](CGImageRef i) { return as<Image>(i)->bits_per_pixel; };
    c.CGImageGetBytesPerRow = [](CGImageRef i) { return as<Image>(i)->bytes_per_row; };
    c.CGImageGetBitmapInfo = [](CGImageRef i) { return as<Image>(i)->bitmap_info; };
    // The image is its own provider here; the data is a fresh copy, as in Quartz.
    c.CGImageGetDataProvider = [](CGImageRef i) { return reinterpret_cast<CGDataProviderRef>(i); };
    c.CGDataProviderCopyData = [](CGDataProviderRef p) -> CFDataRef {
      auto data = std::make_unique<Data>();
      data->bytes = as<Image>(p)->bytes;
      return static_cast<CFDataRef>(current()->hand_out(std::move(data)));
    };
    c.CGPreflightScreenCaptureAccess = [] { return current()->capture_permitted; };
  }
  ~FakeQuartz() { current() = nullptr; }
  FakeQuartz(const FakeQuartz&) = delete;
  FakeQuartz& operator=(const FakeQuartz&) = delete;

  const quartz::Calls& calls() const { return calls_; }
  quartz::Calls& calls() { return calls_; }

  // Objects of the world; they live as long as the fake.
  const void* string(std::string utf8, bool convertible = true) {
    auto s = std::make_unique<String>();
    s->utf8 = std::move(utf8);
    s->convertible = convertible;
    return keep(std::move(s));
  }
  const void* number(long long v) {
    auto n = std::make_unique<Number>();
    n->value = v;
    return keep(std::move(n));
  }
  const void* dictionary(const std::vector<std::pair<quartz::CFStringRef, const void*>>& entries) {
    auto d = std::make_unique<Dictionary>();
    for (const auto& [k, v] : entries) d->entries[k] = v;
    return keep(std::move(d));
  }

  // A picture of `width` x `height` 32-bit pixels whose bytes are `pixel(x, y)`, rows padded to
  // `bytes_per_row`.
  struct ImageLayout {
    std::size_t width = 0, height = 0, bytes_per_row = 0;
    std::size_t bits_per_component = 8, bits_per_pixel = 32;
    quartz::CGBitmapInfo bitmap_info = 0;
  };
  static std::unique_ptr<Image> image(
      const ImageLayout& layout,
      const std::function<std::array<std::uint8_t, 4>(std::size_t, std::size_t)>& pixel);

  // The window list CGWindowListCopyWindowInfo hands out; absent: it returns no list.
  std::optional<std::vector<const void*>> windows = std::vector<const void*>{};
  std::vector<std::pair<quartz::CGWindowListOption, quartz::CGWindowID>> window_list_queries;

  double idle_seconds = 0.0;
  std::vector<std::pair<quartz::CGEventSourceStateID, quartz::CGEventType>> idle_queries;

  std::vector<quartz::CGRect> displays;
  bool capture_permitted = true;
  // Builds the picture CGWindowListCreateImage returns for a rectangle; unset: it returns none.
  std::function<std::unique_ptr<Image>(quartz::CGRect)> make_image;
  std::vector<quartz::CGRect> image_requests;

  // Handed out and not yet released, and releases of anything else.
  std::size_t outstanding() const { return owned_.size(); }
  int stray_releases = 0;

  struct Object {
    explicit Object(quartz::CFTypeID t) : type(t) {}
    virtual ~Object() = default;
    quartz::CFTypeID type;
  };
  struct String : Object {
    String() : Object(kString) {}
    std::string utf8;
    bool convertible = true;
  };
  struct Number : Object {
    Number() : Object(kNumber) {}
    std::int64_t value = 0;
  };
  struct Dictionary : Object {
    Dictionary() : Object(kDictionary) {}
    std::map<const void*, const void*> entries;
  };
  struct Array : Object {
    Array() : Object(kArray) {}
    std::vector<const void*> items;
  };
  struct Data : Object {
    Data() : Object(kData) {}
    std::vector<std::uint8_t> bytes;
  };
  struct Image : Object, ImageLayout {
    Image() : Object(kImage) {}
    std::vector<std::uint8_t> bytes;
  };

 private:
  static FakeQuartz*& current() {
    static FakeQuartz* q = nullptr;
    return q;
  }
  template <class T>
  static const T* as(const void* p) {
    return static_cast<const T*>(static_cast<const Object*>(p));
  }
  const void* keep(std::unique_ptr<Object> o) {
    const Object* p = o.get();
    objects_.push_back(std::move(o));
    return p;
  }
  const void* hand_out(std::unique_ptr<Object> o) {
    const void* p = keep(std::move(o));
    owned_.insert(p);
    return p;
  }
  void release(const void* p) {
    if (owned_.erase(p) == 0) ++stray_releases;
  }

  quartz::Calls calls_;
  std::vector<std::unique_ptr<Object>> objects_;
  std::set<const void*> owned_;
};

inline std::unique_ptr<FakeQuartz::Image> FakeQuartz::image(
    const ImageLayout& layout,
    const std::function<std::array<std::uint8_t, 4>(std::size_t, std::size_t)>& pixel) {
  auto img = std::make_unique<Image>();
  static_cast<ImageLayout&>(*img) = layout;
  img->bytes.assign(layout.bytes_per_row * layout.height, 0xEE);
  for (std::size_t y = 0; y < layout.height; ++y)
    for (std::size_t x = 0; x < layout.width && (x + 1) * 4 <= layout.bytes_per_row; ++x) {
      const auto px = pixel(x, y);
      std::memcpy(img->bytes.data() + y * layout.bytes_per_row + x * 4, px.data(), 4);
    }
  return img;
}

}  // namespace orvelle::testing
