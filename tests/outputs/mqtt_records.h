// Test support for the MQTT values: a record with chosen values, written
// register by register as the meter's answers fill it.
#pragma once

#include "acquisition/alarm_bits.h"
#include "acquisition/record.h"
#include "outputs/mqtt/values.h"

#include <cmath>
#include <cstring>
#include <string>

namespace korvane::test {

inline void PutU16(KORVANE_Data_t& record, size_t offset, uint16_t v) {
  std::memcpy(reinterpret_cast<unsigned char*>(&record) + offset, &v, sizeof v);
}

// Puts `value` where the values key reads it: a float32 pair (high word
// first), an energy in hundredths, or a whole register.
inline void SetValue(KORVANE_Data_t& record, const std::string& key, double value) {
  for (const mqtt::ValueKey& k : mqtt::kValueTable) {
    if (key != k.key) continue;
    uint32_t bits = 0;
    if (k.row.kind == SignalKind::FloatPair) {
      const float f = static_cast<float>(value);
      std::memcpy(&bits, &f, sizeof bits);
    } else if (k.row.kind == SignalKind::EnergyPair) {
      bits = static_cast<uint32_t>(static_cast<int32_t>(std::lround(value * 100.0)));
    } else {
      PutU16(record, k.row.offset, static_cast<uint16_t>(value));
      return;
    }
    PutU16(record, k.row.offset, static_cast<uint16_t>(bits >> 16));
    PutU16(record, k.row.offset + 2, static_cast<uint16_t>(bits & 0xFFFF));
    return;
  }
}

inline void SetAlarmBit(KORVANE_Data_t& record, size_t bit, bool on) {
  const AlarmBit& row = kAlarmBits[bit];
  uint16_t word;
  std::memcpy(&word, reinterpret_cast<const unsigned char*>(&record) + row.offset, sizeof word);
  word = on ? static_cast<uint16_t>(word | (1u << row.bit))
            : static_cast<uint16_t>(word & ~(1u << row.bit));
  PutU16(record, row.offset, word);
}

}  // namespace korvane::test
