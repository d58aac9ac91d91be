// The tray as the user meets it, through the recording back end: what the icon, tooltip and menu
// show for each state of the agent, what the menu's rows do against a real local server, how a
// back end is chosen, and the tray running the agent with its loop in the background.
#include "ui/tray.h"
#include "agent/agent_fixture.h"
#include "agent/scripted_server.h"
#include "platform/plugin.h"
#include "plugin_abi/tray.h"
#include "tray/recording_tray.h"

#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace orvelle::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The recording back end's test side, loaded from the same plugin the tray loads.
const OrvelleRecordingTray& recorder() {
  static Plugin plugin = Plugin::load("tray_recording", ORVELLE_RECORDING_TRAY_ENTRY,
                                      ORVELLE_RECORDING_TRAY_ABI, sizeof(OrvelleRecordingTray));
  if (!plugin) {
    ADD_FAILURE() << plugin.error();
    std::abort();
  }
  return *plugin.table<OrvelleRecordingTray>();
}

// The record may grow between asking for its size and copying it (the agent's loop keeps
// redrawing): a copy that did not fit is taken again.
Json record() {
  size_t n = recorder().record(nullptr, 0);
  for (;;) {
    std::string text(n + 1, '\0');
    const size_t whole = recorder().record(text.data(), text.size());
    if (whole <= n) {
      text.resize(whole);
      return Json::parse(text);
    }
    n = whole;
  }
}

