// The "appindicator" tray back end: libayatana-appindicator3, looked up at run time so that a
// machine without it loses only this back end. With a StatusNotifierWatcher on the session bus the
// icon is a StatusNotifierItem and its GtkMenu is exported over D-Bus; without one, ayatana falls
// back to an XEmbed icon by itself. An indicator shows pictures by file only: ours go as PNG files
// into a private directory of the process, under names that alternate, so that a host never keeps
// showing a cached older picture. The icon is named by its whole path: ayatana's XEmbed fallback
// loads a path afresh, where a bare name would go through GTK's icon theme, which lists the
// directory once and misses a file added later.
#include <dlfcn.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "gtk_host.h"
#include "tray.h"

namespace orvelle::gtk_tray {
namespace {

// The few functions of libayatana-appindicator3 we use, declared by us (the library's header is
// not needed to build). AppIndicator is a GObject.
constexpr char kLibrary[] = "libayatana-appindicator3.so.1";
constexpr int kCategoryApplicationStatus = 0;  // APP_INDICATOR_CATEGORY_APPLICATION_STATUS
constexpr int kStatusActive = 1;               // APP_INDICATOR_STATUS_ACTIVE

struct Ayatana {
  GObject* (*new_with_path)(const char* id, const char* icon_name, int category,
                            const char* icon_theme_path);
  void (*set_status)(GObject* self, int status);
  void (*set_menu)(GObject* self, GtkMenu* menu);
  void (*set_icon_full)(GObject* self, const char* icon_name, const char* icon_desc);
  void (*set_title)(GObject* self, const char* title);
};

// A dlopen handle. Opened with RTLD_NODELETE: the library registers GObject types, which must
// outlive any dlclose, so closing only drops our reference.
class Library {
 public:
  Library() = default;
  explicit Library(void* handle) : handle_(handle) {}
  Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Library& operator=(Library&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~Library() {
    if (handle_) dlclose(handle_);
  }
  void* get() const { return handle_; }

 private:
  void* handle_ = nullptr;
};

// Loads ayatana once for the process (a failed load is tried again next time). Thread-safe.
const Ayatana* ayatana(std::string* why) {
  static std::mutex mutex;
  static Library library;
  static Ayatana functions{};
  std::lock_guard lock(mutex);
  if (library.get()) return &functions;
  dlerror();
  Library opened(dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!opened.get()) {
    const char* text = dlerror();
    *why = text ? text : fmt::format("{} cannot be loaded", kLibrary);
    return nullptr;
  }
  Ayatana found{};
  const auto find = [&](auto& slot, const char* name) {
    void* symbol = dlsym(opened.get(), name);
    if (!symbol) throw std::runtime_error(fmt::format("{} has no {}", kLibrary, name));
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  try {
    find(found.new_with_path, "app_indicator_new_with_path");
    find(found.set_status, "app_indicator_set_status");
    find(found.set_menu, "app_indicator_set_menu");
    find(found.set_icon_full, "app_indicator_set_icon_full");
    find(found.set_title, "app_indicator_set_title");
  } catch (const std::exception& e) {
    *why = e.what();
    return nullptr;
  }
  functions = found;
  library = std::move(opened);
  return &functions;
}

// A private directory (0700) for the icon's pictures, removed with what is in it.
class PictureDir {
 public:
  PictureDir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::filesystem::path base = runtime && *runtime ? runtime : "/tmp";
    std::string pattern = (base / "orvelle-tray-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error(fmt::format("cannot make a directory in {}", base.string()));
    path_ = pattern;  // mkdtemp makes it 0700
  }
  ~PictureDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PictureDir(const PictureDir&) = delete;
  PictureDir& operator=(const PictureDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes the picture under the next of two names and returns the file's path.
  std::string write(const Picture& picture) {
    const std::string file = (path_ / fmt::format("icon-{}.png", next_)).string();
    next_ = 1 - next_;
    GError* error = nullptr;
    if (!gdk_pixbuf_save(make_pixbuf(picture).get(), file.c_str(), "png", &error, nullptr)) {
      std::string message = fmt::format("cannot write {}: {}", file, error ? error->message : "?");
      g_clear_error(&error);
      throw std::runtime_error(message);
    }
    return file;
  }

 private:
  std::filesystem::path path_;
  int next_ = 0;
};

// Whether a StatusNotifierWatcher owns its name on the session bus. No bus counts as none; a bus
// is never started for the question (with neither an address nor the user's bus socket, GIO would
// launch one).
bool watcher_on_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool user_bus =
      runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus");
  if (!(address && *address) && !user_bus) return false;
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  g_clear_error(&error);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_clear_error(&error);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

class Indicator final : public TrayIcon {
 public:
  Indicator(const Ayatana& api, IconModel model)
      : TrayIcon(model.handler, std::move(model.rows)),
        api_(api),
        id_(std::move(model.id)),
        file_(pictures_.write(model.picture)),
        title_(std::move(model.tooltip)) {
    // Ayatana's XEmbed fallback looks for its icon theme path in GTK's search path with a loop
    // that, when the path is missing, reads on past the end of the list (libayatana-appindicator
    // 0.5.92, status_icon_changes) and crashes where the memory after the list happens to be zero.
    // With the path already there it stops at it; ayatana would have added it anyway.
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), pictures_.path().c_str());
    make();
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_.get()), "connected"))
      watchdog_ = g_timeout_add_seconds(kCheckSeconds, check_registration, this);
  }
  ~Indicator() override {
    if (watchdog_) g_source_remove(watchdog_);
  }

