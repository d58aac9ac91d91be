// The focus extension (GNOME 43 form) in a real headless gnome-shell, asked through real D-Bus
// calls: what Get answers and Changed sends as native Wayland windows map, are retitled and close;
// how the shell reports the extension when it is missing, installed, enabled, or installed after
// the shell started; that turning it off and on again leaves nothing behind. And the harness
// itself: the session's environment, input through Mutter, and the cleanup.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/gnome_desktop.h"

namespace orvelle::testing {
namespace {

const std::string kUuid = "orvelle-focus@orvelle.example";
const std::string kName = "org.orvelle.Focus";
const std::string kPath = "/org/orvelle/Focus";

std::filesystem::path extension_dir() {
  return std::filesystem::path(ORVELLE_SOURCE_DIR) / "gnome-extension" / kUuid;
}

struct Focus {
  bool has_window = false;
  std::string app, title;
  uint32_t pid = 0;
  bool operator==(const Focus&) const = default;
  // As `gdbus call` prints the reply of Get.
  std::string text() const {
    return std::string("(") + (has_window ? "true" : "false") + ", '" + app + "', '" + title +
           "', uint32 " + std::to_string(pid) + ")";
  }
};
std::ostream& operator<<(std::ostream& out, const Focus& f) {
  return out << f.text();
}

const Focus kNoWindow{};

std::optional<Focus> focus_of(GVariant* v) {
  if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE("(bssu)"))) return std::nullopt;
  gboolean has = FALSE;
  const gchar* app = nullptr;
  const gchar* title = nullptr;
  guint32 pid = 0;
  g_variant_get(v, "(b&s&su)", &has, &app, &title, &pid);
  return Focus{has != FALSE, app, title, pid};
}

std::optional<Focus> get_focus(const GnomeSession& session) {
  const OwnedVariant reply = session.call_sync(kName, kPath, kName, "Get", nullptr);
  return focus_of(reply.get());
}

// The shell's 'state' of an extension (1 enabled, 2 disabled, 6 initialized...); nullopt when
// the shell does not know it (an empty answer) or the call fails.
std::optional<int> extension_state(const GnomeSession& session) {
  const auto info = session.extension_info(kUuid);
  if (!info || !info->count("state")) return std::nullopt;
  return static_cast<int>(std::stod(info->at("state")));
}

std::string info_text(const std::optional<std::map<std::string, std::string>>& info) {
  if (!info) return "(call failed)";
  std::string out = "{";
  for (const auto& [k, v] : *info) out += "'" + k + "': " + v + ", ";
  return out + "}";
}

