// Device configurations of every wrong kind through InitSetting: roots that
// are not objects, "appSetting" and "b_mode" of every kind, and
// "thresholdSetting" entries and settings of every kind in modes 3 and 5.
// A member that has no text fails naming the member, keeps what the tables
// held and skips the host's Modbus base; everything else is read as its
// text or skipped.
#include "tests/support/device_fixture.h"
#include "tests/support/rule_tables.h"

#include <climits>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace korvane {

namespace test {
namespace {

using Lines = std::vector<std::string>;

// Builds the log expected when no rule file exists: four paths directly under ini, four in the
// mode's own folder, then the not-found line and a parse line with an empty file name. The order
// counts, since the tests compare whole logs. The keyword depends on the mode: "pandry" for 3,
// "mistrel" for 2, "corvala" for 1 and 5.
Lines Probes(const std::string& keyword) {
  const std::string folder = "./ini/" + keyword + "/";
  Lines lines;
  for (const std::string& path :
       {std::string("./ini/1203.yaml"), std::string("./ini/1203.ini"),
        std::string("./ini/korvane.yaml"), std::string("./ini/korvane.ini"), folder + "1203.yaml",
        folder + "1203.ini", folder + "korvane.yaml", folder + "korvane.ini"})
    lines.push_back("test ini/yaml:" + path);
  lines.push_back("data_id:1203 model:korvane b ini not found");
  lines.push_back("parse ini/yaml filename:");
  return lines;
}

// What one InitSetting left behind.
struct Attempt {
  bool threw = false;
  std::string error;
  // Filled whether or not the call threw.
  Lines log;
};

const ThresholdRule kOldRule{"AL01001", 1, 1, true, 1};

class ConfigurationInput : public DeviceFixture {
 protected:
  // A device configured before in `mode`, with entries in every table.
  void Preset(int32_t mode) {
    // The tests call this in loops, so each case starts from a new device and nothing stored by
    // the case before can leak in.
    device = std::make_unique<KORVANE>();
    device->Init(controller, dataId, Json::Value(Json::objectValue));
    // The mode is set directly and not through InitSetting, so a case can tell a mode that was
    // kept from one that was read.
    device->b_mode_ = mode;
    device->alarmNames["old"] = "old";
    device->alarmTexts["old"] = "old;";
    device->upThresholds["old"] = kOldRule;
  }

