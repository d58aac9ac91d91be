// The GTK 3 user interface plugin: the entry table of the countdown overlay and of the one GTK
// main loop (gtk_host.h). The tray back ends and the sign-in window of the same plugin have
// entries of their own (tray_gtk.cpp, tray_appindicator.cpp, login_window.cpp). Nothing in here
// lets an exception out through the C interface.
#include <string>

#include "agent/ui_plugin.h"
#include "gtk_host.h"
#include "overlay.h"

namespace orvelle {
namespace {

using gtk_host::reported;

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

}  // namespace
}  // namespace orvelle

extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader* orvelle_ui_plugin() {
  static const std::string toolkit = orvelle::gtk_host::toolkit_name();
  static const OrvelleUiPlugin table = {
      {ORVELLE_UI_PLUGIN_ABI, sizeof(OrvelleUiPlugin), orvelle::gtk_host::available},
      toolkit.c_str(),
      orvelle::plugin_init,
      orvelle::plugin_countdown,
      orvelle::plugin_run_loop,
      orvelle::plugin_quit_loop,
      orvelle::plugin_call,
  };
  return &table.header;
}
