/*
 * Checks how a device takes its configuration, from a single threshold rule up to a whole
 * Configure call. The JSON first yields the operator mode, the mode steers the search for a rule
 * file and what is taken from it, then mode 3 or 5 reads thresholdSetting, and the host's Modbus
 * base comes last. The tests follow that path through the captured output, the device's tables and
 * slaveAddress, which changes just when the last step was reached. Helpers build the expected
 * probe lines so that each test spells out what is particular to it.
 */
#include "config/settings.h"

#include "tests/support/device_fixture.h"
#include "tests/support/rule_tables.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <boost/property_tree/exceptions.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

namespace {

using Lines = std::vector<std::string>;

using test::ParseJson;

// Signal name, alarm id and suffix are passed as arguments, so an entry needs just the three Up
// members to yield a rule.
void ReadUp(const Json::Value& entry, ThresholdTable& table) {
  ReadThresholdRule(entry, "柜内温度", "AL07", "UpValue", "UpReconverValue", "UpAlarmLevel", "001",
                    table);
}

// The stored id is the alarm id with the suffix appended: "AL07" and "001" give "AL07001". The
// empty Up2AlarmLevel drops the whole second rule although its two other members are usable.
TEST(ReadThresholdRule, StoresTheRuleWithTheSuffixedAlarmId) {
  const Json::Value entry = ParseJson(R"({"ID": "AL07", "SignalName": "柜内温度",
      "UpValue": 90, "UpReconverValue": 85, "UpAlarmLevel": 2,
      "Up2Value": 95, "Up2ReconverValue": 92, "Up2AlarmLevel": ""})");
  ThresholdTable up;
  ThresholdTable up2;
  ReadUp(entry, up);
  ReadThresholdRule(entry, "柜内温度", "AL07", "Up2Value", "Up2ReconverValue", "Up2AlarmLevel",
                    "002", up2);
  EXPECT_EQ(up, (ThresholdTable{{"柜内温度", {"AL07001", 90.0f, 85.0f, false, 2}}}));
  EXPECT_TRUE(up2.empty());
}

