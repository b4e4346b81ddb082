// The MQTT publish policy without a broker: the deadbands, which keys a
// round's values message carries, when the document is due, and the
// values read from a record and written as text.
#include "outputs/mqtt/publish_policy.h"
#include "outputs/mqtt/values.h"
#include "tests/outputs/mqtt_records.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <sstream>

namespace korvane::test {
namespace {

using mqtt::DevicePolicy;
using mqtt::Reading;
using namespace std::chrono_literals;

size_t Key(const std::string& name) {
  for (size_t i = 0; i < mqtt::kValueKeys; ++i)
    if (name == mqtt::kValueTable[i].key) return i;
  ADD_FAILURE() << "no key " << name;
  return 0;
}

// A steady reading: every value where a meter has it.
Reading Base() {
  Reading r;
  for (size_t i = 0; i < mqtt::kValueKeys; ++i) r.numbers[i] = 100.0;
  r.numbers[Key("voltage_a")] = 230.0;
  r.numbers[Key("frequency")] = 50.0;
  r.numbers[Key("current_a")] = 40.0;
  r.numbers[Key("current_n")] = 0.0;
  r.numbers[Key("power")] = 27.0;
  r.numbers[Key("power_factor")] = 0.95;
  r.numbers[Key("energy")] = 1234.5;
  r.numbers[Key("temperature")] = 27.0;
  return r;
}

// One key moved from the base by `by`: whether the next round sends it.
TEST(MqttPolicy, EachKeyIsSentOnlyBeyondItsDeadband) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* key;
    double to;
    bool sent;
  } cases[] = {
      {"voltage_a", 232.29, false},  // 1 % of 230 is 2.3
      {"voltage_a", 232.31, true},
      {"voltage_a", 227.69, true},
      {"frequency", 50.019, false},  // 0.02 Hz
      {"frequency", 49.979, true},
      {"current_a", 40.39, false},  // 1 % of 40 is 0.4
      {"current_a", 40.41, true},
      {"current_n", 0.009, false},  // near zero the floor holds: 0.01 A
      {"current_n", 0.011, true},
      {"power", 27.26, false},  // 1 % of 27 kW
      {"power", 26.72, true},
      {"power_factor", 0.959, false},  // 0.01
      {"power_factor", 0.961, true},
      {"energy", 1234.59, false},  // 0.1 kWh
      {"energy", 1234.61, true},
      {"temperature", 27.0, false},  // whole degrees: every change
      {"temperature", 28.0, true},
      {"voltage_a", nan, true},  // a value that stops being a number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " to " + std::to_string(c.to));
    DevicePolicy policy;
    const auto t0 = DevicePolicy::Clock::time_point{} + 1h;
    bool full = false;
    EXPECT_EQ(policy.TakeValues(Base(), t0, full).numbers.count(), mqtt::kValueKeys);
    EXPECT_TRUE(full);
    Reading next = Base();
    next.numbers[Key(c.key)] = c.to;
    const mqtt::ValuesSelection keys = policy.TakeValues(next, t0 + 1s, full);
    EXPECT_FALSE(full);
    EXPECT_EQ(keys.numbers.count(), c.sent ? 1u : 0u);
    EXPECT_EQ(keys.numbers[Key(c.key)], c.sent);
    EXPECT_TRUE(keys.alarms.none());
  }
}

// The band is around the value last sent, not the last read: a slow drift
// is sent once it has added up, and a value that came back is not sent.
TEST(MqttPolicy, ASlowDriftIsSentOnceItAddsUp) {
  DevicePolicy policy;
  const auto t0 = DevicePolicy::Clock::time_point{} + 1h;
  bool full = false;
  policy.TakeValues(Base(), t0, full);
  Reading r = Base();
  const size_t v = Key("voltage_a");
  std::vector<bool> sent;
  for (int round = 1; round <= 6; ++round) {
    r.numbers[v] = 230.0 + 0.5 * round;  // 2.3 V is passed at round 5
    sent.push_back(policy.TakeValues(r, t0 + std::chrono::seconds(round), full).numbers[v]);
  }
  EXPECT_EQ(sent, (std::vector<bool>{false, false, false, false, true, false}));
  r.numbers[v] = 232.5;  // back to what was sent
  EXPECT_TRUE(policy.TakeValues(r, t0 + 7s, full).Empty());
}

TEST(MqttPolicy, EveryAlarmBitChangeIsSentAndFullMessagesComeOnSchedule) {
  mqtt::PolicySettings settings;
  settings.valuesFullEvery = 300s;
  DevicePolicy policy(settings);
  const auto t0 = DevicePolicy::Clock::time_point{} + 1h;
  bool full = false;
  policy.TakeValues(Base(), t0, full);
  Reading r = Base();
  r.alarms[0] = r.alarms[52] = true;
  mqtt::ValuesSelection keys = policy.TakeValues(r, t0 + 1s, full);
  EXPECT_EQ(keys.alarms.count(), 2u);
  EXPECT_TRUE(keys.alarms[0] && keys.alarms[52]);
  r.alarms[0] = false;  // cleared in the next round
  keys = policy.TakeValues(r, t0 + 2s, full);
  EXPECT_EQ(keys.alarms.count(), 1u);
  EXPECT_TRUE(keys.alarms[0]);
  EXPECT_TRUE(policy.TakeValues(r, t0 + 299s, full).Empty());
  EXPECT_FALSE(full);
  keys = policy.TakeValues(r, t0 + 300s, full);
  EXPECT_TRUE(full);
  EXPECT_EQ(keys.numbers.count(), mqtt::kValueKeys);
  EXPECT_EQ(keys.alarms.count(), mqtt::kAlarmKeys);

  settings.valuesFullEvery = 0s;  // always full
  DevicePolicy always(settings);
  for (int i = 0; i < 3; ++i) {
    always.TakeValues(Base(), t0 + std::chrono::seconds(i), full);
    EXPECT_TRUE(full);
  }
}

