// The "appindicator" tray back end: the icon is a StatusNotifierItem on the session bus and its
// menu a com.canonical.dbusmenu, spoken here directly over GDBus. The panel (KDE Plasma, GNOME's
// AppIndicator extension, xfce4-panel, waybar, swaybar) draws the icon from our pixmaps and the
// menu from our layout, so the process holds no toolkit at all: no GTK, no indicator library.
//
// The item lives on a private connection to the session bus, so that closing it at the end takes
// the item off every host at once, and the bus going away never ends the process (the shared
// connection of GIO exits on close). It owns a well-known name of the form the hosts expect
// (org.kde.StatusNotifierItem-PID-N), and registers it with the StatusNotifierWatcher whenever the
// watcher appears: at start, and again after the panel that holds it restarts.
//
// Threads: the tray's thread runs a GMainContext of its own, pushed as its thread-default while
// create() sets the item up and while run() iterates, so every D-Bus call and signal of the item
// is served there. Other threads only queue functions (post) or raise the stop flag, under one
// mutex, and wake the context.
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin_abi/tray.h"
#include "plugin_abi/tray_adapter.h"
#include "plugin_abi/tray_tasks.h"
#include "plugins/tray_sni/pixmaps.h"

namespace orvelle::sni {
namespace {

using plugin::reported;
using plugin::TrayRow;

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

// What we serve, as the hosts know the two interfaces. GDBus checks every incoming call against
// these signatures before it reaches us, so a peer's malformed call is answered with an error.
constexpr char kIntrospection[] = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
  <property name="AttentionMovieName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
  <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
 </interface>
</node>)xml";

// ---- small GLib owners ----

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ContextUnref {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
using ContextPtr = std::unique_ptr<GMainContext, ContextUnref>;

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* n) const { g_dbus_node_info_unref(n); }
};

std::string take_message(GError*& error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// Text from the agent as D-Bus takes it: GVariant strings must be valid UTF-8.
std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

// The session bus's address, without ever starting a bus for the question: with neither an
// address nor the user's bus socket GIO would launch one.
std::optional<std::string> session_bus_address(std::string* why) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ignored;
  const bool user_bus = runtime && *runtime &&
                        std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored);
  if (!(address && *address) && !user_bus) {
    *why = "no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
    return std::nullopt;
  }
  GError* error = nullptr;
  gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!found) {
    *why = "no D-Bus session bus: " + take_message(error);
    return std::nullopt;
  }
  std::string text = found;
  g_free(found);
  return text;
}

// A connection of our own to the session bus. Made on the calling thread; the connection's
// signals and replies go to the thread-default context of the caller at the time of each request.
GObjectPtr<GDBusConnection> connect_session_bus(std::string* why) {
  const std::optional<std::string> address = session_bus_address(why);
  if (!address) return nullptr;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    *why = "cannot connect to the D-Bus session bus: " + take_message(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return GObjectPtr<GDBusConnection>(bus);
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
      nullptr, &error));
  g_clear_error(&error);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

// A label as dbusmenu shows it: an underscore marks the next letter as the access key there, so
// the agent's underscores are doubled to show as themselves.
std::string menu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// ---- what any thread may touch, always under `mutex` ----

struct Shared : plugin::TrayTasks<Shared> {
  GMainContext* context = nullptr;  // referenced while the icon accepts work

  bool accepting_locked() const { return context != nullptr; }
  void wake_locked() {
    if (context) g_main_context_wakeup(context);
  }
};
Shared g_shared;

// ---- the item ----

// The one tray icon of the process. Made, served and destroyed on the tray's thread.
class Item {
 public:
  static std::unique_ptr<Item> make(plugin::TrayModel model, std::string* why);
  ~Item();
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;

  // The event loop, until stop() (true) or a lost bus (false, `why` set).
  bool run(std::string* why);

  bool on_thread() const { return std::this_thread::get_id() == thread_; }
  void set_picture(plugin::TrayPicture picture);
  void set_tooltip(std::string text);
  void set_rows(std::vector<TrayRow> rows);
  void update_menu();

 private:
  explicit Item(plugin::TrayModel model);
  bool open(std::string* why);

