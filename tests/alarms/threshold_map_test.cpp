/*
 * Runs CheckSignalThresholdMap and CheckAOReport on a fixture device and judges them by the calls
 * the controller recorded and by the state left behind. A threshold round reads its value from
 * signalDoc and keeps the rule's active flag in the table the test passes in, so successive rounds
 * over one table build on each other. Report checks keep their state in aoSettings, where the last
 * reported value and time decide whether the next value is due. The controller gathers calls until
 * Clear, so a test that counts calls must know what earlier rounds left there.
 */
#include "alarms/threshold_map.h"
#include "tests/support/device_fixture.h"

#include <boost/lexical_cast.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

using host::AOReportCall;
using host::ThresholdBoolCall;

struct Step {
  double value;
  bool state;
  const char* message;
};

// Threshold tests work on one signal and leave the table with the caller, because the table's
// active flag is the memory that hysteresis needs between rounds.
class ThresholdMap : public DeviceFixture {
 protected:
  // One round of one table against a document in which `signal` is `value`.
  ThresholdBoolCall Round(ThresholdTable& table, bool upper, const Json::Value& value) {
    device->signalDoc[kSignal] = value;
    // Drops the calls of earlier rounds, so that the count of one below speaks for this round
    // alone.
    controller->Clear();
    device->CheckSignalThresholdMap(table, upper);
    const auto calls = controller->All<ThresholdBoolCall>();
    // ASSERT_EQ would not compile in a function that returns a value, so an empty result is
    // reported here and the next line returns a default call instead of reading calls[0].
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? ThresholdBoolCall{} : calls[0];
  }
  // Successive rounds of one rule: the state and message after each.
  void RunSteps(ThresholdTable& table, bool upper, const std::vector<Step>& steps) {
    // The order of the steps matters: the active flag left by one step is the starting point of
    // the next.
    for (const Step& s : steps) {
      SCOPED_TRACE(s.value);
      const ThresholdBoolCall c = Round(table, upper, Json::Value(s.value));
      EXPECT_EQ(c.state, s.state);
      EXPECT_EQ(c.a4, s.message);
      // begin() is the rule under test only while the table holds a single entry, as Rule builds
      // it.
      EXPECT_EQ(table.begin()->second.active, s.state);
    }
  }
  static ThresholdTable Rule(float threshold, float recover) {
    ThresholdTable t;
    // The rule starts inactive, and the closing 2 is the level that comes back in the call.
    t[kSignal] = ThresholdRule{"AL07001", threshold, recover, false, 2};
    return t;
  }
  static constexpr const char* kSignal = "柜内温度";
};

TEST_F(ThresholdMap, UpperRuleHysteresis) {
  ThresholdTable table = Rule(90, 85);
  // Both limits are inclusive: 90 raises the alarm and 85 clears it. In between the state is held,
  // so 88 stays active because it comes after 90; from the inactive state it would not raise
  // anything.
  RunSteps(table, true,
           {{89, false, ""},
            {90, true, "当前值90高于阈值:90"},
            {88, true, "当前值88高于阈值:90"},
            {85, false, ""},
            {84, false, ""}});

  // The rule was cleared at 85, so 91 raises it anew. The sequence is still 1 although this is the
  // sixth round over the table.
  const ThresholdBoolCall c = Round(table, true, Json::Value(91.0));
  EXPECT_EQ(c.level, 2);
  EXPECT_EQ(c.a1, kSignal);
  EXPECT_EQ(c.a2, "AL07001");
  EXPECT_EQ(c.a3, "91");
  EXPECT_EQ(c.sequence, 1);
}

TEST_F(ThresholdMap, LowerRuleAndInvertedSettings) {
  // Mirror image of the upper rule: 10 raises, 12 clears and 11 holds. The message tells the state
  // and not the comparison, so 11 is still reported as below 10 while the alarm is held.
  ThresholdTable lower = Rule(10, 12);
  RunSteps(lower, false,
           {{10, true, "当前值10低于阈值:10"}, {11, true, "当前值11低于阈值:10"}, {12, false, ""}});

  // Recover value above the threshold: at most one transition per round, so
  // a constant value in between toggles the state every round.
  ThresholdTable inverted = Rule(10, 12);
  // Worked through with 11: while inactive, 11 >= 10 raises; while active, 11 <= 12 clears.
  // Testing both conditions in the same round would end each round in the same state.
  RunSteps(inverted, true,
           {{11, true, "当前值11高于阈值:10"},
            {11, false, ""},
            {11, true, "当前值11高于阈值:10"},
            {11, false, ""}});
}

