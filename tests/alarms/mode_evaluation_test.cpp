/*
 * Checks how the members of a signal document are evaluated under the rules that the device mode
 * selects: analogue channels in mode 1, comparison rules in mode 3 and limits with recovery values
 * in mode 5. The first two fixtures call the evaluation functions directly on tables they fill by
 * hand; the later ones run whole polling rounds, finally with settings loaded through Configure.
 * Results are read from two places, the calls collected by the recording controller and the lines
 * caught by CapturedOutput. The document is shared state that evaluation itself can change, since
 * looking up an absent signal may add it as null.
 */
#include "alarms/mode_evaluation.h"
#include "tests/support/device_fixture.h"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

using host::AOReportCall;
using host::ThresholdBoolCall;
using host::ThresholdCall;

// Expected texts come from the JSON library's own stream operator, so the tests do not hard-code
// how it writes numbers, quotes or nested values.
std::string StreamForm(const Json::Value& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// ---- Mode 1: analogue channels ---------------------------------------------

class AnalogueChannels : public DeviceFixture {
 protected:
  // Returns the printed lines; the calls stay in the controller for the test to inspect. The
  // capture has to exist before the evaluation starts and is read while still in place.
  std::vector<std::string> Evaluate() {
    controller->Clear();
    CapturedOutput out;
    EvaluateAnalogueChannels(*device, device->signalDoc, device->aiChannels);
    return out.Lines();
  }
};

TEST_F(AnalogueChannels, DerivedIdChecksAndTemplatesTheReport) {
  // Checks go out under an id derived from the channel's: the character at index 3 becomes '6' and
  // the one at index 8 becomes '1'. Thus 0123456789AB turns into 0126456719AB.
  device->aiChannels["A相电压"] = {"0123456789AB", "A相电压"};
  device->signalDoc["A相电压"] = 230.1f;
  SMDVDevice::BAOSetting tmpl;
  tmpl.periodEnabled = true;
  tmpl.periodMinutes = 1.0f;
  // The report setting is stored under the derived id, where it serves as a template for the
  // channel.
  device->aoSettings["0126456719AB"] = tmpl;

  EXPECT_TRUE(Evaluate().empty());
  ASSERT_EQ(controller->calls.size(), 2u);
  // std::get throws on the wrong alternative, so these two lookups also pin the order: the
  // threshold check first, then the report.
  const auto& check = std::get<ThresholdCall>(controller->calls[0]);
  EXPECT_EQ(check.alarmId, "0126456719AB");
  EXPECT_EQ(check.name, "A相电压");
  // Exact comparison works because widening a float to the document's double and narrowing it
  // again loses nothing.
  EXPECT_EQ(check.value, 230.1f);
  EXPECT_EQ(check.level, 1);
  const auto& report = std::get<AOReportCall>(controller->calls[1]);
  // The report carries the channel's own id, not the derived one used for the check.
  EXPECT_EQ(report.id, "0123456789AB");
  EXPECT_EQ(report.value, 230.1f);
  EXPECT_EQ(device->aoSettings.count("0123456789AB"), 1u);
  // The setting now also exists under the channel's id, while the template's own time stays at
  // zero, so it remains unused for later copies.
  EXPECT_EQ(device->aoSettings["0126456719AB"].lastReportTime, 0u);
}

TEST_F(AnalogueChannels, MemberKinds) {
  // Channels are visited in key order, so the letter prefixes determine which check comes first.
  device->aiChannels["a-int"] = {"AAAAAAAAA", "int"};
  device->aiChannels["b-bool"] = {"BBBBBBBBB", "bool"};
  device->aiChannels["c-missing"] = {"CCCCCCCCC", "missing"};
  device->aiChannels["d-null"] = {"DDDDDDDDD", "null"};
  device->signalDoc["a-int"] = Json::Int(-42);
  device->signalDoc["b-bool"] = true;
  device->signalDoc["d-null"] = Json::Value();

  EXPECT_TRUE(Evaluate().empty());
  const auto checks = controller->All<ThresholdCall>();
  // Integers and booleans convert to float, true giving 1. The absent and the null signal produce
  // neither a call nor a line.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].alarmId, "AAA6AAAA1");
  EXPECT_EQ(checks[0].value, -42.0f);
  EXPECT_EQ(checks[1].alarmId, "BBB6BBBB1");
  EXPECT_EQ(checks[1].value, 1.0f);
  // The missing name is left in the document as null.
  ASSERT_TRUE(device->signalDoc.isMember("c-missing"));
  EXPECT_TRUE(device->signalDoc["c-missing"].isNull());
  // Without a template under the derived id, no report setting is created for the channel.
  EXPECT_TRUE(device->aoSettings.empty());
}

// A channel that cannot be evaluated is skipped with one line naming it;
// the channels around it are still checked.
TEST_F(AnalogueChannels, BadChannelsAreSkippedWithALine) {
  device->aiChannels["a-ok"] = {"AAAAAAAAA", "ok"};
  // Eight characters are one too few: deriving the check id replaces the character at index 8,
  // which needs a length of at least nine.
  device->aiChannels["b-short"] = {"12345678", "short"};
  device->aiChannels["c-text"] = {"CCCCCCCCC", "text"};
  device->aiChannels["d-array"] = {"DDDDDDDDD", "array"};
  device->aiChannels["e-object"] = {"EEEEEEEEE", "object"};
  device->aiChannels["f-ok"] = {"FFFFFFFFF", "ok"};
  device->signalDoc["a-ok"] = 1.0;
  device->signalDoc["b-short"] = 2.0;
  device->signalDoc["c-text"] = "告警";
  device->signalDoc["d-array"] = Json::Value(Json::arrayValue);
  device->signalDoc["e-object"] = Json::Value(Json::objectValue);
  device->signalDoc["f-ok"] = 6.0;

  std::vector<std::string> lines;
  ASSERT_NO_THROW(lines = Evaluate());
  // One line for each of the four bad channels, in key order; the good ones print nothing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("b-short"), std::string::npos);
  EXPECT_NE(lines[0].find("12345678"), std::string::npos);
  EXPECT_NE(lines[1].find("c-text"), std::string::npos);
  EXPECT_NE(lines[2].find("d-array"), std::string::npos);
  EXPECT_NE(lines[3].find("e-object"), std::string::npos);
  const auto checks = controller->All<ThresholdCall>();
  // The second check belongs to f-ok, which comes after all the bad channels, so none of them
  // stopped the loop.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].alarmId, "AAA6AAAA1");
  EXPECT_EQ(checks[1].alarmId, "FFF6FFFF1");
}

// ---- Mode 3: comparison rules ----------------------------------------------

class ComparisonRules : public DeviceFixture {
 protected:
  // The evaluation receives the rule tables as arguments but finds levels and compare values on
  // the device, so a test has to fill both. The sequence counter is not reset here.
  std::vector<std::string> Evaluate() {
    controller->Clear();
    CapturedOutput out;
    EvaluateComparisonRules(*device, device->signalDoc, device->signalAlarmIds, device->alarmTexts,
                            device->alarmNames);
    return out.Lines();
  }
  // Level and compare value are stored under the id, the part of the value before the first comma,
  // so rules sharing an id share both. Without a comma, find gives npos and substr keeps the whole
  // value, which is then the id.
  void Rule(const std::string& key, const std::string& value, int level, float compare) {
    device->signalAlarmIds[key] = value;
    const std::string id = value.substr(0, value.find(','));
    device->alarmLevels[id] = level;
    device->alarmValues[id] = compare;
  }
};

TEST_F(ComparisonRules, LineMessageAndReport) {
  // The part of the key before "_" names the signal; the suffix lets several rules refer to the
  // same one.
  Rule("柜内温度_1", "AL01,upper", 2, 12.0f);
  device->alarmTexts["AL01"] = "NM01;AL01;1;";
  device->alarmNames["AL01"] = "柜内温度过高";
  device->signalDoc["柜内温度"] = 12.5;

  const auto lines = Evaluate();
  ASSERT_EQ(lines.size(), 1u);
  // The two numbers are formatted differently: the member as JSON text, the compare value as a
  // plain float, hence 12 and not 12.0.
  EXPECT_EQ(lines[0],
            "dataName:柜内温度 alarmId:AL01 alarmComp:upper level:2 realvalue:12.5 vs 12");
  const auto calls = controller->All<ThresholdBoolCall>();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].level, 2);
  EXPECT_EQ(calls[0].a1, "AL01");
  EXPECT_EQ(calls[0].a2, "AL01");
  EXPECT_EQ(calls[0].a3, "柜内温度过高");
  // The message is the stored text with the member's value appended directly, so the text has to
  // bring its own trailing separator.
  EXPECT_EQ(calls[0].a4, "NM01;AL01;1;12.5");
  EXPECT_TRUE(calls[0].state);
  EXPECT_EQ(calls[0].sequence, 1);
}

