// The Linux backend against fake tools (shell scripts on a PATH of their own), real /proc entries
// and real processes; plus the fallback backend and the choice of backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "helpers.h"
#include "platform/fallback.h"
#include "platform/linux.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace orvelle {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The name this test program runs under (longer than the kernel's 15 bytes).
std::string own_name() {
  return fs::read_symlink("/proc/self/exe").filename().string();
}

const std::string kRoot = "echo '_NET_ACTIVE_WINDOW(WINDOW): window id # 0x1e00007, 0x0'";

// An xprop that answers the root query with `root` and the window query (only for the id
// 0x1e00007) with `props`.
std::string xprop(const std::string& root, const std::string& props) {
  return "if [ \"$1\" = -root ]; then " + root + "; exit; fi\n[ \"$2\" = 0x1e00007 ] || exit 1\n" +
         props;
}

// An xdotool with one answer per sub-command; a sub-command left out exits 1.
std::string xdotool(const std::string& active, const std::string& name, const std::string& pid) {
  return "case \"$1\" in\n getactivewindow) " + active +
         ";;\n getwindowname) [ \"$2\" = 0x42 ] && " + name +
         ";;\n getwindowpid) [ \"$2\" = 0x42 ] && " + pid + ";;\n *) exit 1;;\nesac";
}

// An xprop that answers only the name query for window 0x42, with what follows.
const std::string kNameQuery = "[ \"$1 $2 $3 $4\" = '-id 0x42 _NET_WM_NAME WM_NAME' ] || exit 1\n";

struct WindowCase {
  const char* what;
  std::map<std::string, std::string> tools;
  std::optional<ActiveWindow> want;  // app "SELF" stands for this test program's name
};

