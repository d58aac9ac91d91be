// Our JSON writer for request bodies: one line, ", " between members and elements, ": " after
// names, every non-ASCII character as a \u escape (surrogate pairs beyond the BMP), true/false,
// integers as integers and floats in the shortest round-trip form that keeps ".0".
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace orvelle {

std::string write_json(const nlohmann::ordered_json& value);

}  // namespace orvelle
