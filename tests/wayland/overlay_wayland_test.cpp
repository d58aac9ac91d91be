// The countdown overlay's helper process on a Wayland desktop (a headless sway, no X server): a
// surface of the overlay layer covers the output with the veil and the ring, takes no focus,
// reports its numbers and ends with the countdown.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/wayland_desktop.h"

namespace orvelle::testing {
namespace {

const std::string kHelper = std::string(ORVELLE_BINARY_DIR) + "/lib/orvelle/orvelle-overlay";

bool near(const std::optional<std::array<int, 3>>& pixel, std::array<int, 3> want, int tolerance) {
  if (!pixel) return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs((*pixel)[i] - want[i]) > tolerance) return false;
  return true;
}

std::string describe(const std::optional<std::array<int, 3>>& pixel) {
  if (!pixel) return "nothing";
  return std::to_string((*pixel)[0]) + "," + std::to_string((*pixel)[1]) + "," +
         std::to_string((*pixel)[2]);
}

TEST(WaylandOverlay, TheHelperCountsDownOverTheOutputAndEnds) {
  SKIP_WITHOUT(sway);
  for (const char* program : {"grim", "convert"})
    if (!program_installed(program)) GTEST_SKIP() << program << " is not installed";
  const auto session = WaylandSession::sway({{"HEADLESS-1", 1280, 720, 0, 0}});
  ASSERT_TRUE(session->running()) << session->error();
  // The user's window, focused; the overlay comes over it.
  WlTestClient work(*session, "orvelle.test.work", "Work", "3050f0");
  ASSERT_TRUE(work.ready()) << work.error();
  ASSERT_TRUE(eventually([&] { return session->focused_app_id() == "orvelle.test.work"; }));

  const auto started = std::chrono::steady_clock::now();
  const auto helper = session->run_as_user({kHelper, "3"}, {{"NO_AT_BRIDGE", "1"}});
  ASSERT_TRUE(helper->started());
  const auto first = helper->read_line();
  ASSERT_EQ(first, "tick 3") << session->log();
  // For the record (bench/README.md), not a limit: from the start to the first number shown.
  RecordProperty("first_number_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - started)
                                      .count()));

  // While it counts: the ring's green beside the number, the veil over the window elsewhere.
  const std::filesystem::path shot = session->runtime_dir() / "overlay.png";
  std::optional<std::array<int, 3>> ring, corner;
  const bool seen = eventually(
      [&] {
        if (session->run({"grim", shot.string()}).status != 0) return false;
        ring = image_pixel(shot, 640 - 75, 360 - 20);
        corner = image_pixel(shot, 100, 600);
        return near(ring, {0x0B, 0x7A, 0x4B}, 12);
      },
      std::chrono::seconds(2));
  EXPECT_TRUE(seen) << "the ring's place shows " << describe(ring);
  // The veil, rgba(6, 40, 28, 0.78), over the window's 3050f0.
  EXPECT_TRUE(near(corner, {15, 49, 75}, 8)) << describe(corner);
  // A layer surface: no window of the tree, and the user's window keeps the focus (which the
  // agent samples as the user's activity).
  EXPECT_EQ(session->windows().size(), 1u);
  EXPECT_EQ(session->focused_app_id(), "orvelle.test.work");

  EXPECT_EQ(helper->read_line(), "tick 2");
  EXPECT_EQ(helper->read_line(), "tick 1");
  EXPECT_EQ(helper->read_line(), std::nullopt);  // nothing more, and its end
  EXPECT_EQ(helper->wait(), 0);
}

}  // namespace
}  // namespace orvelle::testing
