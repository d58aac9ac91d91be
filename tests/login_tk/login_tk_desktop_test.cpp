// The Tk sign-in window on a real desktop: typed into and closed with xdotool, looked at in
// screenshots (kept in tests/login_tk/artifacts of the build tree), and asked about its widgets
// through Tk's own `send` from a separate wish process.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "login_tk/login_window.h"
#include "support/test_util.h"

namespace orvelle {
namespace {

using testing::ChildProcess;
using testing::eventually;
using testing::FakeRequest;
using testing::ShowThread;
using testing::TempDir;
using Credentials = FakeRequest::Credentials;

constexpr char kArtifacts[] = ORVELLE_ARTIFACT_DIR;
// xdotool matches WM_NAME, which Tk writes in the locale's encoding (Latin-1 under ctest's C
// locale, where the dash cannot be written); the exact title is checked in _NET_WM_NAME.
constexpr char kTitle[] = "^orvelle .* Sign in$";
constexpr char kUsername[] = ".card.form.username";
constexpr char kPassword[] = ".card.form.password";
constexpr char kError[] = ".card.form.error";
constexpr char kButton[] = ".card.form.submit";

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o, int tolerance = 8) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance &&
           std::abs(b - o.b) <= tolerance;
  }
};
std::ostream& operator<<(std::ostream& out, const Rgb& c) {
  return out << "rgb(" << c.r << ", " << c.g << ", " << c.b << ")";
}

constexpr Rgb kWindowBackground{0xE8, 0xF3, 0xEC};
constexpr Rgb kCard{0xFF, 0xFF, 0xFF};
constexpr Rgb kCardBorder{0xD5, 0xE5, 0xDB};
constexpr Rgb kButtonGreen{0x0B, 0x7A, 0x4B};
constexpr Rgb kHover{0x09, 0x66, 0x3F};
constexpr Rgb kMarkGreen{0x0B, 0x7A, 0x4B};

struct Tool {
  int status = -1;
  std::string output;
};

Tool run(const std::vector<std::string>& argv) {
  const TempDir dir("orvelle-tool");
  ChildProcess child(argv, dir / "out");
  Tool t;
  t.status = child.wait();
  t.output = testing::read_file(dir / "out");
  return t;
}

// A wish of our own that finds the sign-in window's interpreter and runs `script` in it.
std::optional<std::string> ask_tcl(const std::string& script) {
  const TempDir dir("orvelle-ask");
  std::ofstream(dir / "ask.tcl") << R"tcl(
wm withdraw .
fconfigure stdout -encoding utf-8 -translation lf
set me [tk appname]
foreach name [winfo interps] {
    if {$name eq $me} continue
    if {[catch {send $name {winfo exists .card}} found] || !$found} continue
    set failed [catch {send $name [lindex $argv 0]} out]
    puts -nonewline $out
    exit $failed
}
exit 2
)tcl";
  const Tool t = run({"wish", dir.file("ask.tcl"), script});
  if (t.status != 0) return std::nullopt;
  return t.output;
}

std::string tcl(const std::string& script) {
  std::optional<std::string> out = ask_tcl(script);
  EXPECT_TRUE(out) << "no sign-in window answered: " << script;
  return out.value_or("");
}

// The sign-in window's X id, once it is there.
std::string find_window() {
  std::string id;
  eventually([&] {
    const Tool t = run({"xdotool", "search", "--onlyvisible", "--name", kTitle});
    if (t.status != 0 || t.output.empty()) return false;
    id = t.output.substr(0, t.output.find('\n'));
    // Tk answers `send` once its loop runs; by then the window is built.
    return ask_tcl("winfo ismapped .card").value_or("") == "1";
  });
  return id;
}

bool window_gone() {
  const Tool t = run({"xdotool", "search", "--onlyvisible", "--name", kTitle});
  return t.status != 0 || t.output.empty();
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Tool t = run(argv);
  EXPECT_EQ(t.status, 0) << t.output;
}

