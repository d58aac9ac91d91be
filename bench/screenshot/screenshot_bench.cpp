// The screenshot pipeline on a 3840x2160 desktop scaled to 1920 wide, with and without blur.
//
//   screenshot_bench [--picture FILE] [benchmark flags]
//       Google Benchmark timings. FILE holds 3840*2160*4 bytes of BGRX pixels (run.sh hands the
//       same random bytes to the Pillow baseline); without it the bytes come from a fixed seed.
//       Pipeline/* starts from those bytes in memory; CaptureJpeg/* adds a real grab from an Xvfb
//       of that size whose root shows the same picture.
//   screenshot_bench --peak-memory {pipeline|pipeline-blur|capture|capture-blur} [--picture FILE]
//       Runs once in this fresh process and prints the growth of the peak resident set size
//       during that run, next to the size of the raw capture (W*H*4).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image.h"
#include "platform/screenshot.h"

#if defined(ORVELLE_BENCH_X11)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

extern char** environ;

namespace orvelle {
namespace {

constexpr int kWidth = 3840, kHeight = 2160, kMaxWidth = 1920, kQuality = 82, kBlur = 12;
constexpr size_t kRawBytes = static_cast<size_t>(kWidth) * kHeight * 4;

std::string g_picture_file;

const std::vector<std::uint8_t>& picture() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kRawBytes);
    if (!g_picture_file.empty()) {
      std::ifstream in(g_picture_file, std::ios::binary);
      if (!in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size())))
        throw std::runtime_error("cannot read " + g_picture_file);
    } else {
      std::mt19937 rng(42);
      for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    }
    return b;
  }();
  return bytes;
}

std::vector<std::uint8_t> pipeline(bool blur) {
  const auto& px = picture();
  Image img = scale_to_width(PixelView{px.data(), kWidth, kHeight, kWidth * 4}, kMaxWidth);
  if (blur) gaussian_blur(img, kBlur);
  return encode_jpeg(img, kQuality);
}

void BM_Pipeline(benchmark::State& state) {
  const bool blur = state.range(0) != 0;
  picture();
  for (auto _ : state) benchmark::DoNotOptimize(pipeline(blur));
}
BENCHMARK(BM_Pipeline)->ArgName("blur")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The stages on their own, to see where the time goes.
void BM_Resize(benchmark::State& state) {
  const auto& px = picture();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        scale_to_width(PixelView{px.data(), kWidth, kHeight, kWidth * 4}, kMaxWidth));
}
BENCHMARK(BM_Resize)->Unit(benchmark::kMillisecond);

void BM_Blur(benchmark::State& state) {
  const auto& px = picture();
  const Image scaled = scale_to_width(PixelView{px.data(), kWidth, kHeight, kWidth * 4}, kMaxWidth);
  for (auto _ : state) {
    state.PauseTiming();
    Image copy = scale_to_width(scaled.view(), 0);
    state.ResumeTiming();
    gaussian_blur(copy, kBlur);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Blur)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state) {
  const auto& px = picture();
  Image img = scale_to_width(PixelView{px.data(), kWidth, kHeight, kWidth * 4}, kMaxWidth);
  if (state.range(0)) gaussian_blur(img, kBlur);
  for (auto _ : state) benchmark::DoNotOptimize(encode_jpeg(img, kQuality));
}
BENCHMARK(BM_Encode)->ArgName("blurred")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#if defined(ORVELLE_BENCH_X11)
// An Xvfb of the benchmark's size whose root window background is the test picture.
class Desktop {
 public:
  Desktop() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    const std::string fd = std::to_string(fds[1]);
    const std::string screen = std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24";
    const char* argv[] = {"Xvfb",    "-displayfd", fd.c_str(),     "-nolisten", "tcp",
                          "-screen", "0",          screen.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc =
        posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (rc == 0 && poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
    d_ = XOpenDisplay(name_.c_str());
    if (!d_) throw std::runtime_error("cannot open " + name_);
    const int s = DefaultScreen(d_);
    const Window root = RootWindow(d_, s);
    const Pixmap pm = XCreatePixmap(d_, root, kWidth, kHeight, 24);
    auto& px = const_cast<std::vector<std::uint8_t>&>(picture());
    XImage* img = XCreateImage(d_, DefaultVisual(d_, s), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(px.data()), kWidth, kHeight, 32, kWidth * 4);
    const GC gc = XCreateGC(d_, pm, 0, nullptr);
    XPutImage(d_, pm, gc, img, 0, 0, 0, 0, kWidth, kHeight);
    img->data = nullptr;  // the bytes belong to picture()
    XDestroyImage(img);
    XFreeGC(d_, gc);
    XSetWindowBackgroundPixmap(d_, root, pm);
    XClearWindow(d_, root);
    XFreePixmap(d_, pm);
    XSync(d_, False);
    setenv("DISPLAY", name_.c_str(), 1);
  }
  ~Desktop() {
    if (d_) XCloseDisplay(d_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

 private:
  pid_t pid_ = -1;
  std::string name_;
  Display* d_ = nullptr;
};

void BM_CaptureJpeg(benchmark::State& state) {
  Desktop desktop;
  const bool blur = state.range(0) != 0;
  for (auto _ : state) {
    auto shot = capture_jpeg(kMaxWidth, kQuality, blur);
    if (!shot) {
      state.SkipWithError("no screenshot");
      break;
    }
    benchmark::DoNotOptimize(shot);
  }
}
BENCHMARK(BM_CaptureJpeg)->ArgName("blur")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

int peak_memory(const std::string& what) {
  picture();
#if defined(ORVELLE_BENCH_X11)
  std::optional<Desktop> desktop;
  if (what.rfind("capture", 0) == 0) desktop.emplace();
#endif
  // Reset the peak to the current resident size (Linux "clear_refs" value 5).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  size_t out = 0;
  if (what == "pipeline" || what == "pipeline-blur") {
    out = pipeline(what == "pipeline-blur").size();
  } else {
    auto shot = capture_jpeg(kMaxWidth, kQuality, what == "capture-blur");
    if (!shot) return 1;
    out = shot->bytes.size();
  }
  const long peak = status_kib("VmHWM:");
  std::printf("%s peak_growth_bytes %ld raw_bytes %zu jpeg_bytes %zu\n", what.c_str(),
              (peak - before) * 1024, kRawBytes, out);
  return 0;
}

}  // namespace
}  // namespace orvelle

int main(int argc, char** argv) {
  std::string peak;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--picture" && i + 1 < argc) {
      orvelle::g_picture_file = argv[++i];
    } else if (a == "--peak-memory" && i + 1 < argc) {
      peak = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!peak.empty()) return orvelle::peak_memory(peak);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
