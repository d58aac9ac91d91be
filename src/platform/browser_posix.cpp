#include "platform/browser.h"

#include "platform/process.h"

namespace orvelle {

bool open_in_browser(const std::string& url) {
  // The URL is one argument of its own, so nothing in it can act as an option or a command.
  return process::spawn_detached({"xdg-open", url});
}

}  // namespace orvelle