// Typing into the window: it must hold the keyboard focus first.
void type_into(const std::string& window, const std::string& text) {
  xdotool({"windowactivate", "--sync", window});
  xdotool({"type", "--delay", "30", text});
}
void press(const std::string& window, const std::string& key) {
  xdotool({"windowactivate", "--sync", window});
  xdotool({"key", key});
}

// `xwininfo -id` numbers: "Absolute upper-left X", "Width", ...
int xwininfo_value(const std::string& window, const std::string& field) {
  const Tool t = run({"xwininfo", "-id", window});
  std::istringstream lines(t.output);
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(field + ":");
    if (at != std::string::npos) return std::stoi(line.substr(at + field.size() + 1));
  }
  ADD_FAILURE() << "no " << field << " in " << t.output;
  return -1;
}

// The window manager's frame around a client window.
std::string frame_of(const std::string& window) {
  std::string id = window;
  for (;;) {
    const Tool t = run({"xwininfo", "-tree", "-id", id});
    const auto root = t.output.find("Root window id: ");
    const auto parent = t.output.find("Parent window id: ");
    if (root == std::string::npos || parent == std::string::npos) return id;
    const std::string root_id =
        t.output.substr(root + 16, t.output.find(' ', root + 16) - root - 16);
    const std::string parent_id =
        t.output.substr(parent + 18, t.output.find(' ', parent + 18) - parent - 18);
    if (parent_id == root_id) return id;
    id = parent_id;
  }
}

// A screenshot of the whole screen, kept for people to look at, and its pixels.
class Picture {
 public:
  explicit Picture(const std::string& name) {
    std::filesystem::create_directories(kArtifacts);
    path_ = std::string(kArtifacts) + "/" + name + ".png";
    EXPECT_EQ(run({"import", "-window", "root", path_}).status, 0);
    int channels = 0;
    data_.reset(stbi_load(path_.c_str(), &width_, &height_, &channels, 3));
    EXPECT_TRUE(data_) << path_;
  }
  Rgb at(int x, int y) const {
    if (!data_ || x < 0 || y < 0 || x >= width_ || y >= height_) return {-1, -1, -1};
    const unsigned char* p = data_.get() + (static_cast<std::size_t>(y) * width_ + x) * 3;
    return {p[0], p[1], p[2]};
  }
  const std::string& path() const { return path_; }

 private:
  struct Free {
    void operator()(unsigned char* p) const { stbi_image_free(p); }
  };
  std::string path_;
  int width_ = 0, height_ = 0;
  std::unique_ptr<unsigned char, Free> data_;
};

// Where a widget is on the screen, as Tk says.
struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};
Box box_of(const std::string& widget) {
  std::istringstream in(tcl("list [winfo rootx " + widget + "] [winfo rooty " + widget +
                            "] [winfo width " + widget + "] [winfo height " + widget + "]"));
  Box b;
  in >> b.x >> b.y >> b.width >> b.height;
  return b;
}

// The window manager's close request (openbox's Alt+F4) to the sign-in window, if one is open.
void close_window() {
  const Tool t = run({"xdotool", "search", "--onlyvisible", "--name", kTitle});
  if (t.status == 0 && !t.output.empty()) press(t.output.substr(0, t.output.find('\n')), "alt+F4");
}

class TkLoginDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
    ASSERT_TRUE(plugin_) << plugin_.error();
  }
  const OrvelleLoginPlugin* table() const { return plugin_.table<OrvelleLoginPlugin>(); }

  const Plugin plugin_ = testing::load_tk_login();
};