// The compare value becomes a JSON real. The library compares contents only when both types match;
// otherwise the type order decides, with null below integer, integer below real and real below
// string. Integer 500 is therefore not "upper" than 1.0, and null is not equal to 0.0.
TEST_F(ComparisonRules, JsonComparisonRanksByType) {
  struct Case {
    Json::Value member;  // null: not in the document
    const char* word;
    float compare;
    bool expected;
  };
  // The values 12, 12.5 and 13 are exact in binary, so widening the float cannot upset the
  // equality cases.
  const Case cases[] = {
      {12.5, "upper", 12.0f, true},
      {12.5, "upper", 12.5f, false},
      {12.5, "equal", 12.5f, true},
      {12.5, "notequal", 12.5f, false},
      {12.5, "lower", 13.0f, true},
      // An integer (an energy) ranks below any real, whatever the numbers.
      {Json::Int(5), "lower", -100.0f, true},
      {Json::Int(500), "upper", 1.0f, false},
      {Json::Int(5), "equal", 5.0f, false},
      {Json::Int(5), "notequal", 5.0f, true},
      {Json::Value(), "lower", -1e9f, true},
      {Json::Value(), "equal", 0.0f, false},
      // Text ranks above.
      {"告警", "upper", 1e9f, true},
      {"正常", "lower", -1e9f, false},
      {"正常", "notequal", 0.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << StreamForm(c.member) << " " << c.word << " " << c.compare);
    device->signalAlarmIds.clear();
    // A fresh document matters as much as fresh rules: evaluating an absent signal adds it as
    // null, which would carry over into the next case.
    device->signalDoc = Json::Value(Json::objectValue);
    if (!c.member.isNull()) device->signalDoc["信号"] = c.member;
    Rule("信号_x", std::string("AL02,") + c.word, 3, c.compare);
    Evaluate();
    const auto calls = controller->All<ThresholdBoolCall>();
    // One call is expected whatever the outcome. A comparison that fails is reported with state
    // false, not left out.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].state, c.expected);
    EXPECT_EQ(calls[0].level, 3);
  }
}

