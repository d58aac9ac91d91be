// The "gtk" tray back end: a GtkStatusIcon, which docks in an XEmbed system tray. Right click
// opens the menu, left click runs the default row. GtkStatusIcon is deprecated in GTK 3 but is
// GTK's only XEmbed tray icon; its uses are kept between the deprecation guards.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "gtk_host.h"
#include "tray.h"

namespace orvelle::gtk_tray {
namespace {

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

class StatusIcon final : public TrayIcon {
 public:
  explicit StatusIcon(IconModel model) : TrayIcon(model.handler, std::move(model.rows)) {
    GObjectPtr<GdkPixbuf> pixbuf = make_pixbuf(model.picture);
    icon_.reset(gtk_status_icon_new_from_pixbuf(pixbuf.get()));
    if (!icon_) throw std::runtime_error("GTK made no status icon");
    gtk_status_icon_set_name(icon_.get(), model.id.c_str());
    gtk_status_icon_set_title(icon_.get(), model.id.c_str());
    gtk_status_icon_set_tooltip_text(icon_.get(), model.tooltip.c_str());
    g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(&StatusIcon::on_popup_menu), this);
    g_signal_connect(icon_.get(), "activate", G_CALLBACK(&StatusIcon::on_activate), this);
    gtk_status_icon_set_visible(icon_.get(), TRUE);
  }

  ~StatusIcon() override {
    g_signal_handlers_disconnect_by_data(icon_.get(), this);
    gtk_menu_popdown(menu_.menu());
    gtk_status_icon_set_visible(icon_.get(), FALSE);
  }

  void set_picture(const Picture& picture) override {
    gtk_status_icon_set_from_pixbuf(icon_.get(), make_pixbuf(picture).get());
  }
  void set_tooltip(const std::string& tooltip) override {
    gtk_status_icon_set_tooltip_text(icon_.get(), tooltip.c_str());
  }

 private:
  static void on_popup_menu(GtkStatusIcon* icon, guint button, guint activate_time,
                            gpointer self) noexcept {
    // Placed against the icon, wherever the tray is.
    gtk_menu_popup(static_cast<StatusIcon*>(self)->menu_.menu(), nullptr, nullptr,
                   gtk_status_icon_position_menu, icon, button, activate_time);
  }
  static void on_activate(GtkStatusIcon*, gpointer self) noexcept {
    static_cast<StatusIcon*>(self)->menu_.activate_default();
  }

  GObjectPtr<GtkStatusIcon> icon_;
};

G_GNUC_END_IGNORE_DEPRECATIONS

std::unique_ptr<TrayIcon> make_status_icon(IconModel model) {
  return std::make_unique<StatusIcon>(std::move(model));
}

constexpr Backend kBackend{nullptr, make_status_icon};

// A GtkStatusIcon needs an X display; it docks in an XEmbed tray whenever one runs, also one
// that starts later.
int available(char* error, size_t error_size) noexcept {
  return gtk_host::reported(error, error_size, [](std::string& why) {
    const DisplayLook look = look_at_display();
    if (!look.display) why = look.problem;
    return look.display;
  });
}

int host_running() noexcept {
  try {
    return look_at_display().xembed_tray ? 1 : 0;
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

extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader* orvelle_tray_gtk() {
  using namespace orvelle::gtk_tray;
  static const OrvelleTrayPlugin table =
      tray_table(available, "GTK status icon (XEmbed)", create, host_running);
  return &table.header;
}