  Attempt Init(const std::string& json) {
    Attempt a;
    const Json::Value config = ParseJson(json);
    // Declared outside the try block, so the lines printed before an exception can still be read
    // after it.
    CapturedOutput out;
    try {
      // Only Json::LogicError counts as a refused configuration. An exception of another type
      // leaves this function and fails the test.
      EXPECT_TRUE(Configure(config));
    } catch (const Json::LogicError& e) {
      a.threw = true;
      a.error = e.what();
    }
    a.log = out.Lines();
    return a;
  }
};

TEST_F(ConfigurationInput, ARootThatIsNoObjectKeepsTheModeAndChangesNothingElse) {
  for (const int32_t mode : {1, 3, 5}) {
    for (const char* root : {"\"appSetting\"", "3", "true", "1e300", "[]"}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode << ", root " << root);
      Preset(mode);
      const Attempt a = Init(root);
      EXPECT_FALSE(a.threw) << a.error;
      EXPECT_EQ(device->b_mode_, mode);
      Lines expected = Probes(mode == 3 ? "pandry" : "corvala");
      // Mode 3 prints "here 1" even with nothing to read; "here 2" and the lines for the entries
      // come only when there is a "thresholdSetting".
      if (mode == 3) expected.push_back("here 1");
      EXPECT_EQ(a.log, expected);
      EXPECT_EQ(device->alarmTexts, (TextMap{{"old", "old;"}}));
      // Mode 5 empties its threshold tables on every call.
      EXPECT_EQ(device->upThresholds.size(), mode == 5 ? 0u : 1u);
    }
  }
}

TEST_F(ConfigurationInput, AppSettingOfEveryKindWithoutAModeKeepsTheMode) {
  for (const char* app : {"null", "true", "3", "\"3\"", "[3]", "{}", "{\"b_mode\": null}"}) {
    SCOPED_TRACE(app);
    // Mode 2 differs from the constructor's default of 1, so a fallback to the default would not
    // pass for a kept mode.
    Preset(2);
    const Attempt a = Init(std::string("{\"appSetting\": ") + app + "}");
    EXPECT_FALSE(a.threw) << a.error;
    EXPECT_EQ(device->b_mode_, 2);
    EXPECT_EQ(a.log, Probes("mistrel")) << "no \"InitSetting\" line";
  }
}

TEST_F(ConfigurationInput, BModeOfEveryKind) {
  const struct {
    // The value goes through its text, and the leading decimal digits of that count: "3.99" gives
    // 3, "0x10" stops at the x and gives 0, and "true" has no digits and gives 0. Numbers beyond
    // the int range end at INT_MAX or INT_MIN.
    const char* bMode;
    int32_t mode;  // after the call
    const char* error;
  } cases[] = {
      // Read as JsonCpp's text of the value.
      {"true", 0, nullptr},
      {"false", 0, nullptr},
      {"1e300", 1, nullptr},  // "1.0000000000000001e+300"
      {"-1e300", -1, nullptr},
      {"18446744073709551615", INT_MAX, nullptr},
      {"-9223372036854775808", INT_MIN, nullptr},
      {"3.99", 3, nullptr},
      {"\"\"", 0, nullptr},
      {"\"0x10\"", 0, nullptr},
      // No text at all.
      {"[3]", 2, "\"b_mode\" of \"appSetting\" is an array, not a string or a number"},
      {"{\"v\": 3}", 2, "\"b_mode\" of \"appSetting\" is an object, not a string or a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bMode);
    // None of the readable cases yields 2, so finding 2 afterwards means that the mode was left
    // alone.
    Preset(2);
    // The "slave" member serves as a marker: the host's Modbus base applies it, so slaveAddress
    // becomes 7 only if InitSetting got that far, and stays 1 otherwise.
    const Attempt a =
        Init(std::string("{\"slave\": 7, \"appSetting\": {\"b_mode\": ") + c.bMode + "}}");
    EXPECT_EQ(device->b_mode_, c.mode);
    if (c.error != nullptr) {
      EXPECT_TRUE(a.threw);
      EXPECT_EQ(a.error, c.error);
      // The mode is read before anything is printed, so a failure here leaves no line at all, not
      // even those of the rule file search.
      EXPECT_TRUE(a.log.empty());
      EXPECT_EQ(device->slaveAddress, 1) << "the host's Modbus base did not run";
    } else {
      EXPECT_FALSE(a.threw) << a.error;
      // The next check reads the first line, so an empty log has to end the test here.
      ASSERT_FALSE(a.log.empty());
      EXPECT_EQ(a.log[0], "InitSetting 1203 b_mode_:" + std::to_string(c.mode));
      EXPECT_EQ(device->slaveAddress, 7);
    }
  }
}

// Entries that are not objects are skipped after their "here" line; the
// four fields are read as the text of whatever scalar they hold.
TEST_F(ConfigurationInput, Mode3EntriesAndFieldsOfEveryScalarKind) {
  Preset(3);
  const Attempt a = Init(R"({"appSetting": {"b_mode": 3}, "thresholdSetting": {
      "A": null, "B": true, "C": 5, "D": [1], "E": "text",
      "F": {"SignalName": true, "NMAlarmID": 7, "ID": -0.5, "SignalNumber": false},
      "G": {"SignalName": null, "NMAlarmID": "", "ID": null, "SignalNumber": "S"}}})");
  EXPECT_FALSE(a.threw) << a.error;
  const Lines expected = {"here 1",
                          "here 2",
                          "here A",
                          "here B",
                          "here C",
                          "here D",
                          "here E",
                          "here F",
                          "pandry:F:7;-0.5;false; level:0 value:0",
                          "here G",
                          "1203 ID is missing",
                          "pandry:G:;;S; level:0 value:0"};
  // The log starts with other lines, such as the rule file search, so only its tail is compared.
  EXPECT_EQ(Lines(a.log.end() - static_cast<long>(expected.size()), a.log.end()), expected);
  // G has a null "SignalName" and gets no name, while F's true is stored as the text "true".
  EXPECT_EQ(device->alarmNames, (TextMap{{"F", "true"}, {"old", "old"}}));
  // G is stored although its "ID" is reported missing: null and "" both become empty parts, which
  // gives ";;S;". The old entries stay, since mode 3 adds to its tables without emptying them.
  EXPECT_EQ(device->alarmTexts, (TextMap{{"F", "7;-0.5;false;"}, {"G", ";;S;"}, {"old", "old;"}}));
}

