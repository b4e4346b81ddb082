// The compact writers against the JSON library itself: the escaped form
// must be byte for byte FastWriter's text, the UTF-8 form the library's
// UTF-8 stream text where the input is UTF-8, and both must read back as the
// same document.
#include "signals/json_text.h"

#include "tests/support/device_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cfenv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korvane {
namespace {

std::string FastWriterText(const Json::Value& v) { return Json::FastWriter().write(v); }

std::string LibraryUtf8Text(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  b["emitUTF8"] = true;
  return Json::writeString(b, v) + "\n";
}

std::string Text(const Json::Value& v, JsonForm form) {
  std::string text;
  WriteJsonText(text, v, form);
  return text;
}

bool TryParse(const std::string& text, Json::Value& v) {
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), &v, &errors);
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(TryParse(text, v)) << text;
  return v;
}

// Well-formed UTF-8 in the sense of the Unicode standard.
bool IsUtf8(const std::string& s) {
  size_t i = 0;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned c = at(i);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((at(i + k) & 0xC0) != 0x80) return false;
    if (c == 0xE0 && at(i + 1) < 0xA0) return false;
    if (c == 0xED && at(i + 1) > 0x9F) return false;
    if (c == 0xF0 && at(i + 1) < 0x90) return false;
    if (c == 0xF4 && at(i + 1) > 0x8F) return false;
    i += n;
  }
  return true;
}

Json::Value Real(double d) { return Json::Value(d); }

// Strings that take every path of the escaping: the short escapes, the
// other control characters, DEL, the slash the library leaves alone, one to
// four byte characters, and bytes that are not UTF-8.
const std::vector<std::string>& Strings() {
  static const std::vector<std::string> strings = [] {
    std::vector<std::string> s = {
        "",
        "plain ascii / slash",
        "\"quoted\" back\\slash",
        "\b\f\n\r\t",
        std::string("nul\0inside", 10),
        "\x7f del",
        "caf\xc3\xa9",                            // two bytes
        "A\xe9\x9d\xa2\xe8\xbf\x9b\xe7\xba\xbf",  // three bytes
        "\xf0\x9f\x98\x80 and \xf4\x8f\xbf\xbf",  // four bytes, the last code point
        "\xef\xbf\xbf\xee\x80\x80",               // U+FFFF, U+E000
    };
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    s.push_back(controls);
    return s;
  }();
  return strings;
}

// Not UTF-8: stray continuation bytes, bytes that never occur, overlong
// forms, encoded surrogates, past U+10FFFF, sequences cut short (also by the
// end of the string), and a lead byte that swallows a quote in the library's
// decoding.
const std::vector<std::string>& InvalidStrings() {
  static const std::vector<std::string> strings = {"\x80",
                                                   "a\xbf b",
                                                   "\xc0\xaf",
                                                   "\xc1\xbf",
                                                   "\xe0\x80\xaf",
                                                   "\xed\xa0\x80",
                                                   "\xed\xbf\xbf",
                                                   "\xf0\x80\x80\xaf",
                                                   "\xf4\x90\x80\x80",
                                                   "\xf7\xbf\xbf\xbf",
                                                   "\xf8\x88\x80\x80\x80",
                                                   "\xfe\xff",
                                                   "\xc3",
                                                   "x\xe4\xb8",
                                                   "\xf0\x9f\x98",
                                                   "\xc3\"quote",
                                                   "\xe4\xb8z",
                                                   "\xf0\x9f\x98z",
                                                   "\xe9\x9d\xa2\xe8"};
  return strings;
}