// The value and threshold texts are boost::lexical_cast's, also for the
// values whose text is unusual.
TEST_F(ThresholdMap, TextsAreWhatLexicalCastGives) {
  using limits = std::numeric_limits<float>;
  // Each entry serves as value and as threshold, which gives 144 pairs and puts every unusual text
  // in both places of the message.
  const float values[] = {0.0f,
                          -0.0f,
                          limits::denorm_min(),
                          -limits::min(),
                          limits::max(),
                          -limits::max(),
                          limits::infinity(),
                          -limits::infinity(),
                          1e-7f,
                          123456789.0f,
                          0.3f,
                          -2.5e-38f};
  for (const float threshold : values) {
    for (const float v : values) {
      SCOPED_TRACE(testing::Message() << v << " against " << threshold);
      // A fresh, inactive rule for each pair keeps the state of one pair from deciding the next.
      ThresholdTable table = Rule(threshold, threshold);
      // Widening a float to double is exact, so the device can get back the same float and its
      // text can be compared with that of v.
      const ThresholdBoolCall c = Round(table, true, Json::Value(static_cast<double>(v)));
      const std::string valueText = boost::lexical_cast<std::string>(v);
      EXPECT_EQ(c.a3, valueText);
      // The expected message follows the state the device reported, so this loop checks the texts
      // and leaves the comparison itself to the other tests.
      EXPECT_EQ(c.a4, c.state ? "当前值" + valueText +
                                    "高于阈值:" + boost::lexical_cast<std::string>(threshold)
                              : "");
    }
  }
  ThresholdTable table = Rule(1, 1);
  // The sign of a NaN shows in lexical_cast's text, so it has to survive the way through the JSON
  // double.
  const ThresholdBoolCall c = Round(table, true, Json::Value(-std::nan("")));
  EXPECT_EQ(c.a3, boost::lexical_cast<std::string>(-std::nanf("")));
}

// Nine significant digits are enough to tell any two floats apart, which is why 230.1f shows as
// 230.100006. Trailing zeros are dropped, as in 220, and 1e10 needs more than nine digits and so
// takes the exponent form.
TEST_F(ThresholdMap, NumberTextIsNineSignificantDigits) {
  struct Case {
    double value;
    float threshold;
    const char* valueText;
    const char* message;
  };
  const Case cases[] = {
      {230.1f, 230, "230.100006", "当前值230.100006高于阈值:230"},
      {49.95f, 49.95f, "49.9500008", "当前值49.9500008高于阈值:49.9500008"},
      {220, 12.5f, "220", "当前值220高于阈值:12.5"},
      {0.1f, 0.00001f, "0.100000001", "当前值0.100000001高于阈值:9.99999975e-06"},
      {1e10f, 0, "1e+10", "当前值1e+10高于阈值:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueText);
    // A recover value one below the threshold leaves the inactive rule to be raised by each case,
    // the one where value and threshold are equal included, so there is a message to compare.
    ThresholdTable table = Rule(c.threshold, c.threshold - 1);
    const ThresholdBoolCall call = Round(table, true, Json::Value(c.value));
    EXPECT_EQ(call.a3, c.valueText);
    EXPECT_EQ(call.a4, c.message);
  }
  // A JSON integer member is numeric too.
  ThresholdTable table = Rule(100, 90);
  EXPECT_EQ(Round(table, true, Json::Value(Json::Int64{-5})).a3, "-5");
}

TEST_F(ThresholdMap, SignalsWithoutANumberKeepTheirState) {
  ThresholdTable table = Rule(90, 85);
  // This rule names a signal that the document does not have. It starts active so that a wrongly
  // made clear would show.
  table["不在文档中"] = ThresholdRule{"AL08001", 90, 85, true, 2};
  table[kSignal].active = true;
  // JsonCpp converts true to 1 and null to 0 on request, and either would clear this rule at 85.
  // The check must therefore go by the type of the member and not by whether it converts.
  for (const Json::Value& v : {Json::Value("告警"), Json::Value("正常"), Json::Value(true),
                               Json::Value(Json::arrayValue), Json::Value(Json::nullValue)}) {
    SCOPED_TRACE(v.toStyledString());
    device->signalDoc[kSignal] = v;
    controller->Clear();
    device->CheckSignalThresholdMap(table, true);
    EXPECT_TRUE(controller->calls.empty());
    EXPECT_TRUE(table[kSignal].active);
    EXPECT_TRUE(table["不在文档中"].active);
  }
  // The non-const operator[] of a Json::Value adds a null member for an unknown key, so a lookup
  // made that way would leave a trace here.
  EXPECT_FALSE(device->signalDoc.isMember("不在文档中"));

  // A NaN is numeric but compares false: reported, state unchanged.
  const ThresholdBoolCall c = Round(table, true, Json::Value(std::nan("")));
  EXPECT_TRUE(c.state);
  EXPECT_EQ(c.a3, "nan");

  // Not an object at all (no document built yet): nothing.
  device->signalDoc = Json::Value();
  controller->Clear();
  device->CheckSignalThresholdMap(table, true);
  EXPECT_TRUE(controller->calls.empty());
}

// Calls come in key order and not in the order of insertion: "b" is entered first but reported
// second. A numeric signal gets its call even when inactive, as "a" does, while the text in "c"
// gets none.
TEST_F(ThresholdMap, TableOrderAndOneCallPerNumericSignal) {
  ThresholdTable table;
  table["b"] = ThresholdRule{"B", 1, 0, false, 3};
  table["a"] = ThresholdRule{"A", 1, 0, false, 1};
  table["c"] = ThresholdRule{"C", 1, 0, false, 1};
  device->signalDoc["a"] = 0.5;
  device->signalDoc["b"] = 5.0;
  device->signalDoc["c"] = "正常";
  device->CheckSignalThresholdMap(table, true);
  const auto calls = controller->All<ThresholdBoolCall>();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].a2, "A");
  EXPECT_FALSE(calls[0].state);
  EXPECT_EQ(calls[1].a2, "B");
  EXPECT_EQ(calls[1].level, 3);
  EXPECT_TRUE(calls[1].state);
}

