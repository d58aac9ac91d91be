// GDBus calls for the session layer. Each call is synchronous with a time-out of its own, made
// on the caller's thread over one shared connection; GDBus reads the bus on a thread of its own,
// so nothing here needs a loop of the agent's, except waiting for a portal's answer, which comes
// as a signal and is waited for on a private main context, and the KWin script's calls, which
// queue on a private main context of their own until the agent asks for the focused window.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "plugin_abi/dbus.h"
#include "plugin_abi/plugin_support.h"

namespace orvelle::bus {
// The orvelle-focus KWin script's watch on one connection: the object it calls, whose calls wait
// on `context` until the agent asks, and the last window it told.
struct KwinFocus {
  GMainContext* context = nullptr;
  guint registration = 0;
  bool named = false;   // the connection owns ORVELLE_KWIN_SINK_BUS_NAME
  bool loaded = false;  // the script was loaded into KWin by this connection
  std::string kwin;     // KWin's unique name: the only caller answered
  bool told = false;    // the script has called since it was loaded
  bool has_window = false;
  std::string app, title;
  uint32_t pid = 0;
};
}  // namespace orvelle::bus

struct OrvelleBus {
  GDBusConnection* connection = nullptr;
  orvelle::bus::KwinFocus* kwin = nullptr;  // the KWin script's watch, once started
};