// Numbers and strings give the same result. Text is read from its leading number: " -1e1" gives
// -10, "high" gives 0, and a level of "99999999999" is held at the int32 maximum. A member that is
// missing, null or an empty string drops the rule, yet a single blank counts as text and is stored
// as 0.
TEST(ReadThresholdRule, ReadsTheTextOfNumbersAndStrings) {
  constexpr int32_t kIntMax = std::numeric_limits<int32_t>::max();
  const struct {
    const char* settings;  // the three Up members
    // nullopt means that the table must stay empty.
    std::optional<ThresholdRule> stored;
  } cases[] = {
      {R"("UpValue": 90, "UpReconverValue": 85.5, "UpAlarmLevel": 2)",
       ThresholdRule{"AL07001", 90.0f, 85.5f, false, 2}},
      {R"("UpValue": "90", "UpReconverValue": "85.5", "UpAlarmLevel": "2")",
       ThresholdRule{"AL07001", 90.0f, 85.5f, false, 2}},
      {R"("UpValue": 90.0, "UpReconverValue": "85.50", "UpAlarmLevel": 2.0)",
       ThresholdRule{"AL07001", 90.0f, 85.5f, false, 2}},
      {R"("UpValue": "high", "UpReconverValue": " -1e1", "UpAlarmLevel": "high")",
       ThresholdRule{"AL07001", 0.0f, -10.0f, false, 0}},
      {R"("UpValue": " ", "UpReconverValue": "1", "UpAlarmLevel": "99999999999")",
       ThresholdRule{"AL07001", 0.0f, 1.0f, false, kIntMax}},
      {R"("UpValue": 90, "UpReconverValue": 85, "UpAlarmLevel": null)", std::nullopt},
      {R"("UpValue": 90, "UpAlarmLevel": 2)", std::nullopt},
      {R"("UpValue": "", "UpReconverValue": 85, "UpAlarmLevel": 2)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    ThresholdTable table;
    // The cases list bare members, so the braces that make them an object are added here.
    ReadUp(ParseJson(std::string("{") + c.settings + "}"), table);
    if (c.stored) {
      EXPECT_EQ(table, (ThresholdTable{{"柜内温度", *c.stored}}));
    } else {
      EXPECT_TRUE(table.empty());
    }
  }
}

// The rule is replaced as a whole: an active rule with level 9 comes back inactive with level 2,
// so reading the settings again also clears its active flag. The rule of the other signal keeps
// its state.
TEST(ReadThresholdRule, ReplacesTheRuleOfTheSameSignal) {
  ThresholdTable table{{"柜内温度", {"AL00001", 1.0f, 1.0f, true, 9}},
                       {"other", {"AL00002", 1.0f, 1.0f, true, 9}}};
  ReadUp(ParseJson(R"({"UpValue": 90, "UpReconverValue": 85, "UpAlarmLevel": 2})"), table);
  EXPECT_EQ(table.at("柜内温度"), (ThresholdRule{"AL07001", 90.0f, 85.0f, false, 2}));
  EXPECT_TRUE(table.at("other").active);
}

// Probe lines of FindRuleFile for data id 1203 and the device type.
Lines Probes(const std::string& keyword, size_t count = 8) {
  const std::string folder = "./ini/" + keyword + "/";
  const Lines all = {"./ini/1203.yaml",       "./ini/1203.ini",      "./ini/korvane.yaml",
                     "./ini/korvane.ini",     folder + "1203.yaml",  folder + "1203.ini",
                     folder + "korvane.yaml", folder + "korvane.ini"};
  Lines lines;
  // count is the number of probes up to and including the hit, and must not exceed 8 because
  // all[i] is not range-checked.
  for (size_t i = 0; i < count; ++i) lines.push_back("test ini/yaml:" + all[i]);
  return lines;
}

// Joins pieces of expected output, so a test can mix literal lines with the result of Probes().
Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The second line is printed even after a search in vain, with an empty file name behind the
// colon. No "AI 1203" line follows, since the channels are listed just after a file was loaded.
const Lines kNotFound = {"data_id:1203 model:korvane b ini not found", "parse ini/yaml filename:"};

class Settings : public test::DeviceFixture {
 protected:
  // A device that has not been configured yet (b_mode_ 1, empty tables).
  void FreshDevice() {
    // Replaces the device but not the working directory, so rule files written earlier in the same
    // test are still found by the new device.
    device = std::make_unique<KORVANE>();
    device->Init(controller, dataId, Json::Value(Json::objectValue));
  }

  // For configurations that are expected to succeed. Tests of a failing one call Configure
  // themselves, inside EXPECT_THROW.
  Lines ConfigureLogged(const std::string& json) {
    test::CapturedOutput out;
    EXPECT_TRUE(Configure(ParseJson(json)));
    return out.Lines();
  }

  // The lines from the first one equal to `from` on.
  static Lines From(const Lines& lines, const std::string& from) {
    // If `from` never occurs the result is empty, which then fails the comparison with the
    // expected lines.
    return Lines(std::find(lines.begin(), lines.end(), from), lines.end());
  }
};

// The only file is the last candidate, so all eight probe lines appear before it is parsed.
TEST_F(Settings, Mode3ProbesSevenCandidatesInVainAndReadsTheEighthAsIni) {
  workDir->Write("ini/pandry/korvane.ini", "[ALARM]\n柜内温度_1=AL0403001,upper\n");
  const Lines lines = ConfigureLogged(R"({"appSetting": {"b_mode": 3}, "slave": 7})");
  // "AI 1203" has no channels below it because mode 3 takes nothing from an AI section. "here 1"
  // is not followed by "here 2" because the configuration has no thresholdSetting.
  EXPECT_EQ(lines,
            Concat({{"InitSetting 1203 b_mode_:3"},
                    Probes("pandry"),
                    {"parse ini/yaml filename:./ini/pandry/korvane.ini", "AI 1203", "here 1"}}));
  EXPECT_EQ(device->b_mode_, 3);
  // Mode 3 does not split at the comma, so the ",upper" part stays in the stored value.
  EXPECT_EQ(device->signalAlarmIds, (TextMap{{"柜内温度_1", "AL0403001,upper"}}));
  // The host's Modbus base ran last with the same configuration.
  EXPECT_EQ(device->slaveAddress, 7);
}

// The search goes by name before it goes by format: 1203.ini is tried ahead of korvane.yaml, so
// the second file is never opened and its "wrong" channel does not appear.
TEST_F(Settings, TheDataIdFileWinsOverTheDeviceTypeFileAndAiIsListed) {
  workDir->Write("ini/1203.ini",
                 "[AI]\n柜内温度=AL0403001,柜内温度传感器\nb=AL0403002\n[ALARM]"
                 "\nA面进线报警状态A相缺相=AL0101001\n");
  workDir->Write("ini/korvane.yaml", "AI:\n  wrong: AL0499999,wrong\n");
  const Lines lines = ConfigureLogged("{}");
  // Probing stops at the second candidate. The channels are listed in key order and not in file
  // order: "b" sorts before the Chinese key, whose UTF-8 bytes lie above ASCII. There is no
  // "InitSetting" line because b_mode was not given.
  EXPECT_EQ(lines, Concat({Probes("corvala", 2),
                           {"parse ini/yaml filename:./ini/1203.ini", "AI 1203",
                            "first:b second:AL0403002 name:AL0403002",
                            "first:柜内温度 second:AL0403001 name:柜内温度传感器"}}));
  EXPECT_EQ(device->signalAlarmIds, (TextMap{{"A面进线报警状态A相缺相", "AL0101001"}}));
}

// With no file the tables stay as they are and configuration carries on to the Modbus base, which
// is why slaveAddress is 9.
TEST_F(Settings, NoRuleFileIsNotAnError) {
  const Lines lines = ConfigureLogged(R"({"slave": 9})");
  EXPECT_EQ(lines, Concat({Probes("corvala"), kNotFound}));
  EXPECT_EQ(device->b_mode_, 1);
  EXPECT_EQ(device->slaveAddress, 9);
}

// The mode is read from the leading number of its text: " 2 mistrel" and 2.9 both give 2, "auto"
// gives 0, and values beyond int32 are held at its limits. A null or absent b_mode, or an
// appSetting or root that is not an object, leaves the default 1.
TEST_F(Settings, OperatorModeFromAppSetting) {
  const struct {
    const char* config;
    int32_t mode;
    const char* keyword;
    // Whether b_mode was taken from the configuration; the "InitSetting" line is printed just
    // then.
    bool logged;
  } cases[] = {
      {R"({"appSetting": {"b_mode": "3"}})", 3, "pandry", true},
      {R"({"appSetting": {"b_mode": 3}})", 3, "pandry", true},
      {R"({"appSetting": {"b_mode": " 2 mistrel"}})", 2, "mistrel", true},
      {R"({"appSetting": {"b_mode": 2.9}})", 2, "mistrel", true},
      {R"({"appSetting": {"b_mode": "auto"}})", 0, "corvala", true},
      {R"({"appSetting": {"b_mode": "99999999999"}})", 2147483647, "corvala", true},
      {R"({"appSetting": {"b_mode": -99999999999}})", -2147483647 - 1, "corvala", true},
      {R"({"appSetting": {"b_mode": null}})", 1, "corvala", false},
      {R"({"appSetting": {"mode": 3}})", 1, "corvala", false},
      {R"({"appSetting": "b_mode=3"})", 1, "corvala", false},
      {R"({"appSetting": [{"b_mode": 3}]})", 1, "corvala", false},
      {R"({"b_mode": 3})", 1, "corvala", false},
      {R"([{"appSetting": {"b_mode": 3}}])", 1, "corvala", false},
      {"null", 1, "corvala", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // Needed because an ignored b_mode leaves the mode unchanged; on a reused device the value of
    // an earlier case would still be there.
    FreshDevice();
    const Lines lines = ConfigureLogged(c.config);
    EXPECT_EQ(device->b_mode_, c.mode);
    Lines expected = Concat({Probes(c.keyword), kNotFound});
    if (c.logged)
      expected.insert(expected.begin(), "InitSetting 1203 b_mode_:" + std::to_string(c.mode));
    // Mode 3 prints this line even when there is no thresholdSetting.
    if (c.mode == 3) expected.push_back("here 1");
    EXPECT_EQ(lines, expected);
  }
}

TEST_F(Settings, Mode3LoadsAlarmNamesAndTextsAndReadsTheHostMaps) {
  // The host maps are filled in advance for two of the ids, so the log can show values read from
  // them next to the zeros of an unknown id.
  device->alarmLevels["AL0403001"] = 2;
  device->alarmValues["AL0403001"] = 85.5f;
  device->alarmLevels["AL0403004"] = -1;
  device->alarmValues["AL0403004"] = 1234567.0f;
  // The member name is the alarm id. Its text joins NMAlarmID, ID and SignalNumber with a
  // semicolon after each, so the first entry gives "NM7;1203;S1;", with the number 1203 turned
  // into text. A missing or null NMAlarmID or SignalNumber is logged and leaves its place empty,
  // whereas the empty SignalNumber of the last entry is not reported. The value 1234567 prints as
  // 1.23457e+06 because streams show six significant digits by default.
  const Lines lines = ConfigureLogged(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
      "AL0403001": {"SignalName": "柜内温度", "NMAlarmID": "NM7", "ID": 1203, "SignalNumber": "S1"},
      "AL0403002": "not an entry",
      "AL0403003": {"ID": "X3"},
      "AL0403004": {"SignalName": "n4", "NMAlarmID": null, "ID": 4.5, "SignalNumber": ""}}})");
  EXPECT_EQ(From(lines, "here 1"), (Lines{
                                       "here 1",
                                       "here 2",
                                       "here AL0403001",
                                       "pandry:AL0403001:NM7;1203;S1; level:2 value:85.5",
                                       "here AL0403002",
                                       "here AL0403003",
                                       "1203 NMAlarmID is missing",
                                       "1203 SignalNumber is missing",
                                       "pandry:AL0403003:;X3;; level:0 value:0",
                                       "here AL0403004",
                                       "1203 NMAlarmID is missing",
                                       "pandry:AL0403004:;4.5;; level:-1 value:1.23457e+06",
                                   }));
  // AL0403003 has no SignalName, so it gets a text but no name. AL0403002 is not an object and
  // gets neither.
  EXPECT_EQ(device->alarmNames, (TextMap{{"AL0403001", "柜内温度"}, {"AL0403004", "n4"}}));
  EXPECT_EQ(
      device->alarmTexts,
      (TextMap{{"AL0403001", "NM7;1203;S1;"}, {"AL0403003", ";X3;;"}, {"AL0403004", ";4.5;;"}}));
  // Reading an unknown id left (0, 0.0) in both host maps; a non-object
  // member was not looked up.
  EXPECT_EQ(device->alarmLevels,
            (std::map<std::string, int>{{"AL0403001", 2}, {"AL0403003", 0}, {"AL0403004", -1}}));
  EXPECT_EQ(device->alarmValues.count("AL0403003"), 1u);
  EXPECT_EQ(device->alarmValues.count("AL0403002"), 0u);
}

