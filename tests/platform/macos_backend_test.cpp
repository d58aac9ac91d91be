// The macOS backend: its window-list scan over a fake Quartz table, its AppleScript and ioreg
// routes against fake osascript and ioreg scripts (real child processes on a PATH of their own),
// and the backend the facade gives for "Darwin", whose real Quartz table is not available here.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "helpers.h"
#include "platform/macos.h"
#include "platform/macos_parse.h"
#include "platform/platform.h"
#include "platform/quartz.h"
#include "support/fake_quartz.h"

namespace orvelle {
namespace {

using testing::FakeQuartz;
using testing::TempDir;

// An osascript that answers `body` only when asked the frontmost application's name, exactly.
std::string osascript(const std::string& body) {
  return "[ $# = 2 ] && [ \"$1\" = -e ] && [ \"$2\" = 'tell application \"System Events\" to get "
         "name of first application process whose frontmost is true' ] || exit 3\n" +
         body;
}

// An ioreg that answers `body` only for `ioreg -c IOHIDSystem`.
std::string ioreg(const std::string& body) {
  return "[ \"$*\" = '-c IOHIDSystem' ] || exit 3\n" + body;
}

// Fake tools in a directory of their own, which is all of PATH while the object lives.
class FakeTools {
 public:
  explicit FakeTools(const std::map<std::string, std::string>& tools) {
    for (const auto& [name, body] : tools) testing::write_tool(dir_.path(), name, body);
  }