namespace orvelle::bus {
namespace {

using plugin::put_error;

// A call longer than this means the service is stuck: the sample goes on without it.
constexpr int CALL_MS = 2000;
// The desktop portal started on demand brings up its back ends first (a few seconds); its
// permission store alone starts in well under a second.
constexpr int PORTAL_START_MS = 15000;
constexpr int STORE_START_MS = 5000;

// Owns a GLib reference or allocation for the length of a scope.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* v) : p(v) {}
  ~Owned() {
    if (p) Free(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  T** out() { return &p; }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};
void free_variant(GVariant* v) {
  g_variant_unref(v);
}
void free_error(GError* e) {
  g_error_free(e);
}
using Variant = Owned<GVariant, free_variant>;
using Error = Owned<GError, free_error>;

bool is_remote(const GError* e, const char* name) {
  if (!e || !g_dbus_error_is_remote_error(e)) return false;
  char* remote = g_dbus_error_get_remote_error(e);
  const bool same = remote && std::strcmp(remote, name) == 0;
  g_free(remote);
  return same;
}

// The service is not there at all (nobody owns the name, or it has no such object).
bool is_absent(const GError* e) {
  return is_remote(e, "org.freedesktop.DBus.Error.ServiceUnknown") ||
         is_remote(e, "org.freedesktop.DBus.Error.NameHasNoOwner") ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

std::string message_of(const GError* e) {
  if (!e) return "unknown failure";
  std::string text = e->message ? e->message : "unknown failure";
  // GDBus puts the remote error's name in front of its message: the message says it better.
  if (g_dbus_error_is_remote_error(e)) {
    GError copy = *e;
    char* stripped = g_strdup(e->message);
    copy.message = stripped;
    g_dbus_error_strip_remote_error(&copy);
    text = copy.message;
    g_free(copy.message);
  }
  return text;
}

// A method call; the reply, or null with `error` set.
// Services that are there or not (the shell, our extension) are never started by a call; the
// desktop portal's services are, as a session starts them on demand.
enum class Start { never, on_demand };

GVariant* call(OrvelleBus* bus, const char* dest, const char* path, const char* iface,
               const char* method, GVariant* args, const char* reply_type, GError** error,
               int timeout_ms = CALL_MS, Start start = Start::never) {
  return g_dbus_connection_call_sync(
      bus->connection, dest, path, iface, method, args,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      start == Start::never ? G_DBUS_CALL_FLAGS_NO_AUTO_START : G_DBUS_CALL_FLAGS_NONE,
      timeout_ms, nullptr, error);
}

OrvelleBus* open(char* error, size_t error_size) noexcept {
  Error e;
  char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, e.out());
  if (!address) {
    put_error(error, error_size, "no session bus: " + message_of(e.get()));
    return nullptr;
  }
  // A connection of our own, not GLib's shared one: closing it must not close a toolkit's.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, e.out());
  g_free(address);
  if (!c) {
    put_error(error, error_size, "cannot connect to the session bus: " + message_of(e.get()));
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return new OrvelleBus{c};
}

void kwin_focus_stop(OrvelleBus* bus) noexcept;

void close(OrvelleBus* bus) noexcept {
  if (!bus) return;
  kwin_focus_stop(bus);
  if (bus->connection) {
    g_dbus_connection_close_sync(bus->connection, nullptr, nullptr);
    g_object_unref(bus->connection);
  }
  delete bus;
}

int name_has_owner(OrvelleBus* bus, const char* name) noexcept {
  if (!bus || !name) return -1;
  Error e;
  Variant reply(call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameHasOwner", g_variant_new("(s)", name), "(b)", e.out()));
  if (!reply) return -1;
  gboolean owned = FALSE;
  g_variant_get(reply.get(), "(b)", &owned);
  return owned ? 1 : 0;
}

int failed(const GError* e, char* error, size_t error_size) {
  if (is_absent(e)) return ORVELLE_BUS_ABSENT;
  put_error(error, error_size, message_of(e));
  return ORVELLE_BUS_FAILED;
}

int gnome_focus(OrvelleBus* bus, OrvelleFocusSink sink, void* user, char* error,
                size_t error_size) noexcept {
  if (!bus || !sink) return ORVELLE_BUS_FAILED;
  Error e;
  Variant reply(call(bus, ORVELLE_FOCUS_BUS_NAME, "/org/orvelle/Focus", "org.orvelle.Focus", "Get",
                     nullptr, "(bssu)", e.out()));
  if (!reply) return failed(e.get(), error, error_size);
  gboolean has = FALSE;
  const char* app = "";
  const char* title = "";
  guint32 pid = 0;
  g_variant_get(reply.get(), "(b&s&su)", &has, &app, &title, &pid);
  sink(user, has ? 1 : 0, app, title, pid);
  return ORVELLE_BUS_OK;
}

int gnome_idle_ms(OrvelleBus* bus, uint64_t* idle_ms, char* error, size_t error_size) noexcept {
  if (!bus || !idle_ms) return ORVELLE_BUS_FAILED;
  Error e;
  Variant reply(call(bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                     "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, "(t)", e.out()));
  if (!reply) return failed(e.get(), error, error_size);
  guint64 ms = 0;
  g_variant_get(reply.get(), "(t)", &ms);
  *idle_ms = ms;
  return ORVELLE_BUS_OK;
}

int gnome_extension_state(OrvelleBus* bus, const char* uuid, int* state, char* detail,
                          size_t detail_size) noexcept {
  if (!bus || !uuid || !state) return ORVELLE_BUS_FAILED;
  put_error(detail, detail_size, "");
  Error e;
  Variant reply(call(bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                     "GetExtensionInfo", g_variant_new("(s)", uuid), "(a{sv})", e.out()));
  if (!reply) return failed(e.get(), detail, detail_size);
  Variant info(g_variant_get_child_value(reply.get(), 0));
  Variant value(g_variant_lookup_value(info.get(), "state", nullptr));
  *state = -1;
  if (value) {
    // The shell sends the state as a double; an integer is taken as well.
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_DOUBLE)) {
      *state = static_cast<int>(g_variant_get_double(value.get()));
    } else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
      *state = static_cast<int>(g_variant_get_uint32(value.get()));
    } else if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) {
      *state = g_variant_get_int32(value.get());
    }
  }
  const char* text = nullptr;
  if (g_variant_lookup(info.get(), "error", "&s", &text) && text) {
    put_error(detail, detail_size, text);
  }
  return ORVELLE_BUS_OK;
}

int screenshot_permission(OrvelleBus* bus, int* permission, char* error,
                          size_t error_size) noexcept {
  if (!bus || !permission) return ORVELLE_BUS_FAILED;
  *permission = -1;
  Error e;
  Variant reply(call(bus, "org.freedesktop.impl.portal.PermissionStore",
                     "/org/freedesktop/impl/portal/PermissionStore",
                     "org.freedesktop.impl.portal.PermissionStore", "Lookup",
                     g_variant_new("(ss)", "screenshot", "screenshot"), "(a{sas}v)", e.out(),
                     STORE_START_MS, Start::on_demand));
  if (!reply) {
    // No entry yet: nobody was ever asked.
    if (is_remote(e.get(), "org.freedesktop.portal.Error.NotFound")) return ORVELLE_BUS_OK;
    return failed(e.get(), error, error_size);
  }
  Variant table(g_variant_get_child_value(reply.get(), 0));
  // Programs outside a sandbox have the empty application id.
  Variant answers(g_variant_lookup_value(table.get(), "", G_VARIANT_TYPE("as")));
  if (answers && g_variant_n_children(answers.get()) > 0) {
    const char* first = nullptr;
    g_variant_get_child(answers.get(), 0, "&s", &first);
    if (first && std::strcmp(first, "yes") == 0) *permission = 1;
    if (first && std::strcmp(first, "no") == 0) *permission = 0;
  }
  return ORVELLE_BUS_OK;
}

// ---- the portal's Screenshot --------------------------------------------------------------

struct PortalAnswer {
  bool done = false;
  guint32 response = 2;
  std::string uri;
};

void on_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                 GVariant* parameters, gpointer data) {
  auto* answer = static_cast<PortalAnswer*>(data);
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer->response, &results);
  const char* uri = nullptr;
  if (results && g_variant_lookup(results, "uri", "&s", &uri) && uri) answer->uri = uri;
  if (results) g_variant_unref(results);
  answer->done = true;
}

gboolean on_timeout(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

int portal_screenshot(OrvelleBus* bus, uint32_t timeout_ms, char* path, size_t path_size,
                      char* error, size_t error_size) noexcept {
  if (!bus || !path || path_size == 0) return ORVELLE_BUS_FAILED;
  path[0] = '\0';
  static std::atomic<unsigned> counter{0};
  const std::string token = "orvelle" + std::to_string(++counter);
  // The request's object path is known before the call (the sender's name with ':' dropped and
  // '.' as '_', then the token), so the answer cannot arrive before we listen for it.
  std::string sender = g_dbus_connection_get_unique_name(bus->connection);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  const std::string request = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;

  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  PortalAnswer answer;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus->connection, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request",
      "Response", request.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response, &answer,
      nullptr);
  // The match rule is added by hand, synchronously, so it is in place before the call.
  const std::string rule =
      "type='signal',sender='org.freedesktop.portal.Desktop',"
      "interface='org.freedesktop.portal.Request',member='Response',path='" +
      request + "'";
  Error e;
  Variant added(call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "AddMatch", g_variant_new("(s)", rule.c_str()), nullptr, e.out()));
  int result = ORVELLE_BUS_FAILED;
  if (!added) {
    put_error(error, error_size, message_of(e.get()));
  } else {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    Error call_error;
    Variant handle(call(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                        "org.freedesktop.portal.Screenshot", "Screenshot",
                        g_variant_new("(sa{sv})", "", &options), "(o)", call_error.out(),
                        PORTAL_START_MS, Start::on_demand));
    if (!handle) {
      result = failed(call_error.get(), error, error_size);
    } else {
      bool timed_out = false;
      GSource* timer = g_timeout_source_new(timeout_ms);
      g_source_set_callback(timer, on_timeout, &timed_out, nullptr);
      g_source_attach(timer, context);
      while (!answer.done && !timed_out) g_main_context_iteration(context, TRUE);
      g_source_destroy(timer);
      g_source_unref(timer);
      if (!answer.done) {
        // Nobody answered in time (a question still on screen): the request is withdrawn.
        Variant closed(call(bus, "org.freedesktop.portal.Desktop", request.c_str(),
                            "org.freedesktop.portal.Request", "Close", nullptr, nullptr, nullptr));
        put_error(error, error_size, "the desktop portal gave no answer in time");
        result = ORVELLE_BUS_FAILED;
      } else if (answer.response != 0) {
        put_error(error, error_size,
                  answer.response == 1 ? "the screenshot was cancelled"
                                       : "the desktop portal refused the screenshot");
        result = ORVELLE_BUS_REFUSED;
      } else {
        char* local = g_filename_from_uri(answer.uri.c_str(), nullptr, nullptr);
        if (!local || std::strlen(local) + 1 > path_size) {
          put_error(error, error_size, "the desktop portal answered with no usable file");
          result = ORVELLE_BUS_FAILED;
        } else {
          std::memcpy(path, local, std::strlen(local) + 1);
          result = ORVELLE_BUS_OK;
        }
        g_free(local);
      }
    }
    Variant removed(call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "RemoveMatch", g_variant_new("(s)", rule.c_str()),
                         nullptr, nullptr));
  }
  g_dbus_connection_signal_unsubscribe(bus->connection, subscription);
  // Whatever is still queued for this context is dropped with it.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return result;
}