std::vector<Json::Value> Documents() {
  std::vector<Json::Value> docs;
  const double reals[] = {0.0,
                          -0.0,
                          1.0,
                          -1.5,
                          0.1,
                          100.0,
                          1e16,
                          1e17,
                          123456789012345678.0,
                          1e-5,
                          1.2300000190734863,
                          static_cast<double>(230.1f),
                          std::numeric_limits<double>::max(),
                          -std::numeric_limits<double>::max(),
                          std::numeric_limits<double>::min(),
                          std::numeric_limits<double>::denorm_min(),
                          -std::numeric_limits<double>::denorm_min(),
                          2.2250738585072009e-308,  // largest subnormal
                          static_cast<double>(std::numeric_limits<float>::max()),
                          static_cast<double>(std::numeric_limits<float>::denorm_min()),
                          std::numeric_limits<double>::quiet_NaN(),
                          -std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (double d : reals) docs.push_back(Real(d));
  docs.emplace_back(Json::Int(std::numeric_limits<int32_t>::min()));
  docs.emplace_back(Json::Int(std::numeric_limits<int32_t>::max()));
  docs.emplace_back(Json::UInt(std::numeric_limits<uint32_t>::max()));
  docs.emplace_back(Json::Int64(std::numeric_limits<int64_t>::min()));
  docs.emplace_back(Json::Int64(std::numeric_limits<int64_t>::max()));
  docs.emplace_back(Json::UInt64(std::numeric_limits<uint64_t>::max()));
  docs.emplace_back(true);
  docs.emplace_back(false);
  docs.emplace_back(Json::nullValue);
  docs.emplace_back(Json::stringValue);
  docs.emplace_back(Json::arrayValue);
  docs.emplace_back(Json::objectValue);

  // Every kind as a member and as an element, names in every form; an
  // array with gaps (written as nulls), nesting and empty containers.
  Json::Value all(Json::objectValue);
  Json::Value list(Json::arrayValue);
  size_t n = 0;
  for (const Json::Value& v : std::vector<Json::Value>(docs)) {
    all["m" + std::to_string(n++)] = v;
    list.append(v);
  }
  for (const std::string& s : Strings()) {
    all[s] = s;
    list.append(s);
  }
  Json::Value sparse(Json::arrayValue);
  sparse[2] = 1;
  sparse[5] = "x";
  all["sparse"] = sparse;
  all["nested"]["a"][0]["b"] = Json::Value(Json::arrayValue);
  all["nested"]["a"][1] = Json::Value(Json::objectValue);
  all["nested"]["z"] = list;
  all["B"] = 1;  // byte order: "B" before "a" before "m0"
  docs.push_back(all);
  docs.push_back(list);
  for (const std::string& s : Strings()) docs.emplace_back(s);
  return docs;
}

TEST(JsonText, EscapedIsFastWriterText) {
  for (const Json::Value& doc : Documents()) {
    const std::string expected = FastWriterText(doc);
    SCOPED_TRACE(expected);
    EXPECT_EQ(Text(doc, JsonForm::kEscaped), expected);
  }
  for (const std::string& s : InvalidStrings()) {
    Json::Value doc;
    doc[s] = s;
    const std::string expected = FastWriterText(doc);
    SCOPED_TRACE(expected);
    EXPECT_EQ(Text(doc, JsonForm::kEscaped), expected);
  }
}

TEST(JsonText, Utf8IsTheLibraryUtf8TextAndReadsBackTheSame) {
  for (const Json::Value& doc : Documents()) {
    const std::string text = Text(doc, JsonForm::kUtf8);
    SCOPED_TRACE(text);
    EXPECT_EQ(text, LibraryUtf8Text(doc));
    // The library's reader refuses its own 1e+9999 for an infinity.
    Json::Value fromUtf8, fromEscaped;
    ASSERT_EQ(TryParse(text, fromUtf8), TryParse(FastWriterText(doc), fromEscaped));
    EXPECT_EQ(fromUtf8, fromEscaped);
  }
}

// The library copies such bytes into its UTF-8 text; ours replaces each
// maximal ill-formed subsequence with U+FFFD and keeps what follows.
TEST(JsonText, Utf8ReplacesWhatIsNotUtf8) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string in, out;
  } cases[] = {
      {"\x80", r},
      {"a\xbf b", "a" + r + " b"},
      {"\xc0\xaf", r + r},
      {"\xe0\x80\xaf", r + r + r},
      {"\xed\xa0\x80", r + r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\xfe\xff", r + r},
      {"x\xe4\xb8", "x" + r},
      {"\xf0\x9f\x98", r},
      {"\xc3\"quote", r + "\\\"quote"},
      {"\xe4\xb8z", r + "z"},
      {"\xe9\x9d\xa2\xe8", "\xe9\x9d\xa2" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Text(Json::Value(c.in), JsonForm::kUtf8), "\"" + c.out + "\"\n");
  }
  for (const std::string& s : InvalidStrings()) {
    Json::Value doc;
    doc[s] = s;
    const std::string text = Text(doc, JsonForm::kUtf8);
    SCOPED_TRACE(text);
    EXPECT_TRUE(IsUtf8(text));
    const Json::Value back = Parse(text);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back.begin().name(), (*back.begin()).asString());
  }
}

