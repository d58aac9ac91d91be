// Screen grabs of real X servers: every test starts Xvfb servers of its own (sizes, depths and
// monitor layouts the shared test desktop does not have) and puts solid windows at known places.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/image.h"
#include "platform/screenshot.h"
#include "support/test_util.h"

namespace orvelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// An Xvfb of our own. -displayfd makes it pick a free display number and write it once it
// accepts connections, so there is neither a race for the number nor a polling loop.
class Xvfb {
 public:
  explicit Xvfb(std::vector<std::string> screen_args) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten",
                                     "tcp"};
    args.insert(args.end(), screen_args.begin(), screen_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // The server goes when the test process goes, even if it crashes.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      throw std::runtime_error("cannot start Xvfb");
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not come up");
    }
    name_ = ":" + number;
  }
  ~Xvfb() { stop(); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& name() const { return name_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

struct Rgb {
  int r, g, b;
};
struct Rect {
  int x, y, w, h;
  Rgb colour;
};

// A client that shows solid rectangles and keeps them while it is connected.
class Scene {
 public:
  Scene(const std::string& display, const std::vector<Rect>& rects)
      : d_(XOpenDisplay(display.c_str()), &XCloseDisplay) {
    if (!d_) throw std::runtime_error("cannot open " + display);
    Display* d = d_.get();
    const int screen = DefaultScreen(d);
    for (const Rect& r : rects) {
      XColor c{};
      c.red = static_cast<unsigned short>(r.colour.r * 257);
      c.green = static_cast<unsigned short>(r.colour.g * 257);
      c.blue = static_cast<unsigned short>(r.colour.b * 257);
      XAllocColor(d, DefaultColormap(d, screen), &c);
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;  // placed exactly, whatever a window manager thinks
      attrs.background_pixel = c.pixel;
      const Window w = XCreateWindow(d, RootWindow(d, screen), r.x, r.y, static_cast<unsigned>(r.w),
                                     static_cast<unsigned>(r.h), 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
      XMapRaised(d, w);
    }
    XSync(d, False);
  }
  Display* display() const { return d_.get(); }

 private:
  std::unique_ptr<Display, decltype(&XCloseDisplay)> d_;
};

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};

// Four quadrants of the whole screen.
std::vector<Rect> quadrants(int w, int h) {
  return {{0, 0, w / 2, h / 2, kRed},
          {w / 2, 0, w - w / 2, h / 2, kGreen},
          {0, h / 2, w / 2, h - h / 2, kBlue},
          {w / 2, h / 2, w - w / 2, h - h / 2, kWhite}};
}

Image decoded(const JpegShot& shot) {
  std::optional<Image> img = decode_jpeg(shot.bytes);
  if (!img) throw std::runtime_error("the capture is not a readable JPEG");
  return std::move(*img);
}

::testing::AssertionResult colour_at(const Image& img, double fx, double fy, Rgb want) {
  const int x = static_cast<int>(fx * img.width()), y = static_cast<int>(fy * img.height());
  const std::uint8_t* p = img.row(y) + x * 4;
  const Rgb got{p[2], p[1], p[0]};
  if (std::abs(got.r - want.r) <= 24 && std::abs(got.g - want.g) <= 24 &&
      std::abs(got.b - want.b) <= 24)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "at " << x << "," << y << " got rgb(" << got.r << "," << got.g << "," << got.b
         << ") want rgb(" << want.r << "," << want.g << "," << want.b << ")";
}

// How sharp edges are: the root mean square of the differences between horizontal neighbours.
// (Their mean absolute value would not do: it adds up to the same total along any monotone edge,
// however soft.)
double edge_strength(const Image& img) {
  double sum = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 4; x < img.width() * 4; ++x) {
      const int d = img.row(y)[x] - img.row(y)[x - 4];
      sum += d * d;
    }
  return std::sqrt(sum / (img.height() * (img.width() - 1) * 4.0));
}

TEST(CaptureJpeg, GrabsTheWholeScreenAndScalesIt) {
  struct Case {
    const char* screen;
    int max_width, ew, eh;
  };
  const Case cases[] = {
      {"640x480x24", 640, 640, 480},   // exactly max_width: own size
      {"640x480x24", 1920, 640, 480},  // narrower: own size
      {"1280x720x24", 640, 640, 360},  // twice as wide: halves
      {"2000x16x24", 100, 100, 1},     // very wide and low: 1 pixel high
      {"320x240x16", 1920, 320, 240},  // 16-bit pixels go through the general conversion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.screen) + " max " + std::to_string(c.max_width));
    Xvfb server({"-screen", "0", c.screen});
    ScopedEnv display("DISPLAY", server.name());
    int w = 0, h = 0;
    std::sscanf(c.screen, "%dx%d", &w, &h);
    Scene scene(server.name(), quadrants(w, h));

    const std::optional<JpegShot> shot = capture_jpeg(c.max_width, 82);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, c.ew);
    EXPECT_EQ(shot->height, c.eh);
    const Image img = decoded(*shot);
    EXPECT_EQ(img.width(), c.ew);
    EXPECT_EQ(img.height(), c.eh);
    if (c.eh < 16) continue;
    EXPECT_TRUE(colour_at(img, 0.25, 0.25, kRed));
    EXPECT_TRUE(colour_at(img, 0.75, 0.25, kGreen));
    EXPECT_TRUE(colour_at(img, 0.25, 0.75, kBlue));
    EXPECT_TRUE(colour_at(img, 0.75, 0.75, kWhite));
  }
}

