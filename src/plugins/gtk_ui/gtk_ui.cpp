// The GTK 3 user interface plugin: the entry table of the countdown overlay and of the one GTK
// main loop (gtk_host.h). The tray back ends of the same plugin have entries of their own
// (tray_gtk.cpp, tray_appindicator.cpp). Nothing in here lets an exception out through the C
// interface.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include "agent/ui_plugin.h"
#include "gtk_host.h"
#include "overlay.h"

namespace orvelle {
namespace {

using gtk_host::put_error;
using gtk_host::reported;

// A toolkit is only worth loading where it can show something. Checks the environment only: GTK
// itself starts on the thread that is to run it, later.
int plugin_available(char* error, size_t error_size) noexcept {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value && *value) return 1;
  put_error(error, error_size, "GTK cannot open the display (DISPLAY is not set)");
  return 0;
}

int plugin_init(char* error, size_t error_size) noexcept {
  return reported(error, error_size, [](std::string& why) { return gtk_host::ensure_ui(&why); });
}

int plugin_countdown(int seconds, OrvelleUiTickFn on_tick, void* context, char* error,
                     size_t error_size) noexcept {
  return reported(error, error_size, [&](std::string& why) {
    return gtk_overlay::countdown(seconds, on_tick, context, &why);
  });
}

int plugin_run_loop(void (*on_running)(void*), void* context, char* error,
                    size_t error_size) noexcept {
  return reported(error, error_size, [&](std::string& why) {
    const std::optional<bool> here = gtk_host::claim_loop(gtk_host::Holder::kRunLoop, &why);
    if (!here) return false;
    const bool ok = gtk_host::hold_loop(*here, on_running, context, &why);
    gtk_host::release_loop(*here);
    return ok;
  });
}

void plugin_quit_loop() noexcept {
  gtk_host::quit_loop(gtk_host::Holder::kRunLoop);
}

int plugin_call(void (*fn)(void*), void* context, char* error, size_t error_size) noexcept {
  return reported(error, error_size, [&](std::string& why) {
    if (!fn) {
      why = "no function to call";
      return false;
    }
    return gtk_host::call_on_ui(fn, context, &why);
  });
}

std::string toolkit_name() {
  return fmt::format("GTK {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                     gtk_get_micro_version());
}

}  // namespace
}  // namespace orvelle

extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader* orvelle_ui_plugin() {
  static const std::string toolkit = orvelle::toolkit_name();
  static const OrvelleUiPlugin table = {
      {ORVELLE_UI_PLUGIN_ABI, sizeof(OrvelleUiPlugin), orvelle::plugin_available},
      toolkit.c_str(),
      orvelle::plugin_init,
      orvelle::plugin_countdown,
      orvelle::plugin_run_loop,
      orvelle::plugin_quit_loop,
      orvelle::plugin_call,
  };
  return &table.header;
}
