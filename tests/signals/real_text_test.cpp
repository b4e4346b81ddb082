// The "%.*g" text of a double against snprintf itself.
#include "signals/real_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korvane {
namespace {

// Also checks the flag for a text with neither "." nor "e".
std::string Ours(double v, int precision) {
  char text[kGeneralTextMax];
  bool plain = false;
  // The string is built from what FormatGeneral returns, so the comparison covers just the text it
  // reports, not the rest of the buffer.
  const std::string s(text, FormatGeneral(text, v, precision, &plain));
  // The flag must be true for "100" and false for "0.5" or "1e+17". "inf" and "nan" contain
  // neither character, so they count as plain too.
  EXPECT_EQ(plain, s.find_first_of(".e") == std::string::npos) << s;
  return s;
}

std::string Printf(double v, int precision) {
  char text[64];
  // At 17 digits the longest text is about 24 characters (sign, point, digits and an exponent such
  // as e-308), so 64 bytes hold it and n is the length actually written.
  const int n = std::snprintf(text, sizeof text, "%.*g", precision, v);
  return std::string(text, static_cast<size_t>(n));
}

void ExpectPrintf(double v) {
  // 17 significant digits are enough to tell any two doubles apart. A failed ASSERT leaves only
  // this helper, so the caller goes on with its next value; hexfloat shows the exact bits of the
  // one that failed.
  for (int p = 1; p <= 17; ++p) ASSERT_EQ(Ours(v, p), Printf(v, p)) << std::hexfloat << v;
}

TEST(FormatGeneral, EdgeValuesAreSnprintfs) {
  using L = std::numeric_limits<double>;
  // Comparing texts lets NaN and -0.0 be checked like other values. 999999.5 at six digits carries
  // into 1e+06, and 0.0001 stays in fixed notation while 0.00001 becomes 1e-05.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.1,
                                0.5,
                                1.5,
                                2.5,
                                0.125,
                                0.375,
                                9.5,
                                99.5,
                                999999.5,
                                9999999.5,
                                0.00001,
                                0.0001,
                                1e16,
                                1e17,
                                9007199254740993.0,
                                L::max(),
                                L::min(),
                                L::denorm_min(),
                                L::epsilon(),
                                L::infinity(),
                                -L::infinity(),
                                L::quiet_NaN(),
                                -L::quiet_NaN(),
                                static_cast<double>(std::numeric_limits<float>::max()),
                                static_cast<double>(std::numeric_limits<float>::min()),
                                static_cast<double>(230.1f),
                                static_cast<double>(0.1f)};
  // Powers of ten and their neighbours: where the exponent and the digit
  // count change.
  for (int k = -30; k <= 30; ++k) {
    const double p = std::pow(10.0, k);
    // The two nextafter calls give the closest double on either side of p.
    for (double v : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300)}) {
      values.push_back(v);
      values.push_back(-v);
      values.push_back(9.5 * v);  // rounds up into the next power
    }
  }
  // Exact halves at every digit: ties go to even.
  for (int i = 0; i < 200; ++i) values.push_back(std::ldexp(2 * i + 1, -(i % 12)));
  // Among the halves, i = 2 gives 5 / 4 = 1.25, which two digits must write as 1.2.
  for (double v : values) ExpectPrintf(v);
}

TEST(FormatGeneral, RandomValuesAreSnprintfs) {
  // The fixed seed repeats the same values in each run, so a failure can be reproduced.
  std::mt19937_64 rng(17);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    // Raw bits reach the whole exponent range, including subnormals, infinities and NaNs.
    std::memcpy(&d, &bits, sizeof d);
    float f;
    const uint32_t low = static_cast<uint32_t>(bits);
    std::memcpy(&f, &low, sizeof f);
    // Meter readings: float hundredths, and doubles of a few digits.
    const double reading = static_cast<double>(static_cast<float>(bits % 1000000) / 100.0f);
    // The shift leaves 53 bits, which a double holds exactly; scaling by 2^-40 to 2^-99 then gives
    // values below 8192 with long digit strings.
    const double scaled =
        std::ldexp(static_cast<double>(bits >> 11), -40 - static_cast<int>(bits % 60));
    for (double v : {d, static_cast<double>(f), reading, scaled}) ExpectPrintf(v);
  }
}

}  // namespace
}  // namespace korvane
