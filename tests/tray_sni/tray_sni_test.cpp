// The "appindicator" tray back end, a StatusNotifierItem spoken over GDBus, against real peers:
// a StatusNotifierWatcher written here with GDBus on a session bus of the test's own (the item's
// properties, its pixmaps, the dbusmenu layout, clicks sent as a host sends them, the signals of a
// change of state, a watcher that restarts), and xfce4-panel's StatusNotifier host on the headless
// desktop (the icon's pixels on screen, the menu opened and a row chosen with real clicks), and
// swaybar in a headless sway (the icon drawn from the pixmaps, a new picture followed).
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/wayland_desktop.h"
#include "tray_gtk/tray_desktop.h"

namespace orvelle {
namespace {

using namespace testing;

const char kTooltip[] = "orvelle · Online\nJane Doe\nAcme\n(Left-click for menu)";

Plugin load_sni() {
  return Plugin::load("tray_sni", ORVELLE_TRAY_PLUGIN_ENTRY, ORVELLE_TRAY_PLUGIN_ABI,
                      sizeof(OrvelleTrayPlugin));
}

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Whether a graphical session and a session bus are named decides; nothing is connected to.
TEST(TraySniAvailable, NeedsAGraphicalSessionAndASessionBus) {
  const TempDir runtime("orvelle-sni-runtime");  // holds no "bus" socket
  const struct {
    std::optional<std::string> display, wayland, bus;
    const char* error;
  } cases[] = {
      {std::nullopt, std::nullopt, "unix:path=/nonexistent",
       "no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {":5", std::nullopt, std::nullopt,
       "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"},
      {std::nullopt, "wayland-1", "unix:path=/nonexistent", ""},
      {":5", std::nullopt, "unix:path=/nonexistent", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const ScopedEnv display("DISPLAY", c.display), wayland("WAYLAND_DISPLAY", c.wayland),
        bus("DBUS_SESSION_BUS_ADDRESS", c.bus), runtime_dir("XDG_RUNTIME_DIR", runtime.str());
    Plugin plugin = load_sni();
    EXPECT_EQ(plugin.error(), c.error);
    EXPECT_EQ(bool(plugin), *c.error == '\0');
  }
}

// A dbus-daemon of the test's own, so that no other watcher or item on the desktop's bus is seen.
class PrivateBus {
 public:
  PrivateBus() : dir_("orvelle-sni-bus") {
    address_ = "unix:path=" + dir_.file("bus");
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--address=" + address_},
        dir_ / "daemon.log");
    up_ = daemon_->started() && eventually([&] { return fs::exists(dir_ / "bus"); });
  }
  bool up() const { return up_; }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  bool up_ = false;
};

GDBusConnection* connect(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_clear_error(&error);
  return bus;
}

constexpr char kWatcherXml[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 </interface>
</node>)xml";

// A StatusNotifierWatcher as a panel runs one: it owns the well-known name on a connection of its
// own (closing it is the panel going away) and notes the items that register. Served in the test
// thread's default context, while the test pumps it.
class Watcher {
 public:
  explicit Watcher(const std::string& address) : bus_(connect(address)) {
    if (!bus_) return;
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kWatcherXml, &error);
    g_clear_error(&error);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    object_ = g_dbus_connection_register_object(
        bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this, nullptr, &error);
    g_clear_error(&error);
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    g_clear_error(&error);
    guint32 result = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    owned_ = result == 1;
  }
  ~Watcher() {
    if (!bus_) return;
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_dbus_node_info_unref(node_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  bool up() const { return owned_ && object_; }
  // (sender, service) of every registration, in order.
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      static_cast<Watcher*>(self)->items_.emplace_back(sender, service);
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", service), nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer self) {
    const auto* me = static_cast<Watcher*>(self);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& item : me->items_) g_variant_builder_add(&b, "s", item.second.c_str());
    return g_variant_builder_end(&b);
  }

