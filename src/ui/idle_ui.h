// Feedback about the idle state: the going-offline countdown (a full-screen overlay, shown by the
// GTK plugin from a short-lived helper process, else one notification a second), the welcome-back
// notification, notify-send and the duration text.
#pragma once

#include "agent/agent.h"

#include <functional>
#include <iostream>
#include <string>

namespace orvelle {

// The agent's idle feedback on a desktop: the countdown below and the welcome-back notification.
IdleUi& desktop_idle_ui();

std::string human_duration(double seconds);

// Starts notify-send without a shell and does not wait; prints "[orvelle] {title}: {body}" to
// `out` when it cannot be started at all.
void notify(const std::string& title, const std::string& body, std::ostream& out = std::cout);

// Returns at once; the countdown runs on a detached background thread named "orvelle-idle-co"
// (the first 15 characters of "orvelle-idle-countdown", all Linux keeps), calls on_tick(n) for
// every number shown and on_done() at its end, both on that thread. Failures of on_tick are
// ignored; a failure of on_done is printed.
void show_going_offline_countdown(int seconds = 5, std::function<void(int)> on_tick = {},
                                  std::function<void()> on_done = {});

void welcome_back(double offline_seconds, std::ostream& out = std::cout);

// The overlay; blocks until it closes. Shown by the GTK plugin on its UI thread when the plugin is
// in the process already, else by the short-lived helper process (ui/overlay_helper.h), so that
// GTK does not stay in the agent after it. True when it was shown and ran to its end; false when it
// cannot be shown, with the reason in `error` when given. on_tick is called on the calling thread;
// its failures are ignored.
bool _gtk_countdown(int seconds, const std::function<void(int)>& on_tick,
                    std::string* error = nullptr);

}  // namespace orvelle
