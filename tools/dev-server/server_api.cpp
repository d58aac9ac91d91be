// The agent's requests under /api/v1, its sign-in aside (server_signin.cpp): the policy ping,
// activity and screenshot uploads, and Private Time.
#include <charconv>
#include <chrono>
#include <cmath>
#include <fstream>
#include <variant>

#include "core/text.h"
#include "server.h"
#include "server_common.h"

namespace orvelle::devserver {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t MAX_TEXT_BYTES = 4096;
constexpr std::size_t MAX_SPANS_PER_REQUEST = 10000;
// Seconds since the epoch beyond year 5000 are not timestamps a desktop produces.
constexpr double MAX_TS = 95617584000.0;

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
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

// The member `key` of the request's JSON object body, or a discarded value (neither array, boolean
// nor anything else) when the body is not a JSON object holding `key`.
json body_member(const httplib::Request& req, const char* key) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains(key)) {
    return json(json::value_t::discarded);
  }
  return std::move(body[key]);
}

bool looks_like_jpeg(const std::string& bytes) {
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 &&
         static_cast<unsigned char>(bytes[2]) == 0xFF;
}

}  // namespace

std::optional<DevServer::Caller> DevServer::api_user(const httplib::Request& req,
                                                     httplib::Response& res) {
  auto token = bearer_token(req);
  auto username = token ? store_.token_user(*token, TokenKind::Api) : std::nullopt;
  auto dir = users_.current();
  const User* user = username ? dir->find(*username) : nullptr;
  if (!user) {
    reply_error(res, 401, "invalid token");
    return std::nullopt;
  }
  return Caller{dir, user};
}

void DevServer::api_routes() {
  http_.Get("/api/v1/ping", [this](const httplib::Request& req, httplib::Response& res) {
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

  http_.Post("/api/v1/activities", [this](const httplib::Request& req, httplib::Response& res) {
    auto who = api_user(req, res);
    if (!who) return;
    const json items = body_member(req, "activities");
    if (!items.is_array()) {
      reply_error(res, 400, "expected {\"activities\": [...]}");
      return;
    }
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

  http_.Post("/api/v1/screenshots", [this](const httplib::Request& req, httplib::Response& res) {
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
            [this, private_state](const httplib::Request& req, httplib::Response& res) {
              auto who = api_user(req, res);
              if (!who) return;
              reply(res, 200, private_state(*who->second));
            });
  http_.Post("/api/v1/private",
             [this, private_state](const httplib::Request& req, httplib::Response& res) {
               auto who = api_user(req, res);
               if (!who) return;
               const json active = body_member(req, "active");
               if (!active.is_boolean()) {
                 reply_error(res, 400, "expected {\"active\": true or false}");
                 return;
               }
               const User& u = *who->second;
               const bool allowed = u.policy.value("private_allowed", true);
               // Ending Private Time is always possible; starting it only where the policy allows
               // it.
               store_.set_private_active(u.username, active.get<bool>() && allowed);
               reply(res, 200, private_state(u));
             });
}

}  // namespace orvelle::devserver