// ---- KWin: the orvelle-focus script ---------------------------------------------------------

const char* const KWIN = "org.kde.KWin";

const char kSinkXml[] =
    "<node><interface name='" ORVELLE_KWIN_SINK_INTERFACE
    "'>"
    "<method name='" ORVELLE_KWIN_SINK_METHOD
    "'><arg type='b' name='has_window' direction='in'/>"
    "<arg type='s' name='resource_class' direction='in'/><arg type='s' name='caption' "
    "direction='in'/><arg type='i' name='pid' direction='in'/></method></interface></node>";

// Text from KWin is the window's own: anything but valid UTF-8 is mended here, at the border.
std::string valid_utf8(const char* text) {
  if (!text) return "";
  char* fixed = g_utf8_make_valid(text, -1);
  std::string out = fixed;
  g_free(fixed);
  return out;
}

void on_kwin_call(GDBusConnection*, const char* sender, const char*, const char*,
                  const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                  gpointer data) {
  auto* focus = static_cast<KwinFocus*>(data);
  // The session bus lets any program of the user call us: only what KWin says is taken.
  if (!sender || focus->kwin.empty() || focus->kwin != sender) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.AccessDenied", "only KWin may call this object");
    return;
  }
  if (std::strcmp(method, ORVELLE_KWIN_SINK_METHOD) != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    return;
  }
  gboolean has = FALSE;
  const char* app = "";
  const char* title = "";
  gint32 pid = 0;
  g_variant_get(params, "(b&s&si)", &has, &app, &title, &pid);
  focus->told = true;
  focus->has_window = has;
  focus->app = has ? valid_utf8(app) : "";
  focus->title = has ? valid_utf8(title) : "";
  focus->pid = has && pid > 0 ? static_cast<uint32_t>(pid) : 0;
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kSinkVtable = {on_kwin_call, nullptr, nullptr, {}};