TEST(GnomeFocusExtension, AnswersAndAnnouncesTheFocusedWindow) {
  SKIP_WITHOUT_GNOME();
  const auto session = GnomeSession::start({.install = {extension_dir()}, .enable = {kUuid}});
  ASSERT_TRUE(session->running()) << session->error();
  ASSERT_TRUE(eventually([&] { return session->name_has_owner(kName); })) << session->log();
  SignalWatch changes(session->bus(), kName, kPath);

  std::unique_ptr<GnomeTestWindow> first, second;
  const std::string retitled = "Zweites Fenster \u2014 \u00fc\u00df \u65e5\u672c\u8a9e \u2713";
  const auto open = [&](std::unique_ptr<GnomeTestWindow>& w, const char* app, const char* title) {
    w = std::make_unique<GnomeTestWindow>(*session, app, title);
    EXPECT_TRUE(w->ready()) << w->error();
    return w->ready();
  };
  const auto window = [](const std::unique_ptr<GnomeTestWindow>& w, const std::string& title) {
    return Focus{true, w->app_id(), title, static_cast<uint32_t>(w->pid())};
  };
  struct Step {
    const char* what;
    std::function<bool()> act;
    std::function<Focus()> expected;
    std::string gone;  // a title no answer may carry any more once the step is done
  };
  const std::vector<Step> steps{
      {"nothing open", [] { return true; }, [] { return kNoWindow; }, ""},
      {"a native window maps (app id with its case)",
       [&] { return open(first, "Orvelle.Test.First", "First"); },
       [&] { return window(first, "First"); }, ""},
      {"a second window maps after it",
       [&] { return open(second, "orvelle.test.second", "Second"); },
       [&] { return window(second, "Second"); }, ""},
      {"the focused window takes a non-ASCII title", [&] { return second->set_title(retitled); },
       [&] { return window(second, retitled); }, ""},
      {"the focused window closes", [&] { return second->close(); },
       [&] { return window(first, "First"); }, retitled},
      {"the last window closes", [&] { return first->close(); }, [] { return kNoWindow; }, "First"},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    const Focus expected = step.expected();
    std::optional<Focus> got;
    EXPECT_TRUE(eventually([&] { return (got = get_focus(*session)) == expected; }))
        << (got ? got->text() : "no answer") << " instead of " << expected;
    // What the user's own programs get: the same answer.
    const RunResult user_call = session->gdbus_call(kName, kPath, kName + ".Get");
    EXPECT_EQ(user_call.out, expected.text() + "\n") << user_call.err;
    if (i == 0) continue;  // no change yet, nothing announced
    // Changed reaches the new state; whatever came before it in this step (a moment without
    // focus between two windows) never names a window that is gone.
    for (;;) {
      const auto signal = changes.next();
      ASSERT_TRUE(signal) << "no Changed to " << expected;
      EXPECT_EQ(signal->name, "Changed");
      const std::optional<Focus> sent = focus_of(signal->args.get());
      ASSERT_TRUE(sent) << variant_text(signal->args.get());
      if (!step.gone.empty()) {
        EXPECT_NE(sent->title, step.gone);
      }
      if (*sent == expected) break;
    }
  }
}

TEST(GnomeFocusExtension, StateAsTheShellReportsIt) {
  SKIP_WITHOUT_GNOME();
  struct Setup {
    const char* what;
    bool installed_before_start;
    bool enabled;
    bool installed_after_start;
    std::optional<int> state;  // nullopt: the shell does not know the extension
  };
  const std::vector<Setup> setups{
      {"not installed", false, false, false, std::nullopt},
      {"installed, not enabled", true, false, false, 6},
      {"installed and enabled", true, true, false, 1},
      // The shell reads the extension folder once, when it starts: an extension installed (and
      // enabled) while it runs is unknown to it until the user logs in again.
      {"enabled, installed after the shell started", false, true, true, std::nullopt},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.what);
    GnomeOptions options;
    if (setup.installed_before_start) options.install.push_back(extension_dir());
    if (setup.enabled) options.enable.push_back(kUuid);
    const auto session = GnomeSession::start(options);
    ASSERT_TRUE(session->running()) << session->error();
    if (setup.installed_after_start) {
      ASSERT_TRUE(session->install_extension(extension_dir()));
      const RunResult enable = session->run({"gnome-extensions", "enable", kUuid});
      EXPECT_NE(enable.status, 0) << "gnome-extensions enable took an extension the shell "
                                     "does not know: "
                                  << enable.out << enable.err;
    }
    const auto info = session->extension_info(kUuid);
    ASSERT_TRUE(info);
    EXPECT_EQ(extension_state(*session), setup.state) << info_text(info);
    if (!setup.state) {
      EXPECT_TRUE(info->empty()) << info_text(info);
    }
    const bool serves = setup.state == 1;
    if (serves) {
      EXPECT_EQ(info->at("uuid"), "'" + kUuid + "'");
      EXPECT_EQ(info->at("error"), "''");
      EXPECT_EQ(info->at("path"), "'" + (session->extensions_dir() / kUuid).string() + "'");
      EXPECT_TRUE(eventually([&] { return session->name_has_owner(kName); }));
    } else {
      EXPECT_FALSE(session->name_has_owner(kName));
      const RunResult call = session->gdbus_call(kName, kPath, kName + ".Get");
      EXPECT_NE(call.status, 0) << call.out;
    }
  }
}

