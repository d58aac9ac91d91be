#include "ui/overlay_helper.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ostream>
#include <string_view>

#include "platform/env.h"
#include "platform/paths.h"
#include "platform/plugin.h"
#include "platform/process.h"
#include "ui/ui_plugins.h"

namespace orvelle {
namespace {

constexpr std::string_view kTick = "tick ";
constexpr std::string_view kError = "error ";

// Starting the helper and GTK in it takes a fraction of a second; one that has not ended this long
// after its last number is due hangs (a display that does not answer, say).
constexpr double kOverdue = 15.0;

// The whole argument as a decimal int, or false.
bool parse_seconds(const char* text, int* seconds) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  *seconds = static_cast<int>(value);
  return true;
}

// Writes each number as the plugin reports it, at once: the agent waits for them.
void report_tick(void* context, int n) noexcept {
  auto* out = static_cast<std::ostream*>(context);
  *out << kTick << n << std::endl;
}

}  // namespace

bool countdown_in_helper(int seconds, const std::function<void(int)>& on_tick, std::string* error) {
  const std::string helper = plugin_dir() + "/" + kOverlayHelper;
  std::string why;
  auto on_line = [&](const std::string& line) {
    if (line.rfind(kTick, 0) == 0) {
      int n = 0;
      if (on_tick && parse_seconds(line.c_str() + kTick.size(), &n)) {
        try {
          on_tick(n);
        } catch (...) {
        }
      }
    } else if (line.rfind(kError, 0) == 0) {
      why = line.substr(kError.size());
    }
  };
  const double limit = std::max(seconds, 0) + kOverdue;
  const std::optional<bool> ok =
      process::run_lines({helper, std::to_string(seconds)}, on_line, limit);
  if (ok && *ok) return true;
  if (error) {
    if (!ok)
      *error = process::find_program(helper) ? "the overlay helper " + helper + " did not finish"
                                             : "no overlay helper at " + helper;
    else
      *error = why.empty() ? "the overlay helper failed" : why;
  }
  return false;
}

int overlay_helper_main(int argc, const char* const* argv, std::ostream& out) {
  int seconds = 0;
  if (argc != 2 || !parse_seconds(argv[1], &seconds)) {
    out << kError << "usage: " << kOverlayHelper << " SECONDS" << std::endl;
    return 2;
  }
  // The helper lives in the plugin directory: take the GTK plugin from there, not from where an
  // agent beside this program would look.
  if (const std::string dir = executable_dir(); !dir.empty()) set_env("ORVELLE_PLUGIN_DIR", dir);
  // The overlay is drawn with cairo alone. Without this GDK opens OpenGL (on a machine without a
  // GPU driver, Mesa's software renderer and LLVM) only to choose visuals, which is most of the
  // time from the start of this process to the overlay on screen.
  if (!get_env("GDK_GL")) set_env("GDK_GL", "disable");
  std::string why;
  const OrvelleUiPlugin* ui = load_gtk_ui(&why);
  if (ui) {
    char message[512] = "";
    if (ui->countdown(seconds, report_tick, &out, message, sizeof message)) return 0;
    why = message;
  }
  if (why.empty()) why = "the overlay cannot be shown";
  std::replace(why.begin(), why.end(), '\n', ' ');  // one line, as the agent reads it
  out << kError << why << std::endl;
  return 1;
}

}  // namespace orvelle
