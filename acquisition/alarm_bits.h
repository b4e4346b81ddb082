// The meter's alarm bits: one row per bit that is shown and reported, in
// report order (the 31 meter-word bits, the two module alarms, slaves 17-20,
// then slaves 1-16). The signal document and the alarm-bit reporting both
// read this table.
#pragma once

#include "acquisition/record.h"

#include <cstddef>
#include <cstdint>

namespace korvane {

struct AlarmBit {
  const char* name;  // signal name, also the rule-file key
  uint16_t offset;   // record offset of the 16-bit register holding the bit
  uint8_t bit;       // bit within that register
};

constexpr size_t kAlarmBitCount = 53;
constexpr size_t kMeterAlarmBits = 31;  // rows 0-30
constexpr size_t kModuleAlarmBits = 2;  // rows 31-32
constexpr size_t kSlaveAlarmBits = 20;  // rows 33-52

extern const AlarmBit kAlarmBits[kAlarmBitCount];

inline bool AlarmBitSet(const KORVANE_Data_t& record, const AlarmBit& row) {
  return WordBit(&record, row.offset, row.bit);
}

}  // namespace korvane
