// Screenshot capture: the whole virtual desktop as one picture, scaled down to a maximum width,
// optionally blurred, encoded as JPEG. The screen grab itself lives in a plugin loaded only when
// used, so the headless core starts on machines without X11 libraries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvelle {

struct JpegShot {
  std::vector<std::uint8_t> bytes;
  int width = 0;
  int height = 0;
};

// Absent when no screenshot can be taken (no capture facility, no display, a failed grab);
// errors while scaling, blurring or encoding are thrown.
std::optional<JpegShot> capture_jpeg(int max_width = 1920, int quality = 82, bool blur = false,
                                     int blur_radius = 12);
// What grabs the screen here, as `status` shows it: the method, or "no method: <why>". It asks
// the session now (loads the grab, asks the compositor what it offers), so it is for commands
// and for saying why a screenshot failed, not for every screenshot.
std::string capture_method();

// Lets the screen grab use GNOME's screen cast (Mutter's ScreenCast over PipeWire, which shows
// the screen-sharing indicator) when the portal cannot take a screenshot. Off by default.
void allow_gnome_screencast(bool allowed);

// Whether the desktop waits for the user to allow screenshots (GNOME's portal asks once).
bool capture_needs_permission();
// Asks the desktop for that permission now, when one is needed and was never answered: GNOME
// shows its question ("Allow applications to take screenshots?"), which it shows only to a user
// who is at the desktop, so this is for right after the sign-in or a menu action, never a timer.
// Blocks until the user answers (or two minutes pass); true when screenshots are allowed.
bool ask_capture_permission();

std::optional<std::vector<std::uint8_t>> make_thumbnail(const std::vector<std::uint8_t>& jpeg_bytes,
                                                        int max_width = 320, int quality = 55);

}  // namespace orvelle
