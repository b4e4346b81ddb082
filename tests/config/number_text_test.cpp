#include "config/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace korvane {
namespace {

constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(LeadingInt32, ReadsTheLeadingDecimalIntegerAndClampsToThe32BitRange) {
  const struct {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"3", 3},
      {"+7", 7},
      {"-12", -12},
      {" \t\n42abc", 42},
      {"3.9", 3},
      {"2e3", 2},
      {"0123", 123},
      {"", 0},
      {"high", 0},
      {"- 5", 0},
      {"0x1A", 0},
      {"2147483647", kIntMax},
      {"2147483648", kIntMax},
      {"99999999999999999999999999999999", kIntMax},
      {"-2147483648", kIntMin},
      {"-2147483649", kIntMin},
      {"-99999999999999999999999999999999", kIntMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LeadingInt32(c.text), c.expected);
  }
}

TEST(LeadingFloat, ReadsTheLeadingDecimalNumberOnly) {
  const struct {
    const char* text;
    float expected;
  } cases[] = {
      {"85.5", 85.5f},
      {"90", 90.0f},
      {"90.0", 90.0f},
      // JsonCpp's text of the real 0.1.
      {"0.10000000000000001", 0.1f},
      {" -1.5e2V", -150.0f},
      {"+.5", 0.5f},
      {"5.", 5.0f},
      {"1e", 1.0f},
      {"1e+", 1.0f},
      {".", 0.0f},
      {"-", 0.0f},
      {"", 0.0f},
      {"high", 0.0f},
      // Not decimal: only the leading "0" is a number.
      {"0x10", 0.0f},
      {"inf", 0.0f},
      {"nan", 0.0f},
      {"1e-50", 0.0f},
      {"1e39", kInf},
      {"-1e400", -kInf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LeadingFloat(c.text), c.expected);
  }
}

// Under a locale with a decimal comma, strtod would stop at the ".".
TEST(LeadingFloat, IgnoresTheProcessLocale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      switched = true;
      break;
    }
  }
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
  const float value = LeadingFloat("85.5");
  const int32_t level = LeadingInt32("1234567");
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(value, 85.5f);
  EXPECT_EQ(level, 1234567);
}

}  // namespace
}  // namespace korvane