  GDBusConnection* bus_;
  GDBusNodeInfo* node_ = nullptr;
  guint object_ = 0;
  bool owned_ = false;
  std::vector<std::pair<std::string, std::string>> items_;
};

class TraySniOnABus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!program_installed("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_TRUE(bus_.up());
    g_main_context_push_thread_default(context_);
    client_ = connect(bus_.address());
    ASSERT_NE(client_, nullptr);
    // Every signal that reaches us, by member name.
    subscription_ = g_dbus_connection_signal_subscribe(
        client_, nullptr, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* member,
           GVariant*, gpointer self) {
          static_cast<TraySniOnABus*>(self)->signals_.push_back(std::string(path) + " " + member);
        },
        this, nullptr);
  }
  void TearDown() override {
    if (client_) {
      g_dbus_connection_signal_unsubscribe(client_, subscription_);
      g_dbus_connection_close_sync(client_, nullptr, nullptr);
      g_object_unref(client_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Serves the watcher and the signals (this thread's part of the bus) until `ready` holds.
  bool pump_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
    return eventually(
        [&] {
          while (g_main_context_iteration(context_, FALSE)) {
          }
          return ready();
        },
        limit);
  }

  // A method's reply, or null with the error's name in `error`.
  VariantPtr call(const std::string& dest, const char* path, const char* interface,
                  const char* method, GVariant* args, std::string* error = nullptr) {
    GError* e = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(client_, dest.c_str(), path, interface, method, args, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (e) {
      if (error) {
        gchar* remote = g_dbus_error_get_remote_error(e);
        *error = remote ? remote : e->message;
        g_free(remote);
      }
      g_error_free(e);
    }
    return VariantPtr(reply);
  }
  // The item's properties, as a host reads them.
  VariantPtr item_properties(const std::string& item) {
    VariantPtr reply = call(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                            "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    return reply ? VariantPtr(g_variant_get_child_value(reply.get(), 0)) : nullptr;
  }
  // The menu's layout: its revision and the root's children as (id, properties).
  std::pair<guint32, std::vector<std::pair<gint32, VariantPtr>>> layout(const std::string& item) {
    std::pair<guint32, std::vector<std::pair<gint32, VariantPtr>>> out;
    out.first = 0;
    const char* none[] = {nullptr};
    VariantPtr reply = call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, none));
    if (!reply) return out;
    GVariant* children = nullptr;
    gint32 root = -1;
    g_variant_get(reply.get(), "(u(i@a{sv}@av))", &out.first, &root, nullptr, &children);
    const VariantPtr keep(children);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      VariantPtr boxed(g_variant_get_child_value(children, i));
      VariantPtr child(g_variant_get_variant(boxed.get()));
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get(child.get(), "(i@a{sv}@av)", &id, &props, nullptr);
      out.second.emplace_back(id, VariantPtr(props));
    }
    return out;
  }
  std::string event(const std::string& item, gint32 id, const char* what) {
    std::string error;
    call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", id, what, g_variant_new_int32(0), 0u), &error);
    return error;
  }
  bool signalled(const std::string& what) const {
    return std::find(signals_.begin(), signals_.end(), what) != signals_.end();
  }

  PrivateBus bus_;
  const ScopedEnv session_bus_{"DBUS_SESSION_BUS_ADDRESS", bus_.address()};
  // The item never talks to the display: a graphical session only has to be named.
  const ScopedEnv wayland_{"WAYLAND_DISPLAY", "wayland-orvelle-unused"};
  GMainContext* context_ = g_main_context_new();
  GDBusConnection* client_ = nullptr;
  guint subscription_ = 0;
  std::vector<std::string> signals_;
};

std::string text_of(GVariant* dict, const char* key) {
  VariantPtr v(g_variant_lookup_value(dict, key, nullptr));
  if (!v) return "<absent>";
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(v.get(), G_VARIANT_TYPE_OBJECT_PATH))
    return g_variant_get_string(v.get(), nullptr);
  gchar* printed = g_variant_print(v.get(), FALSE);
  std::string out = printed;
  g_free(printed);
  return out;
}