std::array<std::uint8_t, 4> pixel(int x, int y) {
  std::vector<std::uint8_t> rgba(64 * 64 * 4);
  int32_t w = 0, h = 0;
  EXPECT_TRUE(recorder().image(rgba.data(), rgba.size(), &w, &h));
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 64);
  const size_t i = (static_cast<size_t>(y) * 64 + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

std::array<std::uint8_t, 4> opaque(Rgb c) {
  return {c.r, c.g, c.b, 255};
}

std::vector<std::string> texts(const Json& menu) {
  std::vector<std::string> out;
  for (const Json& row : menu)
    out.push_back(row.contains("text") ? row["text"].get<std::string>() : "---");
  return out;
}

// Loads the recording plugin whatever back end is asked for, so that a test can make the tray
// believe it runs on "xorg" or "appindicator".
std::shared_ptr<TrayBackend> recording_as_any(const std::string&, std::string* error) {
  return load_tray_backend("recording", error);
}

// A tray on a rig's agent, its event loop on a thread of its own (as the main thread would be).
struct RunningTray {
  AgentTray tray;
  std::thread thread;
  std::string failure;

  RunningTray(Agent& agent, const std::string& backend)
      : tray(agent, recording_as_any, TraySystem::other) {
    recorder().reset();
    setenv("TRAY_BACKEND", backend.c_str(), 1);
    thread = std::thread([this] {
      try {
        tray.run({});
      } catch (...) {
        failure = describe_current();
      }
    });
    EXPECT_TRUE(recorder().wait_running(10));
  }
  // Redraws and waits until the redraw has run.
  void refresh() {
    tray.refresh_ui();
    EXPECT_TRUE(recorder().settle(10));
  }
  void choose(const std::string& text) {
    const Json menu = record()["menus"].back();
    const auto rows = texts(menu);
    const auto it = std::find(rows.begin(), rows.end(), text);
    ASSERT_NE(it, rows.end()) << text;
    ASSERT_TRUE(recorder().choose(static_cast<size_t>(it - rows.begin()))) << text;
    EXPECT_TRUE(recorder().settle(20));
  }
  ~RunningTray() {
    tray._quit();
    thread.join();
  }
};

// ---------------------------------------------------------------------------------------------
// What the tray shows, for each state of the agent.

struct ShownCase {
  const char* name;
  const char* ping;  // the server's policy reply; nullptr: the server cannot be reached
  bool idle_offline = false;
  const char* backend = "xorg";
  Rgb color;
  bool marker;
  const char* tooltip;
  std::vector<std::string> rows;
  bool private_checked, private_enabled;
  bool default_open = true;
};

TEST(TrayModel, ColourTooltipAndMenuFollowTheAgentsState) {
  const std::vector<ShownCase> cases = {
      {"online with identity",
       R"({"user":"jdoe","name":"Jane Doe","role":"dev","company":"Acme",
           "screenshots":{"enabled":true}})",
       false,
       "xorg",
       STATUS_GREEN,
       false,
       "orvelle \u00b7 Online\nJane Doe\nAcme",
       {"Status: Tracking", "User: Jane Doe", "Org: Acme", "Role: dev \u00b7 Shots ON",
        "Now: code \u2014 main.cpp - project", "---", "Private Time", "Open My Day", "Sync now",
        "---", "Sign out", "Quit"},
       false,
       true},
      {"online, no identity, shots off, on appindicator",
       R"({"company":"","screenshots":{"enabled":false}})",
       false,
       "appindicator",
       STATUS_GREEN,
       false,
       "orvelle \u00b7 Online\norvelle\nTarnwick Software Solutions\n(Left-click for menu)",
       {"Status: Tracking", "User: \u2014", "Org: Tarnwick Software Solutions",
        "Role: \u2014 \u00b7 Shots OFF"},
       false,
       true,
       false},
      {"server unreachable, private off",
       nullptr,
       false,
       "gtk",
       STATUS_GREY,
       false,
       "orvelle \u00b7 Offline\norvelle\nTarnwick Software Solutions",
       {"Status: Offline", "User: \u2014", "Org: Tarnwick Software Solutions", "Role: \u2014"},
       false,
       true},
      {"private while allowed",
       R"({"user":"jdoe","private_active":true})",
       false,
       "xorg",
       STATUS_AMBER,
       true,
       "orvelle \u00b7 Private\njdoe\nTarnwick Software Solutions",
       {"Status: Private Time ON", "User: jdoe"},
       true,
       true},
      {"private on though not allowed: it can still be switched off",
       R"({"private_active":true,"private_allowed":false})",
       false,
       "xorg",
       STATUS_AMBER,
       true,
       "orvelle \u00b7 Private\norvelle\nTarnwick Software Solutions",
       {"Status: Private Time ON"},
       true,
       true},
      {"private off and not allowed",
       R"({"private_allowed":false})",
       false,
       "xorg",
       STATUS_GREEN,
       false,
       "orvelle \u00b7 Online\norvelle\nTarnwick Software Solutions",
       {"Status: Tracking"},
       false,
       false},
      {"offline after the countdown, private on",
       R"({"private_active":true})",
       true,
       "xorg",
       STATUS_GREY,
       true,
       "orvelle \u00b7 Offline\norvelle\nTarnwick Software Solutions",
       {"Status: Offline (idle)"},
       true,
       true},
  };
  for (const ShownCase& c : cases) {
    SCOPED_TRACE(c.name);
    AgentRig rig;
    ScriptedServer server;
    if (c.ping) server.set_ping(200, c.ping);
    auto agent = rig.make(rig.make_config(c.ping ? server.url() : "http://127.0.0.1:1"));
    agent->refresh_server_policy();
    agent->sample_activity(5.0);
    if (c.idle_offline) agent->_done();

    RunningTray running(*agent, c.backend);
    EXPECT_EQ(running.tray.backend(), c.backend);
    // The first picture never has the Private marker; a refresh brings it.
    // (51, 43) lies in the amber part of the Private marker, with the mark and without it.
    EXPECT_NE(pixel(51, 43), opaque(STATUS_AMBER)) << "no marker before the first refresh";
    running.refresh();
    const Json r = record();
    EXPECT_EQ(r["id"], "orvelle");
    EXPECT_EQ(r["tooltips"].back(), c.tooltip);
    const Json menu = r["menus"].back();
    ASSERT_EQ(menu.size(), 12u);
    const auto rows = texts(menu);
    for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(rows[i], c.rows[i]) << "row " << i;
    EXPECT_EQ(menu[6]["checkable"], true);
    EXPECT_EQ(menu[6]["checked"], c.private_checked);
    EXPECT_EQ(menu[6]["enabled"], c.private_enabled);
    EXPECT_EQ(menu[7]["default"], c.default_open);
    for (size_t i : {0u, 1u, 2u, 3u, 4u, 8u, 10u, 11u}) EXPECT_EQ(menu[i]["default"], false);

    EXPECT_EQ(pixel(32, 1), opaque(c.color)) << "the ring";
    EXPECT_EQ(pixel(51, 43) == opaque(STATUS_AMBER), c.marker) << "the Private marker";
    EXPECT_EQ(r["off_thread_calls"], 0);
  }
}

