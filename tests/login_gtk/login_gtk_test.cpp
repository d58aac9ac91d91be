// The GTK sign-in window where no window can be shown: the plugin says so when it is loaded, or,
// with a display named that is not there, show() does. GTK starts once per process: ctest runs
// each test here in a process of its own. Neither needs a desktop.
#include <gtest/gtest.h>

#include <filesystem>

#include "login_gtk/login_harness.h"
#include "support/test_util.h"

namespace orvelle {
namespace {

using namespace testing;

TEST(GtkLogin, WithoutADisplayThePluginIsNotAvailable) {
  ScopedEnv no_x("DISPLAY", std::nullopt);
  ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  const Plugin plugin = load_gtk_login();
  EXPECT_FALSE(plugin);
  EXPECT_EQ(plugin.error(), "GTK cannot open the display (DISPLAY is not set)");
}

TEST(GtkLogin, ADisplayThatIsNotThereMakesTheWindowUnavailable) {
  std::string display = ":917";
  while (std::filesystem::exists("/tmp/.X11-unix/X" + display.substr(1)))
    display = ":" + std::to_string(std::stoi(display.substr(1)) + 1);
  ScopedEnv absent("DISPLAY", display);
  ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  const Plugin plugin = load_gtk_login();
  ASSERT_TRUE(plugin) << plugin.error();  // a display is named: GTK only tries it in show()
  const auto* login = plugin.table<OrvelleLoginPlugin>();
  EXPECT_EQ(std::string(login->toolkit).rfind("GTK 3.", 0), 0u) << login->toolkit;

  ScriptedAgent agent({});
  const OrvelleLoginRequest request = agent.request();
  char error[256] = "";
  EXPECT_EQ(login->show(&request, error, sizeof error), ORVELLE_LOGIN_UNAVAILABLE);
  EXPECT_EQ(std::string(error), "GtkError: GTK cannot open the display " + display);
  // Asked again, the same answer at once: GTK is not tried twice in a process.
  EXPECT_EQ(login->show(&request, error, sizeof error), ORVELLE_LOGIN_UNAVAILABLE);
  EXPECT_EQ(std::string(error), "GtkError: GTK cannot open the display " + display);
  EXPECT_TRUE(agent.calls().empty());
}

}  // namespace
}  // namespace orvelle
