// The value texts of the alarm messages against the library calls they
// replace: boost::lexical_cast, the stream's float form and the JSON
// library's stream output.
#include "alarms/value_text.h"

#include <gtest/gtest.h>
#include <boost/lexical_cast.hpp>

#include <cfenv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace korvane {
namespace {

// T selects the overload, and it matters: a float and the same number as a double are written with
// different numbers of digits.
template <typename T>
std::string Lexical(T v) {
  std::string text;
  AppendLexicalText(text, v);
  return text;
}

std::string Stream(float v) {
  std::string text;
  AppendStreamText(text, v);
  return text;
}

// A new stream takes the global C++ locale at its construction, so building one per call lets the
// locale test reach it. Its default precision is six significant digits.
std::string LibraryStream(float v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

std::string JsonStream(const Json::Value& v) {
  std::string text;
  AppendJsonStreamText(text, v);
  return text;
}

std::string LibraryJsonStream(const Json::Value& v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

std::vector<float> SpecialFloats() {
  using L = std::numeric_limits<float>;
  // Several values sit where the text changes form: 999999.5 rounds up to 1e+06 at six digits, and
  // 1234567 needs an exponent at six digits but not at nine.
  return {0.0f,
          -0.0f,
          1.0f,
          -1.0f,
          0.1f,
          230.1f,
          1.23f,
          85.5f,
          1e6f,
          1234567.0f,
          16777216.0f,
          1e-5f,
          123456.7f,
          999999.5f,
          L::max(),
          -L::max(),
          L::min(),
          L::denorm_min(),
          -L::denorm_min(),
          L::infinity(),
          -L::infinity(),
          L::quiet_NaN(),
          -L::quiet_NaN()};
}

std::vector<double> SpecialDoubles() {
  using L = std::numeric_limits<double>;
  // 1e16 and 1e17 lie on either side of 17 significant digits, where the text of a double turns
  // from plain digits to an exponent.
  std::vector<double> ds = {0.1,           -0.0,           1e16,          1e17,
                            1.0 / 3.0,     L::max(),       L::min(),      L::denorm_min(),
                            L::infinity(), -L::infinity(), L::quiet_NaN()};
  // A widened float is a double with a long tail, 0.1f being 0.10000000149011612, and so a
  // different case from the literal 0.1.
  for (float f : SpecialFloats()) ds.push_back(static_cast<double>(f));
  return ds;
}

TEST(ValueText, SpecialValuesAreTheLibrarys) {
  for (float f : SpecialFloats()) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Lexical(f), boost::lexical_cast<std::string>(f));
    EXPECT_EQ(Stream(f), LibraryStream(f));
  }
  for (double d : SpecialDoubles()) {
    SCOPED_TRACE(d);
    EXPECT_EQ(Lexical(d), boost::lexical_cast<std::string>(d));
  }
  // The smallest int has no positive counterpart, which would trip a conversion that negates first
  // and then writes digits.
  for (int i : {0, -1, 7, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()})
    EXPECT_EQ(Lexical(i), boost::lexical_cast<std::string>(i));
}

TEST(ValueText, RandomFloatsAreTheLibrarys) {
  // The fixed seed gives the same values on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t bits = rng();
    float f;
    // Copying raw bits reaches every kind of float, denormals, infinities and NaNs included, which
    // a numeric distribution would rarely or never give.
    std::memcpy(&f, &bits, sizeof f);
    // Also values as a meter gives them: hundredths of a small range.
    const float g = static_cast<float>(bits % 100000) / 100.0f;
    for (float v : {f, g}) {
      // ASSERT stops at the first mismatch instead of repeating it for thousands of values, and
      // the printed bits are enough to rebuild both f and g.
      ASSERT_EQ(Lexical(v), boost::lexical_cast<std::string>(v)) << bits;
      ASSERT_EQ(Stream(v), LibraryStream(v)) << bits;
      ASSERT_EQ(Lexical(static_cast<double>(v)),
                boost::lexical_cast<std::string>(static_cast<double>(v)))
          << bits;
    }
  }
}

