#include "core/image.h"

#include <jerror.h>
#include <stb_image.h>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "core/errors.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvelle {
namespace {

[[noreturn]] void fail(const std::string& message) {
  throw Error("ImageError", message);
}

// ---------------------------------------------------------------------------------------------
// Bicubic resampling. Separable: rows are combined first (vertical pass, which reads the source
// only once and shrinks the picture the most for the horizontal pass), then columns. Weights are
// 14-bit fixed point so that two taps fit one SSE2 multiply-add of 16-bit pairs.

constexpr int kWeightBits = 14;
constexpr int kRound = 1 << (kWeightBits - 1);

double catmull_rom(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

// For every output index: the first source index, the number of taps and their weights.
struct Taps {
  int stride = 0;  // weights per output in `weights`
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int16_t> weights;
};

Taps make_taps(int in, int out) {
  const double scale = static_cast<double>(in) / out;
  const double widen = std::max(scale, 1.0);  // stretch the kernel when shrinking
  const double support = 2.0 * widen;
  Taps t;
  t.stride = static_cast<int>(std::ceil(support)) * 2 + 1;
  t.first.resize(static_cast<size_t>(out));
  t.count.resize(static_cast<size_t>(out));
  t.weights.assign(static_cast<size_t>(out) * t.stride, 0);
  std::vector<double> w(static_cast<size_t>(t.stride));
  for (int i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(std::floor(center - support + 0.5)));
    int hi = std::min(in, static_cast<int>(std::floor(center + support + 0.5)));
    double total = 0.0;
    for (int x = lo; x < hi; ++x)
      total += w[static_cast<size_t>(x - lo)] = catmull_rom((x - center + 0.5) / widen);
    // Drop zero taps at both ends: fewer multiplies, same result.
    int skip = 0;
    while (hi - lo - skip > 1 && w[static_cast<size_t>(skip)] == 0.0) ++skip;
    while (hi - lo - skip > 1 && w[static_cast<size_t>(hi - lo - 1)] == 0.0) --hi;
    const int n = hi - lo - skip;
    std::int16_t* q = &t.weights[static_cast<size_t>(i) * t.stride];
    int sum = 0, biggest = 0;
    for (int k = 0; k < n; ++k) {
      const double v = total != 0.0 ? w[static_cast<size_t>(k + skip)] / total : 1.0 / n;
      q[k] = static_cast<std::int16_t>(std::lround(v * (1 << kWeightBits)));
      sum += q[k];
      if (q[k] > q[biggest]) biggest = k;
    }
    // Weights sum to exactly one, so flat areas stay exactly flat.
    q[biggest] = static_cast<std::int16_t>(q[biggest] + ((1 << kWeightBits) - sum));
    t.first[static_cast<size_t>(i)] = lo + skip;
    t.count[static_cast<size_t>(i)] = n;
  }
  return t;
}

inline std::uint8_t clamp8(int v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

#if defined(__SSE2__)
inline __m128i weight_pair(std::int16_t a, std::int16_t b) {
  return _mm_set1_epi32(
      static_cast<int>(static_cast<std::uint16_t>(a) |
                       (static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16)));
}
#endif

// dst row y = weighted sum of source rows; every byte (channel) is independent.
void resize_vertical(const PixelView& src, Image& dst, const Taps& t) {
  const size_t len = static_cast<size_t>(src.width) * 4;
  std::vector<const std::uint8_t*> rows(static_cast<size_t>(t.stride));
  for (int y = 0; y < dst.height(); ++y) {
    const int n = t.count[static_cast<size_t>(y)];
    const std::int16_t* w = &t.weights[static_cast<size_t>(y) * t.stride];
    for (int k = 0; k < n; ++k)
      rows[static_cast<size_t>(k)] = src.data + (t.first[static_cast<size_t>(y)] + k) * src.stride;
    std::uint8_t* out = dst.row(y);
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= len; x += 16) {
      __m128i acc[4];
      for (auto& a : acc) a = _mm_set1_epi32(kRound);
      int k = 0;
      for (; k < n; k += 2) {
        const bool pair = k + 1 < n;
        const __m128i wp = weight_pair(w[k], pair ? w[k + 1] : 0);
        const __m128i p =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[static_cast<size_t>(k)] + x));
        const __m128i q = pair ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                     rows[static_cast<size_t>(k + 1)] + x))
                               : zero;
        const __m128i lo = _mm_unpacklo_epi8(p, q), hi = _mm_unpackhi_epi8(p, q);
        acc[0] = _mm_add_epi32(acc[0], _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), wp));
        acc[1] = _mm_add_epi32(acc[1], _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), wp));
        acc[2] = _mm_add_epi32(acc[2], _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), wp));
        acc[3] = _mm_add_epi32(acc[3], _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), wp));
      }
      for (auto& a : acc) a = _mm_srai_epi32(a, kWeightBits);
      const __m128i packed =
          _mm_packus_epi16(_mm_packs_epi32(acc[0], acc[1]), _mm_packs_epi32(acc[2], acc[3]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), packed);
    }