// "here 2" shows that a thresholdSetting was found, and the next line that it was passed over.
// This is no error: slaveAddress is still set to 5 afterwards.
TEST_F(Settings, Mode3ThresholdSettingThatIsNotAnObjectLoadsNothing) {
  for (const char* settings : {R"([{"SignalName": "x", "ID": "y"}])", R"("AL0403001")"}) {
    SCOPED_TRACE(settings);
    FreshDevice();
    const Lines lines = ConfigureLogged(std::string(R"({"appSetting": {"b_mode": 3}, "slave": 5,
        "thresholdSetting": )") + settings +
                                        "}");
    EXPECT_EQ(From(lines, "here 1"),
              (Lines{"here 1", "here 2",
                     "1203 thresholdSetting is not an object, no alarm texts loaded"}));
    EXPECT_TRUE(device->alarmNames.empty());
    EXPECT_TRUE(device->alarmTexts.empty());
    EXPECT_EQ(device->slaveAddress, 5);
  }
}

// Each entry can yield four rules, with the suffixes 001 for Up, 002 for Up2, 003 for Low and 004
// for Low2. Entries "a" and "c" name the same signal, so the later Up rule AL08001 replaces
// AL07001, while the Low rule AL07003 stays because "c" has no Low members. An empty ID, a null
// SignalName and a member that is not an object are skipped.
TEST_F(Settings, Mode5LoadsThresholdRulesInMemberOrder) {
  const Lines lines = ConfigureLogged(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
      "a": {"ID": "AL07", "SignalName": "柜内温度",
            "UpValue": 90, "UpReconverValue": 85, "UpAlarmLevel": 2,
            "LowValue": "10", "LowReconverValue": "12", "LowAlarmLevel": "1"},
      "b": {"ID": "", "SignalName": "skipped",
            "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
      "c": {"ID": "AL08", "SignalName": "柜内温度",
            "UpValue": 95, "UpReconverValue": 90, "UpAlarmLevel": 3,
            "Up2Value": 99, "Up2ReconverValue": 97, "Up2AlarmLevel": 4,
            "Low2Value": -5, "Low2ReconverValue": 0, "Low2AlarmLevel": 4},
      "d": {"ID": "AL09", "SignalName": null,
            "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
      "e": [1, 2]}})");
  // No log lines of its own.
  EXPECT_EQ(lines, Concat({{"InitSetting 1203 b_mode_:5"}, Probes("corvala"), kNotFound}));
  EXPECT_EQ(device->upThresholds, (ThresholdTable{{"柜内温度", {"AL08001", 95, 90, false, 3}}}));
  EXPECT_EQ(device->up2Thresholds, (ThresholdTable{{"柜内温度", {"AL08002", 99, 97, false, 4}}}));
  EXPECT_EQ(device->lowThresholds, (ThresholdTable{{"柜内温度", {"AL07003", 10, 12, false, 1}}}));
  EXPECT_EQ(device->low2Thresholds, (ThresholdTable{{"柜内温度", {"AL08004", -5, 0, false, 4}}}));
}

