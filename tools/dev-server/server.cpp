#include "server.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <variant>

#include "core/text.h"
#include "crypto.h"
#include "pages.h"

namespace orvelle::devserver {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* SESSION_COOKIE = "orvelle_session";
// Holds the secret the sign-in form echoes back, until there is a session to bind forms to.
constexpr const char* LOGIN_COOKIE = "orvelle_login_csrf";
constexpr double SESSION_SECONDS = 12 * 3600;
constexpr std::size_t MAX_TEXT_BYTES = 4096;
constexpr std::size_t MAX_SPANS_PER_REQUEST = 10000;
// Seconds since the epoch beyond year 5000 are not timestamps a desktop produces.
constexpr double MAX_TS = 95617584000.0;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void reply(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  reply(res, status, ordered_json{{"error", message}});
}

void html(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Content-Security-Policy",
                 "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                 "script-src 'self'; connect-src 'self'; "
                 "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "text/html; charset=utf-8");
}

void redirect(httplib::Response& res, const std::string& to) {
  res.status = 303;
  res.set_header("Location", to);
  res.set_header("Cache-Control", "no-store");
}

// Outside text is kept as valid UTF-8 of bounded size; cutting may split a character, which the
// sanitiser then turns into U+FFFD.
std::string clean_text(std::string_view s) {
  if (s.size() > MAX_TEXT_BYTES) s = s.substr(0, MAX_TEXT_BYTES);
  return orvelle::text::sanitize_utf8(s);
}

std::optional<double> parse_number(std::string_view s) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::optional<int> parse_int(std::string_view s, int lo, int hi) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || v < lo || v > hi) {
    return std::nullopt;
  }
  return v;
}

bool valid_ts(double ts) {
  return std::isfinite(ts) && ts >= 0 && ts < MAX_TS;
}

// One span of an upload, or the reason it is unacceptable.
std::variant<Activity, std::string> read_span(const json& j) {
  if (!j.is_object()) return std::string("each activity must be an object");
  Activity a;
  for (auto [key, field] : {std::pair{"app", &a.app}, std::pair{"title", &a.title},
                            std::pair{"url", &a.url}, std::pair{"category", &a.category}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::string("\"") + key + "\" must be a string";
    *field = clean_text(it->get_ref<const std::string&>());
  }
  auto idle = j.find("idle");
  if (idle == j.end() || !idle->is_boolean()) return std::string("\"idle\" must be a boolean");
  a.idle = idle->get<bool>();
  for (auto [key, field] : {std::pair{"start_ts", &a.start_ts}, std::pair{"end_ts", &a.end_ts},
                            std::pair{"duration", &a.duration}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number()) return std::string("\"") + key + "\" must be a number";
    *field = it->get<double>();
  }
  if (!valid_ts(a.start_ts) || !valid_ts(a.end_ts) || !std::isfinite(a.duration)) {
    return std::string("timestamps out of range");
  }
  // A clock stepped backwards can leave a span ending before it starts; refusing it would make the
  // agent resend the same batch forever, so it is stored as an empty span instead.
  a.end_ts = std::max(a.end_ts, a.start_ts);
  a.duration = std::max(0.0, a.duration);
  return a;
}

std::optional<std::string> bearer_token(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != scheme[i]) return std::nullopt;
  }
  std::string token = header.substr(scheme.size());
  if (token.empty() || token.size() > 256) return std::nullopt;
  return token;
}