// The pixmaps of IconPixmap: side -> ARGB bytes.
std::vector<std::pair<int, std::vector<std::uint8_t>>> pixmaps(GVariant* props) {
  std::vector<std::pair<int, std::vector<std::uint8_t>>> out;
  VariantPtr list(g_variant_lookup_value(props, "IconPixmap", G_VARIANT_TYPE("a(iiay)")));
  if (!list) return out;
  for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
    VariantPtr entry(g_variant_get_child_value(list.get(), i));
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    g_variant_get(entry.get(), "(ii@ay)", &w, &h, &bytes);
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(w, h);
    EXPECT_EQ(n, static_cast<gsize>(w) * h * 4);
    out.emplace_back(w, std::vector<std::uint8_t>(data, data + n));
    g_variant_unref(bytes);
  }
  return out;
}

// A, R, G, B of one pixel of a pixmap.
std::vector<int> argb_at(const std::vector<std::uint8_t>& p, int side, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * side + x) * 4;
  return {p[i], p[i + 1], p[i + 2], p[i + 3]};
}

TEST_F(TraySniOnABus, AHostReadsTheItemAndItsMenuClicksRowsFollowsChangesAndWatcherRestarts) {
  Plugin plugin = load_sni();
  ASSERT_TRUE(plugin) << plugin.error();
  const auto* tray = plugin.table<OrvelleTrayPlugin>();
  // No watcher yet: no host runs, and the icon waits for one.
  EXPECT_EQ(tray->host_running(), 0);
  TrayThread t(tray, ring(0, 200, 0), kTooltip, agent_menu());
  ASSERT_EQ(t.create_error(), "");

  auto watcher = std::make_unique<Watcher>(bus_.address());
  ASSERT_TRUE(watcher->up());
  EXPECT_EQ(tray->host_running(), 1);
  ASSERT_TRUE(pump_until([&] { return watcher->items().size() == 1; }));
  // Registered under the name hosts look for, owned by the connection that serves the item.
  const std::string item = watcher->items()[0].second;
  EXPECT_EQ(item, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");
  VariantPtr owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetNameOwner", g_variant_new("(s)", item.c_str()));
  ASSERT_TRUE(owner);
  const gchar* owner_name = nullptr;
  g_variant_get(owner.get(), "(&s)", &owner_name);
  EXPECT_EQ(watcher->items()[0].first, owner_name);

  // The properties a host reads.
  VariantPtr props = item_properties(item);
  ASSERT_TRUE(props);
  EXPECT_EQ(text_of(props.get(), "Category"), "ApplicationStatus");
  EXPECT_EQ(text_of(props.get(), "Id"), "orvelle_test");
  EXPECT_EQ(text_of(props.get(), "Status"), "Active");
  EXPECT_EQ(text_of(props.get(), "Title"), kTooltip);
  EXPECT_EQ(text_of(props.get(), "ItemIsMenu"), "true");
  EXPECT_EQ(text_of(props.get(), "Menu"), "/MenuBar");
  {
    VariantPtr tip(g_variant_lookup_value(props.get(), "ToolTip", G_VARIANT_TYPE("(sa(iiay)ss)")));
    ASSERT_TRUE(tip);
    const gchar* title = nullptr;
    g_variant_get(tip.get(), "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    EXPECT_STREQ(title, kTooltip);
  }
  // The picture in several sizes, ARGB in network byte order: the ring green and opaque, its
  // middle transparent.
  auto pics = pixmaps(props.get());
  std::vector<int> sides;
  for (const auto& p : pics) sides.push_back(p.first);
  EXPECT_EQ(sides, (std::vector<int>{16, 22, 24, 32, 48, 64}));
  ASSERT_EQ(pics.size(), 6u);
  EXPECT_EQ(argb_at(pics[5].second, 64, 57, 32), (std::vector<int>{255, 0, 200, 0}));
  EXPECT_EQ(argb_at(pics[5].second, 64, 32, 32)[0], 0);
  const std::vector<int> small = argb_at(pics[1].second, 22, 19, 11);  // on the ring at 22 px
  EXPECT_GT(small[0], 200);
  EXPECT_GT(small[2], 150);
  EXPECT_LT(small[1] + small[3], 40);

  // The menu: twelve rows under the root, with their states.
  auto [revision, rows] = layout(item);
  ASSERT_EQ(rows.size(), 12u);
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].first, gint32(i + 1));
  EXPECT_EQ(text_of(rows[0].second.get(), "label"), "Status: Tracking");
  EXPECT_EQ(text_of(rows[0].second.get(), "enabled"), "false");
  EXPECT_EQ(text_of(rows[5].second.get(), "type"), "separator");
  EXPECT_EQ(text_of(rows[6].second.get(), "label"), "Private Time");
  EXPECT_EQ(text_of(rows[6].second.get(), "toggle-type"), "checkmark");
  EXPECT_EQ(text_of(rows[6].second.get(), "toggle-state"), "0");
  EXPECT_EQ(text_of(rows[7].second.get(), "enabled"), "true");
  EXPECT_EQ(text_of(rows[7].second.get(), "toggle-type"), "<absent>");
  EXPECT_EQ(text_of(rows[11].second.get(), "label"), "Quit");

  // Clicks as a host sends them: on "Sync now" it runs on the tray's thread; on a disabled row
  // or a separator nothing runs; an id that is no row is an error, and the item lives on.
  EXPECT_EQ(event(item, 1, "clicked"), "");
  EXPECT_EQ(event(item, 6, "clicked"), "");
  EXPECT_EQ(event(item, 9, "hovered"), "");
  EXPECT_EQ(event(item, 9, "clicked"), "");
  EXPECT_EQ(t.activations(1), (std::vector<std::size_t>{8}));
  EXPECT_EQ(t.activation_thread(), t.thread_id());
  EXPECT_EQ(event(item, 99, "clicked"), "org.freedesktop.DBus.Error.InvalidArgs");
  std::string error;
  EXPECT_FALSE(call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                    g_variant_new("(s)", "clicked"), &error));
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_TRUE(item_properties(item));

  // A change of state: a new picture, tooltip and menu reach the host with their signals.
  signals_.clear();
  const Picture red = ring(220, 0, 0);
  Menu changed = agent_menu(/*private_time=*/true);
  changed.rows.insert(changed.rows.begin() + 9, {"Pause_30 min"});
  changed = Menu(changed.rows);
  int ok = 0;
  char message[256] = "";
  ASSERT_TRUE(t.on_tray([&] {
    const OrvelleTrayImage image = red.image();
    ok = tray->set_image(&image, message, sizeof message) &&
         tray->set_tooltip("orvelle · Private", message, sizeof message) &&
         tray->set_menu(changed.entries.data(), changed.entries.size(), message, sizeof message) &&
         tray->update_menu(message, sizeof message);
  }));
  EXPECT_EQ(ok, 1) << message;
  EXPECT_TRUE(pump_until([&] {
    return signalled("/StatusNotifierItem NewIcon") && signalled("/StatusNotifierItem NewTitle") &&
           signalled("/StatusNotifierItem NewToolTip") && signalled("/MenuBar LayoutUpdated");
  })) << ::testing::PrintToString(signals_);
  props = item_properties(item);
  ASSERT_TRUE(props);
  EXPECT_EQ(text_of(props.get(), "Title"), "orvelle · Private");
  pics = pixmaps(props.get());
  ASSERT_EQ(pics.size(), 6u);
  EXPECT_EQ(argb_at(pics[5].second, 64, 57, 32), (std::vector<int>{255, 220, 0, 0}));
  auto [new_revision, new_rows] = layout(item);
  EXPECT_GT(new_revision, revision);
  ASSERT_EQ(new_rows.size(), 13u);
  EXPECT_EQ(text_of(new_rows[6].second.get(), "toggle-state"), "1");
  // An underscore shows as itself, not as the mark of an access key.
  EXPECT_EQ(text_of(new_rows[9].second.get(), "label"), "Pause__30 min");
  EXPECT_EQ(event(item, 10, "clicked"), "");
  EXPECT_EQ(t.activations(2), (std::vector<std::size_t>{8, 9}));
  // The same state given again says nothing new.
  signals_.clear();
  ASSERT_TRUE(t.on_tray([&] {
    const OrvelleTrayImage image = red.image();
    ok = tray->set_image(&image, message, sizeof message) &&
         tray->set_tooltip("orvelle · Private", message, sizeof message) &&
         tray->set_menu(changed.entries.data(), changed.entries.size(), message, sizeof message);
  }));
  EXPECT_EQ(ok, 1) << message;
  EXPECT_EQ(layout(item).first, new_revision);
  pump_until([] { return false; }, 300ms);
  EXPECT_EQ(signals_, std::vector<std::string>{});

  // The panel restarts: its watcher goes, a new one comes, and the item registers with it.
  watcher.reset();
  EXPECT_TRUE(eventually([&] { return tray->host_running() == 0; }));
  watcher = std::make_unique<Watcher>(bus_.address());
  ASSERT_TRUE(watcher->up());
  ASSERT_TRUE(pump_until([&] { return watcher->items().size() == 1; }));
  EXPECT_EQ(watcher->items()[0].second, item);

  // stop() ends run() and the item leaves the bus with its name.
  EXPECT_EQ(t.stop_and_join(&error), 1) << error;
  EXPECT_EQ(tray->post([](void*) {}, nullptr), 0);
  VariantPtr has = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "NameHasOwner", g_variant_new("(s)", item.c_str()));
  ASSERT_TRUE(has);
  gboolean still = TRUE;
  g_variant_get(has.get(), "(b)", &still);
  EXPECT_FALSE(still);
}

