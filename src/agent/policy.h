// What the organisation's server decides for a running agent, and how one ping reply is read.
// Pure: no I/O, no clock, no threads; the agent applies the result to its state.
#pragma once

#include "core/category_rules.h"
#include "core/errors.h"
#include "core/json.h"

#include <optional>
#include <string>

namespace orvelle {

class PolicyError : public Error {
 public:
  explicit PolicyError(const std::string& message) : Error("PolicyError", message) {}
};

// The organisation shown until the server names one.
inline constexpr const char* DEFAULT_COMPANY_NAME = "Tarnwick Software Solutions";

// The server-driven state of an agent. Starts from the local settings (screenshots, their
// interval, the idle threshold and the rules); every successful ping reply updates it.
struct Policy {
  bool online = false;
  bool private_active = false;  // Private Time: nothing is sampled or captured
  bool private_allowed = true;
  std::string username;
  std::string display_name;
  std::string role;
  std::string company_name = DEFAULT_COMPANY_NAME;
  bool shots_enabled = true;
  bool shot_blur = false;
  bool shot_random = true;
  double shot_interval = 300.0;
  double idle_threshold = 180.0;
  RulesPtr rules;  // replaced whole, never changed in place

  bool operator==(const Policy&) const = default;
};

// Applies one ping reply (absent when the server could not be asked) to `policy`, member by member
// in a fixed order. No reply, or one that does not count as set, only marks the agent offline;
// everything else keeps its last value. The server can switch screenshots off but never on
// against `local_shots_enabled`. Throws PolicyError at the first member that cannot be read
// ("screenshots" not an object, an interval or threshold that is no number); the members before
// it stay applied, as the agent keeps them.
void apply_policy_reply(Policy& policy, const std::optional<Json>& reply, bool local_shots_enabled);

// The server's clock from a reply: its "server_time" when that is a JSON number.
std::optional<double> reply_server_time(const Json& reply);

// The line to print for a clock skew in seconds (local minus server), or none under 30 s.
std::optional<std::string> clock_skew_message(double skew);

}  // namespace orvelle