#endif
    for (; x < len; ++x) {
      int acc = kRound;
      for (int k = 0; k < n; ++k) acc += w[k] * rows[static_cast<size_t>(k)][x];
      out[x] = clamp8(acc >> kWeightBits);
    }
  }
}

// dst pixel x = weighted sum of neighbouring source pixels, all four channels at once.
void resize_horizontal(const PixelView& src, Image& dst, const Taps& t) {
  for (int y = 0; y < dst.height(); ++y) {
    const std::uint8_t* in = src.data + y * src.stride;
    std::uint8_t* out = dst.row(y);
    for (int x = 0; x < dst.width(); ++x, out += 4) {
      const int n = t.count[static_cast<size_t>(x)];
      const std::int16_t* w = &t.weights[static_cast<size_t>(x) * t.stride];
      const std::uint8_t* p = in + static_cast<ptrdiff_t>(t.first[static_cast<size_t>(x)]) * 4;
#if defined(__SSE2__)
      const __m128i zero = _mm_setzero_si128();
      __m128i acc = _mm_set1_epi32(kRound);
      int k = 0;
      for (; k + 1 < n; k += 2) {
        // Two pixels b0 g0 r0 x0 b1 g1 r1 x1 -> pairs (b0 b1)(g0 g1)(r0 r1)(x0 x1).
        __m128i px =
            _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k * 4)), zero);
        px = _mm_unpacklo_epi16(px, _mm_srli_si128(px, 8));
        acc = _mm_add_epi32(acc, _mm_madd_epi16(px, weight_pair(w[k], w[k + 1])));
      }
      if (k < n) {
        std::int32_t one;
        std::memcpy(&one, p + k * 4, 4);
        __m128i px = _mm_unpacklo_epi8(_mm_cvtsi32_si128(one), zero);
        px = _mm_unpacklo_epi16(px, zero);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(px, weight_pair(w[k], 0)));
      }
      acc = _mm_srai_epi32(acc, kWeightBits);
      acc = _mm_packus_epi16(_mm_packs_epi32(acc, acc), zero);
      const std::int32_t packed = _mm_cvtsi128_si32(acc);
      std::memcpy(out, &packed, 4);
#else
      int acc[4] = {kRound, kRound, kRound, kRound};
      for (int k = 0; k < n; ++k)
        for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[k * 4 + c];
      for (int c = 0; c < 4; ++c) out[c] = clamp8(acc[c] >> kWeightBits);
#endif
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Gaussian blur as three passes of an "extended" box filter per axis: a box of integer radius r
// plus a fractional weight a on the two next pixels, chosen so that the three passes together
// have exactly the Gaussian's variance (a box blur with integer sizes only approximates it).
// Each box pass costs the same whatever the radius (a running sum). The passes of one axis run
// in float without rounding in between; a pixel is one vector of four floats.

constexpr int kBoxPasses = 3;

using f32x4 = float __attribute__((vector_size(16)));

struct Box {
  int r = 0;        // full-weight radius
  float scale = 0;  // 1 / (2r + 1 + 2a)
  float edge = 0;   // a / (2r + 1 + 2a)
};

Box box_for(double sigma) {
  const double var = sigma * sigma / kBoxPasses;
  const double l = std::floor((std::sqrt(12.0 * var + 1.0) - 1.0) / 2.0);
  const double a = (2 * l + 1) * (l * (l + 1) - 3 * var) / (6 * (var - (l + 1) * (l + 1)));
  Box b;
  b.r = static_cast<int>(l);
  b.scale = static_cast<float>(1.0 / (2 * l + 1 + 2 * a));
  b.edge = static_cast<float>(a / (2 * l + 1 + 2 * a));
  return b;
}