// ---- xfce4-panel, on the headless desktop ----

const std::string kShots = std::string(ORVELLE_BINARY_DIR) + "/test-artifacts/tray_sni";

class TraySniInXfcePanel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs scripts/with-desktop";
    if (!program_installed("xfce4-panel")) GTEST_SKIP() << "xfce4-panel is not installed";
    ASSERT_NE(screen_.display(), nullptr);
  }
  std::optional<Screen::Box> find_icon(const std::function<bool(const Rgb&)>& colour) const {
    const Screen::Box strip{0, 0, screen_.whole().width, 40};
    return find_pixels(screen_.grab(strip), strip, colour);
  }
  std::optional<Screen::Box> icon_on_screen(
      const std::string& shot_name, const std::function<bool(const Rgb&)>& colour = greenish) {
    std::optional<Screen::Box> where;
    eventually([&] { return (where = find_icon(colour)).has_value(); }, 30s);
    screenshot(kShots, shot_name);
    return where;
  }
  std::optional<Screen::Box> open_menu(const Screen::Box& icon, int button) {
    click(icon.cx(), icon.cy(), button);
    std::optional<Screen::Box> menu;
    eventually([&] {
      const Window w = screen_.menu();
      if (w != None) menu = screen_.box(w);
      return menu && menu->height > 100;
    });
    return menu;
  }
  // The text lines of the open menu once it has drawn them all (separators draw none).
  std::vector<Band> lines_of_open_menu(const Screen::Box& menu, const std::string& shot_name,
                                       std::size_t expected) {
    std::vector<Band> lines;
    eventually([&] {
      const Screen::Pixels shot = screen_.grab(screen_.whole());
      const Rgb bg = shot.at(menu.x + menu.width - 4, menu.cy());
      lines = ink_bands(
          shot, {menu.x + 4, menu.y + 3, menu.width - 8, menu.height - 6}, [&](const Rgb& p) {
            return std::abs(p.r - bg.r) + std::abs(p.g - bg.g) + std::abs(p.b - bg.b) > 150;
          });
      std::erase_if(lines, [](const Band& b) { return b.bottom - b.top < 4; });
      return lines.size() == expected;
    });
    screenshot(kShots, shot_name);
    return lines;
  }

  Screen screen_;
};