TEST_F(TkLoginDesktop, ShowsCentredInItsColoursWithTheLogo) {
  const std::string mark = std::string(ORVELLE_SOURCE_DIR) + "/assets/orv-mark.png";
  FakeRequest request(mark.c_str());
  ShowThread shown(table(), request.request(), close_window);
  const std::string window = find_window();
  ASSERT_FALSE(window.empty());

  // 400x460, its frame's corner at ((1920-400)/2, (1080-460)/2).
  EXPECT_EQ(xwininfo_value(window, "Width"), 400);
  EXPECT_EQ(xwininfo_value(window, "Height"), 460);
  const std::string frame = frame_of(window);
  EXPECT_EQ(xwininfo_value(frame, "Absolute upper-left X"), 760);
  EXPECT_EQ(xwininfo_value(frame, "Absolute upper-left Y"), 310);
  EXPECT_EQ(tcl("wm geometry ."), "400x460+760+310");
  EXPECT_EQ(tcl("wm resizable ."), "0 0");
  EXPECT_EQ(run({"xprop", "-id", window, "_NET_WM_NAME"}).output,
            "_NET_WM_NAME(UTF8_STRING) = \"orvelle — Sign in\"\n");
  EXPECT_EQ(tcl("focus"), kUsername);

  const int wx = xwininfo_value(window, "Absolute upper-left X");
  const int wy = xwininfo_value(window, "Absolute upper-left Y");
  const Box card = box_of(".card"), button = box_of(kButton), logo = box_of(".card.logo");
  EXPECT_EQ(card.width, 340);
  EXPECT_EQ(card.height, 400);
  EXPECT_EQ(card.x - wx, 30);
  EXPECT_EQ(card.y - wy, 30);
  EXPECT_EQ(tcl("image width [.card.logo cget -image]"), "64");
  EXPECT_EQ(tcl("image height [.card.logo cget -image]"), "64");
  // The mouse away from the button.
  xdotool({"mousemove", "5", "5"});

  {
    const Picture shot("shown");
    SCOPED_TRACE(shot.path());
    EXPECT_PRED2([](Rgb a, Rgb b) { return a.near(b); }, shot.at(wx + 10, wy + 10),
                 kWindowBackground);
    EXPECT_PRED2([](Rgb a, Rgb b) { return a.near(b); }, shot.at(card.x, card.y + 200),
                 kCardBorder);
    EXPECT_PRED2([](Rgb a, Rgb b) { return a.near(b); }, shot.at(card.x + 6, card.y + 200), kCard);
    EXPECT_PRED2([](Rgb a, Rgb b) { return a.near(b); }, shot.at(button.x + 6, button.y + 6),
                 kButtonGreen);
    // The mark's green fills most of the 64x64 logo at the top of the card: 50 of its rows.
    int top = 1 << 20, bottom = -1;
    for (int y = logo.y; y < logo.y + logo.height; ++y)
      for (int x = logo.x; x < logo.x + logo.width; ++x)
        if (shot.at(x, y).near(kMarkGreen)) top = std::min(top, y), bottom = std::max(bottom, y);
    EXPECT_GE(bottom - top, 45);
    EXPECT_GE(top, card.y + 28);
  }

  xdotool({"mousemove", std::to_string(button.x + button.width / 2),
           std::to_string(button.y + button.height / 2)});
  EXPECT_TRUE(eventually([&] {
    return Picture("hover").at(button.x + 6, button.y + 6).near(kHover);
  })) << Picture("hover").at(button.x + 6, button.y + 6);

  press(window, "alt+F4");
  const testing::Shown result = shown.get();
  EXPECT_EQ(result.result, ORVELLE_LOGIN_CLOSED);
  EXPECT_TRUE(request.started().empty());
}

// Without a logo that can be shown, the text "ORV" in the mark's green takes its place.
TEST_F(TkLoginDesktop, WithoutAUsableLogoShowsOrv) {
  const TempDir dir;
  std::ofstream(dir / "not-an-image.png") << "not a picture";
  const std::string missing = dir.file("absent.png"), junk = dir.file("not-an-image.png");
  for (const char* logo : {static_cast<const char*>(nullptr), missing.c_str(), junk.c_str()}) {
    SCOPED_TRACE(logo ? logo : "no logo");
    FakeRequest request(logo);
    ShowThread shown(table(), request.request(), close_window);
    const std::string window = find_window();
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(tcl(".card.logo cget -image"), "");
    EXPECT_EQ(tcl(".card.logo cget -text"), "ORV");
    const Box label = box_of(".card.logo");
    const Picture shot("orv");
    int top = 1 << 20, bottom = -1;
    for (int y = label.y; y < label.y + label.height; ++y)
      for (int x = label.x; x < label.x + label.width; ++x)
        if (shot.at(x, y).near(kMarkGreen, 24))
          top = std::min(top, y), bottom = std::max(bottom, y);
    EXPECT_GT(bottom, top);       // the text is there, in green
    EXPECT_LT(bottom - top, 30);  // and text-high, not a 64-pixel mark
    press(window, "alt+F4");
    EXPECT_EQ(shown.get().result, ORVELLE_LOGIN_CLOSED);
  }
}