inline f32x4 load_px(const std::uint8_t* p) {
#if defined(__SSE2__)
  std::int32_t v;
  std::memcpy(&v, p, 4);
  const __m128i zero = _mm_setzero_si128();
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(v), zero), zero));
#else
  return f32x4{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
               static_cast<float>(p[3])};
#endif
}

inline void store_px(std::uint8_t* p, f32x4 v) {
#if defined(__SSE2__)
  const __m128i i = _mm_cvtps_epi32(v);  // rounds to nearest
  const std::int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(i, i), i));
  std::memcpy(p, &packed, 4);
#else
  for (int c = 0; c < 4; ++c) p[c] = clamp8(static_cast<int>(std::lround(v[c])));
#endif
}

// One box pass along `n` pixels `step` vectors apart (1 along a row, the strip width down a
// column strip). `in` and `out` have `r + 1` pixels of room before and after the n pixels; the
// room of `in` is filled here with copies of the end pixels (edges repeat).
void box_pass(f32x4* in, f32x4* out, int n, int step, int lanes, const Box& b,
              std::vector<f32x4>& sums) {
  const std::ptrdiff_t s = step;
  for (int i = 1; i <= b.r + 1; ++i)
    for (int c = 0; c < lanes; ++c) {
      in[-i * s + c] = in[c];
      in[(n - 1 + i) * s + c] = in[(n - 1) * s + c];
    }
  sums.assign(static_cast<size_t>(lanes), f32x4{0, 0, 0, 0});
  for (int i = -b.r; i <= b.r; ++i)
    for (int c = 0; c < lanes; ++c) sums[static_cast<size_t>(c)] += in[i * s + c];
  const std::ptrdiff_t ahead = (b.r + 1) * s, behind = b.r * s;
  for (int x = 0; x < n; ++x) {
    f32x4* o = out + x * s;
    const f32x4* p = in + x * s;
    for (int c = 0; c < lanes; ++c) {
      f32x4& sum = sums[static_cast<size_t>(c)];
      const f32x4 next = p[c + ahead];
      o[c] = sum * b.scale + (p[c - ahead] + next) * b.edge;
      sum += next - p[c - behind];
    }
  }
}

// All passes, ping-ponging between the buffers; the result ends up in `b`.
void box_passes(f32x4* a, f32x4* b, int n, int step, int lanes, const Box& box,
                std::vector<f32x4>& sums) {
  static_assert(kBoxPasses % 2 == 1);
  for (int p = 0; p < kBoxPasses; ++p) {
    box_pass(a, b, n, step, lanes, box, sums);
    std::swap(a, b);
  }
}

// ---------------------------------------------------------------------------------------------
// libjpeg-turbo reports fatal errors through a callback that must not return. It jumps back to the
// setjmp in the one function that called into the library; those functions hold only trivially
// destructible locals, so the jump skips no destructor, and the error becomes an exception (or an
// absent result) only after they have returned.

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  bool truncated;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void jpeg_error_jump(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

extern "C" void jpeg_silent(j_common_ptr) {}

extern "C" void jpeg_warning(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF)
    reinterpret_cast<JpegError*>(c->err)->truncated = true;
}

void init_error(JpegError& e) {
  jpeg_std_error(&e.mgr);
  e.mgr.error_exit = jpeg_error_jump;
  e.mgr.output_message = jpeg_silent;
  e.mgr.emit_message = jpeg_warning;
  e.truncated = false;
  e.message[0] = '\0';
}

// A growing malloc'd output buffer that we own, so nothing leaks when encoding fails half-way
// (jpeg_mem_dest's internal buffer would).
struct JpegSink {
  jpeg_destination_mgr pub;
  unsigned char* data;
  size_t capacity;
  size_t size;
};

extern "C" void sink_init(j_compress_ptr) {}