TEST_F(ComparisonRules, EntriesThatOnlyLog) {
  device->signalDoc["电压"] = 1.0;
  // Level 0: logged only, and the unknown id gains level 0 and value 0.
  device->signalAlarmIds["电压_a"] = "AL10,upper";
  // No comma: id and word are both the whole value.
  Rule("电压_b", "AL11upper", 2, 0.0f);
  // A word that is not one of the four.
  Rule("电压_c", "AL12,above", 2, 0.0f);

  const auto lines = Evaluate();
  // None of the three rules may reach the controller, although each one still prints its line.
  EXPECT_TRUE(controller->calls.empty());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "dataName:电压 alarmId:AL10 alarmComp:upper level:0 realvalue:1.0 vs 0");
  EXPECT_EQ(lines[1],
            "dataName:电压 alarmId:AL11upper alarmComp:AL11upper level:2 realvalue:1.0 vs 0");
  EXPECT_EQ(lines[2], "dataName:电压 alarmId:AL12 alarmComp:above level:2 realvalue:1.0 vs 0");
  // Looking up the level and compare value inserts defaults for an unknown id, whereas the message
  // text is not inserted for a rule that only logs.
  EXPECT_EQ(device->alarmLevels.count("AL10"), 1u);
  EXPECT_EQ(device->alarmValues.count("AL10"), 1u);
  EXPECT_EQ(device->alarmTexts.count("AL10"), 0u);
}