TEST_F(TkLoginDesktop, SignsInAfterFailuresAndIgnoresSubmitsWhileBusy) {
  FakeRequest request;
  ShowThread shown(table(), request.request(), close_window);
  const std::string window = find_window();
  ASSERT_FALSE(window.empty());

  type_into(window, "  Łucja  ");
  press(window, "Return");
  EXPECT_EQ(tcl("focus"), kPassword);
  type_into(window, " zaq1 Ż@ł{$x}[exit] ");
  press(window, "Return");
  ASSERT_TRUE(eventually([&] { return request.started().size() == 1; }));
  EXPECT_EQ(request.started()[0], (Credentials{"Łucja", " zaq1 Ż@ł{$x}[exit] "}));
  EXPECT_EQ(tcl(kButton + std::string(" cget -state")), "disabled");
  EXPECT_EQ(tcl(kButton + std::string(" cget -text")), "Signing in…");
  Picture("busy");

  // Submits while the request runs start nothing more.
  press(window, "Return");
  press(window, "Return");
  EXPECT_EQ(tcl("winfo exists .card"), "1");  // both keys handled by now
  EXPECT_EQ(request.started().size(), 1u);

  const struct {
    FakeRequest::Answer answer;
    const char* shown;
  } failures[] = {
      {{false, true, "connection refused"}, "Could not reach server: connection refused"},
      {{false, false, ""}, "Sign-in failed — check credentials"},
      // The server's text is shown as it is, never run.
      {{false, false, "Błąd [exit 3] {$env(HOME)}"}, "Błąd [exit 3] {$env(HOME)}"},
  };
  for (std::size_t i = 0; i < std::size(failures); ++i) {
    SCOPED_TRACE(failures[i].shown);
    if (i > 0) {
      press(window, "Return");
      ASSERT_TRUE(eventually([&] { return request.started().size() == i + 1; }));
      EXPECT_EQ(request.started()[i], request.started()[0]);
    }
    request.answer(failures[i].answer);
    EXPECT_TRUE(eventually([&] {
      return tcl(kError + std::string(" cget -text")) == failures[i].shown;
    })) << tcl(kError + std::string(" cget -text"));
    EXPECT_EQ(tcl(kButton + std::string(" cget -state")), "normal");
    EXPECT_EQ(tcl(kButton + std::string(" cget -text")), "Sign in & start tracking");
  }
  Picture("failed");

  press(window, "Return");
  ASSERT_TRUE(eventually([&] { return request.started().size() == 4; }));
  request.answer({true, false, ""});
  ASSERT_TRUE(shown.finished(std::chrono::seconds(10)));
  const testing::Shown result = shown.get();
  EXPECT_EQ(result.result, ORVELLE_LOGIN_SIGNED_IN);
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(window_gone());
}

// Tcl holds a character beyond the BMP as a surrogate pair; the agent gets and gives plain UTF-8.
TEST_F(TkLoginDesktop, TextBeyondTheBmpCrossesAsUtf8) {
  FakeRequest request;
  ShowThread shown(table(), request.request(), close_window);
  const std::string window = find_window();
  ASSERT_FALSE(window.empty());
  type_into(window, "jo");
  press(window, "Return");
  // xdotool types no emoji, and Tcl 8.6 reads no \U escape beyond the BMP: the bytes go in.
  tcl(std::string(kPassword) + " insert end p[encoding convertfrom utf-8 \\xF0\\x9F\\x94\\x91]");
  press(window, "Return");
  ASSERT_TRUE(eventually([&] { return request.started().size() == 1; }));
  EXPECT_EQ(request.started()[0], (Credentials{"jo", "p\U0001F511"}));
  request.answer({false, false, "\U0001F511 expired"});
  EXPECT_TRUE(
      eventually([&] { return tcl(kError + std::string(" cget -text")) == "\U0001F511 expired"; }));
  // In Tcl the key is one surrogate pair (2 of the 10); taken as raw bytes it would be 4.
  EXPECT_EQ(tcl("string length [" + std::string(kError) + " cget -text]"), "10");
  close_window();
  EXPECT_EQ(shown.get().result, ORVELLE_LOGIN_CLOSED);
}