extern "C" boolean sink_grow(j_compress_ptr c) {
  auto* s = reinterpret_cast<JpegSink*>(c->dest);
  const size_t used = s->capacity;
  const size_t bigger = s->capacity * 2;
  auto* p = static_cast<unsigned char*>(std::realloc(s->data, bigger));
  if (!p) ERREXIT(c, JERR_OUT_OF_MEMORY);
  s->data = p;
  s->capacity = bigger;
  s->pub.next_output_byte = p + used;
  s->pub.free_in_buffer = bigger - used;
  return TRUE;
}

extern "C" void sink_term(j_compress_ptr c) {
  auto* s = reinterpret_cast<JpegSink*>(c->dest);
  s->size = s->capacity - s->pub.free_in_buffer;
}

bool encode_raw(const Image& img, int quality, JpegSink& sink, JpegError& err) {
  jpeg_compress_struct c;
  c.err = &err.mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  c.dest = &sink.pub;
  c.image_width = static_cast<JDIMENSION>(img.width());
  c.image_height = static_cast<JDIMENSION>(img.height());
  c.input_components = 4;
  c.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, std::clamp(quality, 1, 100), TRUE);
  c.optimize_coding = TRUE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(img.row(static_cast<int>(c.next_scanline)));
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

// Reading happens in two protected steps so that the picture can be allocated (a C++ object) in
// between, outside any setjmp region.
struct JpegReader {
  jpeg_decompress_struct c;
  JpegError err;
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&c);
  }
};

constexpr std::uint64_t kMaxDecodedPixels = 1ULL << 28;  // refuses decompression bombs

bool read_header(JpegReader& r, const std::uint8_t* data, size_t size) {
  init_error(r.err);
  r.c.err = &r.err.mgr;
  if (setjmp(r.err.jump)) return false;
  jpeg_create_decompress(&r.c);
  r.created = true;
  jpeg_mem_src(&r.c, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&r.c, TRUE) != JPEG_HEADER_OK) return false;
  r.c.out_color_space = JCS_EXT_BGRX;
  if (static_cast<std::uint64_t>(r.c.image_width) * r.c.image_height > kMaxDecodedPixels)
    return false;
  jpeg_start_decompress(&r.c);
  return r.c.output_width > 0 && r.c.output_height > 0 && r.c.output_components == 4;
}

bool read_pixels(JpegReader& r, std::uint8_t* base, std::ptrdiff_t stride) {
  if (setjmp(r.err.jump)) return false;
  while (r.c.output_scanline < r.c.output_height) {
    JSAMPROW row = base + static_cast<std::ptrdiff_t>(r.c.output_scanline) * stride;
    jpeg_read_scanlines(&r.c, &row, 1);
  }
  jpeg_finish_decompress(&r.c);
  return !r.err.truncated;
}

}  // namespace

Image::Image(int width, int height) : width_(width), height_(height) {
  if (width <= 0 || height <= 0)
    fail("invalid picture size " + std::to_string(width) + "x" + std::to_string(height));
  const auto bytes = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
  if (bytes > std::numeric_limits<std::ptrdiff_t>::max() / 2) fail("picture too large");
  try {
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    fail("out of memory for a " + std::to_string(width) + "x" + std::to_string(height) +
         " picture");
  }
}

std::pair<int, int> scaled_size(int width, int height, int max_width) {
  if (max_width <= 0 || width <= max_width) return {width, height};
  const double ratio = static_cast<double>(max_width) / width;
  return {max_width, std::max(1, static_cast<int>(std::floor(height * ratio)))};
}

Image resize_bicubic(const PixelView& src, int width, int height) {
  if (!src.data || src.width <= 0 || src.height <= 0) fail("cannot resize an empty picture");
  Image out(width, height);
  if (height == src.height) {
    resize_horizontal(src, out, make_taps(src.width, width));
  } else if (width == src.width) {
    resize_vertical(src, out, make_taps(src.height, height));
  } else {
    Image tall(src.width, height);
    resize_vertical(src, tall, make_taps(src.height, height));
    resize_horizontal(tall.view(), out, make_taps(src.width, width));
  }
  return out;
}

Image scale_to_width(const PixelView& src, int max_width) {
  const auto [w, h] = scaled_size(src.width, src.height, max_width);
  if (w != src.width || h != src.height) return resize_bicubic(src, w, h);
  Image copy(w, h);
  for (int y = 0; y < h; ++y) std::memcpy(copy.row(y), src.data + y * src.stride, copy.stride());
  return copy;
}

