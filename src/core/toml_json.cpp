#include "core/toml_json.h"

#include "core/text.h"

#include <cmath>
#include <sstream>
#include <string>

namespace orvelle {

namespace {

template <typename T>
std::string toml_text(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

}  // namespace

nlohmann::ordered_json toml_to_json(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table: {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      for (const auto& [key, value] : *n.as_table()) {
        obj[std::string(key.str())] = toml_to_json(value);
      }
      return obj;
    }
    case toml::node_type::array: {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const auto& value : *n.as_array()) arr.push_back(toml_to_json(value));
      return arr;
    }
    case toml::node_type::string:
      return n.as_string()->get();
    case toml::node_type::integer:
      return n.as_integer()->get();
    case toml::node_type::floating_point:
      return n.as_floating_point()->get();
    case toml::node_type::boolean:
      return n.as_boolean()->get();
    case toml::node_type::date:
      return toml_text(n.as_date()->get());
    case toml::node_type::time:
      return toml_text(n.as_time()->get());
    case toml::node_type::date_time:
      return toml_text(n.as_date_time()->get());
    case toml::node_type::none:
      break;
  }
  return nullptr;
}

std::optional<double> toml_as_double(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::integer:
      return static_cast<double>(n.as_integer()->get());
    case toml::node_type::floating_point:
      return n.as_floating_point()->get();
    case toml::node_type::boolean:
      return n.as_boolean()->get() ? 1.0 : 0.0;
    case toml::node_type::string:
      return text::parse_decimal(n.as_string()->get());
    default:
      return std::nullopt;
  }
}

std::optional<long long> toml_as_integer(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::integer:
      return n.as_integer()->get();
    case toml::node_type::floating_point: {
      const double d = std::trunc(n.as_floating_point()->get());
      // 2^63 is exactly representable; anything at or beyond it (and NaN) does not fit.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<long long>(d);
      return std::nullopt;
    }
    case toml::node_type::boolean:
      return n.as_boolean()->get() ? 1 : 0;
    case toml::node_type::string:
      return text::parse_whole(n.as_string()->get());
    default:
      return std::nullopt;
  }
}

}  // namespace orvelle