  void register_with_watcher();
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self);

  static void on_call(GDBusConnection*, const gchar* sender, const gchar* path,
                      const gchar* interface, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar* sender, const gchar* path,
                          const gchar* interface, const gchar* property, GError** error,
                          gpointer self);
  void item_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void menu_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* item_property(const std::string& name) const;
  GVariant* menu_property(const std::string& name) const;

  // dbusmenu: the root is id 0, row i of the agent's menu is id i + 1.
  const TrayRow* row(gint32 id) const;
  GVariant* properties(gint32 id, GVariant* names) const;  // a{sv}, floating
  GVariant* layout(gint32 id, gint32 depth, GVariant* names) const;
  bool click(gint32 id);  // false for an id that is no row
  void activate(std::size_t index);
  void emit(const char* path, const char* interface, const char* signal, GVariant* args);

  void make_pixmaps();
  GVariant* tooltip() const;

  plugin::TrayModel model_;
  std::string title_;  // model_.tooltip as valid UTF-8
  std::thread::id thread_ = std::this_thread::get_id();
  ContextPtr context_{g_main_context_new()};
  GObjectPtr<GDBusConnection> bus_;
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> nodes_;
  GObjectPtr<GCancellable> cancel_{g_cancellable_new()};
  std::string name_;  // the well-known name we own, or our unique name
  guint item_object_ = 0, menu_object_ = 0, watch_ = 0;
  gulong closed_handler_ = 0;
  bool bus_lost_ = false;
  VariantPtr pixmaps_;    // IconPixmap, a(iiay)
  guint32 revision_ = 1;  // of the menu's layout
};

// Pushes a context as the calling thread's default for a scope: GDBus serves what is requested
// meanwhile in that context.
class ThreadDefault {
 public:
  explicit ThreadDefault(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ThreadDefault() { g_main_context_pop_thread_default(context_); }
  ThreadDefault(const ThreadDefault&) = delete;
  ThreadDefault& operator=(const ThreadDefault&) = delete;

 private:
  GMainContext* context_;
};

Item::Item(plugin::TrayModel model) : model_(std::move(model)), title_(valid_utf8(model_.tooltip)) {
  model_.id = valid_utf8(model_.id.empty() ? "orvelle-agent" : model_.id);
  for (TrayRow& r : model_.rows) r.text = valid_utf8(r.text);
  make_pixmaps();
}

std::unique_ptr<Item> Item::make(plugin::TrayModel model, std::string* why) {
  std::unique_ptr<Item> item(new Item(std::move(model)));
  if (!item->open(why)) return nullptr;
  return item;
}

bool Item::open(std::string* why) {
  const ThreadDefault serve_here(context_.get());
  bus_ = connect_session_bus(why);
  if (!bus_) return false;
  closed_handler_ = g_signal_connect(bus_.get(), "closed", G_CALLBACK(on_closed), this);

  GError* error = nullptr;
  nodes_.reset(g_dbus_node_info_new_for_xml(kIntrospection, &error));
  if (!nodes_) {
    *why = "the item's interfaces do not parse: " + take_message(error);
    return false;
  }
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  item_object_ = g_dbus_connection_register_object(
      bus_.get(), kItemPath, g_dbus_node_info_lookup_interface(nodes_.get(), kItemInterface),
      &vtable, this, nullptr, &error);
  if (item_object_)
    menu_object_ = g_dbus_connection_register_object(
        bus_.get(), kMenuPath, g_dbus_node_info_lookup_interface(nodes_.get(), kMenuInterface),
        &vtable, this, nullptr, &error);
  if (!item_object_ || !menu_object_) {
    *why = "cannot export the tray icon on the session bus: " + take_message(error);
    return false;
  }

  // The name hosts expect of an item; with it taken (it names our process, so only a stale
  // owner could hold it) the unique name serves as well, as the watchers take either.
  name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  VariantPtr reply(g_dbus_connection_call_sync(
      bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name_.c_str(), 4u /* DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
  guint32 result = 0;
  if (reply) g_variant_get(reply.get(), "(u)", &result);
  g_clear_error(&error);
  if (result != 1 /* PRIMARY_OWNER */) name_ = g_dbus_connection_get_unique_name(bus_.get());

  watch_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          on_watcher_appeared, on_watcher_vanished, this, nullptr);

  std::lock_guard lock(g_shared.mutex);
  g_shared.context = g_main_context_ref(context_.get());
  return true;
}

Item::~Item() {
  {
    std::lock_guard lock(g_shared.mutex);
    if (g_shared.context == context_.get()) {
      g_main_context_unref(g_shared.context);
      g_shared.context = nullptr;
    }
    g_shared.queue.clear();
  }
  g_cancellable_cancel(cancel_.get());
  if (watch_) g_bus_unwatch_name(watch_);
  if (bus_) {
    if (closed_handler_) g_signal_handler_disconnect(bus_.get(), closed_handler_);
    if (item_object_) g_dbus_connection_unregister_object(bus_.get(), item_object_);
    if (menu_object_) g_dbus_connection_unregister_object(bus_.get(), menu_object_);
    // Closing gives up our names: the watcher drops the item and every host its icon. What is
    // queued goes out first: the reply to the click on Quit that brought us here, among others.
    if (!bus_lost_) {
      g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
      g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    }
  }
  // What GDBus still had queued for us in our context is never run: nothing iterates it again.
}

void Item::register_with_watcher() {
  g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, cancel_.get(), on_registered,
                         this);
}

