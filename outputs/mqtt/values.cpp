/*
 * Decodes a measurement record into numbers and alarm bits, decides whether a number has moved
 * enough to be sent again, and writes the chosen keys as one JSON object. ReadValues fills a
 * Reading, Deadband::Moved compares two numbers, and ValuesPayload turns a Reading into text.
 * Position i means the same quantity in kValueTable, Reading::numbers and
 * ValuesSelection::numbers, so reordering the table moves all three together. Nothing is
 * remembered between calls: the caller keeps the values last sent.
 */
#include "outputs/mqtt/values.h"

#include "base/words.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <ctime>

namespace korvane::mqtt {

bool Deadband::Moved(double sent, double now) const {
  // Two NaNs count as unmoved, so a value that stays unreadable is not reported again and again.
  if (std::isnan(sent) || std::isnan(now)) return std::isnan(sent) != std::isnan(now);
  // Infinities are compared directly because inf - inf is NaN, which would never exceed the band.
  if (std::isinf(sent) || std::isinf(now)) return sent != now;
  // With kVolts, 230 sent allows 2.3, so 232 stays and 232.5 has moved; 0 sent allows the floor of
  // 0.1, where 1% alone would let any change through.
  const double allowed = kind == Kind::Relative ? std::max(width * std::fabs(sent), floor) : width;
  return std::fabs(now - sent) > allowed;
}

namespace {

using K = Deadband::Kind;
// The floor takes over below 10 V, where 1% is less than 0.1.
constexpr Deadband kVolts{K::Relative, 0.01, 0.1};
constexpr Deadband kAmps{K::Relative, 0.01, 0.01};
constexpr Deadband kKilo{K::Relative, 0.01, 0.01};  // kW, kvar, kVA
constexpr Deadband kHertz{K::Absolute, 0.02, 0};
constexpr Deadband kFactor{K::Absolute, 0.01, 0};
constexpr Deadband kEnergy{K::Absolute, 0.1, 0};  // kWh, kvarh
constexpr Deadband kDegrees{K::Absolute, 0.5, 0};

constexpr const SignalRow& E(size_t i) { return kElectricalSignals[i]; }

}  // namespace

// Rows of kElectricalSignals: 0-5 voltages, 6 frequency, 7-9 currents,
// 10-13 active, 14-17 reactive, 18-21 apparent powers, 22-25 power
// factors, 26-29 active and 30-33 reactive energies, 36 the neutral.
const std::array<ValueKey, kValueKeys> kValueTable = {{
    {"voltage_a", E(0), 2, kVolts},
    {"voltage_b", E(1), 2, kVolts},
    {"voltage_c", E(2), 2, kVolts},
    {"voltage_ab", E(3), 2, kVolts},
    {"voltage_bc", E(4), 2, kVolts},
    {"voltage_ca", E(5), 2, kVolts},
    {"frequency", E(6), 3, kHertz},
    {"current_a", E(7), 2, kAmps},
    {"current_b", E(8), 2, kAmps},
    {"current_c", E(9), 2, kAmps},
    {"current_n", E(36), 2, kAmps},
    {"power_a", E(10), 3, kKilo},
    {"power_b", E(11), 3, kKilo},
    {"power_c", E(12), 3, kKilo},
    {"power", E(13), 3, kKilo},
    {"reactive_power_a", E(14), 3, kKilo},
    {"reactive_power_b", E(15), 3, kKilo},
    {"reactive_power_c", E(16), 3, kKilo},
    {"reactive_power", E(17), 3, kKilo},
    {"apparent_power_a", E(18), 3, kKilo},
    {"apparent_power_b", E(19), 3, kKilo},
    {"apparent_power_c", E(20), 3, kKilo},
    {"apparent_power", E(21), 3, kKilo},
    {"power_factor_a", E(22), 3, kFactor},
    {"power_factor_b", E(23), 3, kFactor},
    {"power_factor_c", E(24), 3, kFactor},
    {"power_factor", E(25), 3, kFactor},
    {"energy_a", E(26), 2, kEnergy},
    {"energy_b", E(27), 2, kEnergy},
    {"energy_c", E(28), 2, kEnergy},
    {"energy", E(29), 2, kEnergy},
    {"reactive_energy_a", E(30), 2, kEnergy},
    {"reactive_energy_b", E(31), 2, kEnergy},
    {"reactive_energy_c", E(32), 2, kEnergy},
    {"reactive_energy", E(33), 2, kEnergy},
    {"temperature", kCabinetSignals[0], 0, kDegrees},
}};

Reading ReadValues(const KORVANE_Data_t& record) {
  Reading r;
  for (size_t i = 0; i < kValueKeys; ++i) {
    const SignalRow& row = kValueTable[i].row;
    switch (row.kind) {
      case SignalKind::FloatPair:
        r.numbers[i] = FloatPairValue(&record, row.offset);
        break;
      // Dividing by a double keeps the fraction: 12345 becomes 123.45.
      case SignalKind::EnergyPair:
        // The register's hundredths, which the document rounds to whole units.
        r.numbers[i] = LoadWordPairInt(&record, row.offset) / 100.0;
        break;
      default:
        r.numbers[i] = UnscaledValue(LoadU16(&record, row.offset));
        break;
    }
  }
  // The position in kAlarmBits becomes the number in the alarm key.
  for (size_t i = 0; i < kAlarmKeys; ++i) r.alarms[i] = AlarmBitSet(record, kAlarmBits[i]);
  return r;
}

std::string AlarmKey(size_t bit) {
  char key[16];
  std::snprintf(key, sizeof key, "alarm_%02zu", bit);
  return key;
}

std::string UtcText(WallClock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  // Floor division, so that a time before 1970 keeps 0-999 milliseconds.
  std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000);
  // The remainder has the sign of the count: -1 ms gives 0 seconds and -1, corrected below to
  // second -1 and 999 ms, that is 1969-12-31T23:59:59.999Z.
  long milli = static_cast<long>(ms.count() % 1000);
  if (milli < 0) {
    milli += 1000;
    --seconds;
  }
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
  return text;
}

std::string ValuesPayload(const Reading& reading, const ValuesSelection& keys, bool full,
                          bool clockStepped, WallClock::time_point ts) {
  // The timestamp is always written first, so each later member can start with a comma.
  std::string text = "{\"ts\":\"" + UtcText(ts) + "\"";
  if (full) text += ",\"full\":true";
  if (clockStepped) text += ",\"clock_stepped\":true";
  char number[64];
  for (size_t i = 0; i < kValueKeys; ++i) {
    if (!keys.numbers[i]) continue;
    text += ",\"";
    text += kValueTable[i].key;
    text += "\":";
    const double v = reading.numbers[i];
    if (std::isfinite(v)) {
      // The test is on the rounded text, not on v: with two decimals, -0.004 prints as "-0.00" and
      // 0.004 as "0.00", and both are sent as 0.
      std::snprintf(number, sizeof number, "%.*f", kValueTable[i].decimals, v);
      // "-0.00" is a zero.
      text += std::strtod(number, nullptr) == 0.0 ? "0" : number;
    } else {
      text += "null";
    }
  }
  for (size_t i = 0; i < kAlarmKeys; ++i) {
    if (!keys.alarms[i]) continue;
    text += ",\"" + AlarmKey(i) + "\":";
    text += reading.alarms[i] ? "true" : "false";
  }
  text += "}";
  return text;
}

}  // namespace korvane::mqtt
