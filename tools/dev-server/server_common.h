// What the route files of the dev server share: the session cookie, the shapes of its answers
// (JSON, HTML pages, redirects) and the reading of cookies and whole numbers from requests.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvelle::devserver {

inline constexpr const char* SESSION_COOKIE = "orvelle_session";

// A JSON answer, never cached.
void reply(httplib::Response& res, int status, const nlohmann::ordered_json& body);
void reply_error(httplib::Response& res, int status, const std::string& message);

// A page, with the headers that keep it from loading or running anything from elsewhere.
void html(httplib::Response& res, int status, const std::string& body);

void redirect(httplib::Response& res, const std::string& to);

std::optional<std::string> cookie_value(const httplib::Request& req, std::string_view name);

// `s` as a whole number in [lo, hi], and nothing else.
std::optional<int> parse_int(std::string_view s, int lo, int hi);

// The sign-out form's secret, tied to the session; the stored digest of a session is plain SHA-256
// of it, so this one cannot be computed from the database.
std::string sign_out_token(const std::string& session);

}  // namespace orvelle::devserver