TEST(TrayModel, TheNowRowCutsLongTitlesAndCountsCodePoints) {
  const std::string title100 = std::string(60, 'a') + std::string(40, 'b');
  const std::string row = now_row("code", title100);
  EXPECT_EQ(row, "Now: code \u2014 " + std::string(40, 'a'));
  EXPECT_EQ(now_row("", "ignored"), "Now: \u2014");
  EXPECT_EQ(now_row("unknown", ""), "Now: unknown");
  // 70 code points, not bytes: the long application name is cut, accents count once.
  const std::string app(80, 'x');
  EXPECT_EQ(now_row(app, "t"), "Now: " + std::string(65, 'x'));
  std::string e_app;
  for (int i = 0; i < 80; ++i) e_app += "\u00e9";
  std::string e_row = "Now: ";
  for (int i = 0; i < 65; ++i) e_row += "\u00e9";
  EXPECT_EQ(now_row(e_app, "t"), e_row);
}

// ---------------------------------------------------------------------------------------------
// What the menu's rows do.

TEST(TrayActions, PrivateTimeTogglesThroughTheServerAndRedraws) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user":"jdoe"})");
  auto agent = rig.make(rig.make_config(server.url()));
  agent->refresh_server_policy();
  RunningTray running(*agent, "xorg");

  // The server says it is on now: the agent follows it, asks for the policy again and redraws.
  server.set_ping(200, R"({"user":"jdoe","private_active":true})");
  running.choose("Private Time");
  EXPECT_TRUE(eventually([&] { return agent->private_(); }));
  ASSERT_EQ(server.private_posts().size(), 1u);
  EXPECT_EQ(server.private_posts()[0], Json::parse(R"({"active": true})"));
  EXPECT_TRUE(eventually([&] {
    return recorder().settle(10) && record()["menus"].back()[6]["checked"] == true &&
           record()["menus"].back()[0]["text"] == "Status: Private Time ON";
  }));

  // A refused request changes nothing.
  server.script([&] { server.private_status = 500; });
  running.choose("Private Time");
  EXPECT_TRUE(eventually([&] {
    return rig.out.str().find("[orvelle] could not toggle Private Time\n") != std::string::npos;
  }));
  EXPECT_TRUE(agent->private_());

  // An answer without "active" counts as off.
  server.script([&] { server.private_status = 200; });
  server.script([&] { server.private_body = [](bool) { return std::string("{}"); }; });
  server.set_ping(200, R"({"user":"jdoe"})");
  running.choose("Private Time");
  EXPECT_TRUE(eventually([&] { return !agent->private_(); }));
}

