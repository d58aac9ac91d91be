// The Tk sign-in window without a desktop: where it is placed on screens of any size, and what
// show() says when there is no display to open it on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "login_tk/login_window.h"
#include "plugins/tk_login/placement.h"
#include "support/test_util.h"

namespace orvelle {
namespace {

using testing::FakeRequest;
using testing::ScopedEnv;

TEST(TkLoginPlacement, CentresWithOffsetsRoundedDown) {
  const struct {
    int screen_width, screen_height;
    const char* geometry;
  } cases[] = {
      {1920, 1080, "400x460+760+310"},
      {1001, 701, "400x460+300+120"},  // odd leftovers round down
      {400, 460, "400x460+0+0"},
      {399, 459, "400x460+-1+-1"},  // one pixel too small: -1 / 2 is -1, not 0
      {397, 455, "400x460+-2+-3"},
      {300, 200, "400x460+-50+-130"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.geometry);
    EXPECT_EQ(
        tk_login::geometry(400, 460, tk_login::centred(c.screen_width, c.screen_height, 400, 460)),
        c.geometry);
  }
}

TEST(TkLogin, WithoutADisplayShowSaysWhatTkSaid) {
  const Plugin plugin = testing::load_tk_login();
  ASSERT_TRUE(plugin) << plugin.error();
  ScopedEnv display("DISPLAY", std::nullopt);
  FakeRequest request;
  char error[256] = "";
  EXPECT_EQ(plugin.table<OrvelleLoginPlugin>()->show(request.request(), error, sizeof error),
            ORVELLE_LOGIN_UNAVAILABLE);
  EXPECT_STREQ(error, "TclError: no display name and no $DISPLAY environment variable");
  EXPECT_TRUE(request.started().empty());
}

TEST(TkLogin, NamesItsToolkit) {
  const Plugin plugin = testing::load_tk_login();
  ASSERT_TRUE(plugin) << plugin.error();
  EXPECT_THAT(plugin.table<OrvelleLoginPlugin>()->toolkit, ::testing::StartsWith("Tk 8.6."));
}

}  // namespace
}  // namespace orvelle