void Item::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  static_cast<Item*>(self)->register_with_watcher();
}

void Item::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  // The panel went (or is restarting): the item stays on the bus and registers with the next
  // watcher as soon as its name appears.
}

void Item::on_registered(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);  // the item is gone: `self` must not be touched
    return;
  }
  auto* me = static_cast<Item*>(self);
  if (!reply) {
    // A watcher that left between its appearance and our call is no failure: the next one
    // appears in its turn.
    std::string text = take_message(error);
    if (name_has_owner(me->bus_.get(), kWatcherName))
      std::fprintf(stderr, "[orvelle] tray: the StatusNotifierWatcher did not take the icon: %s\n",
                   text.c_str());
  }
}

void Item::on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
  auto* me = static_cast<Item*>(self);
  me->bus_lost_ = true;
  std::lock_guard lock(g_shared.mutex);
  g_shared.wake_locked();
}

bool Item::run(std::string* why) {
  const ThreadDefault serve_here(context_.get());
  while (true) {
    if (!g_shared.run_posted()) return true;
    if (bus_lost_) {
      *why = "lost the connection to the D-Bus session bus";
      return false;
    }
    g_main_context_iteration(context_.get(), TRUE);
  }
}

// ---- D-Bus calls and properties ----

void Item::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                   const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                   gpointer self) {
  auto* me = static_cast<Item*>(self);
  if (g_strcmp0(interface, kItemInterface) == 0)
    me->item_call(method, parameters, invocation);
  else
    me->menu_call(method, parameters, invocation);
}

GVariant* Item::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                       const gchar* property, GError** error, gpointer self) {
  const auto* me = static_cast<const Item*>(self);
  GVariant* value = g_strcmp0(interface, kItemInterface) == 0 ? me->item_property(property)
                                                              : me->menu_property(property);
  if (!value)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return value;
}

void Item::item_call(const gchar* method, GVariant*, GDBusMethodInvocation* invocation) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Hosts open the menu themselves (ItemIsMenu); a host that activates the icon anyway gets the
  // default row, as a left click does on the other back ends.
  if (g_strcmp0(method, "Activate") == 0) {
    const auto found = std::find_if(model_.rows.begin(), model_.rows.end(),
                                    [](const TrayRow& r) { return r.is_default; });
    if (found != model_.rows.end() && found->enabled && !found->separator)
      activate(static_cast<std::size_t>(found - model_.rows.begin()));
  }
}

GVariant* Item::item_property(const std::string& name) const {
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(model_.id.c_str());
  if (name == "Title") return g_variant_new_string(title_.c_str());
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconPixmap") return g_variant_ref(pixmaps_.get());
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap")
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "ToolTip") return tooltip();
  if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