// Appends, and leaves what was there.
TEST(ValueText, Appends) {
  // 230.1f comes out as 230.1 because the stream form has six digits; the lexical form would be
  // 230.100006. The JSON text keeps its quotes.
  std::string text = "v=";
  AppendLexicalText(text, 1.5f);
  text += ';';
  AppendStreamText(text, 230.1f);
  text += ';';
  AppendJsonStreamText(text, Json::Value("a"));
  EXPECT_EQ(text, "v=1.5;230.1;\"a\"");
}

TEST(ValueText, JsonStreamTextIsTheLibrarys) {
  // A comment attached to a value is part of JsonCpp's output, so a shortcut that looks only at
  // type and number would lose it.
  Json::Value commented(1.5);
  commented.setComment(std::string("// note"), Json::commentAfterOnSameLine);
  Json::Value object;
  object["b"] = 1;
  object["a"] = Json::Value(Json::arrayValue);
  object["a"].append("\xe4\xb8\xad");
  const std::vector<Json::Value> values = {
      Json::Value(Json::nullValue),
      Json::Value(0.0),
      Json::Value(-0.0),
      Json::Value(static_cast<double>(230.1f)),
      Json::Value(std::numeric_limits<double>::quiet_NaN()),
      Json::Value(-std::numeric_limits<double>::infinity()),
      Json::Value(std::numeric_limits<double>::denorm_min()),
      Json::Value(Json::Int64(std::numeric_limits<int64_t>::min())),
      Json::Value(Json::UInt64(std::numeric_limits<uint64_t>::max())),
      Json::Value(123456),
      Json::Value(true),
      Json::Value(""),
      Json::Value("\xe5\x90\x88\xe9\x97\xb8 \"on\"\n"),  // non-ASCII as \u escapes
      Json::Value("\xc3(bad\x80"),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
      object,
      commented,
  };
  for (const Json::Value& v : values) {
    // The expected text comes from the linked JsonCpp and not from literals, so the test follows
    // that library's own formatting.
    const std::string expected = LibraryJsonStream(v);
    SCOPED_TRACE(expected);
    EXPECT_EQ(JsonStream(v), expected);
  }
}

// Under a decimal-comma locale, lexical_cast prints a comma and so must we;
// under a global C++ locale that groups digits the stream groups them; under
// another rounding mode snprintf rounds differently.
TEST(ValueText, FollowsTheLibraryUnderLocaleAndRoundingMode) {
  const std::vector<float> floats = {0.1f, 1.5f, 230.1f, 1234567.0f, -0.001f};
  // Copied into a string because a later setlocale call may overwrite the buffer behind the
  // returned pointer.
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  // A failed setlocale changes nothing, so the test can be skipped here without restoring
  // anything.
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  for (float f : floats) {
    EXPECT_EQ(Lexical(f), boost::lexical_cast<std::string>(f));
    EXPECT_EQ(Lexical(static_cast<double>(f)),
              boost::lexical_cast<std::string>(static_cast<double>(f)));
  }
  // Proves that the comma is really in effect; the comparisons above would also hold if the locale
  // had no influence on either side.
  EXPECT_EQ(Lexical(1.5f), "1,5");
  std::setlocale(LC_ALL, previous.c_str());

  // Installing a named C++ locale sets the C locale as well, so the lexical texts below are again
  // made under German rules.
  const std::locale global = std::locale::global(std::locale("de_DE.UTF-8"));
  for (float f : floats) EXPECT_EQ(Stream(f), LibraryStream(f));
  EXPECT_EQ(Lexical(1234567), boost::lexical_cast<std::string>(1234567));
  // The dot is the German thousands separator here, not a decimal point.
  EXPECT_EQ(Stream(123456.0f), "123.456");
  std::locale::global(global);

  std::fesetround(FE_UPWARD);
  // Texts are only collected while rounding upward and compared after the mode is restored, so the
  // test framework does not run in the changed mode.
  std::vector<std::string> expected, texts;
  for (float f : floats) {
    expected.push_back(boost::lexical_cast<std::string>(f) + " " + LibraryStream(f) + " " +
                       boost::lexical_cast<std::string>(static_cast<double>(f)));
    texts.push_back(Lexical(f) + " " + Stream(f) + " " + Lexical(static_cast<double>(f)));
  }
  std::fesetround(FE_TONEAREST);
  EXPECT_EQ(texts, expected);
}

}  // namespace
}  // namespace korvane