// The server's answers come off the tray's thread: while a "Sync now" waits for a slow server the
// tray still redraws (with the GTK back ends that thread also draws the countdown overlay), and
// what was sent shows once the answer comes.
TEST(TrayActions, SyncNowWithASlowServerLeavesTheTraysThreadFree) {
  AgentRig rig;
  rig.client_timeout = 15.0;
  ScriptedServer server;
  auto agent = rig.make(rig.make_config(server.url()));
  agent->refresh_server_policy();
  agent->sample_activity(5.0);
  std::atomic<bool> hold{true};
  rig.clock.on_sleep = [&] {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::thread loop([&] { agent->run(); });
  ASSERT_TRUE(eventually([&] { return agent->status().running; }));
  server.activity_delay_ms = 10'000;
  {
    RunningTray running(*agent, "xorg");
    const auto chosen = std::chrono::steady_clock::now();
    running.choose("Sync now");
    ASSERT_TRUE(eventually([&] { return server.activity_arrivals == 1; }));
    // The request is in flight; a redraw asked for now runs at once.
    running.refresh();
    EXPECT_LT(std::chrono::steady_clock::now() - chosen, std::chrono::seconds(5));
    EXPECT_EQ(rig.out.str().find("tray sync"), std::string::npos);
    EXPECT_TRUE(eventually(
        [&] {
          return rig.out.str().find("[orvelle] tray sync: 1 activities, 0 screenshots\n") !=
                 std::string::npos;
        },
        std::chrono::seconds(20)));
  }
  agent->stop();
  hold = false;
  loop.join();
  EXPECT_EQ(rig.buffer().pending_counts().first, 0);
}

TEST(TrayActions, SyncNowSendsWhatIsBufferedAndSaysHowMuch) {
  AgentRig rig;
  ScriptedServer server;
  auto agent = rig.make(rig.make_config(server.url()));
  agent->refresh_server_policy();
  agent->sample_activity(5.0);
  rig.platform.window = ActiveWindow{"firefox", "News", 7};
  agent->sample_activity(5.0);
  ASSERT_TRUE(agent->capture_screenshot());
  // The agent runs (so its buffer counts as open), its loop held in its first sleep so that only
  // Sync now uploads.
  std::atomic<bool> hold{true};
  rig.clock.on_sleep = [&] {
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::thread loop([&] { agent->run(); });
  ASSERT_TRUE(eventually([&] { return agent->status().running; }));
  {
    RunningTray running(*agent, "xorg");
    running.choose("Sync now");
    EXPECT_TRUE(eventually([&] {
      return rig.out.str().find("[orvelle] tray sync: 2 activities, 1 screenshots\n") !=
             std::string::npos;
    }));
  }
  agent->stop();
  hold = false;
  loop.join();
  EXPECT_EQ(rig.buffer().pending_counts().first, 0);
}

TEST(TrayActions, SignOutForgetsTheTokenAndEndsTheTray) {
  AgentRig rig;
  AgentConfig cfg = rig.make_config("http://127.0.0.1:1");
  cfg.config_path = rig.dir.file("agent.toml");
  auto agent = rig.make(cfg);
  std::optional<RunningTray> running(std::in_place, *agent, "xorg");
  running->choose("Sign out");
  running->thread.join();  // the tray's loop has ended by itself
  running->thread = std::thread([] {});
  EXPECT_THAT(rig.out.str(), HasSubstr("[orvelle] signed out \u2014 relaunch to sign in again\n"));
  EXPECT_EQ(agent->config().api_token, "");
  const std::string saved = read_file(rig.dir.file("agent.toml"));
  EXPECT_THAT(saved, HasSubstr("api_token = \"\""));
  EXPECT_THAT(saved, Not(HasSubstr("\"tok\"")));
  EXPECT_EQ(record()["ended"], true);
}

TEST(TrayActions, OpenMyDayStartsTheBrowserWithTheUsersPage) {
  AgentRig rig;
  // A stand-in for xdg-open that notes its arguments.
  const std::string bin = rig.dir.file("bin");
  std::filesystem::create_directories(bin);
  const std::string seen = rig.dir.file("seen");
  {
    std::ofstream s(bin + "/xdg-open");
    s << "#!/bin/sh\nprintf '%s|' \"$@\" > " << seen << ".tmp && mv " << seen << ".tmp " << seen
      << "\n";
  }
  std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + path).c_str(), 1);

  auto agent = rig.make(rig.make_config("http://track.example:8080//"));
  RunningTray running(*agent, "xorg");
  recorder().click();  // a left click runs the default row on this back end
  EXPECT_TRUE(recorder().settle(10));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(seen); }));
  EXPECT_EQ(read_file(seen), "http://track.example:8080/me|");
  setenv("PATH", path.c_str(), 1);
}

