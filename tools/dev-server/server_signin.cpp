// Signing in and out: the agent's sign-in (POST /api/v1/agent/login), which hands out an API
// token, and the browser's sign-in form and sign-out, which open and end a session.
#include "crypto.h"
#include "pages.h"
#include "server.h"
#include "server_common.h"

namespace orvelle::devserver {
namespace {

using nlohmann::json;

// Holds the secret the sign-in form echoes back, until there is a session to bind forms to.
constexpr const char* LOGIN_COOKIE = "orvelle_login_csrf";
constexpr double SESSION_SECONDS = 12 * 3600;

bool is_token(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Forms are guarded as web frameworks guard them: each carries a secret another site cannot read,
// bound to a SameSite=Strict cookie before sign-in and derived from the session after it. The
// headers only add to that. The pages send no Referer, so browsers post their forms with
// "Origin: null"; an Origin naming another origin outright is refused, and so is whatever the
// browser itself calls cross-site or same-site (another port of this host).
bool from_elsewhere(const httplib::Request& req) {
  const std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && origin != "null" && origin != "http://" + req.get_header_value("Host")) {
    return true;
  }
  const std::string site = req.get_header_value("Sec-Fetch-Site");
  return site == "cross-site" || site == "same-site";
}

// The sign-in form's secret: the one the browser holds already, so that two open sign-in tabs both
// work, or a fresh one. The cookie is (re)set with the page either way.
std::string login_form_token(const httplib::Request& req, httplib::Response& res) {
  auto held = cookie_value(req, LOGIN_COOKIE);
  std::string token = held && is_token(*held) ? *held : random_hex(32);
  res.set_header("Set-Cookie", std::string(LOGIN_COOKIE) + "=" + token +
                                   "; Path=/login; HttpOnly; SameSite=Strict");
  return token;
}

void refuse_form(httplib::Response& res, const char* what) {
  html(res, 403,
       std::string("<!doctype html><p>") + what +
           " refused: the form was stale or sent from another site. "
           "<a href=\"/login\">Sign in again</a>.</p>");
}

}  // namespace

std::optional<DevServer::Caller> DevServer::check_password(const std::string& username,
                                                           const std::string& password) {
  auto dir = users_.current();
  const User* user = dir->find(username);
  if (!user || user->password_hash.empty()) {
    waste_password_check(password);
    return std::nullopt;
  }
  if (!verify_password(password, user->password_hash)) return std::nullopt;
  return Caller{dir, user};
}

void DevServer::signin_routes() {
  http_.Post("/api/v1/agent/login", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("username") ||
        !body["username"].is_string() || !body.contains("password") ||
        !body["password"].is_string()) {
      reply_error(res, 400, "expected {\"username\": text, \"password\": text}");
      return;
    }
    auto who =
        check_password(body["username"].get<std::string>(), body["password"].get<std::string>());
    if (!who) {
      reply_error(res, 401, "invalid username or password");
      return;
    }
    const User& user = *who->second;
    std::string token = store_.issue_token(user.username, TokenKind::Api, 0);
    reply(res, 200, {{"api_token", token}, {"name", user.name}, {"user", user.username}});
  });

  http_.Get("/login", [this](const httplib::Request& req, httplib::Response& res) {
    if (page_user(req)) return redirect(res, "/me");
    html(res, 200,
         render_login_page(users_.current()->company, "", "", login_form_token(req, res)));
  });
  http_.Post("/login", [this](const httplib::Request& req, httplib::Response& res) {
    // Checked before the password, so that another site learns nothing from the answer either.
    if (from_elsewhere(req) ||
        !same_secret(cookie_value(req, LOGIN_COOKIE).value_or(""), req.get_param_value("csrf"))) {
      return refuse_form(res, "Sign-in");
    }
    const std::string username = req.get_param_value("username");
    auto who = check_password(username, req.get_param_value("password"));
    if (!who) {
      html(res, 401,
           render_login_page(users_.current()->company, "Invalid username or password.", username,
                             login_form_token(req, res)));
      return;
    }
    std::string token =
        store_.issue_token(who->second->username, TokenKind::Session, SESSION_SECONDS);
    res.set_header("Set-Cookie", std::string(SESSION_COOKIE) + "=" + token +
                                     "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                                     std::to_string(static_cast<long>(SESSION_SECONDS)));
    // The pre-session secret has done its work; the next sign-in form gets a new one.
    res.set_header("Set-Cookie", std::string(LOGIN_COOKIE) +
                                     "=; Path=/login; HttpOnly; SameSite=Strict; Max-Age=0");
    redirect(res, "/me");
  });
  http_.Post("/logout", [this](const httplib::Request& req, httplib::Response& res) {
    if (from_elsewhere(req)) return refuse_form(res, "Sign-out");
    // Without a live session there is nothing to end; with one, the form must be the session's.
    auto token = cookie_value(req, SESSION_COOKIE);
    if (token && page_user(req)) {
      if (!same_secret(sign_out_token(*token), req.get_param_value("csrf"))) {
        return refuse_form(res, "Sign-out");
      }
      store_.revoke_token(*token);
    }
    res.set_header("Set-Cookie",
                   std::string(SESSION_COOKIE) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    redirect(res, "/login");
  });
}

}  // namespace orvelle::devserver