TEST(LinuxBackend, ActiveWindowFromFakeTools) {
  const std::string self = std::to_string(::getpid());
  const std::string active = "echo '  0x42 '";
  const WindowCase cases[] = {
      {"no tools", {}, std::nullopt},
      {"xdotool: title trimmed, pid named",
       {{"xdotool", xdotool(active, "echo '  Grüße – Editor  '", "echo " + self)}},
       ActiveWindow{"SELF", "Grüße – Editor", ::getpid()}},
      {"getwindowpid prints junk",
       {{"xdotool", xdotool(active, "echo T", "echo 12ab")}},
       ActiveWindow{"unknown", "T", std::nullopt}},
      {"getwindowpid and getwindowname fail",
       {{"xdotool", xdotool(active, "exit 1", "exit 1")}},
       ActiveWindow{"unknown", "", std::nullopt}},
      {"getwindowpid 0",
       {{"xdotool", xdotool(active, "echo T", "echo 0")}},
       ActiveWindow{"unknown", "T", 0}},
      {"getactivewindow fails, no xprop", {{"xdotool", xdotool("exit 1", "", "")}}, std::nullopt},
      {"getactivewindow prints nothing: xprop route",
       {{"xdotool", xdotool("true", "", "")},
        {"xprop", xprop(kRoot, "echo '_NET_WM_NAME(UTF8_STRING) = \"via xprop\"'")}},
       ActiveWindow{"unknown", "via xprop", std::nullopt}},
      {"xprop: quoted title, junk pid, class wins",
       {{"xdotool", xdotool("exit 1", "", "")},
        {"xprop", xprop(kRoot,
                        "/bin/cat <<'E'\n_NET_WM_NAME(UTF8_STRING) = \"\"Hi\" = there\"\"\n"
                        "_NET_WM_PID(CARDINAL) = 12x\nWM_CLASS(STRING) = \"inst\", \"Klass\"\nE")}},
       ActiveWindow{"Klass", "Hi\" = there", std::nullopt}},
      {"xprop: empty last class entry keeps the earlier one",
       {{"xprop", xprop(kRoot,
                        "/bin/cat <<'E'\nWM_CLASS(STRING) = \"a\", \"First\"\n"
                        "WM_CLASS(STRING) = \"b\", \"\"\nignored line\nE")}},
       ActiveWindow{"First", "", std::nullopt}},
      {"xprop: pid names the process over the class",
       {{"xprop", xprop(kRoot, "/bin/cat <<E\n_NET_WM_PID(CARDINAL) = " + self +
                                   "\nWM_CLASS(STRING) = \"i\", \"Klass\"\nE")}},
       ActiveWindow{"SELF", "", ::getpid()}},
      {"xprop: pid 0 keeps the class",
       {{"xprop", xprop(kRoot,
                        "/bin/cat <<E\n_NET_WM_PID(CARDINAL) = 0\nWM_CLASS(STRING) = \"i\", "
                        "\"Klass\"\nE")}},
       ActiveWindow{"Klass", "", 0}},
      {"xprop: no 0x in the root answer",
       {{"xprop", xprop("echo '_NET_ACTIVE_WINDOW:  not found.'", "echo 'WM_CLASS = \"x\"'")}},
       std::nullopt},
      {"xprop: window query fails", {{"xprop", xprop(kRoot, "exit 1")}}, std::nullopt},
      {"xprop: window query prints nothing", {{"xprop", xprop(kRoot, "true")}}, std::nullopt},
      // Titles that xdotool printed from WM_NAME as it is stored (xterm and older programs).
      {"xdotool: COMPOUND_TEXT with escape sequences decoded",
       {{"xdotool",
         xdotool(active, "printf 'a \\033%%G\\342\\200\\224\\033%%@ \\351t\\351\\n'", "exit 1")}},
       ActiveWindow{"unknown", "a — été", std::nullopt}},
      {"xdotool: Latin-1 bytes, and xprop says WM_NAME is STRING",
       {{"xdotool", xdotool(active, "printf 'Caf\\351\\n'", "exit 1")},
        {"xprop", kNameQuery + "echo '_NET_WM_NAME:  not found.'; echo 'WM_NAME(STRING) = \"x\"'"}},
       ActiveWindow{"unknown", "Café", std::nullopt}},
      {"xdotool: invalid UTF-8 from _NET_WM_NAME stays sanitised",
       {{"xdotool", xdotool(active, "printf 'Caf\\351\\n'", "exit 1")},
        {"xprop", kNameQuery + "echo '_NET_WM_NAME(UTF8_STRING) = \"x\"'; echo "
                               "'WM_NAME(STRING) = \"x\"'"}},
       ActiveWindow{"unknown", "Caf\uFFFD", std::nullopt}},
      {"xdotool: Latin-1 bytes, no xprop to tell",
       {{"xdotool", xdotool(active, "printf 'Caf\\351\\n'", "exit 1")}},
       ActiveWindow{"unknown", "Caf\uFFFD", std::nullopt}},
      {"xdotool hangs, no xprop", {{"xdotool", "exec /bin/sleep 30"}}, std::nullopt},
      {"title query hangs",
       {{"xdotool", xdotool(active, "exec /bin/sleep 30", "echo 7x")}},
       ActiveWindow{"unknown", "", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (const auto& [name, body] : c.tools) testing::write_tool(dir.path(), name, body);
    testing::ScopedEnv path("PATH", dir.str());
    auto want = c.want;
    if (want && want->app == "SELF") want->app = own_name();
    EXPECT_EQ(LinuxBackend().get_active_window(), want);
  }
  EXPECT_TRUE(testing::no_children());
}

TEST(LinuxBackend, IdleSecondsFromFakeXprintidle) {
  const std::pair<const char*, double> cases[] = {
      {"", 0.0},  // no xprintidle at all
      {"echo 250", 0.25},
      {"printf ' 1500 \\n'", 1.5},
      {"echo 0", 0.0},
      {"true", 0.0},
      {"echo 12a", 0.0},
      {"echo -5", 0.0},
      {"echo 250; exit 1", 0.0},
      {"exec /bin/sleep 30", 0.0},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    TempDir dir;
    if (*body) testing::write_tool(dir.path(), "xprintidle", body);
    testing::ScopedEnv path("PATH", dir.str());
    EXPECT_EQ(LinuxBackend().get_idle_seconds(), want);
  }
}

TEST(LinuxBackend, RealToolsWithoutADisplayGiveNothing) {
  if (!process::have("xdotool") || !process::have("xprop") || !process::have("xprintidle"))
    GTEST_SKIP() << "X11 tools not installed";
  testing::ScopedEnv display("DISPLAY", std::nullopt);
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  LinuxBackend b;
  EXPECT_EQ(b.get_active_window(), std::nullopt);
  EXPECT_EQ(b.get_idle_seconds(), 0.0);
}

TEST(LinuxBackend, ProcessNames) {
  TempDir dir;
  // Copies of sleep under names of different kinds; the kernel keeps 15 bytes of each.
  const std::string long_name = "orvelle-sleeper-with-a-long-name";
  const std::string odd_name = "we ird) (name";
  for (const auto& n : {long_name, odd_name}) fs::copy_file("/bin/sleep", dir.path() / n);
  const std::string long_path = (dir.path() / long_name).string();

  struct Case {
    const char* what;
    std::string path, argv0, want;
  };
  const Case cases[] = {
      {"completed from the command line", long_path, long_path, long_name},
      {"command line by bare name", long_path, long_name, long_name},
      {"command line names something else", long_path, "other", long_name.substr(0, 15)},
      {"parentheses and spaces", (dir.path() / odd_name).string(), "x", odd_name},
  };
  LinuxBackend b;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TestChild child(c.path, {c.argv0, "30"});
    // The parent may run on before the new program's command line is in place.
    const std::string cmdline = "/proc/" + std::to_string(child.pid()) + "/cmdline";
    testing::eventually([&] { return !testing::read_file(cmdline).empty(); },
                        std::chrono::seconds(1));
    EXPECT_EQ(process_info_name(child.pid()), c.want);
    EXPECT_EQ(b._process_name(child.pid()), c.want);
  }
  EXPECT_EQ(b._process_name(::getpid()), own_name());
  EXPECT_EQ(b._process_name(std::nullopt), "unknown");
  EXPECT_EQ(b._process_name(0), "unknown");
  // Beyond the largest pid the kernel hands out: no such process.
  const long long beyond = std::stoll(testing::read_file("/proc/sys/kernel/pid_max")) + 1;
  EXPECT_EQ(process_info_name(beyond), std::nullopt);
  EXPECT_EQ(b._process_name(beyond), "unknown");
}

TEST(PlatformFacade, BackendChoice) {
  const std::pair<const char*, const char*> cases[] = {
      {"Linux", "linux"},    {"FreeBSD", "fallback"}, {"", "fallback"},
      {"linux", "fallback"}, {"Windows", "fallback"}, {"Darwin", "macos"},
  };
  for (const auto& [system, name] : cases) EXPECT_EQ(make_backend(system)->backend_name(), name);

  // This is a Linux machine; the choice holds for the whole run.
  EXPECT_EQ(backend_name(), "linux");
  EXPECT_EQ(&platform(), &platform());
}

TEST(PlatformFacade, FallbackAnswersNothing) {
  auto b = make_backend("FreeBSD");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b->backend_name(), "fallback");
    EXPECT_EQ(b->get_active_window(), std::nullopt);
    EXPECT_EQ(b->get_idle_seconds(), 0.0);
  }
}

}  // namespace
}  // namespace orvelle
