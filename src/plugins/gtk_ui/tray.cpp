// The shared part of the GTK tray back ends: the model copies, the menu, the one icon's life on
// the GTK host, and the look for an XEmbed tray.
#include "tray.h"

#include <X11/Xlib.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "gtk_host.h"

namespace orvelle::gtk_tray {

using gtk_host::reported;

Picture copy_picture(const OrvelleTrayImage* image) {
  // Generous bounds: the agent's pictures are 64x64.
  if (!image || !image->rgba || image->width <= 0 || image->height <= 0 || image->width > 1024 ||
      image->height > 1024)
    throw std::runtime_error("the tray picture is empty or too large");
  Picture picture;
  picture.width = image->width;
  picture.height = image->height;
  picture.rgba.assign(image->rgba,
                      image->rgba + std::size_t(image->width) * std::size_t(image->height) * 4);
  return picture;
}

GObjectPtr<GdkPixbuf> make_pixbuf(const Picture& picture) {
  GBytes* bytes = g_bytes_new(picture.rgba.data(), picture.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, picture.width, picture.height, picture.width * 4));
  g_bytes_unref(bytes);  // the pixbuf keeps its own reference
  if (!pixbuf) throw std::runtime_error("the tray picture could not be made");
  return pixbuf;
}

// ---------------------------------------------------------------------------------------------
// The menu

namespace {
constexpr char kRowKey[] = "orvelle-row";
}

TrayMenu::TrayMenu(OrvelleTrayHandler handler, std::vector<Row> rows)
    : handler_(handler), rows_(std::move(rows)), menu_(gtk_menu_new()) {
  g_object_ref_sink(menu_);
  rebuild();
}

TrayMenu::~TrayMenu() {
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void TrayMenu::set_rows(std::vector<Row> rows) {
  rows_ = std::move(rows);
  rebuild();
}

void TrayMenu::rebuild() {
  GList* old = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    GtkWidget* item;
    if (row.separator) {
      item = gtk_separator_menu_item_new();
    } else if (row.checkable) {
      item = gtk_check_menu_item_new_with_label(row.text.c_str());
      // Set before the handler is connected: showing the state is no choice of the user's.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), row.checked);
    } else {
      item = gtk_menu_item_new_with_label(row.text.c_str());
    }
    if (!row.separator) {
      gtk_widget_set_sensitive(item, row.enabled);
      g_object_set_data(G_OBJECT(item), kRowKey, GSIZE_TO_POINTER(i));
      g_signal_connect(item, "activate", G_CALLBACK(&TrayMenu::on_item_activate), this);
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
}

void TrayMenu::activate_default() const {
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].is_default && rows_[i].enabled && !rows_[i].separator) {
      if (handler_.activate) handler_.activate(handler_.context, i);
      return;
    }
}

void TrayMenu::on_item_activate(GtkMenuItem* item, gpointer self) noexcept {
  auto* menu = static_cast<TrayMenu*>(self);
  const std::size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), kRowKey));
  // GTK never activates an insensitive item; the row check guards against a stale one.
  if (index >= menu->rows_.size() || !menu->rows_[index].enabled) return;
  // GTK has flipped a check mark already; the agent decides the state and sends it with the
  // next menu, so until then the mark shows what the agent said last.
  // Setting the state activates the item again: keep that from reaching us.
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(&TrayMenu::on_item_activate),
                                    menu);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), menu->rows_[index].checked);
    g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(&TrayMenu::on_item_activate),
                                      menu);
  }
  if (menu->handler_.activate) menu->handler_.activate(menu->handler_.context, index);
}

// ---------------------------------------------------------------------------------------------
// The one icon of the process

namespace {

struct Session {
  std::mutex mutex;
  bool creating = false;  // create() runs or has made the icon
  bool live = false;      // the icon exists and run() has not ended
  bool ran = false;
  bool here = false;  // the GTK loop runs on the tray's thread (else the host's own UI thread)
  std::atomic<bool> stop_requested{false};
  std::unique_ptr<TrayIcon> icon;  // touched on the tray's thread only
};

Session& session() {
  static Session s;
  return s;
}

bool is_live() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  return s.live;
}

// Runs `work` on the UI thread (directly when already there) and reports its failure.
bool run_on_ui(const std::function<void()>& work, std::string* why) {
  struct Job {
    const std::function<void()>* work;
    std::string error;
    bool ok = false;
  } job{&work, {}, false};
  auto trampoline = [](void* p) noexcept {
    auto* j = static_cast<Job*>(p);
    try {
      (*j->work)();
      j->ok = true;
    } catch (const std::exception& e) {
      j->error = e.what();
    } catch (...) {
      j->error = "unknown failure";
    }
  };
  if (!gtk_host::call_on_ui(trampoline, &job, why)) return false;
  if (!job.ok) *why = job.error;
  return job.ok;
}

struct Posted {
  void (*fn)(void*);
  void* context;
};

gboolean run_posted(gpointer data) noexcept {
  auto* posted = static_cast<Posted*>(data);
  // Dropped once the loop has ended or run() has returned.
  if (gtk_host::serving() && is_live()) posted->fn(posted->context);
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) noexcept {
  std::unique_ptr<Posted>(static_cast<Posted*>(data));
}

