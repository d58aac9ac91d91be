// The agent in a real headless GNOME Shell (Wayland): with the orvelle extension enabled it
// uploads spans of the focused window (its WM class and title) and idle spans from Mutter's idle
// time; until the user has allowed screenshots it skips them, says why once and never hangs;
// every state of the extension and of the permission has its message in `status`; without the
// AppIndicator extension the tray says what GNOME lacks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/dev_server.h"
#include "support/gnome_desktop.h"
#include "support/session_agent.h"

namespace orvelle::testing {
namespace {

const std::string kUuid = "orvelle-focus@orvelle.example";

std::filesystem::path extension_dir() {
  return std::filesystem::path(ORVELLE_SOURCE_DIR) / "gnome-extension" / kUuid;
}

// The portal's stored answer for screenshots of programs outside a sandbox ("yes" or "no"), as
// the user's answer to its question stores it.
bool set_screenshot_permission(const GnomeSession& session, const std::string& answer) {
  const RunResult r = session.gdbus_call(
      "org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
      "org.freedesktop.impl.portal.PermissionStore.SetPermission",
      {"screenshot", "true", "screenshot", "", "['" + answer + "']"});
  return r.status == 0;
}

const std::string kPolicy =
    "[policy]\nidle_threshold = 3\n[policy.screenshots]\nenabled = true\nrandom = false\n"
    "interval = 2\n";

// Every PNG below `dir` (the portal saves into the user's Pictures folder, or home without one).
std::vector<std::filesystem::path> pngs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".png") found.push_back(it->path());
  }
  return found;
}

TEST(GnomeAgent, TracksTheFocusedWindowIdleTimeAndScreenshotsOnceAllowed) {
  SKIP_WITHOUT_GNOME();
  GnomeOptions options;
  options.monitors = {{1280, 720}, {1024, 768}};
  options.install = {extension_dir()};
  options.enable = {kUuid};
  const auto session = GnomeSession::start(options);
  ASSERT_TRUE(session->running()) << session->error();
  TempDir dir;
  DevServer server(dir, "jane", "secret-password", kPolicy);
  write_settings(*session, server);
  GnomeTestWindow window(*session, "org.orvelle.Green", "Grün — Fenster", "20b040");
  ASSERT_TRUE(window.ready()) << window.error();

  std::string status = status_of(*session);
  EXPECT_EQ(status_line(status, "window"), "orvelle GNOME extension (GNOME Shell)") << status;
  EXPECT_EQ(status_line(status, "idle"), "IdleMonitor (GNOME)") << status;
  EXPECT_EQ(status_line(status, "screenshots").rfind("waiting for permission: ", 0), 0u) << status;
  EXPECT_EQ(status_line(status, "tray")
                .rfind("no method: GNOME shows no tray icons without "
                       "the AppIndicator extension",
                       0),
            0u)
      << status;
  // A refused question is remembered, and said so; then the user changes their mind.
  ASSERT_TRUE(set_screenshot_permission(*session, "no"));
  EXPECT_EQ(status_line(status_of(*session), "screenshots")
                .rfind("no method: screenshots were refused", 0),
            0u);
  ASSERT_TRUE(set_screenshot_permission(*session, "yes"));
  EXPECT_EQ(status_line(status_of(*session), "screenshots"),
            "desktop portal Screenshot (allowed by the user)");

  const auto agent = session->run_as_user({kAgent, "run", "--no-tray", "--no-login"});
  ASSERT_TRUE(agent->started());
  // The user works: the application is the WM class exactly as the compositor gives it.
  EXPECT_TRUE(eventually(
      [&] {
        session->move_pointer();
        return server.count(
                     "SELECT COUNT(*) FROM activities WHERE app = 'org.orvelle.Green' "
                     "AND title = 'Grün — Fenster' AND idle = 0") > 0;
      },
      std::chrono::seconds(30)));
  // Then nobody touches the desktop: idle spans past the threshold.
  EXPECT_TRUE(eventually(
      [&] { return server.count("SELECT COUNT(*) FROM activities WHERE idle = 1") > 0; },
      std::chrono::seconds(20)));
  // Both monitors side by side (2304 x 768), scaled to the agent's maximum width, through the
  // portal's PNG, which is gone once read. The first screenshot comes a minute after the start,
  // the shortest time between two.
  EXPECT_TRUE(eventually(
      [&] {
        return server.count(
                   "SELECT COUNT(*) FROM screenshots WHERE width > 0 AND "
                   "abs(width - 3 * height) <= 3") > 0;
      },
      std::chrono::seconds(90)));
  EXPECT_EQ(pngs(session->home()), std::vector<std::filesystem::path>{});
  const std::string output = stop_and_read(*agent);
  EXPECT_NE(output.find("window: orvelle GNOME extension (GNOME Shell)"), std::string::npos)
      << output;
  EXPECT_NE(output.find("idle: IdleMonitor (GNOME)"), std::string::npos) << output;
  EXPECT_EQ(pngs(session->home()), std::vector<std::filesystem::path>{});
}

struct ExtensionCase {
  const char* what;
  bool install_before;  // copied in before the shell starts
  bool enable;          // listed in enabled-extensions before the shell starts
  bool install_after;   // copied in once the shell runs
  const char* window;   // the start of the `window` line
};

