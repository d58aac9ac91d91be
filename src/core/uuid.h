#pragma once

#include <string>

namespace orvelle {

// A fresh random version-4 UUID as 32 lower-case hexadecimal digits, no hyphens.
std::string uuid4_hex();

// A pseudo-random number uniform in [0, 1).
double random_unit();

}  // namespace orvelle