std::optional<std::string> cookie_value(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  std::string_view cookies = header;
  while (!cookies.empty()) {
    auto end = cookies.find(';');
    std::string_view item = cookies.substr(0, end);
    cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name &&
        item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

struct Day {
  std::string label, prev, next;
  double from = 0, to = 0;
};

std::string day_label(const std::tm& tm) {
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Local midnight to midnight of `text` (YYYY-MM-DD), or of today when `text` is empty.
std::optional<Day> resolve_day(const std::string& text) {
  std::tm tm{};
  if (text.empty()) {
    std::time_t now = std::time(nullptr);
    localtime_r(&now, &tm);
  } else {
    auto y = text.size() == 10 && text[4] == '-' && text[7] == '-'
                 ? parse_int(std::string_view(text).substr(0, 4), 1970, 9999)
                 : std::nullopt;
    auto m = y ? parse_int(std::string_view(text).substr(5, 2), 1, 12) : std::nullopt;
    auto d = m ? parse_int(std::string_view(text).substr(8, 2), 1, 31) : std::nullopt;
    if (!d) return std::nullopt;
    tm.tm_year = *y - 1900;
    tm.tm_mon = *m - 1;
    tm.tm_mday = *d;
  }
  auto midnight = [](std::tm t, int offset_days) {
    t.tm_mday += offset_days;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    std::time_t when = std::mktime(&t);
    return std::pair{when, t};
  };
  const int want_mon = tm.tm_mon;
  auto [start, start_tm] = midnight(tm, 0);
  if (!text.empty() && start_tm.tm_mon != want_mon) return std::nullopt;  // e.g. February 31
  auto [end, end_tm] = midnight(start_tm, 1);
  auto prev_tm = midnight(start_tm, -1).second;
  Day day;
  day.label = day_label(start_tm);
  day.prev = day_label(prev_tm);
  day.next = day_label(end_tm);
  day.from = static_cast<double>(start);
  day.to = static_cast<double>(end);
  return day;
}

bool looks_like_jpeg(const std::string& bytes) {
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 &&
         static_cast<unsigned char>(bytes[2]) == 0xFF;
}

// Creates the data directory and its screenshot folder; returns the latter.
std::filesystem::path prepare_data_dir(const std::filesystem::path& data_dir) {
  auto shots = data_dir / "shots";
  std::filesystem::create_directories(shots);
  return shots;
}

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

// The sign-out form's secret, tied to the session; the stored digest of a session is plain SHA-256
// of it, so this one cannot be computed from the database.
std::string sign_out_token(const std::string& session) {
  return sha256_hex("sign-out:" + session);
}

void refuse_form(httplib::Response& res, const char* what) {
  html(res, 403,
       std::string("<!doctype html><p>") + what +
           " refused: the form was stale or sent from another site. "
           "<a href=\"/login\">Sign in again</a>.</p>");
}

}  // namespace

DevServer::DevServer(const std::filesystem::path& data_dir, const std::filesystem::path& users_file,
                     int refresh_seconds)
    : refresh_seconds_(refresh_seconds),
      shots_dir_(prepare_data_dir(data_dir)),
      store_(data_dir / "dev-server.sqlite3"),
      users_(users_file) {
  users_.load();
  routes();
}

void DevServer::routes() {
  http_.set_payload_max_length(MAX_BODY_BYTES);

  // Resolves the caller of an API request, or answers 401 and gives nothing. A token whose user
  // was removed from the users file no longer works.
  auto api_user = [this](const httplib::Request& req, httplib::Response& res)
      -> std::optional<std::pair<std::shared_ptr<const Directory>, const User*>> {
    auto token = bearer_token(req);
    auto username = token ? store_.token_user(*token, TokenKind::Api) : std::nullopt;
    auto dir = users_.current();
    const User* user = username ? dir->find(*username) : nullptr;
    if (!user) {
      reply_error(res, 401, "invalid token");
      return std::nullopt;
    }
    return std::pair{dir, user};
  };
  auto page_user = [this](const httplib::Request& req)
      -> std::optional<std::pair<std::shared_ptr<const Directory>, const User*>> {
    auto token = cookie_value(req, SESSION_COOKIE);
    auto username = token ? store_.token_user(*token, TokenKind::Session) : std::nullopt;
    auto dir = users_.current();
    const User* user = username ? dir->find(*username) : nullptr;
    if (!user) return std::nullopt;
    return std::pair{dir, user};
  };
  // Same answer and about the same time for an unknown user as for a wrong password.
  auto check_password = [this](const std::string& username, const std::string& password)
      -> std::optional<std::pair<std::shared_ptr<const Directory>, const User*>> {
    auto dir = users_.current();
    const User* user = dir->find(username);
    if (!user || user->password_hash.empty()) {
      waste_password_check(password);
      return std::nullopt;
    }
    if (!verify_password(password, user->password_hash)) return std::nullopt;
    return std::pair{dir, user};
  };

  http_.Post("/api/v1/agent/login", [this, check_password](const httplib::Request& req,
                                                           httplib::Response& res) {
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

  http_.Get("/api/v1/ping", [this, api_user](const httplib::Request& req, httplib::Response& res) {
    auto who = api_user(req, res);
    if (!who) return;
    const User& u = *who->second;
    const bool allowed = u.policy.value("private_allowed", true);
    ordered_json r;
    r["user"] = u.username;
    r["name"] = u.name;
    r["role"] = u.role;
    r["company"] = who->first->company;
    r["private_active"] = allowed && store_.private_active(u.username);
    r["private_allowed"] = allowed;
    r["screenshots"] = ordered_json::parse(u.policy["screenshots"].dump());
    r["idle_threshold"] = ordered_json::parse(u.policy["idle_threshold"].dump());
    r["server_time"] = now_seconds();
    r["rules"] = ordered_json::parse(u.policy["rules"].dump());
    reply(res, 200, r);
  });

  http_.Post("/api/v1/activities",
             [this, api_user](const httplib::Request& req, httplib::Response& res) {
               auto who = api_user(req, res);
               if (!who) return;
               json body = json::parse(req.body, nullptr, false);
               if (body.is_discarded() || !body.is_object() || !body.contains("activities") ||
                   !body["activities"].is_array()) {
                 reply_error(res, 400, "expected {\"activities\": [...]}");
                 return;
               }
               const json& items = body["activities"];
               if (items.size() > MAX_SPANS_PER_REQUEST) {
                 reply_error(res, 400, "too many activities in one request");
                 return;
               }
               std::vector<Activity> spans;
               spans.reserve(items.size());
               for (std::size_t i = 0; i < items.size(); ++i) {
                 auto span = read_span(items[i]);
                 if (auto* why = std::get_if<std::string>(&span)) {
                   reply_error(res, 400, "activity " + std::to_string(i) + ": " + *why);
                   return;
                 }
                 spans.push_back(std::move(std::get<Activity>(span)));
               }
               store_.add_activities(who->second->username, spans);
               reply(res, 200, {{"accepted", spans.size()}});
             });

  http_.Post("/api/v1/screenshots", [this, api_user](const httplib::Request& req,
                                                     httplib::Response& res) {
    auto who = api_user(req, res);
    if (!who) return;
    if (!req.is_multipart_form_data()) {
      reply_error(res, 400, "expected a multipart/form-data body");
      return;
    }
    auto field = [&](const char* name) -> std::optional<std::string> {
      if (!req.has_file(name)) return std::nullopt;
      return req.get_file_value(name).content;
    };
    const auto image = req.has_file("image") ? req.get_file_value("image").content : "";
    if (!looks_like_jpeg(image)) {
      reply_error(res, 400, "\"image\" must be a JPEG file");
      return;
    }
    Shot shot;
    auto ts = field("ts");
    auto parsed_ts = ts ? parse_number(*ts) : std::nullopt;
    if (!parsed_ts || !valid_ts(*parsed_ts)) {
      reply_error(res, 400, "\"ts\" must be seconds since the epoch");
      return;
    }
    shot.ts = *parsed_ts;
    for (auto [name, out] : {std::pair{"width", &shot.width}, std::pair{"height", &shot.height}}) {
      auto value = field(name);
      auto parsed = value ? parse_int(*value, 0, 1'000'000) : std::optional<int>(0);
      if (!parsed) {
        reply_error(res, 400, std::string("\"") + name + "\" must be a whole number");
        return;
      }
      *out = *parsed;
    }
    auto blurred = field("blurred");
    if (blurred && *blurred != "0" && *blurred != "1") {
      reply_error(res, 400, "\"blurred\" must be 0 or 1");
      return;
    }
    shot.blurred = blurred == "1";
    shot.app = clean_text(field("app").value_or(""));
    shot.title = clean_text(field("title").value_or(""));

    const std::string& username = who->second->username;
    // A retried upload of a shot that was stored already is answered as a success.
    if (!store_.find_shot(username, shot.ts)) {
      auto id = store_.add_shot(username, shot);
      auto final_path = shots_dir_ / (std::to_string(id) + ".jpg");
      auto part_path = shots_dir_ / (std::to_string(id) + ".jpg.part");
      std::ofstream out(part_path, std::ios::binary | std::ios::trunc);
      out.write(image.data(), static_cast<std::streamsize>(image.size()));
      out.close();
      std::error_code ec;
      if (!out || (std::filesystem::rename(part_path, final_path, ec), ec)) {
        std::filesystem::remove(part_path, ec);
        store_.delete_shot(id);
        reply_error(res, 500, "cannot store the screenshot");
        return;
      }
    }
    reply(res, 200, {{"ok", true}});
  });

  auto private_state = [this](const User& u) {
    const bool allowed = u.policy.value("private_allowed", true);
    return ordered_json{{"active", allowed && store_.private_active(u.username)},
                        {"allowed", allowed}};
  };
  http_.Get("/api/v1/private",
            [api_user, private_state](const httplib::Request& req, httplib::Response& res) {
              auto who = api_user(req, res);
              if (!who) return;
              reply(res, 200, private_state(*who->second));
            });
  http_.Post("/api/v1/private",
             [this, api_user, private_state](const httplib::Request& req, httplib::Response& res) {
               auto who = api_user(req, res);
               if (!who) return;
               json body = json::parse(req.body, nullptr, false);
               if (body.is_discarded() || !body.is_object() || !body.contains("active") ||
                   !body["active"].is_boolean()) {
                 reply_error(res, 400, "expected {\"active\": true or false}");
                 return;
               }
               const User& u = *who->second;
               const bool allowed = u.policy.value("private_allowed", true);
               // Ending Private Time is always possible; starting it only where the policy allows
               // it.
               store_.set_private_active(u.username, body["active"].get<bool>() && allowed);
               reply(res, 200, private_state(u));
             });

  http_.Get("/", [](const httplib::Request&, httplib::Response& res) { redirect(res, "/me"); });

  http_.Get("/login", [this, page_user](const httplib::Request& req, httplib::Response& res) {
    if (page_user(req)) return redirect(res, "/me");
    html(res, 200,
         render_login_page(users_.current()->company, "", "", login_form_token(req, res)));
  });
  http_.Post("/login", [this, check_password](const httplib::Request& req, httplib::Response& res) {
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
  http_.Post("/logout", [this, page_user](const httplib::Request& req, httplib::Response& res) {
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

  http_.Get("/me", [this, page_user](const httplib::Request& req, httplib::Response& res) {
    auto who = page_user(req);
    if (!who) return redirect(res, "/login");
    auto day = resolve_day(req.get_param_value("day"));
    if (!day) {
      html(res, 400, "<!doctype html><p>The day must be given as YYYY-MM-DD.</p>");
      return;
    }
    const User& u = *who->second;
    DayView view;
    view.username = u.username;
    view.sign_out_token = sign_out_token(cookie_value(req, SESSION_COOKIE).value_or(""));
    view.name = u.name;
    view.company = who->first->company;
    view.day = day->label;
    view.prev_day = day->prev;
    view.next_day = day->next;
    view.from = day->from;
    view.to = day->to;
    view.live = day->label == resolve_day("")->label;
    view.refresh_seconds = refresh_seconds_;
    view.spans = store_.activities(u.username, day->from, day->to);
    view.private_periods = store_.private_periods(u.username, day->from, day->to);
    view.shots = store_.shots(u.username, day->from, day->to);
    html(res, 200, render_day_page(view));
  });

  http_.Get("/me/day.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(DAY_PAGE_SCRIPT, "text/javascript; charset=utf-8");
  });

  http_.Get(R"(/me/shots/(\d{1,18})\.jpg)",
            [this, page_user](const httplib::Request& req, httplib::Response& res) {
              auto who = page_user(req);
              std::int64_t id = 0;
              const std::string digits = req.matches[1];
              std::from_chars(digits.data(), digits.data() + digits.size(), id);
              // Someone else's screenshot is answered exactly like a missing one.
              if (!who || !store_.shot(who->second->username, id)) {
                res.status = 404;
                return;
              }
              std::ifstream in(shots_dir_ / (std::to_string(id) + ".jpg"), std::ios::binary);
              if (!in) {
                res.status = 404;
                return;
              }
              std::ostringstream bytes;
              bytes << in.rdbuf();
              res.set_header("Cache-Control", "private, max-age=3600");
              res.set_header("X-Content-Type-Options", "nosniff");
              res.set_content(bytes.str(), "image/jpeg");
            });

  http_.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string message = res.status == 413   ? "request body too large"
                              : res.status == 404 ? "not found"
                              : res.status == 400 ? "malformed request"
                                                  : "request failed";
        if (req.path.rfind("/api/", 0) == 0) {
          reply_error(res, res.status, message);
        } else {
          res.set_content(message + "\n", "text/plain; charset=utf-8");
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
  http_.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          std::cerr << "orvelle-dev-server: " << req.method << " " << req.path << ": " << e.what()
                    << "\n";
        } catch (...) {
          std::cerr << "orvelle-dev-server: " << req.method << " " << req.path << ": failed\n";
        }
        reply_error(res, 500, "internal error");
      });
  http_.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::cout << req.method << " " << req.path << " " << res.status << std::endl;
  });
}

}  // namespace orvelle::devserver