TEST(GnomeAgent, EachStateOfTheExtensionHasItsMessage) {
  SKIP_WITHOUT_GNOME();
  const ExtensionCase cases[] = {
      {"not installed", false, false, false,
       "no method: the orvelle GNOME extension is not installed: "},
      {"installed, not enabled", true, false, false,
       "no method: GNOME extension not enabled: run `gnome-extensions enable "
       "orvelle-focus@orvelle.example` and log in again"},
      {"installed after the shell started", false, true, true,
       "no method: the orvelle GNOME extension is installed but GNOME Shell has not loaded it: "},
  };
  for (const ExtensionCase& c : cases) {
    SCOPED_TRACE(c.what);
    GnomeOptions options;
    if (c.install_before) options.install = {extension_dir()};
    if (c.enable) options.enable = {kUuid};
    const auto session = GnomeSession::start(options);
    ASSERT_TRUE(session->running()) << session->error();
    if (c.install_after) {
      ASSERT_TRUE(session->install_extension(extension_dir()));
    }
    // The shell runs without XWayland here, so nothing else serves: the line is the advice.
    const std::string window = status_line(status_of(*session), "window");
    EXPECT_EQ(window.rfind(c.window, 0), 0u) << window;
  }
}

// A string property over the test's own connection; "" when it cannot be read.
std::vector<std::string> strings_of(const GnomeSession& session, const std::string& dest,
                                    const std::string& path, const std::string& interface,
                                    const std::string& property) {
  const OwnedVariant reply = session.call_sync(
      dest, path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface.c_str(), property.c_str()));
  std::vector<std::string> values;
  if (!reply) return values;
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  const OwnedVariant value(boxed);
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) {
    values.emplace_back(g_variant_get_string(value.get(), nullptr));
  } else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
    const gchar** all = g_variant_get_strv(value.get(), nullptr);
    for (const gchar** s = all; s && *s; ++s) values.emplace_back(*s);
    g_free(all);
  }
  return values;
}

// The id of the row labelled `label` in a dbusmenu GetLayout reply; -1 when there is none.
gint32 row_labelled(GVariant* layout, const char* label) {
  GVariant* children = nullptr;
  g_variant_get(layout, "(u(ia{sv}@av))", nullptr, nullptr, nullptr, &children);
  const OwnedVariant keep(children);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    const OwnedVariant boxed(g_variant_get_child_value(children, i));
    const OwnedVariant child(g_variant_get_variant(boxed.get()));
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child.get(), "(i@a{sv}av)", &id, &props, nullptr);
    const OwnedVariant keep_props(props);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text) && g_strcmp0(text, label) == 0) return id;
  }
  return -1;
}

// With GNOME's AppIndicator extension enabled (Debian ships it as ubuntu-appindicators), the
// shell hosts StatusNotifierItems: `status` names the back end, and the running agent's icon
// reaches the shell's watcher with its title and its menu.
TEST(GnomeAgent, TheTrayShowsThroughTheAppIndicatorExtension) {
  SKIP_WITHOUT_GNOME();
  const std::string uuid = "ubuntu-appindicators@ubuntu.com";
  if (!std::filesystem::exists("/usr/share/gnome-shell/extensions/" + uuid))
    GTEST_SKIP() << "gnome-shell-extension-appindicator is not installed";
  GnomeOptions options;
  options.enable = {uuid};
  const auto session = GnomeSession::start(options);
  ASSERT_TRUE(session->running()) << session->error();
  ASSERT_TRUE(eventually([&] { return session->name_has_owner("org.kde.StatusNotifierWatcher"); }))
      << session->log();
  TempDir dir;
  DevServer server(dir, "jane", "secret-password", kPolicy);
  write_settings(*session, server);

  EXPECT_EQ(status_line(status_of(*session), "tray"), "appindicator (a tray host is running)");

  const auto agent = session->run_as_user({kAgent, "run", "--no-login"});
  ASSERT_TRUE(agent->started());
  std::vector<std::string> items;
  EXPECT_TRUE(eventually(
      [&] {
        items = strings_of(*session, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
        return !items.empty();
      },
      std::chrono::seconds(20)))
      << session->log();
  if (!items.empty()) {
    // The agent registers its own bus name ("org.kde.StatusNotifierItem-PID-N"), whose item is
    // at the protocol's path; a watcher may also list "bus-name/object/path" or
    // "bus-name@/object/path".
    const std::string& item = items.front();
    const size_t slash = item.find('/');
    std::string name = item.substr(0, slash);
    if (!name.empty() && name.back() == '@') name.pop_back();
    EXPECT_EQ(name.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item;
    const std::string path =
        slash == std::string::npos ? "/StatusNotifierItem" : item.substr(slash);
    const auto title = strings_of(*session, name, path, "org.kde.StatusNotifierItem", "Title");
    ASSERT_EQ(title.size(), 1u) << item;
    EXPECT_EQ(title[0].rfind("orvelle \u00b7 ", 0), 0u) << title[0];
    // The menu the top bar shows, read as the extension reads it, and its Quit chosen as the
    // extension sends a click: the agent ends after its last upload.
    const char* all[] = {nullptr};
    const OwnedVariant layout =
        session->call_sync(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                           g_variant_new("(ii^as)", 0, -1, all));
    ASSERT_TRUE(layout);
    EXPECT_NE(variant_text(layout.get()).find("'Sync now'"), std::string::npos)
        << variant_text(layout.get());
    const gint32 quit = row_labelled(layout.get(), "Quit");
    ASSERT_GT(quit, 0) << variant_text(layout.get());
    std::string error;
    EXPECT_TRUE(session->call_sync(
        name, "/MenuBar", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", quit, "clicked", g_variant_new_int32(0), 0u), &error))
        << error;
  } else {
    // A signal would end only the tracking and leave the icon; `quit` ends both.
    EXPECT_EQ(session->run({kAgent, "quit"}).status, 0);
  }
  const std::string output = read_to_end(*agent);
  EXPECT_EQ(output.find("GNOME shows no tray icons"), std::string::npos) << output;
}

}  // namespace
}  // namespace orvelle::testing
