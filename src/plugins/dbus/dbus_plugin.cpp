// GDBus calls for the session layer. Each call is synchronous with a time-out of its own, made
// on the caller's thread over one shared connection; GDBus reads the bus on a thread of its own,
// so nothing here needs a loop of the agent's, except waiting for a portal's answer, which comes
// as a signal and is waited for on a private main context.
#include <gio/gio.h>

#include <atomic>
#include <cstring>
#include <string>

#include "plugin_abi/dbus.h"
#include "plugin_abi/plugin_support.h"

struct OrvelleBus {
  GDBusConnection* connection = nullptr;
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

void close(OrvelleBus* bus) noexcept {
  if (!bus) return;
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
  };
  return &api.header;
}