TEST_F(ConfigurationInput, Mode3FieldsWithoutTextFailNamingTheField) {
  const struct {
    const char* field;
    const char* value;
    const char* error;
  } cases[] = {
      {"SignalName", "[]", "\"SignalName\" of \"thresholdSetting\" entry \"B\" is an array"},
      {"NMAlarmID", "{}", "\"NMAlarmID\" of \"thresholdSetting\" entry \"B\" is an object"},
      {"ID", "[1, 2]", "\"ID\" of \"thresholdSetting\" entry \"B\" is an array"},
      {"SignalNumber", "{\"n\": 1}",
       "\"SignalNumber\" of \"thresholdSetting\" entry \"B\" is an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Preset(3);
    // JsonCpp walks members in key order, so the valid entry A is stored before B fails. The
    // literal ends inside the opening quote of B's only field, whose name and value come from the
    // case.
    const Attempt a = Init(std::string(R"({"slave": 7, "appSetting": {"b_mode": 3},
        "thresholdSetting": {"A": {"SignalName": "a", "NMAlarmID": 1, "ID": 2, "SignalNumber": 3},
                             "B": {")") +
                           c.field + "\": " + c.value + "}}}");
    EXPECT_TRUE(a.threw);
    EXPECT_EQ(a.error, std::string(c.error) + ", not a string or a number");
    // The entry before it stays stored; the host's Modbus base did not run.
    EXPECT_EQ(device->alarmTexts, (TextMap{{"A", "1;2;3;"}, {"old", "old;"}}));
    EXPECT_EQ(device->slaveAddress, 1);
  }
}

// Entries that are not objects are skipped; "ID", "SignalName" and the
// settings are read as the text of whatever scalar they hold.
TEST_F(ConfigurationInput, Mode5EntriesAndSettingsOfEveryScalarKind) {
  Preset(5);
  const Attempt a = Init(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
      "a": null, "b": true, "c": 5, "d": "text", "e": [1],
      "f": {"ID": true, "SignalName": 12,
            "UpValue": true, "UpReconverValue": "1", "UpAlarmLevel": 2.5,
            "LowValue": null, "LowReconverValue": 1, "LowAlarmLevel": 1},
      "g": {"ID": 7, "SignalName": false,
            "Up2Value": -1e300, "Up2ReconverValue": 1e300, "Up2AlarmLevel": "-3"}}})");
  EXPECT_FALSE(a.threw) << a.error;
  // The key is the "SignalName" as text, and the alarm id is the "ID" text followed by 001 for the
  // Up level. UpValue true has no digits and becomes 0, and level 2.5 is cut to 2.
  EXPECT_EQ(device->upThresholds, (ThresholdTable{{"12", {"true001", 0.0f, 1.0f, false, 2}}}));
  const float inf = std::numeric_limits<float>::infinity();
  // Values of 1e300 exceed the range of a float and are stored as infinities with their sign. The
  // Up2 level adds 002 to the id, so "ID" 7 gives 7002.
  EXPECT_EQ(device->up2Thresholds, (ThresholdTable{{"false", {"7002", -inf, inf, false, -3}}}));
  EXPECT_TRUE(device->lowThresholds.empty()) << "a null setting leaves the level out";
  EXPECT_TRUE(device->low2Thresholds.empty());
}

TEST_F(ConfigurationInput, Mode5SettingsWithoutTextFailNamingTheSetting) {
  // Settings for the first and the last level, so that entry "a" leaves a row in two tables and
  // shows that both were filled before "b" failed.
  const char* const kComplete =
      R"("UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1, "Low2Value": 0, )"
      R"("Low2ReconverValue": 1, "Low2AlarmLevel": 1)";
  // The messages name an entry in two ways: by its key while "ID" and "SignalName" are being read,
  // and by its ID once the settings are read.
  const struct {
    const char* entry;
    const char* error;
  } cases[] = {
      {R"("ID": [7], "SignalName": "s")", "\"ID\" of \"thresholdSetting\" entry \"b\" is an array"},
      {R"("ID": "AL08", "SignalName": {})",
       "\"SignalName\" of \"thresholdSetting\" entry \"b\" is an object"},
      {R"("ID": "AL08", "SignalName": "s", "UpValue": [], "UpReconverValue": 1, "UpAlarmLevel": 1)",
       "\"UpValue\" of the \"thresholdSetting\" entry with ID \"AL08\" is an array"},
      {R"("ID": "AL08", "SignalName": "s", "Low2Value": 1, "Low2ReconverValue": 1,
          "Low2AlarmLevel": {"level": 1})",
       "\"Low2AlarmLevel\" of the \"thresholdSetting\" entry with ID \"AL08\" is an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Preset(5);
    const Attempt a = Init(std::string(R"({"slave": 7, "appSetting": {"b_mode": 5},
        "thresholdSetting": {"a": {"ID": "AL07", "SignalName": "t", )") +
                           kComplete + R"(}, "b": {)" + c.entry + "}}}");
    EXPECT_TRUE(a.threw);
    EXPECT_EQ(a.error, std::string(c.error) + ", not a string or a number");
    // The tables were emptied and the entry before it stored.
    EXPECT_EQ(device->upThresholds, (ThresholdTable{{"t", {"AL07001", 1, 1, false, 1}}}));
    // No row for "s" may appear: in the last case two of its three Low2 settings are readable, yet
    // the level is not stored without the third.
    EXPECT_EQ(device->low2Thresholds, (ThresholdTable{{"t", {"AL07004", 0, 1, false, 1}}}));
    EXPECT_EQ(device->slaveAddress, 1);
  }
}

}  // namespace
}  // namespace test
}  // namespace korvane