// The line and the message hold the member as the JSON library streams it
// and the compare value as a stream writes a float, for members of every
// kind and values whose text is unusual.
TEST_F(ComparisonRules, TextsAreTheLibraryStreamForms) {
  using limits = std::numeric_limits<double>;
  Json::Value array(Json::arrayValue);
  array.append(0.1);
  array.append("x");
  // Values picked for awkward text. The integer -9007199254740993 is one beyond 2^53 in magnitude,
  // so a detour through double would change its last digit. The second string is built with an
  // explicit length because a plain literal would end at the embedded zero byte.
  const Json::Value members[] = {
      Json::Value(0.1),
      Json::Value(-0.0),
      Json::Value(limits::denorm_min()),
      Json::Value(limits::max()),
      Json::Value(limits::infinity()),
      Json::Value(-limits::infinity()),
      Json::Value(limits::quiet_NaN()),
      Json::Value(1e21),
      Json::Value(230.0),
      Json::Value(Json::Int64{-9007199254740993}),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value(true),
      Json::Value(),
      Json::Value("告警\"\\\x01\x7f"),
      Json::Value(std::string("\xff\xc3(\0z", 6)),
      array,
  };
  // A stream writes floats with six significant digits by default, so 230.1f appears as 230.1 and
  // 1e-5f as 1e-05.
  const float compares[] = {230.1f,
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            1e-5f,
                            std::numeric_limits<float>::infinity(),
                            std::nanf("")};
  for (const Json::Value& member : members) {
    for (const float compare : compares) {
      SCOPED_TRACE(testing::Message() << StreamForm(member) << " vs " << compare);
      device->signalAlarmIds.clear();
      device->signalDoc = Json::Value(Json::objectValue);
      device->signalDoc["信号"] = member;
      Rule("信号_1", "AL05,upper", 1, compare);
      device->alarmTexts["AL05"] = "NM;AL05;";
      // Evaluate() returns split lines; comparing the raw text instead also covers the final
      // newline and members whose text contains line breaks.
      CapturedOutput out;
      EvaluateComparisonRules(*device, device->signalDoc, device->signalAlarmIds,
                              device->alarmTexts, device->alarmNames);
      // A new stream has default formatting, which is the form the printed compare value must
      // match.
      std::ostringstream compareText;
      compareText << compare;
      EXPECT_EQ(out.Text(), "dataName:信号 alarmId:AL05 alarmComp:upper level:1 realvalue:" +
                                StreamForm(member) + " vs " + compareText.str() + "\n");
      const auto calls = controller->All<ThresholdBoolCall>();
      // The state is left unchecked, since this test is about text: the call must come for each
      // pair, including those with NaN.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].a4, "NM;AL05;" + StreamForm(member));
      // Evaluate() is not used here, so the calls have to be cleared by hand before the next pair.
      controller->Clear();
    }
  }
}