// The live icon, for the set_* entries: on the tray's thread only.
TrayIcon* icon_here(std::string* why) {
  if (!gtk_host::on_ui_thread()) {
    *why = "the tray icon is changed on the tray's thread only";
    return nullptr;
  }
  Session& s = session();
  std::lock_guard lock(s.mutex);
  if (!s.live) *why = "there is no tray icon";
  return s.live ? s.icon.get() : nullptr;
}

}  // namespace

int tray_create(const Backend& backend, const char* id, const OrvelleTrayImage* image,
                const char* tooltip, const OrvelleTrayEntry* entries, std::size_t count,
                OrvelleTrayHandler handler, char* error, std::size_t error_size) noexcept {
  Session& s = session();
  {
    std::lock_guard lock(s.mutex);
    if (s.creating) {
      gtk_host::put_error(error, error_size, "this process has its tray icon already");
      return 0;
    }
    s.creating = true;
  }
  const int ok = reported(error, error_size, [&](std::string& why) {
    IconModel model;
    model.id = id && *id ? id : "orvelle";
    model.picture = copy_picture(image);
    model.tooltip = tooltip ? tooltip : "";
    model.rows = plugin::copy_tray_rows(entries, count);
    model.handler = handler;
    if (backend.prepare && !backend.prepare(&why)) return false;
    const std::optional<bool> here = gtk_host::claim_loop(&why);
    if (!here) return false;
    // With the loop claimed here, this thread is the UI thread and builds the icon itself.
    const bool made = run_on_ui([&] { s.icon = backend.make(std::move(model)); }, &why);
    if (!made) {
      gtk_host::release_loop(*here);
      return false;
    }
    std::lock_guard lock(s.mutex);
    s.here = *here;
    s.live = true;
    return true;
  });
  if (!ok) {
    std::lock_guard lock(s.mutex);
    s.creating = false;
  }
  return ok;
}

int tray_run(char* error, std::size_t error_size) noexcept {
  return reported(error, error_size, [](std::string& why) {
    Session& s = session();
    bool here = false;
    {
      std::lock_guard lock(s.mutex);
      if (!s.live || s.ran) {
        why = s.ran ? "the tray has run already" : "there is no tray icon";
        return false;
      }
      s.ran = true;
      here = s.here;
    }
    bool ok = true;
    if (!s.stop_requested) ok = gtk_host::hold_loop(here, nullptr, nullptr, &why);
    {
      std::lock_guard lock(s.mutex);
      s.live = false;  // from now on posted functions are dropped
    }
    // The icon goes on the tray's thread: here, where GTK outlives its loop, or the UI thread.
    std::string removal;
    if (here) {
      s.icon.reset();
      // Nothing runs the loop any more to send what the removal asked of the X server.
      gdk_display_flush(gdk_display_get_default());
    } else
      (void)run_on_ui([&] { s.icon.reset(); }, &removal);
    gtk_host::release_loop(here);
    return ok;
  });
}

void tray_stop() noexcept {
  session().stop_requested = true;
  gtk_host::quit_loop();
}

int tray_post(void (*fn)(void* context), void* context) noexcept {
  if (!fn || !is_live()) return 0;
  try {
    auto posted = std::make_unique<Posted>(Posted{fn, context});
    std::string why;
    if (!gtk_host::post(run_posted, posted.get(), free_posted, &why)) return 0;
    posted.release();  // the source owns it now
    return 1;
  } catch (...) {
    return 0;
  }
}

int tray_set_image(const OrvelleTrayImage* image, char* error, std::size_t error_size) noexcept {
  return reported(error, error_size, [&](std::string& why) {
    TrayIcon* icon = icon_here(&why);
    if (icon) icon->set_picture(copy_picture(image));
    return icon != nullptr;
  });
}

int tray_set_tooltip(const char* tooltip, char* error, std::size_t error_size) noexcept {
  return reported(error, error_size, [&](std::string& why) {
    TrayIcon* icon = icon_here(&why);
    if (icon) icon->set_tooltip(tooltip ? tooltip : "");
    return icon != nullptr;
  });
}

int tray_set_menu(const OrvelleTrayEntry* entries, std::size_t count, char* error,
                  std::size_t error_size) noexcept {
  return reported(error, error_size, [&](std::string& why) {
    TrayIcon* icon = icon_here(&why);
    if (icon) icon->set_rows(plugin::copy_tray_rows(entries, count));
    return icon != nullptr;
  });
}

int tray_update_menu(char* error, std::size_t error_size) noexcept {
  return reported(error, error_size, [&](std::string& why) {
    TrayIcon* icon = icon_here(&why);
    if (icon) icon->update_menu();
    return icon != nullptr;
  });
}

// ---------------------------------------------------------------------------------------------
// The display

DisplayLook look_at_display() {
  DisplayLook look;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    look.problem = "no display (DISPLAY is not set)";
    return look;
  }
  look.name = name;
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(name), XCloseDisplay);
  if (!display) {
    look.problem = fmt::format("cannot open display {}", name);
    return look;
  }
  look.display = true;
  const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(display.get()));
  const Atom atom = XInternAtom(display.get(), selection.c_str(), True);
  look.xembed_tray = atom != None && XGetSelectionOwner(display.get(), atom) != None;
  return look;
}

}  // namespace orvelle::gtk_tray