GVariant* Item::menu_property(const std::string& name) const {
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

const TrayRow* Item::row(gint32 id) const {
  if (id < 1 || static_cast<std::size_t>(id) > model_.rows.size()) return nullptr;
  return &model_.rows[static_cast<std::size_t>(id) - 1];
}

GVariant* Item::properties(gint32 id, GVariant* names) const {
  // An empty list of names asks for every property.
  const auto wanted = [names](const char* name) {
    if (!names || g_variant_n_children(names) == 0) return true;
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const gchar* n = nullptr;
    while (g_variant_iter_next(&iter, "&s", &n))
      if (g_strcmp0(n, name) == 0) return true;
    return false;
  };
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  const auto put = [&](const char* name, GVariant* value) {
    if (wanted(name))
      g_variant_builder_add(&b, "{sv}", name, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  if (id == 0) {
    put("children-display", g_variant_new_string("submenu"));
  } else if (const TrayRow* r = row(id)) {
    put("visible", g_variant_new_boolean(TRUE));
    if (r->separator) {
      put("type", g_variant_new_string("separator"));
    } else {
      put("type", g_variant_new_string("standard"));
      put("label", g_variant_new_string(menu_label(r->text).c_str()));
      put("enabled", g_variant_new_boolean(r->enabled));
      if (r->checkable) {
        put("toggle-type", g_variant_new_string("checkmark"));
        put("toggle-state", g_variant_new_int32(r->checked ? 1 : 0));
      }
    }
  }
  return g_variant_builder_end(&b);
}

GVariant* Item::layout(gint32 id, gint32 depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  // The menu is flat: only the root has children. A depth of 0 asks for the item alone.
  if (id == 0 && depth != 0)
    for (std::size_t i = 0; i < model_.rows.size(); ++i)
      g_variant_builder_add(&children, "v",
                            layout(static_cast<gint32>(i + 1), depth > 0 ? depth - 1 : -1, names));
  return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

bool Item::click(gint32 id) {
  const TrayRow* r = row(id);
  if (!r) return false;
  if (!r->separator && r->enabled) activate(static_cast<std::size_t>(id) - 1);
  return true;
}

void Item::activate(std::size_t index) {
  if (index < model_.rows.size() && model_.handler.activate)
    model_.handler.activate(model_.handler.context, index);
}

void Item::menu_call(const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const std::string m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    const VariantPtr keep(names);
    if (parent != 0 && !row(parent)) {
      g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "no such menu item");
      return;
    }
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, names)));
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    const VariantPtr keep_ids(ids), keep_names(names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gsize n = 0;
    const gint32* list =
        static_cast<const gint32*>(g_variant_get_fixed_array(ids, &n, sizeof(gint32)));
    if (n == 0) {  // none named: all of them
      for (std::size_t i = 0; i <= model_.rows.size(); ++i)
        g_variant_builder_add(&out, "(i@a{sv})", static_cast<gint32>(i),
                              properties(static_cast<gint32>(i), names));
    }
    for (gsize i = 0; i < n; ++i)
      if (list[i] == 0 || row(list[i]))
        g_variant_builder_add(&out, "(i@a{sv})", list[i], properties(list[i], names));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    const VariantPtr props(g_variant_ref_sink(properties(id, nullptr)));
    GVariant* value =
        (id == 0 || row(id)) ? g_variant_lookup_value(props.get(), name, nullptr) : nullptr;
    if (!value) {
      g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs,
                                                 "no such menu item or property");
      return;
    }
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(@v)", g_variant_new_variant(value)));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (id != 0 && !row(id)) {
      g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "no such menu item");
      return;
    }
    const bool clicked = g_strcmp0(event, "clicked") == 0;
    // Answered first: the row's action may end the loop (Quit) or change the menu.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (clicked) click(id);
  } else if (m == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    std::vector<gint32> clicks;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      if (id != 0 && !row(id))
        g_variant_builder_add(&errors, "i", id);
      else if (g_strcmp0(event, "clicked") == 0)
        clicks.push_back(id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    // Each click is checked against the menu as it is then: an earlier one may have changed it.
    for (const gint32 c : clicks) click(c);
  } else if (m == "AboutToShow") {
    // The menu is always current: the agent gives a new one whenever its state changes.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                  g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

// ---- what the agent changes ----

void Item::emit(const char* path, const char* interface, const char* signal, GVariant* args) {
  if (bus_lost_) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  // Broadcast: every host that shows the item listens, and a failure here is a lost bus, which
  // run() reports.
  g_dbus_connection_emit_signal(bus_.get(), nullptr, path, interface, signal, args, nullptr);
}

void Item::make_pixmaps() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (const int side : kPixmapSides) {
    const Pixmap p =
        fit_pixmap(model_.picture.rgba, model_.picture.width, model_.picture.height, side);
    g_variant_builder_add(
        &b, "(ii@ay)", p.side, p.side,
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1));
  }
  pixmaps_.reset(g_variant_ref_sink(g_variant_builder_end(&b)));
}

