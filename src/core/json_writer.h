// Our JSON writer for request bodies: one line, ", " between members and elements, ": " after
// names, every non-ASCII character as a \u escape (surrogate pairs beyond the BMP), true/false,
// integers as integers and floats in the shortest round-trip form that keeps ".0".
//
// Strings are sanitised to valid UTF-8 first (U+FFFD for invalid bytes), and NaN or an infinity,
// which JSON cannot carry, is written as null, so the output is always valid JSON and pure ASCII.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace orvelle {

std::string write_json(const nlohmann::ordered_json& value);

// Appends one JSON string literal (quotes included) with the escapes above.
void append_json_string(std::string& out, std::string_view s);

}  // namespace orvelle
