// The GTK 3 user interface plugin: the entry table of the countdown overlay and of calls onto the
// one GTK main loop (gtk_host.h). The tray back ends and the sign-in window of the same plugin have
// entries of their own (tray_gtk.cpp, login_window.cpp). Nothing in here
// lets an exception out through the C interface.
#include <string>

#include "gtk_host.h"
#include "overlay.h"
#include "plugin_abi/ui.h"

namespace orvelle {
namespace {

using gtk_host::reported;

int plugin_countdown(int seconds, OrvelleUiTickFn on_tick, void* context, char* error,
                     size_t error_size) noexcept {
  return reported(error, error_size, [&](std::string& why) {
    return gtk_overlay::countdown(seconds, on_tick, context, &why);
  });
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
      orvelle::plugin_countdown,
      orvelle::plugin_call,
  };
  return &table.header;
}
