#include "agent/policy.h"

#include "core/numfmt.h"
#include "core/text.h"

#include <charconv>
#include <cmath>

namespace orvelle {
namespace {

// A member taken as a number: a JSON number, or a string holding a decimal number.
double as_number(const Json& v, const char* name) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (std::optional<double> d = text::parse_decimal(s)) return *d;
    throw PolicyError(std::string(name) + ": could not convert string to a number: '" + s + "'");
  }
  throw PolicyError(std::string(name) + ": expected a number, got " + v.type_name());
}

}  // namespace

void apply_policy_reply(Policy& p, const std::optional<Json>& reply, bool local_shots_enabled) {
  if (!reply || !counts_as_set(&*reply)) {
    p.online = false;
    return;
  }
  const Json& r = *reply;
  p.online = true;

  p.private_active = counts_as_set(json_member(r, "private_active"));
  const Json* allowed = json_member(r, "private_allowed");
  p.private_allowed = allowed ? counts_as_set(allowed) : true;
  if (const Json* v = json_member(r, "user"); counts_as_set(v)) p.username = json_text(*v);
  if (const Json* v = json_member(r, "name"); counts_as_set(v)) {
    p.display_name = json_text(*v);
  } else if (p.display_name.empty()) {
    p.display_name = p.username;
  }
  if (const Json* v = json_member(r, "role"); counts_as_set(v)) p.role = json_text(*v);
  if (const Json* v = json_member(r, "company"); counts_as_set(v)) p.company_name = json_text(*v);

  if (const Json* shots = json_member(r, "screenshots"); counts_as_set(shots)) {
    if (!shots->is_object()) {
      throw PolicyError(std::string("screenshots: expected an object, got ") + shots->type_name());
    }
    if (const Json* v = json_member(*shots, "enabled")) {
      p.shots_enabled = counts_as_set(v) && local_shots_enabled;
    }
    if (const Json* v = json_member(*shots, "blur")) p.shot_blur = counts_as_set(v);
    if (const Json* v = json_member(*shots, "random")) p.shot_random = counts_as_set(v);
    if (const Json* v = json_member(*shots, "interval"); counts_as_set(v)) {
      p.shot_interval = as_number(*v, "interval");
    }
  }
  if (const Json* v = json_member(r, "idle_threshold"); counts_as_set(v)) {
    p.idle_threshold = as_number(*v, "idle_threshold");
  }
  if (const Json* v = json_member(r, "rules"); v && v->is_object()) p.rules = merge_rules(*v);
}

std::optional<double> reply_server_time(const Json& reply) {
  const Json* v = json_member(reply, "server_time");
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

std::optional<std::string> clock_skew_message(double skew) {
  if (std::abs(skew) >= 120.0) {
    return "[orvelle] WARNING: clock skew " + format_signed_round(skew) +
           "s vs server. Fix system time (NTP) for accurate tracking.";
  }
  if (std::abs(skew) >= 30.0) {
    return "[orvelle] clock offset " + format_signed_fixed(skew, 1) + "s vs server";
  }
  return std::nullopt;
}

}  // namespace orvelle