// The setting is absent, an array or null in turn. The device is reused, so the tables are filled
// by hand before each round; otherwise the later rounds would start out empty and prove nothing.
TEST_F(Settings, Mode5EmptiesTheThresholdTablesEvenWithoutUsableSettings) {
  for (const char* settings :
       {"", R"(, "thresholdSetting": [{"ID": "AL07"}])", R"(, "thresholdSetting": null)"}) {
    SCOPED_TRACE(settings);
    const ThresholdRule old{"AL01001", 1, 1, true, 1};
    device->upThresholds = {{"s", old}};
    device->up2Thresholds = {{"s", old}};
    device->lowThresholds = {{"s", old}};
    device->low2Thresholds = {{"s", old}};
    ConfigureLogged(std::string(R"({"appSetting": {"b_mode": 5})") + settings + "}");
    EXPECT_TRUE(device->upThresholds.empty() && device->up2Thresholds.empty() &&
                device->lowThresholds.empty() && device->low2Thresholds.empty());
  }
}

// Four configurations of one device, in the modes 1, 5, 1 and 5. Threshold tables are emptied and
// refilled by mode 5 alone, while the tables loaded from files grow.
TEST_F(Settings, ASecondInitSettingRefillsThresholdsAndOnlyAddsToTheOtherTables) {
  const char* mode1 = R"({"appSetting": {"b_mode": 1}})";
  workDir->Write("ini/1203.yaml",
                 "AI:\n  a: AL0403001,A\n  b: AL0403002,B\nALARM:\n  x: AL0101001\n");
  ConfigureLogged(mode1);

  const Lines mode5Lines = ConfigureLogged(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
      "1": {"ID": "AL07", "SignalName": "s1", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
      "2": {"ID": "AL08", "SignalName": "s2", "UpValue": 2, "UpReconverValue": 2, "UpAlarmLevel": 2}}})");
  // Mode 5 parses the file and stores nothing, but still lists the channels.
  EXPECT_EQ(From(mode5Lines, "AI 1203"), (Lines{"AI 1203", "first:a second:AL0403001 name:A",
                                                "first:b second:AL0403002 name:B"}));
  EXPECT_EQ(device->upThresholds.size(), 2u);

  // The new file no longer has "a" and "x", gives "b" another value and adds "c" and "y". The
  // device must keep the first two all the same.
  workDir->Write("ini/1203.yaml",
                 "AI:\n  b: AL0403009,new\n  c: AL0403003,C\nALARM:\n  y: AL0101002\n");
  ConfigureLogged(mode1);
  EXPECT_EQ(device->aiChannels, (AiChannelMap{{"a", {"AL0403001", "A"}},
                                              {"b", {"AL0403009", "new"}},
                                              {"c", {"AL0403003", "C"}}}));
  EXPECT_EQ(device->signalAlarmIds, (TextMap{{"x", "AL0101001"}, {"y", "AL0101002"}}));
  EXPECT_EQ(device->upThresholds.size(), 2u) << "mode 1 leaves the threshold tables alone";

  ConfigureLogged(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
      "3": {"ID": "AL09", "SignalName": "s3", "UpValue": 3, "UpReconverValue": 3, "UpAlarmLevel": 3}}})");
  // The rules of s1 and s2 are gone because mode 5 starts from empty tables.
  EXPECT_EQ(device->upThresholds, (ThresholdTable{{"s3", {"AL09001", 3, 3, false, 3}}}));
  EXPECT_EQ(device->aiChannels.size(), 3u);
}

