// The compact measurement message of a meter, `<prefix>/<site id>/<data id>/values`:
// the main quantities under stable English keys, read straight from the
// round's record (not from the document's text), and the alarm bits.
//
// Each key has a deadband: a value is sent again once it has moved beyond
// it since it was last sent. A full message carries every key.
#pragma once

#include "acquisition/alarm_bits.h"
#include "acquisition/record.h"
#include "signals/signal_table.h"

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::mqtt {

using WallClock = std::chrono::system_clock;

// How far a value may move before it is sent again.
struct Deadband {
  enum class Kind : uint8_t {
    Relative,  // `width` times the value last sent, but at least `floor`
    Absolute,  // `width` in the value's unit
  };
  Kind kind = Kind::Absolute;
  double width = 0;
  double floor = 0;

  // Whether `now` is beyond the band around `sent`. A value that becomes or
  // stops being a number (NaN, infinite) has always moved.
  bool Moved(double sent, double now) const;
};

// A number of the values message.
struct ValueKey {
  const char* key;  // "voltage_a"
  SignalRow row;    // where it is in the record, and how it is read
  uint8_t decimals;  // decimals written
  Deadband band;
};

// The numbers, in message order.
inline constexpr size_t kValueKeys = 36;
extern const std::array<ValueKey, kValueKeys> kValueTable;
// The alarm bits follow as alarm_00 … alarm_52, in the order of kAlarmBits.
inline constexpr size_t kAlarmKeys = kAlarmBitCount;

// One round's values.
struct Reading {
  std::array<double, kValueKeys> numbers{};
  std::bitset<kAlarmKeys> alarms;
};

Reading ReadValues(const KORVANE_Data_t& record);

// "alarm_07".
std::string AlarmKey(size_t bit);

// ISO 8601 UTC with milliseconds: "2026-12-21T22:41:15.123Z".
std::string UtcText(WallClock::time_point t);

// The keys of a values message: which numbers and alarm bits it carries.
struct ValuesSelection {
  std::bitset<kValueKeys> numbers;
  std::bitset<kAlarmKeys> alarms;
  bool Empty() const { return numbers.none() && alarms.none(); }
  static ValuesSelection All() {
    ValuesSelection s;
    s.numbers.set();
    s.alarms.set();
    return s;
  }
};

// {"ts":…,"full":true,"clock_stepped":true,"voltage_a":229.69,…,"alarm_00":false}:
// `full` and `clock_stepped` only when true; only the selected keys; a
// value that is not a number as null.
std::string ValuesPayload(const Reading& reading, const ValuesSelection& keys, bool full,
                          bool clockStepped, WallClock::time_point ts);

}  // namespace korvane::mqtt
