#include "outputs/http/document_view.h"

#include "signals/json_text.h"
#include "signals/signal_table.h"
#include "tests/outputs/http/meter_documents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>

namespace korvane::http {
namespace {

TEST(JsonTextToUtf8, WritesNonAsciiEscapesAsUtf8AndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"\u67dc\u5185\u6e29\u5ea6":27.0})", "{\"柜内温度\":27.0}"},
      {R"("\u00e9\u07ff\u0800")", "\"é\xdf\xbf\xe0\xa0\x80\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},       // a surrogate pair
      {R"("\ud83d" "\ude00x")", R"("\ud83d" "\ude00x")"},  // lone surrogates stay escaped
      {R"("\u0041\u001f\"\\u00e9\n")", R"("\u0041\u001f\"\\u00e9\n")"},  // ASCII, \\ then u
      {R"({"b":1,"a":2.50})", R"({"b":1,"a":2.50})"},                    // order and numbers
      {R"("\u12")", R"("\u12")"},                                        // cut short
      {R"(\)", R"(\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JsonTextToUtf8(c.in), c.out);
  }
}

TEST(Sections, CoverEverySignalOfTheDocumentOnce) {
  std::set<std::string> names;
  size_t lamps = 0;
  for (const Section& s : Sections())
    for (const SignalInfo& signal : s.signals) {
      EXPECT_TRUE(names.insert(signal.name).second) << signal.name;
      lamps += signal.shownAs == ShownAs::Lamp;
    }
  EXPECT_EQ(names.size(), kDocumentSignals);
  EXPECT_EQ(lamps, 53u);
  EXPECT_EQ(Sections().front().signals.front().name, "A面进线A相电压");
  EXPECT_STREQ(Sections().front().signals.front().unit, "V");
  EXPECT_EQ(Sections().back().signals.back().name, "更新时间");
}

TEST(DocumentView, ReadsNumbersAndLitAlarmsAndReportsBadText) {
  const DocumentView doc(
      R"({"A\u9762\u8fdb\u7ebfA\u76f8\u7535\u538b":230.5,"\u4e3b\u6a21\u5757\u6e29\u5ea6\u62a5\u8b66":"\u544a\u8b66",)"
      R"("A面进线报警状态A相缺相":"正常","A面进线总有功电能":36901,"更新时间":"2024-3-5 7:4:9"})"
      "\n");
  ASSERT_TRUE(doc.ok()) << doc.error();
  EXPECT_EQ(doc.Number("A面进线A相电压"), 230.5);
  EXPECT_EQ(doc.Number("A面进线总有功电能"), 36901.0);
  EXPECT_EQ(doc.Number("更新时间"), std::nullopt);
  EXPECT_EQ(doc.Number("absent"), std::nullopt);
  EXPECT_EQ(doc.ActiveAlarms(), std::vector<std::string>{"主模块温度报警"});
  EXPECT_EQ(doc.utf8().back(), '}') << "the trailing line feed goes";

  for (const char* bad : {"{\"a\":", "[1,2]", ""}) {
    SCOPED_TRACE(bad);
    const DocumentView v(bad);
    EXPECT_FALSE(v.ok());
    EXPECT_FALSE(v.error().empty());
    EXPECT_TRUE(v.ActiveAlarms().empty());
  }
}

// What the outputs published before the view: the text parsed by JsonCpp and
// written again in UTF-8. The view must give the same bytes and values
// without parsing, round after round of real documents.
TEST(DocumentView, ReadsRealDocumentsAsJsonCppDoes) {
  for (sim::Scenario scenario : {sim::Scenario::Normal, sim::Scenario::Alarms,
                                 sim::Scenario::PhaseLoss}) {
    SCOPED_TRACE(sim::ScenarioName(scenario));
    test::MeterDocuments meter(1203, scenario, 7);
    for (int round = 0; round < 4; ++round) {
      const std::string text = meter.NextRound();
      Json::Value parsed;
      ASSERT_TRUE(Json::Reader().parse(text, parsed, false));
      JsonTextWriter writer;
      std::string before(writer.Write(parsed, JsonForm::kUtf8));
      before.pop_back();

      std::vector<std::string> lit;
      for (const Section& s : Sections())
        for (const SignalInfo& signal : s.signals)
          if (signal.shownAs == ShownAs::Lamp && parsed[signal.name].asString() == kAlarmActiveText)
            lit.push_back(signal.name);

      // Read from the device's text, and made from the value and its text
      // (the summary's values copied, the rest read from the text).
      const DocumentView written(parsed, before);
      const std::shared_ptr<const DocumentView> read = DocumentView::Read(text);
      for (const DocumentView* view : {read.get(), &written}) {
        ASSERT_TRUE(view->ok()) << view->error();
        ASSERT_EQ(view->utf8(), before);
        for (const std::string& name : parsed.getMemberNames()) {
          SCOPED_TRACE(name);
          const Json::Value& v = parsed[name];
          EXPECT_EQ(view->Member(name), v);
          if (v.isNumeric() && !v.isBool())
            EXPECT_EQ(view->Number(name), v.asDouble());
          else
            EXPECT_EQ(view->Number(name), std::nullopt);
        }
        EXPECT_EQ(view->ActiveAlarms(), lit);
      }
    }
  }
}

// Whatever a device's writer should never give, read from text: nested
// values, escapes left in names, members out of order or twice (the last
// counts, as in JsonCpp), numbers at the edges.
TEST(DocumentView, ReadsTheRestOfJson) {
  const auto view = DocumentView::Read(
      "\n {\"z\":[1,{\"a\":[]}],\"q\\\"t\":-0,\"b\":{\"c\":true},\"big\":1e+9999,\"b\":null,"
      "\"tiny\":-1e-400,\"s\":\"\\u00e9\\/\",\"\\u544a\":2.5E1} \r\n");
  ASSERT_TRUE(view->ok()) << view->error();
  EXPECT_EQ(view->utf8(),
            "\n {\"z\":[1,{\"a\":[]}],\"q\\\"t\":-0,\"b\":{\"c\":true},\"big\":1e+9999,\"b\":null,"
            "\"tiny\":-1e-400,\"s\":\"\xc3\xa9\\/\",\"\xe5\x91\x8a\":2.5E1} ");
  const Json::Value z = view->Member("z");
  ASSERT_TRUE(z.isArray());
  EXPECT_EQ(z.size(), 2u);
  EXPECT_EQ(z[1]["a"], Json::Value(Json::arrayValue));
  EXPECT_EQ(view->Member("b"), Json::Value());  // the last of the two
  EXPECT_EQ(view->Member("s"), "é/");
  EXPECT_EQ(view->Number("告"), 25.0);
  const std::optional<double> zero = view->Number("q\"t");
  ASSERT_TRUE(zero);
  EXPECT_FALSE(std::signbit(*zero)) << "JsonCpp reads -0 as the integer 0";
  EXPECT_EQ(view->Number("big"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(view->Number("tiny"), -0.0);
  EXPECT_EQ(view->Number("z"), std::nullopt);
  EXPECT_EQ(view->Member("absent"), Json::Value());
}

// Text that is not one JSON object is refused with where and why, and
// gives nothing: no text, no members. JsonCpp, strict, refuses the same,
// except where the view is stricter (JSON's own number grammar, raw control
// characters, bytes that are not UTF-8, nesting past 64).
TEST(DocumentView, RefusesTextThatIsNotOneObject) {
  auto nested = [](size_t arrays) {
    return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  const std::string tooDeep = nested(64);  // 65 levels with the object
  const struct {
    std::string text;
    bool jsoncppToo;
  } cases[] = {
      {"", true},          {"  ", true},           {"[1,2]", true},          {"\"x\"", true},
      {"{\"a\":", true},   {"{\"a\":1", true},     {"{\"a\":1}x", true},     {"{\"a\":1}{}", true},
      {"{\"a\":1,}", true}, {"{,}", true},          {"{\"a\" 1}", true},      {"{a:1}", true},
      {"{\"a\":.5}", true}, {"{\"a\":1e}", true},   {"{\"a\":tru}", true},    {"{\"a\":nul}", true},
      {"{\"a\":\"\\x\"}", true},                    {"{\"a\":\"\\u12\"}", true},
      {"{\"a\":\"\\u12g4\"}", true},                {"{\"a\":\"open}", true},
      {"{\"a\":01}", false}, {"{\"a\":1.}", false}, {"{\"a\":+1}", false},
      {"{\"a\":\"\x01\"}", false},                  {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"\xe5\x91\"}", false},              {tooDeep, false},
  };
  Json::CharReaderBuilder strict;
  Json::CharReaderBuilder::strictMode(&strict.settings_);
  const std::unique_ptr<Json::CharReader> reader(strict.newCharReader());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto view = DocumentView::Read(c.text);
    EXPECT_FALSE(view->ok());
    EXPECT_EQ(view->error().rfind("the document is not", 0), 0u) << view->error();
    EXPECT_TRUE(view->utf8().empty());
    EXPECT_EQ(view->Member("a"), Json::Value());
    Json::Value v;
    const bool taken =
        reader->parse(c.text.data(), c.text.data() + c.text.size(), &v, nullptr) && v.isObject();
    EXPECT_EQ(taken, !c.jsoncppToo);
  }
  EXPECT_NE(DocumentView::Read("{\"a\":1}x")->error().find("at byte 8"), std::string::npos);
  EXPECT_TRUE(DocumentView::Read(nested(63))->ok());
}

}  // namespace
}  // namespace korvane::http
