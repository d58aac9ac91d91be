// TOML values as JSON, so that rules read from a TOML file take the same road as rules sent by the
// server.
#pragma once

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

namespace orvelle {

// Tables keep the parser's key order, integers stay integers, floats stay floats, and dates and
// times become their TOML text.
nlohmann::ordered_json toml_to_json(const toml::node& n);

}  // namespace orvelle
