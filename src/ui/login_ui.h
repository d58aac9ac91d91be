// Sign-in: exchanges username and password at the server for an API token and saves it. Front
// ends are tried in order: the GTK window (development builds), the Tk window, the console.
// Everything runs on the calling thread, before the agent starts.
#pragma once

#include "agent/agent_config.h"
#include "agent/client.h"

#include <functional>
#include <optional>
#include <string>

namespace orvelle {

using LoginCallback = std::function<void(AgentConfig&)>;

bool show_login(AgentConfig& cfg, const LoginCallback& on_success = {});
bool _try_gtk_login(AgentConfig& cfg, const LoginCallback& on_success);
bool _tk_login(AgentConfig& cfg, const LoginCallback& on_success);
bool _cli_login(AgentConfig& cfg);
std::string _server_url(const AgentConfig& cfg);
// Stores the server URL and the token in cfg and saves the settings file (throws SettingsError).
void _save_login(AgentConfig& cfg, const std::string& server_url, const Json& response);
std::optional<std::string> _logo_path();

}  // namespace orvelle