TEST(CaptureJpeg, BlurSoftensEdgesWithARadiusOfAtLeastFour) {
  Xvfb server({"-screen", "0", "640x480x24"});
  ScopedEnv display("DISPLAY", server.name());
  // Stripes: many sharp edges.
  std::vector<Rect> stripes;
  for (int x = 0; x < 640; x += 40) stripes.push_back({x, 0, 20, 480, kWhite});
  Scene scene(server.name(), stripes);

  const auto sharp = capture_jpeg(640, 82, false);
  const auto r2 = capture_jpeg(640, 82, true, 2);
  const auto r4 = capture_jpeg(640, 82, true, 4);
  const auto r12 = capture_jpeg(640, 82, true);
  ASSERT_TRUE(sharp && r2 && r4 && r12);
  EXPECT_EQ(r12->width, 640);
  EXPECT_EQ(r12->height, 480);
  EXPECT_EQ(r2->bytes, r4->bytes);  // a radius below 4 is raised to 4
  EXPECT_NE(r4->bytes, r12->bytes);
  const double before = edge_strength(decoded(*sharp));
  const double after4 = edge_strength(decoded(*r4));
  const double after12 = edge_strength(decoded(*r12));
  EXPECT_LT(after4, before / 2) << before;
  EXPECT_LT(after12, after4);
}

TEST(CaptureJpeg, CoversEveryMonitorAsOnePicture) {
  // One X screen with two monitors side by side, as RandR describes a dual-head desktop.
  Xvfb server({"-screen", "0", "1440x600x24"});
  ScopedEnv display("DISPLAY", server.name());
  Scene scene(server.name(), {{100, 100, 200, 200, kRed}, {1000, 300, 300, 200, kGreen}});
  Display* d = scene.display();
  const Window root = DefaultRootWindow(d);
  // Xvfb starts with one monitor for its one output; the left monitor takes that output over.
  int count = 0;
  XRRMonitorInfo* existing = XRRGetMonitors(d, root, False, &count);
  ASSERT_EQ(count, 1);
  std::vector<RROutput> outputs(existing[0].outputs, existing[0].outputs + existing[0].noutput);
  XRRFreeMonitors(existing);
  struct Monitor {
    const char* name;
    int x, w, h;
  };
  for (const Monitor& m : {Monitor{"LEFT", 0, 800, 600}, Monitor{"RIGHT", 800, 640, 480}}) {
    XRRMonitorInfo info{};
    info.name = XInternAtom(d, m.name, False);
    info.x = m.x;
    info.width = m.w;
    info.height = m.h;
    info.mwidth = m.w / 4;
    info.mheight = m.h / 4;
    if (m.x == 0) {
      info.noutput = static_cast<int>(outputs.size());
      info.outputs = outputs.data();
    }
    XRRSetMonitor(d, root, &info);
  }
  XSync(d, False);
  XRRMonitorInfo* monitors = XRRGetMonitors(d, root, False, &count);
  XRRFreeMonitors(monitors);
  ASSERT_EQ(count, 2);

  const auto shot = capture_jpeg(1440, 82);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 1440);
  EXPECT_EQ(shot->height, 600);
  const Image img = decoded(*shot);
  EXPECT_TRUE(colour_at(img, 200.0 / 1440, 200.0 / 600, kRed));       // on the left monitor
  EXPECT_TRUE(colour_at(img, 1150.0 / 1440, 400.0 / 600, kGreen));    // on the right monitor
  EXPECT_TRUE(colour_at(img, 600.0 / 1440, 500.0 / 600, {0, 0, 0}));  // the bare root between
}

TEST(CaptureJpeg, IsAbsentWithoutADisplay) {
  // A display number whose server has gone.
  std::string dead;
  {
    Xvfb gone({"-screen", "0", "64x64x24"});
    dead = gone.name();
  }
  for (const char* value : {static_cast<const char*>(nullptr), dead.c_str(), ":abc"}) {
    ScopedEnv display("DISPLAY", value ? std::optional<std::string>(value) : std::nullopt);
    EXPECT_FALSE(capture_jpeg()) << (value ? value : "(unset)");
  }
}

TEST(CaptureJpeg, IsAbsentWithoutThePlugin) {
  Xvfb server({"-screen", "0", "64x64x24"});
  ScopedEnv display("DISPLAY", server.name());
  ASSERT_TRUE(capture_jpeg());  // the display itself is fine
  {
    TempDir empty;
    ScopedEnv dir("ORVELLE_PLUGIN_DIR", empty.str());
    EXPECT_FALSE(capture_jpeg());
  }
  EXPECT_TRUE(capture_jpeg());
}

}  // namespace
}  // namespace orvelle