// The items the panel's watcher knows.
std::string registered_items() {
  return dbus_property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                       "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
}

TEST_F(TraySniInXfcePanel, ThePanelDrawsTheIconOpensTheMenuOnAClickAndFollowsChanges) {
  XfcePanel panel(screen_);
  ASSERT_TRUE(panel.running());
  Plugin plugin = load_sni();
  ASSERT_TRUE(plugin) << plugin.error();
  const auto* tray = plugin.table<OrvelleTrayPlugin>();
  EXPECT_EQ(tray->host_running(), 1);
  const Menu menu = agent_menu();
  TrayThread t(tray, ring(0, 200, 0), kTooltip, menu);
  ASSERT_EQ(t.create_error(), "");
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  ASSERT_TRUE(eventually([&] { return registered_items().find(item) != std::string::npos; }, 30s))
      << registered_items();

  // The panel draws our pixels: the green ring, at a panel icon's size.
  const auto icon = icon_on_screen("icon");
  ASSERT_TRUE(icon) << "see icon.png";
  EXPECT_GE(icon->width, 12);
  EXPECT_LE(icon->width, 32);
  EXPECT_LE(std::abs(icon->width - icon->height), 2);

  // Hovering shows the tooltip the panel made of ours: all four lines of it.
  move_pointer(icon->cx(), icon->cy());
  std::optional<Screen::Box> tip;
  EXPECT_TRUE(eventually([&] {
    if (const Window w = screen_.tooltip(); w != None) tip = screen_.box(w);
    return tip && tip->height > 40;
  })) << "no tooltip";
  screenshot(kShots, "tooltip");
  move_pointer(10, 500);
  EXPECT_TRUE(eventually([&] { return screen_.tooltip() == None; }));

  // A left click opens the menu (the item is a menu): ten lines, separators drawing none. A
  // disabled row does nothing; "Sync now" runs on the tray's thread.
  const auto open = open_menu(*icon, 1);
  ASSERT_TRUE(open) << "no menu opened";
  const auto lines = lines_of_open_menu(*open, "menu", 10);
  ASSERT_EQ(lines.size(), 10u) << "see menu.png";
  click(open->cx(), lines[line_of(menu, 0)].cy(), 1);
  click(open->cx(), lines[line_of(menu, 8)].cy(), 1);
  EXPECT_EQ(t.activations(1), (std::vector<std::size_t>{8}));
  EXPECT_EQ(t.activation_thread(), t.thread_id());
  EXPECT_TRUE(eventually([&] { return screen_.menu() == None; }));

  // A change of state reaches the panel: the picture turns red and the title follows.
  const Picture red = ring(220, 0, 0);
  int ok = 0;
  char error[256] = "";
  ASSERT_TRUE(t.on_tray([&] {
    const OrvelleTrayImage image = red.image();
    ok = tray->set_image(&image, error, sizeof error) &&
         tray->set_tooltip("orvelle · Private", error, sizeof error);
  }));
  EXPECT_EQ(ok, 1) << error;
  EXPECT_TRUE(icon_on_screen("red", reddish)) << "see red.png";
  EXPECT_FALSE(find_icon(greenish));
  EXPECT_NE(dbus_property(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Title")
                .find("orvelle · Private"),
            std::string::npos);

  // stop() ends run(), and the item leaves the watcher and the panel.
  std::string why;
  EXPECT_EQ(t.stop_and_join(&why), 1) << why;
  EXPECT_TRUE(eventually([&] { return registered_items().find(item) == std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return !find_icon(reddish); }));
  screenshot(kShots, "gone");
}

// ---- swaybar, in a headless sway ----

// The pixels of the top `height` rows of the sway session's screen, through grim as the user;
// empty when grim fails.
Screen::Pixels bar_pixels(WaylandSession& session, int width, int height) {
  const RunResult r =
      session.run({"grim", "-t", "ppm", "-g",
                   "0,0 " + std::to_string(width) + "x" + std::to_string(height), "-"});
  Screen::Pixels p;
  std::istringstream in(r.out);
  std::string magic;
  int w = 0, h = 0, max = 0;
  if (r.status != 0 || !(in >> magic >> w >> h >> max) || magic != "P6" || max != 255) return p;
  in.get();  // the one white space before the samples
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < static_cast<std::size_t>(w) * h * 3) return p;
  p.width = w, p.height = h;
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h; ++i)
    p.px.push_back({static_cast<unsigned char>(data[i * 3]),
                    static_cast<unsigned char>(data[i * 3 + 1]),
                    static_cast<unsigned char>(data[i * 3 + 2])});
  return p;
}

