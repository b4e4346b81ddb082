// Leading-number conversion of setting texts ("b_mode", threshold values and
// levels). Both read the longest decimal prefix, accept leading white space
// and a sign, yield 0 when there is no number, and do not depend on the
// process locale.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane {

// Decimal integer prefix; values beyond the 32-bit range clamp to its ends.
int32_t LeadingInt32(std::string_view text);

// Decimal floating-point prefix (digits, optional fraction and exponent),
// narrowed to float; a magnitude beyond the float range gives an infinity.
float LeadingFloat(std::string_view text);

}  // namespace korvane
