// Opening a web page in the user's default browser.
#pragma once

#include <string>

namespace orvelle {

// Hands `url` to the desktop's opener (xdg-open on Linux) without a shell and without waiting for
// it. False when the opener cannot be started; whether a browser then shows the page is not known.
bool open_in_browser(const std::string& url);

}  // namespace orvelle