// ---- CheckAOReport ---------------------------------------------------------

class AOReport : public DeviceFixture {
 protected:
  int Check(float value) { return device->CheckAOReport("TMPL", "REPORT", value); }
  // Creates a default setting when there is none. Call it before Check only where REPORT should
  // have its own setting, since it would otherwise hide the missing entry or the template.
  SMDVDevice::BAOSetting& Report() { return device->aoSettings["REPORT"]; }
};

// Compares field by field, so a field added to BAOSetting goes unnoticed until it is added here. A
// NaN in any float makes a setting unequal even to itself.
bool SameSetting(const SMDVDevice::BAOSetting& a, const SMDVDevice::BAOSetting& b) {
  return a.bandEnabled == b.bandEnabled && a.band == b.band &&
         a.percentEnabled == b.percentEnabled && a.percent == b.percent &&
         a.periodEnabled == b.periodEnabled && a.periodMinutes == b.periodMinutes &&
         a.lastReportTime == b.lastReportTime && a.lastReportValue == b.lastReportValue;
}

// The lookup must not insert: an unknown pair of ids gives 0 and leaves the map empty.
TEST_F(AOReport, NoSettingUnderEitherId) {
  EXPECT_EQ(Check(5), 0);
  EXPECT_TRUE(device->aoSettings.empty());
  EXPECT_TRUE(controller->calls.empty());
}

TEST_F(AOReport, TemplateIsCopiedAndNeverWritten) {
  SMDVDevice::BAOSetting tmpl;
  tmpl.bandEnabled = true;
  tmpl.band = 1.0f;
  tmpl.percent = 7.0f;
  tmpl.periodMinutes = 3.0f;
  tmpl.lastReportTime = 1234;
  tmpl.lastReportValue = 10.0f;
  device->aoSettings["TMPL"] = tmpl;

  // 10.5 is only 0.5 from the last value, within the band of 1, so nothing is reported. The copy
  // under REPORT is made all the same, with the template's last time and value.
  EXPECT_EQ(Check(10.5f), 0);
  ASSERT_EQ(device->aoSettings.count("REPORT"), 1u);
  EXPECT_TRUE(SameSetting(device->aoSettings["REPORT"], tmpl));

  // 20 is 10 away from the last value and is reported. From here the copy and the template differ,
  // as only the copy takes the new value and time.
  EXPECT_EQ(Check(20.0f), 1);
  EXPECT_TRUE(SameSetting(device->aoSettings["TMPL"], tmpl));
  EXPECT_EQ(Report().lastReportValue, 20.0f);
  EXPECT_EQ(Report().lastReportTime, static_cast<uint32_t>(kDefaultEpoch));
  const auto reports = controller->All<AOReportCall>();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, "REPORT");
  EXPECT_EQ(reports[0].value, 20.0f);
}

