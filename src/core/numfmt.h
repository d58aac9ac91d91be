// Number formatting shared by the settings writer, the JSON writer and the upload metadata.
#pragma once

#include <string>

namespace orvelle {

// The shortest decimal text that reads back as the same double, always recognisable as a float:
// whole values keep ".0" (5.0), magnitudes >= 1e16 or < 1e-4 use the exponent form with a sign and
// at least two digits (1e+16, 1e-05, 1.5e-07). NaN and infinities give "nan", "inf", "-inf".
std::string format_float(double v);

// Fixed notation with `digits` digits after the point, sign always shown ("+31.4", "-45.0").
std::string format_signed_fixed(double v, int digits);
// Nearest whole number (half to even), sign always shown ("+125", "-300", "+0").
std::string format_signed_round(double v);
// Nearest whole number (half to even), no sign for positives ("300").
std::string format_round(double v);

}  // namespace orvelle