// An error inside the window's event handling ends the window with Tk's message, instead of
// Tk's error dialog.
TEST_F(TkLoginDesktop, AFailureInTheEventLoopEndsTheWindow) {
  FakeRequest request;
  ShowThread shown(table(), request.request(), close_window);
  ASSERT_FALSE(find_window().empty());
  tcl("after idle {error {the loop broke}}");
  ASSERT_TRUE(shown.finished(std::chrono::seconds(10)));
  const testing::Shown result = shown.get();
  EXPECT_EQ(result.result, ORVELLE_LOGIN_FAILED);
  EXPECT_EQ(result.error, "the loop broke");
  EXPECT_TRUE(window_gone());
}

// Each case in a window of its own: show() again and again in one process, on a new thread each
// time.
TEST_F(TkLoginDesktop, AnEmptyFieldStartsNoRequest) {
  const struct {
    const char* username;
    const char* password;
  } cases[] = {{"", ""}, {"   ", "secret"}, {"jo", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.username + "' '" + c.password + "'");
    FakeRequest request;
    ShowThread shown(table(), request.request(), close_window);
    const std::string window = find_window();
    ASSERT_FALSE(window.empty());
    if (*c.username) type_into(window, c.username);
    press(window, "Return");
    if (*c.password) type_into(window, c.password);
    press(window, "Return");
    EXPECT_EQ(tcl(kError + std::string(" cget -text")), "Enter your username and password.");
    EXPECT_EQ(tcl(kButton + std::string(" cget -state")), "normal");
    EXPECT_TRUE(request.started().empty());
    press(window, "alt+F4");
    EXPECT_EQ(shown.get().result, ORVELLE_LOGIN_CLOSED);
  }
}

// A server that never answers: the window keeps working and closes at once; the answer that
// comes after show() has returned changes nothing, and the next window works.
TEST_F(TkLoginDesktop, ClosingWhileTheRequestRunsReturnsAtOnce) {
  auto request = std::make_unique<FakeRequest>();
  {
    ShowThread shown(table(), request->request(), close_window);
    const std::string window = find_window();
    ASSERT_FALSE(window.empty());
    type_into(window, "jo");
    press(window, "Return");
    type_into(window, "pw");
    press(window, "Return");
    ASSERT_TRUE(eventually([&] { return request->started().size() == 1; }));

    // Still drawing: the pointer over the button turns it darker.
    xdotool({"mousemove", "5", "5"});
    const Box button = box_of(kButton);
    xdotool({"mousemove", std::to_string(button.x + button.width / 2),
             std::to_string(button.y + button.height / 2)});
    EXPECT_TRUE(eventually(
        [&] { return Picture("busy-hover").at(button.x + 6, button.y + 6).near(kHover); }));

    press(window, "alt+F4");
    ASSERT_TRUE(shown.finished(std::chrono::seconds(10)));
    EXPECT_EQ(shown.get().result, ORVELLE_LOGIN_CLOSED);
  }
  request->answer({true, false, ""});  // too late
  request.reset();                     // its thread has delivered and ended

  FakeRequest next;
  ShowThread shown(table(), next.request(), close_window);
  const std::string window = find_window();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(tcl(kError + std::string(" cget -text")), "");
  press(window, "alt+F4");
  EXPECT_EQ(shown.get().result, ORVELLE_LOGIN_CLOSED);
}

}  // namespace
}  // namespace orvelle