// Hosts show the tooltip's title (and some, below it, its text); the whole of ours goes in the
// title, as the indicator library did, so every host shows all of its lines.
GVariant* Item::tooltip() const {
  return g_variant_new("(s@a(iiay)ss)", "",
                       g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), title_.c_str(),
                       "");
}

void Item::set_picture(plugin::TrayPicture picture) {
  if (picture.width == model_.picture.width && picture.height == model_.picture.height &&
      picture.rgba == model_.picture.rgba)
    return;
  model_.picture = std::move(picture);
  make_pixmaps();
  emit(kItemPath, kItemInterface, "NewIcon", nullptr);
}

void Item::set_tooltip(std::string text) {
  text = valid_utf8(text);
  if (text == title_) return;
  title_ = std::move(text);
  emit(kItemPath, kItemInterface, "NewTitle", nullptr);
  emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
}

void Item::set_rows(std::vector<TrayRow> rows) {
  for (TrayRow& r : rows) r.text = valid_utf8(r.text);
  const auto same = [](const TrayRow& a, const TrayRow& b) {
    return a.text == b.text && a.separator == b.separator && a.enabled == b.enabled &&
           a.checkable == b.checkable && a.checked == b.checked && a.is_default == b.is_default;
  };
  if (std::equal(rows.begin(), rows.end(), model_.rows.begin(), model_.rows.end(), same)) return;
  model_.rows = std::move(rows);
  // Published at once: the ids a host clicks always refer to the rows the agent gave last.
  ++revision_;
  emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
}

void Item::update_menu() {
  // set_rows() has published the rows already; a host that shows the menu now fetches them.
}

std::unique_ptr<Item> g_item;  // the tray's thread only

// ---- the C table ----

struct SniBackend : plugin::OneTrayIcon<Item, g_item> {
  static constexpr const char* toolkit = "StatusNotifierItem (D-Bus)";

  // A panel shows items of a graphical session only: without one, a session bus (an ssh login's,
  // say) would keep an icon waiting for a host that never comes, where the agent should run
  // headless. Nothing is connected here; create() says what goes wrong with the bus.
  static int available(char* error, size_t error_size) noexcept {
    return reported(error, error_size, [](std::string& why) {
      const char* x11 = std::getenv("DISPLAY");
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      if (!(x11 && *x11) && !(wayland && *wayland)) {
        why = "no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)";
        return false;
      }
      return session_bus_address(&why).has_value();
    });
  }

  // A watcher on the bus means a host shows the item. Without one the item waits for it, as for a
  // panel that starts after the agent at log-in.
  static int host_running() noexcept {
    try {
      std::string why;
      const GObjectPtr<GDBusConnection> bus = connect_session_bus(&why);
      if (!bus) return 0;
      const bool owned = name_has_owner(bus.get(), kWatcherName);
      g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
      return owned ? 1 : 0;
    } catch (...) {
      return 0;
    }
  }

  static bool create(plugin::TrayModel model, std::string* why) {
    g_item = Item::make(std::move(model), why);
    return g_item != nullptr;
  }

  static bool run(std::string* why) { return on_tray_thread(why) && g_item->run(why); }

  // Whatever happened, the icon goes and the next stop() or post() starts from nothing.
  static void after_run() noexcept {
    if (g_item && g_item->on_thread()) {
      try {
        g_item.reset();
      } catch (...) {
      }
    }
    std::lock_guard lock(g_shared.mutex);
    g_shared.stop = false;
    g_shared.queue.clear();
  }

  static void stop() noexcept { g_shared.ask_stop(); }

  static bool post(void (*fn)(void*), void* context) { return g_shared.post(fn, context); }

  static bool set_picture(plugin::TrayPicture picture, std::string*) {
    g_item->set_picture(std::move(picture));
    return true;
  }
};

}  // namespace
}  // namespace orvelle::sni

extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader* orvelle_tray_plugin(
    void) {
  return orvelle::plugin::TrayAdapter<orvelle::sni::SniBackend>::header();
}