TEST(GnomeFocusExtension, TurnedOffAndOnAgainLeavesNothingBehind) {
  SKIP_WITHOUT_GNOME();
  const auto session = GnomeSession::start({.install = {extension_dir()}, .enable = {kUuid}});
  ASSERT_TRUE(session->running()) << session->error();
  GnomeTestWindow window(*session, "Orvelle.Test.Cycle", "Cycle");
  ASSERT_TRUE(window.ready()) << window.error();
  const Focus cycle{true, window.app_id(), "Cycle", static_cast<uint32_t>(window.pid())};
  ASSERT_TRUE(eventually([&] { return get_focus(*session) == cycle; }));

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(session->run({"gnome-extensions", "disable", kUuid}).status, 0);
    EXPECT_TRUE(eventually([&] { return extension_state(*session) == 2; }));
    EXPECT_TRUE(eventually([&] { return !session->name_has_owner(kName); }));
    ASSERT_EQ(session->run({"gnome-extensions", "enable", kUuid}).status, 0);
    EXPECT_TRUE(eventually([&] { return get_focus(*session) == cycle; }));
  }

  // A handler left over from an earlier round would announce a title a second time, or fail on
  // its unexported object and show as an error of the extension.
  SignalWatch changes(session->bus(), kName, kPath);
  ASSERT_TRUE(window.set_title("Cycle A"));
  ASSERT_TRUE(window.set_title("Cycle B"));
  std::vector<std::string> titles;
  while (titles.empty() || titles.back() != "Cycle B") {
    const auto signal = changes.next();
    ASSERT_TRUE(signal) << "no Changed to Cycle B";
    titles.push_back(focus_of(signal->args.get()).value_or(kNoWindow).title);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Cycle A", "Cycle B"}));
  EXPECT_EQ(extension_state(*session), 1);
  EXPECT_EQ(session->extension_info(kUuid)->at("error"), "''");
  EXPECT_EQ(session->log().find("JS ERROR"), std::string::npos) << session->log();
}

TEST(GnomeHarness, SessionEnvironmentInputAndCleanup) {
  SKIP_WITHOUT_GNOME();
  std::filesystem::path dir;
  pid_t shell = -1;
  {
    const auto session = GnomeSession::start();
    ASSERT_TRUE(session->running()) << session->error();
    dir = session->dir();
    shell = session->shell_pid();
    EXPECT_EQ(session->overview_active(), false);

    const auto env = session->env();
    for (const char* name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                             "DBUS_SYSTEM_BUS_ADDRESS", "HOME", "XDG_CONFIG_HOME"})
      EXPECT_FALSE(env.count(name) == 0 || env.at(name).empty()) << name;
    EXPECT_EQ(env.at("XDG_CURRENT_DESKTOP"), "GNOME");
    EXPECT_EQ(env.at("XDG_SESSION_TYPE"), "wayland");
    const RunResult seen = session->run({"sh", "-c",
                                         "id -un; echo \"$DBUS_SESSION_BUS_ADDRESS\"; "
                                         "gsettings get org.gnome.shell enabled-extensions"});
    EXPECT_EQ(seen.out, session->user() + "\n" + env.at("DBUS_SESSION_BUS_ADDRESS") + "\n@as []\n")
        << seen.err;

    // The shell's introspection is closed to ordinary programs: what the extension is for.
    const RunResult introspect = session->gdbus_call(
        "org.gnome.Shell", "/org/gnome/Shell/Introspect", "org.gnome.Shell.Introspect.GetWindows");
    EXPECT_NE(introspect.status, 0);
    EXPECT_NE(introspect.err.find("AccessDenied"), std::string::npos) << introspect.err;

    // Idle time grows without input and starts again from the pointer moving.
    std::optional<uint64_t> idle;
    ASSERT_TRUE(eventually([&] { return (idle = session->idle_time()) && *idle >= 1000; }));
    ASSERT_TRUE(session->move_pointer()) << session->error();
    std::optional<uint64_t> after;
    EXPECT_TRUE(eventually([&] { return (after = session->idle_time()) && *after < *idle; }))
        << after.value_or(0) << " ms idle after the motion, " << *idle << " before";
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  errno = 0;
  EXPECT_EQ(::kill(-shell, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace orvelle::testing