TEST_F(ComparisonRules, KeysValuesAndStreamForms) {
  // No "_": the whole key names the signal; only the first "_" splits.
  Rule("状态", "AL20,notequal", 1, 230.1f);
  // Key and value both split at their first separator: the signal is "A", the id is AL21 and
  // everything after the first comma, "lower,extra", is taken as the word.
  Rule("A_B_C", "AL21,lower,extra", 1, 1e-5f);
  device->signalDoc["状态"] = "告警";
  Json::Value obj(Json::objectValue);
  obj["k"] = 1;
  device->signalDoc["A"] = obj;
  device->alarmTexts["AL20"] = "T;";

  // Raw text again, because the object spreads over several lines and could not be matched as one.
  CapturedOutput out;
  EvaluateComparisonRules(*device, device->signalDoc, device->signalAlarmIds, device->alarmTexts,
                          device->alarmNames);
  // The members appear exactly as the JSON library streams them, an object
  // over several lines.
  EXPECT_EQ(out.Text(),
            "dataName:A alarmId:AL21 alarmComp:lower,extra level:1 realvalue:" + StreamForm(obj) +
                " vs 1e-05\n"
                "dataName:状态 alarmId:AL20 alarmComp:notequal level:1 realvalue:" +
                StreamForm(device->signalDoc["状态"]) + " vs 230.1\n");
  const auto calls = controller->All<ThresholdBoolCall>();
  ASSERT_EQ(calls.size(), 1u);  // "lower,extra" is not a word
  // The message uses the same stream form as the line, so a string member arrives with its JSON
  // quotes.
  EXPECT_EQ(calls[0].a4, "T;" + StreamForm(device->signalDoc["状态"]));
  // Text and a real differ in type, so "notequal" holds whatever the string says.
  EXPECT_TRUE(calls[0].state);

  // A missing signal is added to the document as null.
  device->signalAlarmIds.clear();
  Rule("缺失_1", "AL22,lower", 1, 0.0f);
  const auto missing = Evaluate();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0], "dataName:缺失 alarmId:AL22 alarmComp:lower level:1 realvalue:null vs 0");
  EXPECT_TRUE(device->signalDoc.isMember("缺失"));
}

// ---- The mode branch of a round ---------------------------------------------

class ModeBranch : public DeviceFixture {
 protected:
  // Rules for every mode, each of which would report if evaluated.
  void ConfigureEveryMode() {
    // The three tables share one signal name, so a single document member is enough to serve or
    // starve the rules of each mode.
    device->aiChannels["无此信号"] = {"0123456789AB", "ai"};
    device->signalAlarmIds["无此信号_1"] = "AL30,lower";
    device->alarmLevels["AL30"] = 2;
    device->upThresholds["无此信号"] = ThresholdRule{"AL31001", 0, 0, false, 2};
  }
};

// Modes without rules of their own build no document and take no lock: the
// round completes while the test holds the document lock.
TEST_F(ModeBranch, OtherModesNeitherBuildNorEvaluate) {
  ConfigureEveryMode();
  device->signalDoc["无此信号"] = 1.0;
  // A deep copy taken before any round, to show that the document was neither rebuilt nor given
  // new members.
  const Json::Value before = device->signalDoc;
  for (int32_t mode : {2, 4, 0}) {
    SCOPED_TRACE(mode);
    device->b_mode_ = mode;
    controller->Clear();
    // Moving the clock on makes a rebuild due, so an unchanged document is not just the result of
    // a round that came too early.
    controller->clock.Advance(1);
    std::unique_lock<std::mutex> held(device->docMutex);
    // The round needs its own thread: std::mutex is not recursive, so a round that took the lock
    // on this thread could not be detected cleanly.
    auto round = std::async(std::launch::async, [this] { RunRound(); });
    const bool finished = round.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Release the lock before get(). If the round is waiting for it, get() would block forever;
    // this way the round finishes and the assertion below reports the failure.
    held.unlock();
    round.get();
    ASSERT_TRUE(finished) << "the round waited for the document lock";
    EXPECT_EQ(controller->Count<ThresholdCall>(), 0u);
    EXPECT_EQ(controller->Count<ThresholdBoolCall>(), 0u);
    EXPECT_EQ(controller->Count<AOReportCall>(), 0u);
    // Skipping the evaluation must not cost the round its batch check or its history record.
    EXPECT_EQ(controller->Count<host::BatchCall>(), 1u);
    EXPECT_EQ(controller->Count<host::HistoryCall>(), 1u);
    EXPECT_EQ(device->signalDoc, before);
    // No report was numbered, so the counter is still at its starting value.
    EXPECT_EQ(device->reportSeq, 1);
  }
}