TEST(TrayActions, ARefreshThatFailsKeepsWhatItHadReplaced) {
  AgentRig rig;
  ScriptedServer server;
  auto agent = rig.make(rig.make_config(server.url()));
  RunningTray running(*agent, "xorg");
  const Json before = record();
  server.set_ping(200, R"({"user":"jdoe"})");
  agent->refresh_server_policy();  // tells the tray, which redraws on its own thread
  EXPECT_TRUE(recorder().settle(10));
  recorder().fail_next("set_tooltip");
  running.refresh();
  const Json after = record();
  EXPECT_THAT(rig.out.str(),
              HasSubstr("[orvelle] tray refresh failed: TrayError: recording tray: set_tooltip "
                        "failed on request\n"));
  // The picture was replaced before the failure; the menu was not touched after it.
  EXPECT_EQ(after["images"], before["images"].get<int>() + 2);
  EXPECT_EQ(after["menus"].size(), before["menus"].size() + 1);
}

// ---------------------------------------------------------------------------------------------
// Choosing a back end.

struct PickCase {
  const char* name;
  TraySystem system;
  const char* desktop;
  const char* session;
  const char* preferred;  // TRAY_BACKEND on entry, nullptr: unset
  std::vector<std::string> loadable;
  std::vector<std::string> tried;
  std::optional<std::string> chosen;
};

TEST(PickBackend, OrderAndFallbackFollowTheDesktop) {
  const std::vector<PickCase> cases = {
      {"ubuntu GNOME",
       TraySystem::other,
       "ubuntu:GNOME",
       "x11",
       nullptr,
       {},
       {"appindicator", "gtk", "xorg"},
       std::nullopt},
      {"Wayland in capitals",
       TraySystem::other,
       "sway",
       "Wayland",
       nullptr,
       {"xorg"},
       {"appindicator", "gtk", "xorg"},
       "xorg"},
      {"KDE on X11",
       TraySystem::other,
       "KDE",
       "x11",
       nullptr,
       {"appindicator"},
       {"xorg", "appindicator"},
       "appindicator"},
      {"xorg asked for on GNOME: tried once",
       TraySystem::other,
       "GNOME",
       "x11",
       "xorg",
       {},
       {"xorg", "appindicator", "gtk"},
       std::nullopt},
      {"gtk asked for elsewhere", TraySystem::other, "XFCE", "x11", "gtk", {"gtk"}, {"gtk"}, "gtk"},
      {"a name taken as written",
       TraySystem::other,
       "",
       "",
       "XOrg",
       {},
       {"XOrg", "xorg", "appindicator", "gtk"},
       std::nullopt},
      {"an empty choice counts as none",
       TraySystem::other,
       "",
       "",
       "",
       {"gtk"},
       {"xorg", "appindicator", "gtk"},
       "gtk"},
      {"Windows", TraySystem::windows, "", "", nullptr, {"win32"}, {"win32"}, "win32"},
      {"Windows: a failed choice is the end",
       TraySystem::windows,
       "",
       "",
       "gtk",
       {"win32"},
       {"gtk"},
       std::nullopt},
  };
  for (const PickCase& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("XDG_CURRENT_DESKTOP", c.desktop, 1);
    setenv("XDG_SESSION_TYPE", c.session, 1);
    if (c.preferred)
      setenv("TRAY_BACKEND", c.preferred, 1);
    else
      unsetenv("TRAY_BACKEND");
    std::vector<std::string> tried;
    auto load = [&](const std::string& name, std::string* error) -> std::shared_ptr<TrayBackend> {
      tried.push_back(name);
      // The toolkit learns its back end from the environment.
      EXPECT_EQ(std::string(std::getenv("TRAY_BACKEND")), name);
      if (std::find(c.loadable.begin(), c.loadable.end(), name) != c.loadable.end())
        return std::make_shared<TrayBackend>();
      *error = "PluginError: no " + name + " here";
      return nullptr;
    };
    std::ostringstream out;
    EXPECT_EQ(_pick_backend(c.system, load, out), c.chosen);
    EXPECT_EQ(tried, c.tried);
    const char* left = std::getenv("TRAY_BACKEND");
    EXPECT_EQ(left ? std::optional<std::string>(left) : std::nullopt, c.chosen);
    std::string expected;
    for (const std::string& name : tried)
      if (!c.chosen || name != *c.chosen)
        expected += "[orvelle] tray backend '" + name + "' unavailable: PluginError: no " + name +
                    " here\n";
    EXPECT_EQ(out.str(), expected);
  }
  unsetenv("TRAY_BACKEND");
}

