/*
 * Checks that numbers are read from and written to text in one fixed form, whatever locale the
 * process runs under. LeadingInt32 and LeadingFloat take the longest number at the start of a text
 * and give 0 when there is none. FloatText and AppendFloatText are compared with a stream held to
 * the classic locale. The locale tests change process-wide state, so they restore it before they
 * check anything.
 */
#include "config/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

namespace korvane {
namespace {

constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kIntMin = std::numeric_limits<int32_t>::min();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(LeadingInt32, ReadsTheLeadingDecimalIntegerAndClampsToThe32BitRange) {
  // A sign counts only directly before a digit, so "- 5" gives 0. A leading 0 does not mean octal,
  // and "0x1A" ends after its 0.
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
  // An exponent without digits is left out, so "1e+" is 1. Past the float range the result is
  // infinite, as for 1e39, and 1e-50 is too small and becomes 0.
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
    // Zero and minus zero compare equal, so the sign of a zero result is not checked.
    EXPECT_EQ(LeadingFloat(c.text), c.expected);
  }
}

// Under a locale with a decimal comma, strtod would stop at the ".".
TEST(LeadingFloat, IgnoresTheProcessLocale) {
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  bool switched = false;
  // Systems spell and install locales differently, so the first one available is taken.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      switched = true;
      break;
    }
  }
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
  // Without the fixed decimal point this would stop at the "." and give 85.
  const float value = LeadingFloat("85.5");
  const int32_t level = LeadingInt32("1234567");
  std::setlocale(LC_ALL, previous.c_str());
  EXPECT_EQ(value, 85.5f);
  EXPECT_EQ(level, 1234567);
}

// The form a classic-locale stream gives a float, which the device's lines
// and messages have always carried.
TEST(FloatText, IsTheClassicStreamFormOfAFloat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float cases[] = {0.0f,  -0.0f,    85.5f,  0.1f,          1e7f,       123456789.0f,
                         1e-5f, -2.5e-7f, 1e-45f, 3.4028235e38f, 229.68608f, kInf,
                         -kInf, nan,      -nan,   100000.0f,     999999.5f};
  for (const float v : cases) {
    std::ostringstream stream;
    // Keeps the expected text independent of the global locale, which a new stream would otherwise
    // adopt.
    stream.imbue(std::locale::classic());
    stream << v;
    EXPECT_EQ(FloatText(v), stream.str()) << "value " << stream.str();
  }
  EXPECT_EQ(FloatText(85.5f), "85.5");
  EXPECT_EQ(FloatText(1e7f), "1e+07");
  std::string appended = "vs ";
  AppendFloatText(appended, -1.25f);
  EXPECT_EQ(appended, "vs -1.25");
}

TEST(FloatText, IgnoresTheProcessLocale) {
  // A default-constructed locale is a copy of the current global one, kept here to be restored.
  const std::locale previous;
  bool switched = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    try {
      // An unknown name throws in the constructor, before the global locale is touched.
      std::locale::global(std::locale(name));
      switched = true;
      break;
    } catch (const std::runtime_error&) {
    }
  }
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma installed";
  const std::string text = FloatText(85.5f);
  std::locale::global(previous);
  EXPECT_EQ(text, "85.5");
}

}  // namespace
}  // namespace korvane
