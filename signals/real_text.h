// A double in printf's "%.*g" form, computed exactly without printf.
//
// std::to_chars gives the same text but, for a precision, takes its digits
// through the general arbitrary-precision path (about 800 instructions a
// value). The values this program prints are mostly meter readings between
// 1e-11 and 1e16, whose digits 64-bit and 128-bit integer arithmetic gives
// exactly; those take that path and everything else goes to std::to_chars.
#pragma once

namespace korvane {

// The longest text: "-2.2250738585072014e-308".
constexpr int kGeneralTextMax = 32;

// Writes `value` as snprintf("%.*g", precision, value) does in the "C"
// locale and the default rounding mode (precision 1 to 17), and returns the
// end. `out` holds kGeneralTextMax bytes. `plain`, if given, is set to
// whether the text has neither a decimal point nor an exponent.
char* FormatGeneral(char* out, double value, int precision, bool* plain = nullptr);

}  // namespace korvane