TEST_F(ModeBranch, EachModeRunsItsOwnRules) {
  ConfigureEveryMode();
  struct Case {
    int32_t mode;
    // Number of ThresholdBoolCall entries the round should make in this mode.
    size_t boolCalls;
  };
  // Mode 1: the channel's signal is absent, so no call, but it is left as
  // null; mode 3: the absent signal compares "lower" as true; mode 5: an
  // absent signal is skipped.
  for (const Case& c : {Case{1, 0}, Case{3, 1}, Case{5, 0}}) {
    SCOPED_TRACE(c.mode);
    device->b_mode_ = c.mode;
    // Start without a document, so nothing the previous mode added to it is still there.
    device->signalDoc = Json::Value();
    controller->Clear();
    controller->clock.Advance(1);
    CapturedOutput out;
    RunRound();
    const auto lines = out.Lines();
    EXPECT_EQ(controller->Count<ThresholdCall>(), 0u);
    EXPECT_EQ(controller->Count<ThresholdBoolCall>(), c.boolCalls);
    EXPECT_EQ(controller->Count<host::HistoryCall>(), 1u);
    if (c.mode == 1) {
      EXPECT_TRUE(device->signalDoc["无此信号"].isNull());
    }
    if (c.mode == 3) {
      const auto calls = controller->All<ThresholdBoolCall>();
      EXPECT_TRUE(calls[0].state);
      EXPECT_EQ(calls[0].a1, "AL30");
      bool logged = false;
      // With a start position of 0, rfind can match only at the beginning of the line, which makes
      // this a prefix test.
      for (const auto& l : lines) logged |= l.rfind("dataName:无此信号 alarmId:AL30", 0) == 0;
      EXPECT_TRUE(logged);
    }
    // The limit rule stays inactive in all three modes; in mode 5 the absent signal must not count
    // as a value that crosses the limit of 0.
    EXPECT_FALSE(device->upThresholds["无此信号"].active);
  }
}

// A channel the round cannot evaluate no longer ends it: the round is saved.
TEST_F(ModeBranch, BadChannelDoesNotCostTheRoundsHistory) {
  device->b_mode_ = 1;
  // Three characters, where deriving the check id needs nine.
  device->aiChannels["短编号"] = {"AL1", "short"};
  CapturedOutput out;
  ASSERT_NO_THROW(RunRound());
  const auto lines = out.Lines();
  EXPECT_EQ(controller->Count<host::HistoryCall>(), 1u);
  bool named = false;
  for (const auto& l : lines) named |= l.find("短编号") != std::string::npos;
  EXPECT_TRUE(named);
}

// ---- Rounds through the configuration and the real document -----------------

class ConfiguredRounds : public DeviceFixture {
 protected:
  // One polling round a second later than the last, so the document is
  // rebuilt from it.
  std::vector<std::string> Round() {
    // Clearing before the round leaves its calls in the controller for the test, while the printed
    // lines are returned.
    controller->clock.Advance(1);
    controller->Clear();
    CapturedOutput out;
    RunRound();
    return out.Lines();
  }
  // Sets the mode through the configuration, so it takes effect with Configure and not by writing
  // b_mode_.
  static Json::Value Mode(int mode) {
    Json::Value config(Json::objectValue);
    config["appSetting"]["b_mode"] = mode;
    return config;
  }
};

