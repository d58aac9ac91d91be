// TOML values as JSON, so that rules read from a TOML file take the same road as rules sent by the
// server.
#pragma once

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include <optional>

namespace orvelle {

// Tables keep the parser's key order, integers stay integers, floats stay floats, and dates and
// times become their TOML text.
nlohmann::ordered_json toml_to_json(const toml::node& n);

// Numbers from TOML values, the same for every file we read: integers and floats by value, true
// and false as 1 and 0, and a string holding a decimal number (see text::parse_decimal). A whole
// number also takes a float, cut toward zero. Absent for any other value.
std::optional<double> toml_as_double(const toml::node& n);
std::optional<long long> toml_as_integer(const toml::node& n);

}  // namespace orvelle
