// Numbers in texts, independent of the process locale: the leading-number
// conversion of setting texts ("b_mode", threshold values and levels), which
// reads the longest decimal prefix, accepts leading white space and a sign
// and yields 0 when there is no number; and the text of a float as the
// device's diagnostic lines and messages write it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// Decimal integer prefix; values beyond the 32-bit range clamp to its ends.
int32_t LeadingInt32(std::string_view text);

// Decimal floating-point prefix (digits, optional fraction and exponent),
// narrowed to float; a magnitude beyond the float range gives an infinity.
float LeadingFloat(std::string_view text);

// A float in an output stream's default form (six significant digits,
// fixed or scientific as "%g" chooses: 85.5, 1e+07, -inf, nan) in the
// classic locale, whatever the process locale says.
std::string FloatText(float value);
// The same text into `out`, which holds kFloatTextMax bytes; returns the end.
constexpr int kFloatTextMax = 32;
char* WriteFloatText(char* out, float value);
void AppendFloatText(std::string& out, float value);

}  // namespace korvane