TEST(MqttPolicy, TheDocumentIsDueOnItsScheduleAndAtOnceOnAnAlarmChange) {
  mqtt::PolicySettings settings;
  settings.documentEvery = 300s;
  DevicePolicy policy(settings);
  const auto t0 = DevicePolicy::Clock::time_point{} + 1h;
  const Reading quiet = Base();
  EXPECT_TRUE(policy.DocumentDue(quiet, t0));  // the first round
  policy.DocumentSent(quiet, t0);
  EXPECT_FALSE(policy.DocumentDue(quiet, t0 + 299s));
  EXPECT_TRUE(policy.DocumentDue(quiet, t0 + 300s));

  // An alarm event, or an alarm bit the last document did not have.
  policy.AlarmChanged();
  EXPECT_TRUE(policy.DocumentDue(quiet, t0 + 1s));
  policy.DocumentSent(quiet, t0 + 1s);
  EXPECT_FALSE(policy.DocumentDue(quiet, t0 + 2s));
  Reading alarm = quiet;
  alarm.alarms[31] = true;
  EXPECT_TRUE(policy.DocumentDue(alarm, t0 + 2s));
  policy.DocumentSent(alarm, t0 + 2s);
  EXPECT_FALSE(policy.DocumentDue(alarm, t0 + 3s));
  EXPECT_TRUE(policy.DocumentDue(quiet, t0 + 3s));  // and when it clears

  settings.documentEvery = 0s;  // every round
  DevicePolicy every(settings);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(every.DocumentDue(quiet, t0 + std::chrono::seconds(i)));
    every.DocumentSent(quiet, t0 + std::chrono::seconds(i));
  }
}

// Every key read from where the record holds it, by a record written
// independently of ReadValues.
TEST(MqttValues, ReadFromTheRecordAndWritten) {
  KORVANE_Data_t record{};
  std::map<std::string, double> expected;
  for (size_t i = 0; i < mqtt::kValueKeys; ++i) {
    // A value of its own per key, exact in float32 and in hundredths.
    const double value = 10.0 + static_cast<double>(i) + 0.25;
    const std::string key = mqtt::kValueTable[i].key;
    SetValue(record, key, key == "temperature" ? 31.0 : value);
    expected[key] = key == "temperature" ? 31.0 : value;
  }
  SetAlarmBit(record, 5, true);
  SetAlarmBit(record, 40, true);
  // The keys name the registers they read.
  struct Where {
    const char* key;
    size_t offset;
  };
  for (const Where& w : {Where{"voltage_a", offsetof(KORVANE_Data_t, inlineBasic)},
                         Where{"frequency", offsetof(KORVANE_Data_t, inlineBasic) + 24},
                         Where{"power", offsetof(KORVANE_Data_t, inlineBasic) + 52},
                         Where{"power_factor", offsetof(KORVANE_Data_t, inlineBasic) + 100},
                         Where{"energy", offsetof(KORVANE_Data_t, inlineEnergy) + 12},
                         Where{"current_n", offsetof(KORVANE_Data_t, inlineSupplement) + 8},
                         Where{"temperature", offsetof(KORVANE_Data_t, cabinetTemperature)}})
    EXPECT_EQ(mqtt::kValueTable[Key(w.key)].row.offset, w.offset) << w.key;
  const Reading r = mqtt::ReadValues(record);
  for (size_t i = 0; i < mqtt::kValueKeys; ++i)
    EXPECT_EQ(r.numbers[i], expected[mqtt::kValueTable[i].key]) << mqtt::kValueTable[i].key;
  EXPECT_EQ(r.alarms.count(), 2u);
  EXPECT_TRUE(r.alarms[5] && r.alarms[40]);

  const auto ts = std::chrono::system_clock::time_point{} + 1797892875123ms;
  mqtt::ValuesSelection keys;
  keys.numbers[Key("frequency")] = true;
  keys.alarms[5] = true;
  EXPECT_EQ(mqtt::ValuesPayload(r, keys, false, true, ts),
            R"({"ts":"2026-12-21T22:41:15.123Z","clock_stepped":true,"frequency":16.250,)"
            R"("alarm_05":true})");
  Json::Value full;
  std::istringstream in(mqtt::ValuesPayload(r, mqtt::ValuesSelection::All(), true, false, ts));
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &full, nullptr));
  EXPECT_EQ(full["full"], true);
  EXPECT_FALSE(full.isMember("clock_stepped"));
  EXPECT_EQ(full.size(), 2 + mqtt::kValueKeys + mqtt::kAlarmKeys);
  EXPECT_EQ(full["energy"].asDouble(), expected["energy"]);
  EXPECT_EQ(full["alarm_52"], false);
}

TEST(MqttValues, UtcTextHasMillisecondsAndZ) {
  using std::chrono::system_clock;
  EXPECT_EQ(mqtt::UtcText(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(mqtt::UtcText(system_clock::time_point{} + 951782400999ms),
            "2000-02-29T00:00:00.999Z");
  EXPECT_EQ(mqtt::UtcText(system_clock::time_point{} - 1ms), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace korvane::test