void gaussian_blur(Image& image, double sigma) {
  if (!(sigma > 0.0) || image.width() <= 0 || image.height() <= 0) return;
  const Box box = box_for(sigma);
  const int w = image.width(), h = image.height(), pad = box.r + 1;
  std::vector<f32x4> sums;
  // Rows, one at a time while it is in cache.
  {
    std::vector<f32x4> a(static_cast<size_t>(w + 2 * pad)), b(a.size());
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = image.row(y);
      for (int x = 0; x < w; ++x) a[static_cast<size_t>(pad + x)] = load_px(row + x * 4);
      box_passes(a.data() + pad, b.data() + pad, w, 1, 1, box, sums);
      for (int x = 0; x < w; ++x) store_px(row + x * 4, b[static_cast<size_t>(pad + x)]);
    }
  }
  // Columns, in strips a few dozen pixels wide: a strip of every row stays in cache, and the
  // running sums of the whole strip advance together.
  constexpr int kStrip = 32;
  std::vector<f32x4> a(static_cast<size_t>(h + 2 * pad) * kStrip), b(a.size());
  for (int x0 = 0; x0 < w; x0 += kStrip) {
    const int lanes = std::min(kStrip, w - x0);
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = image.row(y) + x0 * 4;
      f32x4* dst = &a[static_cast<size_t>(pad + y) * kStrip];
      for (int c = 0; c < lanes; ++c) dst[c] = load_px(row + c * 4);
    }
    box_passes(&a[static_cast<size_t>(pad) * kStrip], &b[static_cast<size_t>(pad) * kStrip], h,
               kStrip, lanes, box, sums);
    for (int y = 0; y < h; ++y) {
      std::uint8_t* row = image.row(y) + x0 * 4;
      const f32x4* src = &b[static_cast<size_t>(pad + y) * kStrip];
      for (int c = 0; c < lanes; ++c) store_px(row + c * 4, src[c]);
    }
  }
}

std::vector<std::uint8_t> encode_jpeg(const Image& image, int quality) {
  if (image.width() <= 0 || image.height() <= 0) fail("cannot encode an empty picture");
  JpegError err;
  init_error(err);
  JpegSink sink{};
  sink.capacity = 64 * 1024;
  sink.data = static_cast<unsigned char*>(std::malloc(sink.capacity));
  if (!sink.data) fail("out of memory for JPEG output");
  sink.pub.init_destination = sink_init;
  sink.pub.empty_output_buffer = sink_grow;
  sink.pub.term_destination = sink_term;
  sink.pub.next_output_byte = sink.data;
  sink.pub.free_in_buffer = sink.capacity;
  const bool ok = encode_raw(image, quality, sink, err);
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(sink.data, &std::free);
  if (!ok) fail(std::string("JPEG encoding failed: ") + err.message);
  return std::vector<std::uint8_t>(sink.data, sink.data + sink.size);
}

std::optional<Image> read_png(const std::string& path) {
  int width = 0, height = 0, channels = 0;
  // Debian's libstb ships stb_image compiled in; it reads PNG (and more) as RGBA.
  const std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> data{
      stbi_load(path.c_str(), &width, &height, &channels, 4), stbi_image_free};
  if (!data || width <= 0 || height <= 0) return std::nullopt;
  Image img(width, height);
  for (int y = 0; y < height; ++y) {
    const stbi_uc* src = data.get() + static_cast<std::size_t>(y) * width * 4;
    std::uint8_t* dst = img.row(y);
    for (int x = 0; x < width; ++x) {
      dst[x * 4 + 0] = src[x * 4 + 2];
      dst[x * 4 + 1] = src[x * 4 + 1];
      dst[x * 4 + 2] = src[x * 4 + 0];
      dst[x * 4 + 3] = 0xff;
    }
  }
  return img;
}

std::optional<Image> decode_jpeg(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  JpegReader reader;
  if (!read_header(reader, bytes.data(), bytes.size())) return std::nullopt;
  Image img(static_cast<int>(reader.c.output_width), static_cast<int>(reader.c.output_height));
  if (!read_pixels(reader, img.row(0), img.stride())) return std::nullopt;
  return img;
}

}  // namespace orvelle