TEST_F(ConfiguredRounds, ModeOneChannelsAndBits) {
  // AI entries hold an id and a display name separated by a comma, ALARM entries in this mode a
  // row name and its alarm id. The file has to be in place before Configure runs.
  workDir->Write("ini/1203.yaml",
                 "AI:\n"
                 "  柜内温度: 0123456789AB,柜内温度\n"
                 "  A面进线A相电压: 0101002001AA,A相电压\n"
                 "  A面进线报警状态A相缺相: 0101003001AA,缺相\n"
                 "ALARM:\n"
                 "  主模块湿度报警: AL-HUM\n");
  ASSERT_TRUE(Configure(Mode(1)));
  SMDVDevice::BAOSetting period;
  period.periodEnabled = true;
  period.periodMinutes = 1.0f;
  // Derived from the cabinet temperature's id 0123456789AB. The voltage channel gets no such
  // template, which is why a single report is expected below.
  device->aoSettings["0126456719AB"] = period;
  meter.Set(424, 35);      // cabinet temperature
  meter.Set(432, 0x0004);  // humidity alarm
  SetFloat(256, 230.1f);   // phase A voltage

  const auto lines = Round();
  // In mode 1 the ALARM section feeds the alarm-bit report, so it produces boolean calls next to
  // the analogue checks.
  const auto bits = controller->All<ThresholdBoolCall>();
  ASSERT_EQ(bits.size(), 1u);
  EXPECT_EQ(bits[0].a1, "AL-HUM");
  EXPECT_TRUE(bits[0].state);
  const auto checks = controller->All<ThresholdCall>();
  ASSERT_EQ(checks.size(), 2u);
  // Key order puts the voltage first although the file lists the temperature first. Its id
  // 0101002001AA becomes 0106002011AA: index 3 turns from 1 to 6, index 8 from 0 to 1.
  EXPECT_EQ(checks[0].alarmId, "0106002011AA");
  EXPECT_EQ(checks[0].value, 230.1f);
  EXPECT_EQ(checks[1].alarmId, "0126456719AB");
  EXPECT_EQ(checks[1].name, "柜内温度");
  EXPECT_EQ(checks[1].value, 35.0f);
  const auto reports = controller->All<AOReportCall>();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].id, "0123456789AB");
  EXPECT_EQ(reports[0].value, 35.0f);
  // The alarm-state channel is text in the document: one line, and the
  // round still reaches its batch check and history.
  size_t named = 0;
  for (const auto& l : lines) named += l.find("A面进线报警状态A相缺相") != std::string::npos;
  EXPECT_EQ(named, 1u);
  EXPECT_EQ(controller->Count<host::BatchCall>(), 1u);
  EXPECT_EQ(controller->Count<host::HistoryCall>(), 1u);
}

TEST_F(ConfiguredRounds, ModeThreeComparesDocumentMembers) {
  workDir->Write("ini/1203.yaml",
                 "ALARM:\n"
                 "  柜内温度_1: AL01,upper\n"
                 "  A面进线A相有功电能_1: AL02,lower\n"
                 "  主模块湿度报警_1: AL03,upper\n");
  Json::Value config = Mode(3);
  // SignalName becomes the name in the call. NMAlarmID, ID and SignalNumber are joined with
  // semicolons into the message text NM01;AL01;1; and the value follows at the end.
  config["thresholdSetting"]["AL01"]["SignalName"] = "柜内温度高";
  config["thresholdSetting"]["AL01"]["NMAlarmID"] = "NM01";
  config["thresholdSetting"]["AL01"]["ID"] = "AL01";
  config["thresholdSetting"]["AL01"]["SignalNumber"] = 1;
  // A level other than 0 is required, as a rule at level 0 would only be logged. AL02 and AL03
  // have no thresholdSetting entry and depend on these values alone.
  for (const char* id : {"AL01", "AL02", "AL03"}) {
    device->alarmLevels[id] = 2;
    device->alarmValues[id] = 30.0f;
  }
  ASSERT_TRUE(Configure(config));
  meter.Set(424, 35);
  // A large energy still ranks below the real threshold.
  meter.Set(308, 0x7FFF);

  const auto lines = Round();
  const auto calls = controller->All<ThresholdBoolCall>();
  ASSERT_EQ(calls.size(), 3u);
  // Key order: "A…" before the two signals in Chinese script, 主 before 柜.
  EXPECT_EQ(calls[0].a1, "AL02");
  EXPECT_TRUE(calls[0].state);
  EXPECT_EQ(calls[1].a1, "AL03");
  EXPECT_TRUE(calls[1].state);  // text ranks above
  EXPECT_EQ(calls[2].a1, "AL01");
  EXPECT_TRUE(calls[2].state);
  EXPECT_EQ(calls[2].a3, "柜内温度高");
  // The temperature is a real in the document and prints as 35.0, so this rule, unlike the other
  // two, is decided by the numbers.
  EXPECT_EQ(calls[2].a4, "NM01;AL01;1;35.0");
  bool logged = false;
  for (const auto& l : lines)
    logged |= l == "dataName:柜内温度 alarmId:AL01 alarmComp:upper level:2 realvalue:35.0 vs 30";
  EXPECT_TRUE(logged);
}

