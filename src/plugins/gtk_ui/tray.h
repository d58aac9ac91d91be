// What the GTK tray back end ("gtk") is made of: the copied tray model, the GtkMenu
// built from its rows, the one icon of the process with its create/run/stop/post life on the GTK
// host, and a look at the X display for a tray host.
//
// Threads: TrayMenu and TrayIcon live on the GTK host's UI thread (the tray's thread) only. The
// tray_* entries follow plugin_abi/tray.h: create and run on the tray's thread, stop and post
// from any thread, the set_* entries on the tray's thread.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin_abi/plugin_support.h"
#include "plugin_abi/tray.h"

namespace orvelle::gtk_tray {

// Drops one reference of a GObject.
struct GObjectUnref {
  void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// One menu row, copied from an OrvelleTrayEntry.
using Row = plugin::TrayRow;

// A picture copied from straight-alpha RGBA bytes. Throws std::runtime_error for a malformed one.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};
Picture copy_picture(const OrvelleTrayImage* image);
// The picture as a pixbuf (GdkPixbuf is straight alpha too, so the bytes go in unchanged).
GObjectPtr<GdkPixbuf> make_pixbuf(const Picture& picture);

// The rows as a GtkMenu that reports a chosen row to the handler. The menu object stays the same
// for the icon's life; new rows rebuild its items in place, so a menu that is open shows them at
// once.
class TrayMenu {
 public:
  TrayMenu(OrvelleTrayHandler handler, std::vector<Row> rows);
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  GtkMenu* menu() const { return GTK_MENU(menu_); }
  void set_rows(std::vector<Row> rows);
  // Builds the items again from the rows given last.
  void rebuild();
  // Runs the row marked is_default, when there is one and it is enabled.
  void activate_default() const;

 private:
  static void on_item_activate(GtkMenuItem* item, gpointer self) noexcept;

  OrvelleTrayHandler handler_;
  std::vector<Row> rows_;
  GtkWidget* menu_;  // one reference of ours
};

// What create() hands to a back end, everything copied.
struct IconModel {
  std::string id;
  Picture picture;
  std::string tooltip;
  std::vector<Row> rows;
  OrvelleTrayHandler handler{};
};

// One back end's live icon. Created, changed and destroyed on the tray's thread; failures throw.
class TrayIcon {
 public:
  TrayIcon(OrvelleTrayHandler handler, std::vector<Row> rows) : menu_(handler, std::move(rows)) {}
  virtual ~TrayIcon() = default;
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  virtual void set_picture(const Picture& picture) = 0;
  virtual void set_tooltip(const std::string& tooltip) = 0;
  void set_rows(std::vector<Row> rows) { menu_.set_rows(std::move(rows)); }
  void update_menu() { menu_.rebuild(); }

 protected:
  TrayMenu menu_;
};

// A back end: `prepare` (may be null) runs first on the creating thread, before GTK is claimed, so
// that a missing library fails this back end without taking the GTK loop; `make` builds the icon
// on the tray's thread.
struct Backend {
  bool (*prepare)(std::string* why);
  std::unique_ptr<TrayIcon> (*make)(IconModel model);
};

// The table entries, shared by both back ends (one icon per process, whichever makes it).
int tray_create(const Backend& backend, const char* id, const OrvelleTrayImage* image,
                const char* tooltip, const OrvelleTrayEntry* entries, std::size_t count,
                OrvelleTrayHandler handler, char* error, std::size_t error_size) noexcept;
int tray_run(char* error, std::size_t error_size) noexcept;
void tray_stop() noexcept;
int tray_post(void (*fn)(void* context), void* context) noexcept;
int tray_set_image(const OrvelleTrayImage* image, char* error, std::size_t error_size) noexcept;
int tray_set_tooltip(const char* tooltip, char* error, std::size_t error_size) noexcept;
int tray_set_menu(const OrvelleTrayEntry* entries, std::size_t count, char* error,
                  std::size_t error_size) noexcept;
int tray_update_menu(char* error, std::size_t error_size) noexcept;

// A back end's table: its own availability check, toolkit name and create(); the rest is the
// shared icon above.
constexpr OrvelleTrayPlugin tray_table(int (*available)(char*, std::size_t), const char* toolkit,
                                       decltype(OrvelleTrayPlugin::create) create,
                                       int (*host_running)()) {
  return {{ORVELLE_TRAY_PLUGIN_ABI, sizeof(OrvelleTrayPlugin), available},
          toolkit,
          create,
          tray_run,
          tray_stop,
          tray_post,
          tray_set_image,
          tray_set_tooltip,
          tray_set_menu,
          tray_update_menu,
          host_running};
}

// What the X display offers a tray icon, seen with Xlib alone (GTK is not started).
struct DisplayLook {
  bool display = false;      // an X display opened
  bool xembed_tray = false;  // _NET_SYSTEM_TRAY_S<screen> has an owner
  std::string name;          // the display's name, such as ":99"
  std::string problem;       // why no display opened
};
DisplayLook look_at_display();

}  // namespace orvelle::gtk_tray