// A parser or JSON error leaves InitSetting: the host's Modbus base is not
// initialised ("slave" stays at its default) and what was stored stays.
TEST_F(Settings, ErrorsPropagateAndSkipTheModbusBase) {
  {
    SCOPED_TRACE("mode 2, malformed YAML");
    FreshDevice();
    workDir->Write("ini/1203.yaml", "AI: [unclosed\n");
    test::CapturedOutput out;
    EXPECT_THROW(Configure(ParseJson(R"({"appSetting": {"b_mode": 2}, "slave": 7})")),
                 YAML::Exception);
    // "after load" is missing because the parser throws while reading the file.
    EXPECT_EQ(From(out.Lines(), "parse ini/yaml filename:./ini/1203.yaml"),
              (Lines{"parse ini/yaml filename:./ini/1203.yaml", "before load"}));
    // The mode is assigned before the rule file is looked for, so it survives the failure.
    EXPECT_EQ(device->b_mode_, 2);
    EXPECT_EQ(device->slaveAddress, 1);
    // 1203.yaml is probed before 1203.ini, so if it stayed, the next block would read the
    // malformed YAML again.
    std::filesystem::remove(workDir->path() + "/ini/1203.yaml");
  }
  {
    SCOPED_TRACE("mode 1, INI without AI");
    FreshDevice();
    workDir->Write("ini/1203.ini", "[ALARM]\nx=AL0101001\n");
    test::CapturedOutput out;
    EXPECT_THROW(Configure(ParseJson(R"({"slave": 7})")), boost::property_tree::ptree_bad_path);
    // The AI section is looked up first, so the load fails before ALARM is stored.
    EXPECT_TRUE(device->signalAlarmIds.empty());
    EXPECT_EQ(device->slaveAddress, 1);
  }
  {
    SCOPED_TRACE("mode 3, a SignalName that is an array");
    FreshDevice();
    // Overwrites the INI file of the previous block; mode 3 needs no AI section.
    workDir->Write("ini/1203.ini", "[ALARM]\nx_1=AL0101001,upper\n");
    test::CapturedOutput out;
    EXPECT_THROW(Configure(ParseJson(R"({"appSetting": {"b_mode": 3}, "slave": 7,
        "thresholdSetting": {"AL0101001": {"SignalName": [1]}}})")),
                 Json::LogicError);
    // The rule file is loaded before thresholdSetting is read, so its entry is already stored when
    // the array fails to convert to a string.
    EXPECT_EQ(device->signalAlarmIds, (TextMap{{"x_1", "AL0101001,upper"}}));
    EXPECT_EQ(device->slaveAddress, 1);
  }
  {
    SCOPED_TRACE("mode 5, an ID that is an object");
    FreshDevice();
    test::CapturedOutput out;
    // The INI file of the previous block is still there, which does no harm because mode 5 needs
    // no section of it. Member "a" is read before "b", so one rule is stored when the object ID
    // throws.
    EXPECT_THROW(Configure(ParseJson(R"({"appSetting": {"b_mode": 5}, "slave": 7,
        "thresholdSetting": {
          "a": {"ID": "AL07", "SignalName": "s", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1},
          "b": {"ID": {}, "SignalName": "t"}}})")),
                 Json::LogicError);
    EXPECT_EQ(device->upThresholds.size(), 1u);
    EXPECT_EQ(device->slaveAddress, 1);
  }
  {
    SCOPED_TRACE("b_mode that is an object");
    FreshDevice();
    test::CapturedOutput out;
    EXPECT_THROW(Configure(ParseJson(R"({"appSetting": {"b_mode": {"v": 3}}, "slave": 7})")),
                 Json::LogicError);
    // The conversion fails before the mode is assigned and before anything is printed or probed.
    EXPECT_EQ(device->b_mode_, 1);
    EXPECT_EQ(device->slaveAddress, 1);
    EXPECT_TRUE(out.Lines().empty());
  }
}

}  // namespace
}  // namespace korvane
