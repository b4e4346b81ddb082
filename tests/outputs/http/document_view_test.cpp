#include "outputs/http/document_view.h"

#include "signals/signal_table.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvane::http
