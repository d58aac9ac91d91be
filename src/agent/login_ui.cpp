#include "agent/login_ui.h"

#include "agent/agent.h"
#include "agent/login_plugin.h"
#include "core/text.h"
#include "platform/console.h"
#include "platform/paths.h"
#include "platform/plugin.h"

#include <filesystem>
#include <iostream>

namespace orvelle {
namespace {

std::string member_text(const Json& obj, const char* name) {
  const Json* v = json_member(obj, name);
  return v ? json_text(*v) : "";
}

bool is_regular_file(const std::string& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::string _server_url(const AgentConfig& cfg) {
  return text::strip_trailing_slashes(cfg.server_url.empty() ? DEFAULT_SERVER_URL()
                                                              : cfg.server_url);
}

void _save_login(AgentConfig& cfg, const std::string& server_url, const Json& response) {
  cfg.server_url = server_url;
  cfg.api_token = member_text(response, "api_token");
  save_agent_config(cfg);
}

std::optional<std::string> _logo_path() {
  if (const char* icon = std::getenv("ORVELLE_ICON"); icon && *icon && is_regular_file(icon)) {
    return std::string(icon);
  }
  if (auto dir = install_dir()) {
    auto p = std::filesystem::path(*dir) / "quillmoor" / "agent" / "assets" / "orv-mark.png";
    if (is_regular_file(p.string())) return p.string();
  }
  for (const char* p : {"/usr/share/icons/hicolor/128x128/apps/orvelle.png",
                        "/usr/share/icons/hicolor/256x256/apps/orvelle.png"}) {
    if (is_regular_file(p)) return std::string(p);
  }
  // Beside the agent's own files: <prefix>/share/orvelle/assets in an install, the source tree's
  // assets folder in a development build.
  std::filesystem::path exe_dir = executable_dir();
  for (auto p : {exe_dir / ".." / "share" / "orvelle" / "assets" / "orv-mark.png",
                 exe_dir / ".." / ".." / "assets" / "orv-mark.png"}) {
    if (is_regular_file(p.string())) return p.lexically_normal().string();
  }
  return std::nullopt;
}

bool _try_gtk_login(AgentConfig&, const LoginCallback&) {
#if ORVELLE_BUNDLED
  return false;
#else
  // The GTK plugin offers no sign-in window yet: unavailable, so the next front end is offered.
  return false;
#endif
}

bool _tk_login(AgentConfig&, const LoginCallback&) {
  const Plugin tk = Plugin::load("tk_login", ORVELLE_TK_LOGIN_ENTRY, ORVELLE_LOGIN_PLUGIN_ABI,
                                 sizeof(OrvelleLoginPlugin));
  if (!tk) {
    log_line(std::cout, "[orvelle] Tk login unavailable (PluginError: " + tk.error() + ")");
    return false;
  }
  // The table has no window to show yet: fall through to the next front end.
  return false;
}

bool _cli_login(AgentConfig& cfg) {
  std::cout << "orvelle — Sign in\n(GUI login unavailable — type credentials below)\n";
  ConsolePrompt console;
  std::cout << "Username: " << std::flush;
  std::optional<std::string> user = console.read_line();
  if (!user) {
    std::cout << std::endl;
    return false;
  }
  std::string username = text::trim(text::sanitize_utf8(*user));

  // The password comes from the controlling terminal when there is one, never echoed.
  std::optional<std::string> password = console.read_secret(std::cout, "Password: ");
  if (!password) return false;

  const std::string url = _server_url(cfg);
  ServerClient client(url, "");
  Json response = client.login(username, text::sanitize_utf8(*password));
  if (!response.is_object()) response = Json::object();
  const std::string token = member_text(response, "api_token");
  if (token.empty()) {
    std::string error = member_text(response, "error");
    std::cout << (error.empty() ? std::string("Sign-in failed") : error) << std::endl;
    return false;
  }
  try {
    _save_login(cfg, url, response);
  } catch (const std::exception& e) {
    std::cout << "Signed in, but the settings could not be saved: " << describe(e) << std::endl;
    return false;
  }
  std::string name = member_text(response, "name");
  std::cout << "Signed in as " << (name.empty() ? username : name) << ". Config saved."
            << std::endl;
  return true;
}

bool show_login(AgentConfig& cfg, const LoginCallback& on_success) {
#if !ORVELLE_BUNDLED
  if (_try_gtk_login(cfg, on_success)) return true;
#endif
  if (_tk_login(cfg, on_success)) return true;
  return _cli_login(cfg);
}

}  // namespace orvelle