TEST_F(ConfiguredRounds, ModeFiveChecksTheFourTablesInOrder) {
  Json::Value entry(Json::objectValue);
  entry["ID"] = "AL07";
  entry["SignalName"] = "柜内温度";
  // Setting names for each table: limit, recovery value and alarm level, with the spelling the
  // configuration uses.
  const char* keys[][3] = {{"UpValue", "UpReconverValue", "UpAlarmLevel"},
                           {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel"},
                           {"LowValue", "LowReconverValue", "LowAlarmLevel"},
                           {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel"}};
  // Limit and recovery value per table. The upper pairs recover below their limit and the lower
  // pairs above it, which leaves a band where the previous state holds.
  const int limits[][2] = {{30, 25}, {40, 35}, {10, 15}, {5, 8}};
  for (int t = 0; t < 4; ++t) {
    entry[keys[t][0]] = limits[t][0];
    entry[keys[t][1]] = limits[t][1];
    // Levels 1 to 4 differ by table, so the level in a call shows which table it came from.
    entry[keys[t][2]] = t + 1;
  }
  Json::Value config = Mode(5);
  // The alarm id comes from the ID member of the entry, not from the key "0".
  config["thresholdSetting"]["0"] = entry;
  ASSERT_TRUE(Configure(config));

  struct Expect {
    uint16_t temperature;
    bool states[4];
  };
  // The order matters, because states carry over. 35 exceeds 30 and raises the first table but not
  // the second, with its limit of 40. 27 lies between 25 and 30, so the alarm holds. 25 reaches
  // the recovery value and clears it. 4 is below both 10 and 5 and raises the two lower tables.
  const Expect rounds[] = {
      {35, {true, false, false, false}},
      {27, {true, false, false, false}},
      {25, {false, false, false, false}},
      {4, {false, false, true, true}},
  };
  for (const Expect& r : rounds) {
    SCOPED_TRACE(r.temperature);
    meter.Set(424, r.temperature);
    Round();
    const auto calls = controller->All<ThresholdBoolCall>();
    // Each table reports in each round, whether its state changed or not.
    ASSERT_EQ(calls.size(), 4u);
    for (int t = 0; t < 4; ++t) {
      // The suffix 001 to 004 follows the table order, giving AL07001 for the first upper limit
      // and AL07004 for the second lower one.
      EXPECT_EQ(calls[t].a2, "AL0700" + std::to_string(t + 1));
      EXPECT_EQ(calls[t].level, t + 1);
      EXPECT_EQ(calls[t].a3, std::to_string(r.temperature));
      EXPECT_EQ(calls[t].state, r.states[t]) << "table " << t;
      // The message is filled in while the alarm is active, which includes the round at 27 where
      // it merely holds, and is empty otherwise.
      EXPECT_EQ(calls[t].a4.empty(), !r.states[t]) << "table " << t;
    }
    if (r.temperature == 35) {
      EXPECT_EQ(calls[0].a4, "当前值35高于阈值:30");
    }
    if (r.temperature == 4) {
      // Both lower tables are active at once, and each message quotes its own limit.
      EXPECT_EQ(calls[2].a4, "当前值4低于阈值:10");
      EXPECT_EQ(calls[3].a4, "当前值4低于阈值:5");
    }
  }
}

}  // namespace
}  // namespace korvane::test