// swaybar (with its tray) is a StatusNotifierWatcher and host of its own: it draws the item from
// its pixmaps and follows a new picture.
TEST(TraySniInSwaybar, SwaybarDrawsThePixmapsAndFollowsANewPicture) {
  SKIP_WITHOUT(sway);
  for (const char* program : {"swaybar", "grim", "dbus-run-session"})
    if (!program_installed(program)) GTEST_SKIP() << program << " is not installed";
  const int width = 800;
  auto session = WaylandSession::sway(
      {{"HEADLESS-1", width, 600, 0, 0}},
      {"bar {\n  position top\n  status_command while :; do echo bar; sleep 60; done\n}\n", true});
  ASSERT_TRUE(session->running()) << session->error();
  const SessionVariables vars(session->env(), WaylandSession::unset_variables());
  ASSERT_TRUE(eventually([] { return bus_name_owned("org.kde.StatusNotifierWatcher"); }))
      << session->log();

  Plugin plugin = load_sni();
  ASSERT_TRUE(plugin) << plugin.error();
  const auto* tray = plugin.table<OrvelleTrayPlugin>();
  EXPECT_EQ(tray->host_running(), 1);
  TrayThread t(tray, ring(0, 200, 0), kTooltip, agent_menu());
  ASSERT_EQ(t.create_error(), "");
  const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  ASSERT_TRUE(eventually([&] { return registered_items().find(item) != std::string::npos; }))
      << registered_items();

  // The bar draws the green ring at its right end.
  const Screen::Box strip{0, 0, width, 30};
  std::optional<Screen::Box> icon;
  EXPECT_TRUE(eventually([&] {
    return (icon = find_pixels(bar_pixels(*session, width, 30), strip, greenish)).has_value();
  })) << session->log();
  // Kept for people to look at.
  const RunResult shot = session->run({"grim", "-g", "0,0 " + std::to_string(width) + "x30", "-"});
  fs::create_directories(kShots);
  std::ofstream(kShots + "/swaybar.png", std::ios::binary) << shot.out;
  ASSERT_TRUE(icon) << "see swaybar.png";
  EXPECT_GT(icon->x, width / 2);
  EXPECT_GE(icon->width, 8);
  EXPECT_LE(icon->width, 30);

  // A new picture reaches the bar.
  const Picture red = ring(220, 0, 0);
  int ok = 0;
  char error[256] = "";
  ASSERT_TRUE(t.on_tray([&] {
    const OrvelleTrayImage image = red.image();
    ok = tray->set_image(&image, error, sizeof error);
  }));
  EXPECT_EQ(ok, 1) << error;
  EXPECT_TRUE(eventually([&] {
    const Screen::Pixels p = bar_pixels(*session, width, 30);
    return find_pixels(p, strip, reddish) && !find_pixels(p, strip, greenish);
  }));

  // stop() ends run() and the bar drops the icon.
  std::string why;
  EXPECT_EQ(t.stop_and_join(&why), 1) << why;
  EXPECT_TRUE(eventually([&] {
    const Screen::Pixels p = bar_pixels(*session, width, 30);
    return !p.px.empty() && !find_pixels(p, strip, reddish);
  }));
}

}  // namespace
}  // namespace orvelle
