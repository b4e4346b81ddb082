// The meter's polling round: fifteen register reads, each stored unchanged
// over its place in the record.
#pragma once

#include "acquisition/record.h"

#include <cstddef>
#include <cstdint>

namespace korvane {

struct RegisterBlock {
  int32_t step;     // pollStep while the response is awaited
  uint16_t start;   // first register
  uint16_t count;   // registers read
  uint16_t offset;  // record offset of the copy
};

constexpr int32_t kFirstStep = 11;
constexpr int32_t kLastStep = 25;
constexpr int32_t kStepWriteSingle = 206;
constexpr int32_t kStepWriteMultiple = 210;
constexpr size_t kBlockCount = 15;

inline constexpr RegisterBlock kRegisterBlocks[kBlockCount] = {
    {11, 256, 84, offsetof(KORVANE_Data_t, inlineBasic)},
    {12, 424, 4, offsetof(KORVANE_Data_t, cabinetTemperature)},
    {13, 434, 2, offsetof(KORVANE_Data_t, meterAlarmHigh)},
    {14, 432, 2, offsetof(KORVANE_Data_t, moduleAlarm)},
    {15, 512, 6, offsetof(KORVANE_Data_t, thd)},
    {16, 518, 62, offsetof(KORVANE_Data_t, voltageHarmonicsA)},
    {17, 580, 62, offsetof(KORVANE_Data_t, voltageHarmonicsB)},
    {18, 642, 62, offsetof(KORVANE_Data_t, voltageHarmonicsC)},
    {19, 704, 62, offsetof(KORVANE_Data_t, currentHarmonicsA)},
    {20, 766, 62, offsetof(KORVANE_Data_t, currentHarmonicsB)},
    {21, 828, 62, offsetof(KORVANE_Data_t, currentHarmonicsC)},
    {22, 1268, 24, offsetof(KORVANE_Data_t, fundamentalPower)},
    {23, 1292, 24, offsetof(KORVANE_Data_t, harmonicPower)},
    {24, 438, 1, offsetof(KORVANE_Data_t, slaveCommHigh)},
    {25, 439, 1, offsetof(KORVANE_Data_t, slaveCommLow)},
};

// The table is contiguous in steps and tiles the record from byte 4 to the
// time stamp without a gap or an overlap.
constexpr bool RegisterMapTilesRecord() {
  size_t next = offsetof(KORVANE_Data_t, inlineBasic);
  for (size_t i = 0; i < kBlockCount; ++i) {
    const RegisterBlock& b = kRegisterBlocks[i];
    if (b.step != kFirstStep + static_cast<int32_t>(i) || b.offset != next) return false;
    next += size_t{b.count} * 2;
  }
  return next == offsetof(KORVANE_Data_t, roundTime);
}
static_assert(RegisterMapTilesRecord(), "register map and record layout disagree");
static_assert(kRegisterBlocks[kBlockCount - 1].step == kLastStep);

// The block awaited in a round step, or nullptr for any other step.
inline const RegisterBlock* BlockForStep(int32_t step) {
  if (step < kFirstStep || step > kLastStep) return nullptr;
  return &kRegisterBlocks[step - kFirstStep];
}

}  // namespace korvane