  void set_picture(const Picture& picture) override {
    file_ = pictures_.write(picture);
    api_.set_icon_full(indicator_.get(), file_.c_str(), id_.c_str());
  }
  void set_tooltip(const std::string& tooltip) override {
    title_ = tooltip;
    api_.set_title(indicator_.get(), title_.c_str());
  }

 private:
  // How long a new indicator has to reach the watcher, how often that is looked at, and how many
  // times the indicator is made anew before the watchdog gives up.
  static constexpr guint kCheckSeconds = 5;
  static constexpr int kChecks = 6;
  static constexpr int kRemakes = 3;

  // (Re)makes the indicator from what it shows now. The old one, when there is one, goes first:
  // it gives up its object path on the bus and its hold on the menu, which the new one takes. It
  // is disposed of explicitly, as a lost registration keeps a reference to it that is never
  // dropped (the proxy request that holds it never completes). Our reference to it is not dropped
  // either: a last unref would dispose of it again, which ayatana's dispose does not survive (it
  // releases its menu server without forgetting it). The husk, a few hundred bytes, stays.
  void make() {
    if (indicator_) {
      g_object_run_dispose(indicator_.get());
      [[maybe_unused]] GObject* husk = indicator_.release();
    }
    indicator_.reset(api_.new_with_path(id_.c_str(), file_.c_str(), kCategoryApplicationStatus,
                                        pictures_.path().c_str()));
    if (!indicator_) throw std::runtime_error("ayatana made no indicator");
    // Ayatana has no tooltip of its own: hosts show the title there.
    api_.set_title(indicator_.get(), title_.c_str());
    api_.set_icon_full(indicator_.get(), file_.c_str(), id_.c_str());
    api_.set_menu(indicator_.get(), menu_.menu());
    api_.set_status(indicator_.get(), kStatusActive);
  }

  // Ayatana watches for the StatusNotifierWatcher and fetches the session bus at the same time,
  // and if the watcher is reported first it asks for a proxy on a connection it does not have yet
  // (libayatana-appindicator 0.5.92: name_appeared_handler): the indicator then never registers,
  // and nothing shows it. Which of the two comes first depends on thread scheduling, so it happens
  // on a busy machine, at log-in say. An indicator that is still not connected to a watcher that
  // is on the bus is made anew; one that is connected, or the end of the checks, ends the watch.
  static gboolean check_registration(gpointer self) noexcept {
    auto* me = static_cast<Indicator*>(self);
    gboolean connected = FALSE;
    g_object_get(me->indicator_.get(), "connected", &connected, nullptr);
    if (connected || ++me->checks_ > kChecks || me->remakes_ >= kRemakes) {
      me->watchdog_ = 0;
      return G_SOURCE_REMOVE;
    }
    if (watcher_on_session_bus()) {
      g_message(
          "orvelle tray: the indicator has not reached the StatusNotifierWatcher; "
          "making it again");
      try {
        me->make();
        ++me->remakes_;
      } catch (const std::exception&) {
        me->watchdog_ = 0;  // nothing to watch any more; the icon is gone either way
        return G_SOURCE_REMOVE;
      }
    }
    return G_SOURCE_CONTINUE;
  }

  const Ayatana& api_;
  PictureDir pictures_;  // outlives the indicator, which shows its files
  std::string id_;
  std::string file_;  // the picture shown now
  std::string title_;
  GObjectPtr<GObject> indicator_;
  guint watchdog_ = 0;
  int checks_ = 0;
  int remakes_ = 0;
};

const Ayatana* g_api = nullptr;  // set by prepare() before any icon is made

bool prepare(std::string* why) {
  g_api = ayatana(why);
  return g_api != nullptr;
}

std::unique_ptr<TrayIcon> make_indicator(IconModel model) {
  return std::make_unique<Indicator>(*g_api, std::move(model));
}

constexpr Backend kBackend{prepare, make_indicator};

// Ayatana shows its icon in a StatusNotifierWatcher's host, else as an XEmbed icon, and follows a
// watcher or a tray that starts later; it needs a display for its menu (an X one, or in a Wayland
// session the compositor, where the icon can only show in a watcher's host) and the library.
int available(char* error, size_t error_size) noexcept {
  return gtk_host::reported(error, error_size, [](std::string& why) {
    const DisplayLook look = look_at_display();
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!look.display && !(wayland && *wayland)) {
      why = look.problem;
      return false;
    }
    return ayatana(&why) != nullptr;
  });
}

int host_running() noexcept {
  try {
    return look_at_display().xembed_tray || watcher_on_session_bus() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int create(const char* id, const OrvelleTrayImage* image, const char* tooltip,
           const OrvelleTrayEntry* entries, size_t count, OrvelleTrayHandler handler, char* error,
           size_t error_size) noexcept {
  return tray_create(kBackend, id, image, tooltip, entries, count, handler, error, error_size);
}

}  // namespace
}  // namespace orvelle::gtk_tray

extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader*
orvelle_tray_appindicator() {
  using namespace orvelle::gtk_tray;
  static const OrvelleTrayPlugin table =
      tray_table(available, "Ayatana AppIndicator (StatusNotifierItem)", create, host_running);
  return &table.header;
}