TEST(PickBackend, AvailabilityProbesWithoutTheUsersChoiceAndPutsItBack) {
  setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  setenv("XDG_SESSION_TYPE", "x11", 1);
  std::vector<std::string> tried;
  auto load = [&](const std::string& name, std::string* error) -> std::shared_ptr<TrayBackend> {
    tried.push_back(name);
    if (name == "appindicator") return std::make_shared<TrayBackend>();
    *error = "PluginError: nope";
    return nullptr;
  };
  std::ostringstream out;
  setenv("TRAY_BACKEND", "gtk", 1);
  EXPECT_TRUE(tray_available(TraySystem::other, load, out));
  EXPECT_THAT(tried, ElementsAre("xorg", "appindicator"));
  EXPECT_STREQ(std::getenv("TRAY_BACKEND"), "gtk");

  // Without a choice of the user's, the probe's winner is what run() tries first.
  unsetenv("TRAY_BACKEND");
  EXPECT_TRUE(tray_available(TraySystem::other, load, out));
  EXPECT_STREQ(std::getenv("TRAY_BACKEND"), "appindicator");
  unsetenv("TRAY_BACKEND");
}

// Back ends whose toolkit loads, with and without a host to show their icon in now.
const OrvelleTrayPlugin* table_with_host(bool running) {
  static OrvelleTrayPlugin with{}, without{};
  with.header.struct_size = without.header.struct_size = sizeof(OrvelleTrayPlugin);
  with.host_running = [] { return 1; };
  without.host_running = [] { return 0; };
  return running ? &with : &without;
}