 private:
  TempDir dir_;
  testing::ScopedEnv path_{"PATH", dir_.str()};
};

// One on-screen window's description; an absent member is a key the description lacks.
struct Win {
  std::optional<long long> layer;
  std::optional<std::string> owner;
  std::optional<std::string> name;
  std::optional<long long> pid;
  bool name_converts = true;
  bool owner_converts = true;
};

const void* describe(FakeQuartz& q, const Win& w) {
  const quartz::Calls& c = q.calls();
  std::vector<std::pair<quartz::CFStringRef, const void*>> entries;
  if (w.layer) entries.emplace_back(c.kCGWindowLayer, q.number(*w.layer));
  if (w.owner) entries.emplace_back(c.kCGWindowOwnerName, q.string(*w.owner, w.owner_converts));
  if (w.name) entries.emplace_back(c.kCGWindowName, q.string(*w.name, w.name_converts));
  if (w.pid) entries.emplace_back(c.kCGWindowOwnerPID, q.number(*w.pid));
  return q.dictionary(entries);
}

// What the fake osascript names when the window list gives nothing.
const ActiveWindow kFrontmost{"Finder", "", std::nullopt};

TEST(MacosBackend, WindowListScan) {
  struct Case {
    const char* what;
    std::optional<std::vector<Win>> windows;  // absent: the call returns no list
    std::optional<ActiveWindow> want;
  };
  const Case cases[] = {
      {"a menu above a normal window",
       std::vector<Win>{{25, "SystemUIServer", "Menu", 90},
                        {0, "Safari", "Start Page", 501},
                        {0, "Mail", "Inbox", 502}},
       ActiveWindow{"Safari", "Start Page", 501}},
      {"only layers other than 0, and one without a layer",
       std::vector<Win>{{24, "Dock", "Dock", 80},
                        {-20, "Window Server", "", 60},
                        {std::nullopt, "Ghost", "no layer", 70}},
       kFrontmost},
      {"no name and no owner", std::vector<Win>{{0, std::nullopt, std::nullopt, 77}},
       ActiveWindow{"unknown", "", 77}},
      {"empty name and owner", std::vector<Win>{{0, "", "", 78}}, ActiveWindow{"unknown", "", 78}},
      {"no pid", std::vector<Win>{{0, "Terminal", "zsh", std::nullopt}},
       ActiveWindow{"Terminal", "zsh", std::nullopt}},
      {"pid 0", std::vector<Win>{{0, "Terminal", "zsh", 0}},
       ActiveWindow{"Terminal", "zsh", std::nullopt}},
      {"a title beyond ASCII", std::vector<Win>{{0, "Vorschau", "Grüße – 日本語 🎉.pdf", 5}},
       ActiveWindow{"Vorschau", "Grüße – 日本語 🎉.pdf", 5}},
      {"a title that does not convert to UTF-8",
       std::vector<Win>{{0, "Notes", "\xed\xa0\x80 lone surrogate", 5, false}}, kFrontmost},
      {"an owner that does not convert to UTF-8",
       std::vector<Win>{{0, "Notes", "t", 5, true, false}}, kFrontmost},
      {"no list", std::nullopt, kFrontmost},
      {"an empty list", std::vector<Win>{}, kFrontmost},
  };
  FakeTools tools({{"osascript", osascript("echo Finder")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeQuartz q;
    if (c.windows) {
      q.windows->clear();
      for (const Win& w : *c.windows) q.windows->push_back(describe(q, w));
    } else {
      q.windows.reset();
    }
    EXPECT_EQ(MacosBackend(q.calls()).get_active_window(), c.want);
    using Query = std::pair<quartz::CGWindowListOption, quartz::CGWindowID>;
    EXPECT_EQ(
        q.window_list_queries,
        (std::vector<Query>{{quartz::kCGWindowListOptionOnScreenOnly, quartz::kCGNullWindowID}}));
    EXPECT_EQ(q.outstanding(), 0u);
    EXPECT_EQ(q.stray_releases, 0);
  }
}

TEST(MacosBackend, WindowListSkipsWhatIsNotAWindow) {
  FakeQuartz q;
  // A description whose layer is text, and an entry that is no description at all.
  q.windows->push_back(q.dictionary({{q.calls().kCGWindowLayer, q.string("0")},
                                     {q.calls().kCGWindowOwnerName, q.string("Odd")}}));
  q.windows->push_back(q.number(0));
  q.windows->push_back(describe(q, {0, "TextEdit", "Untitled", 9}));
  EXPECT_EQ(MacosBackend(q.calls())._active_via_quartz(),
            (ActiveWindow{"TextEdit", "Untitled", 9}));
  EXPECT_EQ(q.outstanding(), 0u);
}

TEST(MacosBackend, AppleScriptRoute) {
  const std::pair<const char*, std::optional<ActiveWindow>> cases[] = {
      {"", std::nullopt},  // no osascript at all
      {"echo '  Google Chrome  '", ActiveWindow{"Google Chrome", "", std::nullopt}},
      {"printf 'Caf\\351\\n'", ActiveWindow{"Caf\uFFFD", "", std::nullopt}},
      {"printf ' \\n\\t \\n'", ActiveWindow{"unknown", "", std::nullopt}},
      {"true", ActiveWindow{"unknown", "", std::nullopt}},
      {"echo Finder; exit 1", std::nullopt},
      {"exec /bin/sleep 30", std::nullopt},
  };
  // No Quartz at all: the window query is osascript's answer alone.
  const quartz::Calls none;
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    std::map<std::string, std::string> tools;
    if (*body) tools.emplace("osascript", osascript(body));
    FakeTools fake(tools);
    EXPECT_EQ(MacosBackend(none).get_active_window(), want);
  }
  EXPECT_TRUE(testing::no_children());
}

TEST(MacosBackend, IdleFromIoreg) {
  const std::string line = "echo '    | |   \"HIDIdleTime\" = ";
  const std::pair<std::string, double> cases[] = {
      {"", 0.0},  // no ioreg at all
      {line + "1000000000'", 1.0},
      {"echo '+-o IOHIDSystem  <class IOHIDSystem>'\n" + line + "<00 01>'\n" + line + "'\n" + line +
           "12ab'\n" + line + "2500000000'\n" + line + "7'",
       2.5},
      {"echo '\"HIDIdleTime\"=  250000000  '", 0.25},
      {line + "3000000000'; exit 1", 3.0},  // the exit status plays no part
      {"echo 'HIDIdleTime 5000000000'", 0.0},
      {"echo '\"SomethingElse\" = 5000000000'", 0.0},
      {"true", 0.0},
      {line + "1000000000'; exec /bin/sleep 30", 0.0},
  };
  const quartz::Calls none;
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    std::map<std::string, std::string> tools;
    if (!body.empty()) tools.emplace("ioreg", ioreg(body));
    FakeTools fake(tools);
    EXPECT_EQ(MacosBackend(none).get_idle_seconds(), want);
  }
  EXPECT_TRUE(testing::no_children());
}

TEST(MacosBackend, IdleFromTheEventSourceBeforeIoreg) {
  FakeTools tools({{"ioreg", ioreg("echo '\"HIDIdleTime\" = 9000000000'")}});
  const std::pair<double, double> cases[] = {
      {12.25, 12.25},
      {0.0, 0.0},
      {-1.0, 9.0},  // no clock gives that: the call failed, ioreg answers
      {std::numeric_limits<double>::quiet_NaN(), 9.0},
  };
  for (const auto& [reported, want] : cases) {
    SCOPED_TRACE(reported);
    FakeQuartz q;
    q.idle_seconds = reported;
    EXPECT_EQ(MacosBackend(q.calls()).get_idle_seconds(), want);
    using Query = std::pair<quartz::CGEventSourceStateID, quartz::CGEventType>;
    EXPECT_EQ(q.idle_queries, (std::vector<Query>{{quartz::kCGEventSourceStateHIDSystemState,
                                                   quartz::kCGAnyInputEventType}}));
  }
}

TEST(MacosBackend, IoregReader) {
  using macos_parse::ioreg_idle_seconds;
  EXPECT_EQ(ioreg_idle_seconds("\"HIDIdleTime\" = 1500000000\r\n"), 1.5);
  EXPECT_EQ(ioreg_idle_seconds("HIDIdleTime = 1 = 2\nHIDIdleTime=4000000000"), 4.0);
  // More digits than any integer holds: still a number of nanoseconds.
  EXPECT_DOUBLE_EQ(ioreg_idle_seconds("HIDIdleTime = 1" + std::string(30, '0')).value_or(0), 1e21);
  EXPECT_EQ(ioreg_idle_seconds("HIDIdleTime = 1" + std::string(400, '0')), std::nullopt);
  EXPECT_EQ(ioreg_idle_seconds("HIDIdleTime = -5\nHIDIdleTime = 5 s"), std::nullopt);
}

TEST(MacosBackend, DarwinGivesTheMacosBackendWhoseQuartzIsNotAvailableHere) {
  // Nothing of Quartz exists on this system: the real table loads empty, with the loader's reason.
  const quartz::Calls& real = quartz::system_calls();
  EXPECT_FALSE(real.has_window_list());
  EXPECT_FALSE(real.has_idle());
  EXPECT_FALSE(real.has_capture());
  EXPECT_NE(quartz::load_error().find("CoreFoundation"), std::string::npos) << quartz::load_error();
  EXPECT_EQ(&quartz::system_calls(), &real);

  FakeTools tools({{"osascript", osascript("echo Finder")},
                   {"ioreg", ioreg("echo '\"HIDIdleTime\" = 4200000000'")}});
  auto backend = make_backend("Darwin");
  EXPECT_EQ(backend->backend_name(), "macos");
  EXPECT_EQ(backend->get_active_window(), kFrontmost);
  EXPECT_EQ(backend->get_idle_seconds(), 4.2);
}

}  // namespace
}  // namespace orvelle