// The unique name that owns `name` now; "" when nobody does or the bus does not answer.
std::string name_owner(OrvelleBus* bus, const char* name) {
  Variant reply(call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetNameOwner", g_variant_new("(s)", name), "(s)", nullptr));
  if (!reply) return "";
  const char* owner = "";
  g_variant_get(reply.get(), "(&s)", &owner);
  return owner;
}

// Runs what is queued on the watch's context (the script's calls), and waits up to `wait_ms`
// for its first call.
void take_calls(KwinFocus* focus, uint32_t wait_ms) {
  while (g_main_context_iteration(focus->context, FALSE)) {
  }
  if (focus->told || wait_ms == 0) return;
  bool timed_out = false;
  GSource* timer = g_timeout_source_new(wait_ms);
  g_source_set_callback(timer, on_timeout, &timed_out, nullptr);
  g_source_attach(timer, focus->context);
  while (!focus->told && !timed_out) g_main_context_iteration(focus->context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  while (g_main_context_iteration(focus->context, FALSE)) {
  }
}

void kwin_focus_stop(OrvelleBus* bus) noexcept {
  if (!bus || !bus->kwin) return;
  KwinFocus* focus = bus->kwin;
  bus->kwin = nullptr;
  if (focus->loaded) {
    Variant unloaded(call(bus, KWIN, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                          g_variant_new("(s)", ORVELLE_KWIN_SCRIPT_NAME), nullptr, nullptr, 1000));
  }
  if (focus->registration)
    g_dbus_connection_unregister_object(bus->connection, focus->registration);
  if (focus->named) {
    Variant released(call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", ORVELLE_KWIN_SINK_BUS_NAME), nullptr, nullptr, 1000));
  }
  // Calls still queued are dropped with the context (each answered as failed).
  while (g_main_context_iteration(focus->context, FALSE)) {
  }
  g_main_context_unref(focus->context);
  delete focus;
}

int kwin_version(OrvelleBus* bus, int* major, char* error, size_t error_size) noexcept {
  if (!bus || !major) return ORVELLE_BUS_FAILED;
  *major = 0;
  Error e;
  Variant reply(
      call(bus, KWIN, "/KWin", "org.kde.KWin", "supportInformation", nullptr, "(s)", e.out()));
  if (!reply) return failed(e.get(), error, error_size);
  const char* info = "";
  g_variant_get(reply.get(), "(&s)", &info);
  const char* at = std::strstr(info, "KWin version: ");
  if (!at) {
    put_error(error, error_size, "KWin does not tell its version");
    return ORVELLE_BUS_FAILED;
  }
  *major = std::atoi(at + std::strlen("KWin version: "));
  return ORVELLE_BUS_OK;
}

int kwin_focus_start(OrvelleBus* bus, const char* script_path, char* error,
                     size_t error_size) noexcept {
  if (!bus || !script_path) return ORVELLE_BUS_FAILED;
  if (bus->kwin) return ORVELLE_BUS_OK;
  const std::string kwin = name_owner(bus, KWIN);
  if (kwin.empty()) return ORVELLE_BUS_ABSENT;
  auto* focus = new KwinFocus;
  bus->kwin = focus;
  focus->kwin = kwin;
  focus->context = g_main_context_new();
  const auto fail = [&](const std::string& why) {
    put_error(error, error_size, why);
    kwin_focus_stop(bus);
    return ORVELLE_BUS_FAILED;
  };
  {
    // The object's calls are dispatched on the context that is the thread's default when it is
    // registered: ours, run only by take_calls.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kSinkXml, nullptr);
    g_main_context_push_thread_default(focus->context);
    Error e;
    focus->registration = g_dbus_connection_register_object(bus->connection, ORVELLE_KWIN_SINK_PATH,
                                                            node->interfaces[0], &kSinkVtable,
                                                            focus, nullptr, e.out());
    g_main_context_pop_thread_default(focus->context);
    g_dbus_node_info_unref(node);
    if (!focus->registration)
      return fail("cannot export the KWin script's object: " + message_of(e.get()));
  }
  {
    Error e;
    Variant reply(call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", ORVELLE_KWIN_SINK_BUS_NAME, 4u /* DO_NOT_QUEUE */), "(u)", e.out()));
    if (!reply) return fail("cannot own " ORVELLE_KWIN_SINK_BUS_NAME ": " + message_of(e.get()));
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    // 1: ours now; 4: ours already.
    if (answer != 1 && answer != 4) {
      return fail("another program owns " ORVELLE_KWIN_SINK_BUS_NAME
                  " on the session bus (an orvelle agent already running?)");
    }
    focus->named = true;
  }
  // A script of ours still loaded belongs to an agent that did not stop cleanly: it calls a
  // name that is ours now, but KWin loads no second script of the same name.
  Variant was(call(bus, KWIN, "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded",
                   g_variant_new("(s)", ORVELLE_KWIN_SCRIPT_NAME), "(b)", nullptr));
  gboolean loaded_before = FALSE;
  if (was) g_variant_get(was.get(), "(b)", &loaded_before);
  if (loaded_before) {
    Variant unloaded(call(bus, KWIN, "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                          g_variant_new("(s)", ORVELLE_KWIN_SCRIPT_NAME), nullptr, nullptr));
  }
  Error e;
  Variant id_reply(call(bus, KWIN, "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                        g_variant_new("(ss)", script_path, ORVELLE_KWIN_SCRIPT_NAME), "(i)",
                        e.out()));
  if (!id_reply) return fail("KWin does not load scripts: " + message_of(e.get()));
  gint32 id = -1;
  g_variant_get(id_reply.get(), "(i)", &id);
  if (id < 0) return fail(std::string("KWin did not load the script ") + script_path);
  focus->loaded = true;
  // Plasma 6 puts a loaded script's object under /Scripting, 5 at the root.
  Error run_error;
  bool ran = false;
  for (const std::string& path :
       {"/Scripting/Script" + std::to_string(id), "/" + std::to_string(id)}) {
    if (run_error) g_clear_error(run_error.out());
    Variant run(call(bus, KWIN, path.c_str(), "org.kde.kwin.Script", "run", nullptr, nullptr,
                     run_error.out()));
    if ((ran = run.get() != nullptr)) break;
  }
  if (!ran) return fail("KWin did not run the script: " + message_of(run_error.get()));
  return ORVELLE_BUS_OK;
}

int kwin_focus(OrvelleBus* bus, uint32_t wait_ms, OrvelleFocusSink sink, void* user, char* error,
               size_t error_size) noexcept {
  if (!bus || !sink) return ORVELLE_BUS_FAILED;
  if (!bus->kwin) return ORVELLE_BUS_ABSENT;
  KwinFocus* focus = bus->kwin;
  take_calls(focus, wait_ms);
  // A KWin restarted, or the script unloaded by someone else, tells nothing more.
  Error e;
  Variant reply(call(bus, KWIN, "/Scripting", "org.kde.kwin.Scripting", "isScriptLoaded",
                     g_variant_new("(s)", ORVELLE_KWIN_SCRIPT_NAME), "(b)", e.out()));
  gboolean loaded = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &loaded);
  if (!reply || !loaded || name_owner(bus, KWIN) != focus->kwin) {
    focus->loaded = loaded && name_owner(bus, KWIN) == focus->kwin;
    kwin_focus_stop(bus);
    if (!reply && !is_absent(e.get())) return failed(e.get(), error, error_size);
    return ORVELLE_BUS_ABSENT;
  }
  if (!focus->told) {
    // A script that never calls is taken out again: the next start loads it afresh.
    kwin_focus_stop(bus);
    put_error(error, error_size, "the KWin script has not called the agent back");
    return ORVELLE_BUS_FAILED;
  }
  sink(user, focus->has_window ? 1 : 0, focus->app.c_str(), focus->title.c_str(), focus->pid);
  return ORVELLE_BUS_OK;
}

// ---- KWin: ScreenShot2 ----------------------------------------------------------------------

// Everything `fd` gives up to its end, or up to `deadline`: false when the deadline came first.
bool read_all(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buffer[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

bool is_refusal(const GError* e) {
  if (!e || !g_dbus_error_is_remote_error(e)) return false;
  char* remote = g_dbus_error_get_remote_error(e);
  const std::string name = remote ? remote : "";
  g_free(remote);
  return name.find("NoAuthorized") != std::string::npos ||
         name.find("NotAuthorized") != std::string::npos ||
         name == "org.freedesktop.DBus.Error.AccessDenied";
}

uint32_t lookup_u32(GVariant* results, const char* key) {
  Variant v(g_variant_lookup_value(results, key, nullptr));
  if (!v) return 0;
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v.get());
  if (g_variant_is_of_type(v.get(), G_VARIANT_TYPE_INT32)) {
    const gint32 n = g_variant_get_int32(v.get());
    return n > 0 ? static_cast<uint32_t>(n) : 0;
  }
  return 0;
}

int kwin_screenshot(OrvelleBus* bus, int probe, uint32_t timeout_ms, OrvelleCaptureSink sink,
                    void* user, int* sink_result, char* error, size_t error_size) noexcept {
  if (!bus || (!probe && !sink)) return ORVELLE_BUS_FAILED;
  if (sink_result) *sink_result = 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    put_error(error, error_size, std::string("no pipe: ") + std::strerror(errno));
    return ORVELLE_BUS_FAILED;
  }
  // KWin writes the picture while the call is in flight, more than a pipe holds: it is read on
  // a thread of its own. The end comes when every copy of the write end is closed: ours (in the
  // descriptor list) once the call returns, KWin's once it has written.
  std::string data;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::thread reader([&] { complete = read_all(fds[0], data, deadline); });
  GUnixFDList* list = g_unix_fd_list_new();
  Error append_error;
  const int index = g_unix_fd_list_append(list, fds[1], append_error.out());
  ::close(fds[1]);
  if (index < 0) {
    // Nothing holds the write end now: the reader has its end at once.
    g_object_unref(list);
    reader.join();
    ::close(fds[0]);
    put_error(error, error_size, "cannot pass the pipe: " + message_of(append_error.get()));
    return ORVELLE_BUS_FAILED;
  }
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
  GVariant* args = probe ? g_variant_new("(iiuua{sv}h)", 0, 0, 1u, 1u, &options, index)
                         : g_variant_new("(a{sv}h)", &options, index);
  Error e;
  Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
      bus->connection, KWIN, "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
      probe ? "CaptureArea" : "CaptureWorkspace", args, G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(timeout_ms), list, nullptr, nullptr,
      e.out()));
  // The list's copy of the write end: without closing it, the read never ends.
  g_object_unref(list);
  reader.join();
  ::close(fds[0]);
  if (!reply) {
    if (is_refusal(e.get())) {
      put_error(error, error_size, message_of(e.get()));
      return ORVELLE_BUS_REFUSED;
    }
    if (is_absent(e.get()) || g_error_matches(e.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
        g_error_matches(e.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
        g_error_matches(e.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE)) {
      return ORVELLE_BUS_ABSENT;
    }
    put_error(error, error_size, message_of(e.get()));
    return ORVELLE_BUS_FAILED;
  }
  if (probe) return ORVELLE_BUS_OK;
  if (!complete) {
    put_error(error, error_size, "KWin did not finish writing the screenshot in time");
    return ORVELLE_BUS_FAILED;
  }
  Variant results(g_variant_get_child_value(reply.get(), 0));
  const char* type = "";
  if (g_variant_lookup(results.get(), "type", "&s", &type) && std::strcmp(type, "raw") != 0) {
    put_error(error, error_size, std::string("KWin sent a screenshot of type ") + type);
    return ORVELLE_BUS_FAILED;
  }
  const uint32_t width = lookup_u32(results.get(), "width");
  const uint32_t height = lookup_u32(results.get(), "height");
  const uint32_t stride = lookup_u32(results.get(), "stride");
  const uint32_t format = lookup_u32(results.get(), "format");
  if (width == 0 || height == 0 || width > 65536 || height > 65536 || stride < width * 4ull ||
      data.size() < static_cast<size_t>(stride) * height) {
    put_error(error, error_size, "KWin sent a screenshot of an unexpected size");
    return ORVELLE_BUS_FAILED;
  }
  // QImage's formats: RGB32 and the ARGB32 ones (4, 5, 6) are 0xAARRGGBB words, blue first in
  // memory here; the RGBA8888 ones (16, 17, 18) have red first, and are turned round.
  if (format >= 16 && format <= 18) {
    for (uint32_t y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<unsigned char*>(data.data()) + static_cast<size_t>(y) * stride;
      for (uint32_t x = 0; x < width; ++x) std::swap(row[x * 4], row[x * 4 + 2]);
    }
  } else if (format < 4 || format > 6) {
    put_error(
        error, error_size,
        "KWin sent a screenshot in a pixel format not known here (" + std::to_string(format) + ")");
    return ORVELLE_BUS_FAILED;
  }
  const OrvelleCapturePixels pixels{reinterpret_cast<const unsigned char*>(data.data()),
                                    static_cast<int>(width), static_cast<int>(height),
                                    static_cast<ptrdiff_t>(stride)};
  const int rc = sink(user, &pixels);
  if (sink_result) *sink_result = rc;
  return ORVELLE_BUS_OK;
}

}  // namespace
}  // namespace orvelle::bus

extern "C" ORVELLE_PLUGIN_EXPORT const OrvellePluginHeader* orvelle_dbus_plugin(void) {
  static const OrvelleDbusApi api{
      {ORVELLE_DBUS_ABI, sizeof(OrvelleDbusApi), nullptr},
      &orvelle::bus::open,
      &orvelle::bus::close,
      &orvelle::bus::name_has_owner,
      &orvelle::bus::gnome_focus,
      &orvelle::bus::gnome_idle_ms,
      &orvelle::bus::gnome_extension_state,
      &orvelle::bus::screenshot_permission,
      &orvelle::bus::portal_screenshot,
      &orvelle::bus::kwin_version,
      &orvelle::bus::kwin_focus_start,
      &orvelle::bus::kwin_focus,
      &orvelle::bus::kwin_focus_stop,
      &orvelle::bus::kwin_screenshot,
  };
  return &api.header;
}
