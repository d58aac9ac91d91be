// The GTK plugin's "gtk" tray as a test holds GTK's loop with it, as the agent's tray does: the
// thread that creates the icon runs the loop when nothing used GTK before, else the plugin's own
// UI thread serves it and run() only waits for stop().
// Include it after gtest (it brings in Xlib, whose macros would break gtest's templates).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/plugin.h"
#include "plugin_abi/tray.h"
#include "support/x11_desktop.h"

namespace orvelle::testing {

// The GTK plugin's "gtk" tray, shown in a trayer the test starts.
struct GtkTray {
  Screen screen;
  Trayer trayer{screen};
  const OrvelleTrayPlugin* api = nullptr;
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(64 * 64 * 4, 0x80);

  GtkTray() {
    std::string error;
    api = shared_plugin<OrvelleTrayPlugin>("gtk_ui", ORVELLE_TRAY_GTK_ENTRY,
                                           ORVELLE_TRAY_PLUGIN_ABI, &error);
    EXPECT_NE(api, nullptr) << error;
  }
  // Makes the icon on the calling thread, which thereby is the tray's thread.
  bool create(std::string* error) {
    const OrvelleTrayImage image{64, 64, pixels.data()};
    const OrvelleTrayEntry quit{"Quit", 1, 0, 0, 0};
    const OrvelleTrayHandler handler{nullptr, [](void*, size_t) {}};
    char message[256] = "";
    const int ok = api->create("orvelle-loop-test", &image, "loop test", &quit, 1, handler, message,
                               sizeof message);
    *error = message;
    return ok == 1;
  }
  // Runs the tray until stop(); 1 with "" when it ended as asked.
  std::pair<int, std::string> run() {
    char message[256] = "";
    const int ok = api->run(message, sizeof message);
    return {ok, message};
  }
};

}  // namespace orvelle::testing