TEST_F(AOReport, AbsoluteBandIsStrictAndFollowsTheLastReport) {
  Report().bandEnabled = true;
  Report().band = 1.0f;
  Report().lastReportValue = 10.0f;
  // 11 and 9 are exactly 1 from 10 and not due. 11.5 is due and becomes the new reference, from
  // which 12 is 0.5 away and 10.4 is 1.1 away.
  const std::pair<float, int> steps[] = {{11.0f, 0}, {9.0f, 0}, {11.5f, 1}, {12.0f, 0}, {10.4f, 1}};
  for (const auto& [value, due] : steps) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Check(value), due);
  }
  EXPECT_EQ(Report().lastReportValue, 10.4f);
  EXPECT_EQ(controller->Count<AOReportCall>(), 2u);

  Report().bandEnabled = false;
  EXPECT_EQ(Check(1000.0f), 0);
}

TEST_F(AOReport, PercentageBandFromTheSignedLastValue) {
  struct Case {
    float last, value;
    int due;
  };
  // Ten percent of 200 is 20, so 180 and 220 are still inside and 179 and 220.5 are out. The width
  // keeps the sign of the last value: for -200 it is -20, and even an unchanged value is due. For
  // 0 it is 0, so any change is due.
  const Case cases[] = {{200, 220, 0}, {200, 180, 0},   {200, 220.5f, 1}, {200, 179, 1},
                        {200, 200, 0}, {-200, -200, 1}, {0, 0, 0},        {0, 0.001f, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.last << " -> " << c.value);
    // Starts each case from a default setting, without the last value that the case before may
    // have stored.
    device->aoSettings.clear();
    Report().percentEnabled = true;
    Report().percent = 10.0f;
    Report().lastReportValue = c.last;
    EXPECT_EQ(Check(c.value), c.due);
    EXPECT_EQ(Report().lastReportValue, c.due ? c.value : c.last);
  }
}

TEST_F(AOReport, PeriodIsCountedInWholeSeconds) {
  // Never reported: the first call is due.
  Report().periodEnabled = true;
  Report().periodMinutes = 1.0f;
  EXPECT_EQ(Check(1.0f), 1);
  EXPECT_EQ(Report().lastReportTime, static_cast<uint32_t>(kDefaultEpoch));

  // A one-minute period at a present-day epoch: due only once it has
  // strictly passed.
  controller->clock.Advance(60);
  // Exactly 60 seconds are not enough, 61 are. Floats near a present-day epoch lie 128 apart, so
  // comparing the times as floats could not tell the two.
  EXPECT_EQ(Check(1.0f), 0);
  controller->clock.Advance(1);
  EXPECT_EQ(Check(1.0f), 1);
  // The next period starts at the actual report, 61 seconds in, and not at the minute that was
  // missed.
  EXPECT_EQ(Report().lastReportTime, static_cast<uint32_t>(kDefaultEpoch + 61));

  // Half a minute.
  Report().periodMinutes = 0.5f;
  controller->clock.Advance(30);
  EXPECT_EQ(Check(1.0f), 0);
  controller->clock.Advance(1);
  EXPECT_EQ(Check(1.0f), 1);

  // A NaN period is never due; a disabled one neither.
  Report().periodMinutes = std::numeric_limits<float>::quiet_NaN();
  controller->clock.Advance(100000);
  EXPECT_EQ(Check(1.0f), 0);
  Report().periodMinutes = 1.0f;
  Report().periodEnabled = false;
  // More than 100000 seconds have passed, so a one-minute period would be due; the 0 comes from
  // the flag alone.
  EXPECT_EQ(Check(1.0f), 0);
  // The three reports are those at 0, 61 and 92 seconds.
  EXPECT_EQ(controller->Count<AOReportCall>(), 3u);
}

}  // namespace
}  // namespace korvane::test
