// The sign-in window: built and run on the GTK host's UI thread for a caller that waits for it.
// The credentials go to the agent's request (plugin_abi/login.h), whose answer comes back on a
// thread of the agent's and is handed to the UI thread; the window never waits for the server.
#pragma once

#include <string>

#include "plugin_abi/login.h"

namespace orvelle::gtk_login {

// Shows the window for `request` and blocks the calling thread until the window has gone: one of
// the ORVELLE_LOGIN_* results, with the reason in `why` for UNAVAILABLE ("Kind: message") and
// FAILED. `request` must stay valid until then. Never on the UI thread (it would wait for itself);
// the UI thread is the host's, never the caller's. Does not throw.
[[nodiscard]] int show(const OrvelleLoginRequest& request, std::string* why) noexcept;

// Closes every open sign-in window; their callers get FAILED. On the UI thread, once its loop has
// ended.
void close_all() noexcept;

}  // namespace orvelle::gtk_login
