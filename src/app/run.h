// The choice between a tray run and a headless run of the agent.
#pragma once

#include "agent/agent.h"
#include "ui/tray.h"

#include <functional>
#include <memory>

namespace orvelle {

// Makes the tray for an agent; tests give their own.
using TrayFactory = std::function<std::unique_ptr<TrayUi>(Agent&)>;

// Runs the agent until it stops: with its tray in front when `tray` is set and a back end can be
// loaded, else headless, saying why. `make_tray` replaces AgentTray (the real back-end choice is
// then skipped too).
void run_agent(Agent& agent, bool tray, const TrayFactory& make_tray = {});

}  // namespace orvelle
