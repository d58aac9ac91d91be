#include "ui/login_ui.h"

#include "agent/agent.h"
#include "agent/log_file.h"
#include "core/text.h"
#include "core/tray_icon.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "platform/plugin.h"
#include "platform/thread_name.h"
#include "plugin_abi/login.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvelle {
namespace {

std::string member_text(const Json& obj, const char* name) {
  const Json* v = json_member(obj, name);
  return v ? json_text(*v) : "";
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
  namespace fs = std::filesystem;
  std::vector<std::string> candidates{get_env("ORVELLE_ICON").value_or("")};
  if (auto dir = install_dir())
    candidates.push_back(
        (fs::path(*dir) / "quillmoor" / "agent" / "assets" / "orv-mark.png").string());
  candidates.insert(candidates.end(), {"/usr/share/icons/hicolor/128x128/apps/orvelle.png",
                                       "/usr/share/icons/hicolor/256x256/apps/orvelle.png"});
  // Beside the agent's own files: <prefix>/share/orvelle/assets in an install, the source tree's
  // assets folder in a development build.
  const fs::path exe_dir = executable_dir();
  for (const fs::path& p : {exe_dir / ".." / "share" / "orvelle" / "assets" / "orv-mark.png",
                            exe_dir / ".." / ".." / "assets" / "orv-mark.png"})
    candidates.push_back(p.lexically_normal().string());
  return first_mark_file(candidates);
}

namespace {

// One window's sign-in requests. Requests run on threads of their own, so the window keeps
// answering while a slow server thinks; they may outlive the window, so the state they share with
// it is owned jointly, and the settings are only touched while the window is still open.
struct LoginSession {
  std::mutex mutex;
  AgentConfig* cfg;  // the caller's; nullptr once the window has closed
  std::string url;   // the sign-in server, computed once before the window asks for anything
  bool saved = false;

  LoginSession(AgentConfig& c, std::string u) : cfg(&c), url(std::move(u)) {}

  // On a request's thread: asks the server and, on success, saves the settings.
  void sign_in(const std::string& username, const std::string& password, OrvelleLoginDoneFn done,
               void* window) {
    OrvelleLoginOutcome outcome{0, 0, ""};
    std::string error;
    try {
      ServerClient client(url, "");
      Json response = client.login(username, password);
      if (!response.is_object()) response = Json::object();
      if (member_text(response, "api_token").empty()) {
        error = member_text(response, "error");
      } else {
        std::lock_guard lock(mutex);
        if (cfg) {
          try {
            _save_login(*cfg, url, response);
            saved = true;
            outcome.signed_in = 1;
          } catch (const std::exception& e) {
            error = "Signed in, but the settings could not be saved: " + describe(e);
          }
        }
      }
    } catch (const std::exception& e) {
      outcome.unreachable = 1;
      error = e.what();
    } catch (...) {
      outcome.unreachable = 1;
      error = "unknown failure";
    }
    outcome.error = error.c_str();
    done(window, &outcome);
  }

  // The window has closed: later requests leave the settings alone. True when one of them saved a
  // sign-in before that.
  bool close() {
    std::lock_guard lock(mutex);
    cfg = nullptr;
    return saved;
  }
};

void start_sign_in(void* context, const char* username, const char* password,
                   OrvelleLoginDoneFn done, void* window) {
  auto session = static_cast<std::shared_ptr<LoginSession>*>(context);
  std::thread([session = *session, user = std::string(username), pass = std::string(password), done,
               window] {
    set_current_thread_name("orvelle-login");
    // The name is trimmed here too, so that both windows send it the same way.
    session->sign_in(text::trim(text::sanitize_utf8(user)), text::sanitize_utf8(pass), done,
                     window);
  }).detach();
}

// Shows a sign-in window of a loaded plugin until it closes. The result of show(), with
// ORVELLE_LOGIN_SIGNED_IN also when a sign-in was saved just as the window closed.
int show_login_window(const OrvelleLoginPlugin& window, AgentConfig& cfg, std::string* error) {
  auto session = std::make_shared<LoginSession>(cfg, _server_url(cfg));
  const std::optional<std::string> logo = _logo_path();
  const OrvelleLoginRequest request{&session, start_sign_in, logo ? logo->c_str() : nullptr};
  char text[1024] = "";
  int result = window.show(&request, text, sizeof text);
  if (session->close() && result != ORVELLE_LOGIN_SIGNED_IN) result = ORVELLE_LOGIN_SIGNED_IN;
  *error = text;
  return result;
}

// A window's plugin comes from the plugin registry, which keeps it for the life of the process: a
// request still running after its window closed calls back into the plugin's code.
const OrvelleLoginPlugin* load_login_window(const std::string& library, const char* entry,
                                            std::string* error) {
  const auto* window =
      shared_plugin<OrvelleLoginPlugin>(library, entry, ORVELLE_LOGIN_PLUGIN_ABI, error);
  if (window && !window->show) {
    *error = "plugin " + library + " has no sign-in window";
    return nullptr;
  }
  return window;
}

}  // namespace

bool _try_gtk_login(AgentConfig& cfg, const LoginCallback& on_success) {
  // Without GTK (no library, no display) the next front end takes over without a word.
  std::string error;
  const OrvelleLoginPlugin* gtk = load_login_window("gtk_ui", ORVELLE_GTK_LOGIN_ENTRY, &error);
  if (!gtk) return false;
  if (show_login_window(*gtk, cfg, &error) != ORVELLE_LOGIN_SIGNED_IN) return false;
  if (on_success) on_success(cfg);
  return true;
}

bool _tk_login(AgentConfig& cfg, const LoginCallback& on_success) {
  std::string error;
  const OrvelleLoginPlugin* tk = load_login_window("tk_login", ORVELLE_TK_LOGIN_ENTRY, &error);
  if (!tk) {
    log_line(std::cout, "[orvelle] Tk login unavailable (PluginError: " + error + ")");
    return false;
  }
  switch (show_login_window(*tk, cfg, &error)) {
    case ORVELLE_LOGIN_SIGNED_IN:
      if (on_success) on_success(cfg);
      return true;
    case ORVELLE_LOGIN_UNAVAILABLE:
      log_line(std::cout, "[orvelle] Tk login unavailable (" + error + ")");
      return false;
    case ORVELLE_LOGIN_FAILED:
      log_line(std::cout, "[orvelle] Tk login failed (" + error + ")");
      return false;
    default:
      return false;
  }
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
  const std::string secret = text::sanitize_utf8(*password);
  // Never printed; and should the server's answer repeat it, the log file still never gets it.
  const LogSecret hidden_password(secret);

  const std::string url = _server_url(cfg);
  ServerClient client(url, "");
  Json response = client.login(username, secret);
  if (!response.is_object()) response = Json::object();
  const std::string token = member_text(response, "api_token");
  const LogSecret hidden_token(token);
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