// Random bit patterns: every exponent, subnormals, NaN payloads.
TEST(JsonText, RealsAreTheLibrarysOnRandomBits) {
  std::mt19937_64 rng(20);
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    list.append(d);
    float f;
    const uint32_t low = static_cast<uint32_t>(bits);
    std::memcpy(&f, &low, sizeof f);
    list.append(static_cast<double>(f));
  }
  EXPECT_EQ(Text(list, JsonForm::kEscaped), FastWriterText(list));
}

// Where the process's locale or rounding mode changes what snprintf
// prints, the text still follows the library.
TEST(JsonText, FollowsTheLibraryUnderLocaleAndRoundingMode) {
  Json::Value doc(Json::arrayValue);
  for (double d : {0.1, 1.0 / 3.0, -2.5e-300, 1e16, 230.10000610351562}) doc.append(d);
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) {
    EXPECT_EQ(Text(doc, JsonForm::kEscaped), FastWriterText(doc));
    std::setlocale(LC_ALL, previous.c_str());
  }
  std::fesetround(FE_UPWARD);
  const std::string expected = FastWriterText(doc);
  const std::string text = Text(doc, JsonForm::kEscaped);
  std::fesetround(FE_TONEAREST);
  EXPECT_EQ(text, expected);
  EXPECT_NE(expected, FastWriterText(doc));  // the rounding mode did matter
}

TEST(JsonText, ReusesAndAppends) {
  std::string text(100000, 'x');
  WriteJsonText(text, Json::Value("a"), JsonForm::kEscaped);
  EXPECT_EQ(text, "\"a\"\n");
  AppendJsonText(text, Json::Value(1.5), JsonForm::kEscaped);
  AppendJsonReal(text, 2.0);
  const std::string name = "\xe4\xb8\xad";
  AppendJsonString(text, name.data(), name.data() + name.size(), JsonForm::kEscaped);
  AppendJsonString(text, name.data(), name.data() + name.size(), JsonForm::kUtf8);
  EXPECT_EQ(text, "\"a\"\n1.52.0\"\\u4e2d\"\"\xe4\xb8\xad\"");
}

// One writer for documents whose names come and go, move and change form
// between calls: each text is still the library's.
TEST(JsonText, AWriterUsedAgainWritesEachDocumentAfresh) {
  const std::vector<Json::Value> docs = Documents();
  const Json::Value& all = *std::find_if(docs.begin(), docs.end(), [](const Json::Value& d) {
    return d.isObject() && d.isMember("sparse");
  });
  Json::Value renamed = all;
  renamed.removeMember("B");
  renamed["m0x"] = 1;
  renamed["nested"]["a"][0]["c"] = "moved";
  JsonTextWriter writer;
  for (const JsonForm form : {JsonForm::kUtf8, JsonForm::kEscaped})
    for (const Json::Value* doc : std::initializer_list<const Json::Value*>{
             &all, &renamed, &renamed, &docs.front(), &all}) {
      std::string expected;
      WriteJsonText(expected, *doc, form);
      EXPECT_EQ(writer.Write(*doc, form), expected);
    }
}

// The document of a completed round, with every signal of the meter.
class JsonTextDocument : public test::DeviceFixture {};

TEST_F(JsonTextDocument, BothFormsOfTheRealDocument) {
  FillDistinctImage();
  RunRound();
  const Json::Value& doc = device->signalDoc;
  ASSERT_TRUE(doc.isObject());
  ASSERT_GT(doc.size(), 400u);
  const std::string escaped = Text(doc, JsonForm::kEscaped);
  EXPECT_EQ(escaped, FastWriterText(doc));
  const std::string utf8 = Text(doc, JsonForm::kUtf8);
  EXPECT_EQ(utf8, LibraryUtf8Text(doc));
  EXPECT_LT(utf8.size(), escaped.size());
  EXPECT_EQ(Parse(utf8), doc);
}

}  // namespace
}  // namespace korvane
