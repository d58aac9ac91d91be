// The JSON document type of the server's answers and the few readings every caller shares.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace orvelle {

// Member order matters for what we send, so the ordered flavour is used throughout.
using Json = nlohmann::ordered_json;

// The member `name` of an object, or nullptr when `obj` is no object or has no such member.
const Json* json_member(const Json& obj, const char* name);

// A value as text: a JSON string unchanged, null as "", anything else as its one-line JSON text.
std::string json_text(const Json& value);

// A JSON value counts as set unless it is absent (nullptr), null, false, 0, "", [] or {}.
bool counts_as_set(const Json* value);

}  // namespace orvelle