TEST(PickBackend, AHostRunningComesFirstElseTheFirstThatLoadsWaitsForOne) {
  setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  setenv("XDG_SESSION_TYPE", "x11", 1);
  const struct {
    const char* name;
    const char* preferred;
    std::vector<std::string> hosted;   // load, and their host runs
    std::vector<std::string> waiting;  // load, no host yet
    std::vector<std::string> tried;
    std::optional<std::string> chosen;
    bool says_waiting;
  } cases[] = {
      {"the panel's back end over the first that loads",
       nullptr,
       {"appindicator"},
       {"xorg", "gtk"},
       {"xorg", "appindicator"},
       "appindicator",
       false},
      {"no host yet: the first that loads, which waits",
       nullptr,
       {},
       {"xorg", "appindicator", "gtk"},
       {"xorg", "appindicator", "gtk"},
       "xorg",
       true},
      {"the user's choice, host or not", "gtk", {"xorg"}, {"gtk"}, {"gtk"}, "gtk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.preferred)
      setenv("TRAY_BACKEND", c.preferred, 1);
    else
      unsetenv("TRAY_BACKEND");
    std::vector<std::string> tried;
    auto has = [](const std::vector<std::string>& list, const std::string& name) {
      return std::find(list.begin(), list.end(), name) != list.end();
    };
    auto load = [&](const std::string& name, std::string* error) -> std::shared_ptr<TrayBackend> {
      tried.push_back(name);
      if (!has(c.hosted, name) && !has(c.waiting, name)) {
        *error = "PluginError: no " + name + " here";
        return nullptr;
      }
      auto backend = std::make_shared<TrayBackend>();
      backend->api = table_with_host(has(c.hosted, name));
      return backend;
    };
    std::ostringstream out;
    std::shared_ptr<TrayBackend> loaded;
    EXPECT_EQ(_pick_backend(TraySystem::other, load, out, &loaded), c.chosen);
    EXPECT_EQ(tried, c.tried);
    ASSERT_NE(loaded, nullptr);
    EXPECT_STREQ(std::getenv("TRAY_BACKEND"), c.chosen->c_str());
    const std::string line = "[orvelle] no tray host runs yet: the '" + *c.chosen +
                             "' icon shows as soon as one starts\n";
    EXPECT_EQ(out.str().find(line) != std::string::npos, c.says_waiting) << out.str();
  }
  unsetenv("TRAY_BACKEND");
}

// The install advice names the package only when its library is what failed to load, and never
// on Windows, where it is no package of the system's.
TEST(PickBackend, TheInstallAdviceOnlyForAMissingLibrary) {
  setenv("XDG_CURRENT_DESKTOP", "XFCE", 1);
  unsetenv("TRAY_BACKEND");
  const struct {
    TraySystem system;
    const char* appindicator_error;
    const char* package;
  } cases[] = {
      {TraySystem::other,
       "PluginError: libgio-2.0.so.0: cannot open shared object file: No such file or directory",
       "libglib2.0-0"},
      {TraySystem::other,
       "PluginError: no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)", ""},
      {TraySystem::windows, "PluginError: libgio-2.0.so.0: cannot open", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appindicator_error);
    if (c.system == TraySystem::windows) setenv("TRAY_BACKEND", "appindicator", 1);
    auto load = [&](const std::string& name, std::string* error) -> std::shared_ptr<TrayBackend> {
      *error = name == "appindicator" ? c.appindicator_error : "PluginError: no display";
      return nullptr;
    };
    std::ostringstream out;
    std::string package = "stale";
    EXPECT_FALSE(tray_available(c.system, load, out, &package));
    EXPECT_EQ(package, c.package);
    unsetenv("TRAY_BACKEND");
  }
}

TEST(PickBackend, ARealPluginThatIsMissingOrTheRecordingOne) {
  std::string error;
  EXPECT_EQ(load_tray_backend("nonesuch", &error), nullptr);
  EXPECT_THAT(error, HasSubstr("PluginError: "));
  EXPECT_THAT(error, HasSubstr("liborvelle-tray_nonesuch.so"));
  EXPECT_NE(load_tray_backend("recording", &error), nullptr);
}

TEST(PickBackend, NoBackEndMeansTheInstallAdvice) {
  EXPECT_EQ(no_tray_backend_message(TraySystem::other),
            "No system-tray backend available on this Ubuntu session.\n"
            "Try an X11 session, or install:\n"
            "  sudo apt install libglib2.0-0 libgtk-3-0 libnotify-bin\n"
            "On GNOME you may need:\n"
            "  sudo apt install gnome-shell-extension-appindicator");
  const std::string windows = no_tray_backend_message(TraySystem::windows);
  EXPECT_EQ(windows.substr(0, windows.find('\n')), "No system-tray backend available on Windows.");
  EXPECT_EQ(windows.substr(windows.find('\n') + 1, 9), "Install: ");
}

// ---------------------------------------------------------------------------------------------
// The agent run with the tray.

TEST(TrayRun, TheLoopRunsBehindTheTrayWhichFollowsItsStateUntilQuit) {
  AgentRig rig;
  ScriptedServer server;
  server.set_ping(200, R"({"user":"jdoe"})");
  rig.clock.on_sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  rig.tray = [](Agent& a) { return std::make_unique<AgentTray>(a, recording_as_any); };
  auto agent = rig.make(rig.make_config(server.url()));
  recorder().reset();
  setenv("TRAY_BACKEND", "xorg", 1);

  std::thread quitter([&] {
    ASSERT_TRUE(recorder().wait_running(10));
    // The loop samples on its own thread and the tray's "Now:" row follows it.
    rig.platform.window = ActiveWindow{"firefox", "Quarterly report", 9};
    EXPECT_TRUE(eventually([&] {
      server.set_ping(200, R"({"user":"jdoe","name":"Jane"})");
      agent->refresh_server_policy();
      recorder().settle(5);
      const Json menu = record()["menus"].back();
      return menu[4]["text"] == "Now: firefox \u2014 Quarterly report" &&
             menu[1]["text"] == "User: Jane";
    }));
    const auto rows = texts(record()["menus"].back());
    ASSERT_TRUE(recorder().choose(11));  // Quit
  });
  run_agent(*agent, true, rig.tray);
  quitter.join();

  const std::string out = rig.out.str();
  EXPECT_THAT(out, HasSubstr("[orvelle] tray backend=xorg\n"));
  EXPECT_THAT(out, HasSubstr("[quillmoor-agent] stopped.\n"));  // Quit waited for the loop's end
  EXPECT_NE(rig.platform.sampled_on.load(), std::this_thread::get_id());
  EXPECT_EQ(record()["off_thread_calls"], 0);
  EXPECT_EQ(rig.buffer().pending_counts().first, 0);
}

TEST(TrayRun, ASignalEndsOnlyTheLoopAndTheIconStaysUntilQuit) {
  AgentRig rig;
  rig.clock.on_sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  rig.tray = [](Agent& a) { return std::make_unique<AgentTray>(a, recording_as_any); };
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  recorder().reset();
  setenv("TRAY_BACKEND", "appindicator", 1);

  std::thread user([&] {
    ASSERT_TRUE(recorder().wait_running(10));
    std::raise(SIGTERM);
    EXPECT_TRUE(eventually([&] { return rig.out.str().find("stopped.") != std::string::npos; }));
    EXPECT_EQ(record()["running"], true);  // the icon is still there
    ASSERT_TRUE(recorder().choose(8));     // Sync now, with the buffer closed
    EXPECT_TRUE(recorder().settle(10));
    ASSERT_TRUE(recorder().choose(11));  // Quit
  });
  run_agent(*agent, true, rig.tray);
  user.join();
  const std::string out = rig.out.str();
  EXPECT_THAT(out, HasSubstr("[orvelle] tip: left-click the ORV tray icon for the menu\n"));
  EXPECT_THAT(out, HasSubstr("[orvelle] tray sync: the agent has stopped; nothing was sent\n"));
}

TEST(TrayRun, AnIconThatCannotBeMadeLeavesTheAgentHeadless) {
  AgentRig rig;
  rig.tray = [](Agent& a) { return std::make_unique<AgentTray>(a, recording_as_any); };
  auto agent = rig.make(rig.make_config("http://127.0.0.1:1"));
  rig.clock.on_sleep = [&] { agent->stop(); };
  recorder().reset();
  recorder().fail_next("create");
  setenv("TRAY_BACKEND", "xorg", 1);
  run_agent(*agent, true, rig.tray);
  EXPECT_THAT(rig.out.str(),
              HasSubstr("[quillmoor-agent] tray failed (TrayError: recording tray: create failed "
                        "on request); running headless\n"));
  EXPECT_EQ(rig.platform.sampled_on.load(), std::this_thread::get_id());
}

}  // namespace
}  // namespace orvelle::testing
