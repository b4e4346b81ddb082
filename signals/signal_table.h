// The signals of the document, declared once: each row names a signal, the
// record field it is decoded from and how. The block decoders, the document
// builder and anything that needs a signal's source read these tables; the
// alarm rows live in acquisition/alarm_bits.h.
#pragma once

#include "acquisition/alarm_bits.h"
#include "acquisition/record.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace korvane {

enum class SignalKind : uint8_t {
  FloatPair,   // float32 from a register pair, high word first: real
  EnergyPair,  // int32 hundredths from a register pair: integer, / 100 toward zero
  Unscaled,    // uint16 register as float32: real
  Hundredths,  // uint16 register / 100 in float32: real
  IoBit,       // one bit of a register: integer 0 or 1
  AlarmState,  // one bit of a register: "正常" / "告警", repeated in "AlertArray"
  UpdateTime,  // the record's round time as text
};

struct SignalRow {
  const char* name;  // the member name; for the electrical block a format of (prefix, side)
  uint16_t offset;   // record offset of the register or of the first register of the pair
  uint8_t bit;       // IoBit, AlarmState: the bit within the register
  SignalKind kind;
};

// The electrical block (registers 256-339), in the order the three block
// decoders write it: 26 of _korvane_Inline, 8 of _korvane_InlineE, 8 of
// _korvane_InlineS. Each format takes (prefix, side) in its leading "%s%s".
// clang-format off: one signal per line, as the tables read
inline constexpr SignalRow kElectricalSignals[] = {
    {"%s%s面进线A相电压", offsetof(KORVANE_Data_t, inlineBasic) + 0, 0, SignalKind::FloatPair},
    {"%s%s面进线B相电压", offsetof(KORVANE_Data_t, inlineBasic) + 4, 0, SignalKind::FloatPair},
    {"%s%s面进线C相电压", offsetof(KORVANE_Data_t, inlineBasic) + 8, 0, SignalKind::FloatPair},
    {"%s%s面进线AB线电压", offsetof(KORVANE_Data_t, inlineBasic) + 12, 0, SignalKind::FloatPair},
    {"%s%s面进线BC线电压", offsetof(KORVANE_Data_t, inlineBasic) + 16, 0, SignalKind::FloatPair},
    {"%s%s面进线CA线电压", offsetof(KORVANE_Data_t, inlineBasic) + 20, 0, SignalKind::FloatPair},
    {"%s%s面进线频率", offsetof(KORVANE_Data_t, inlineBasic) + 24, 0, SignalKind::FloatPair},
    {"%s%s面进线A相电流", offsetof(KORVANE_Data_t, inlineBasic) + 28, 0, SignalKind::FloatPair},
    {"%s%s面进线B相电流", offsetof(KORVANE_Data_t, inlineBasic) + 32, 0, SignalKind::FloatPair},
    {"%s%s面进线C相电流", offsetof(KORVANE_Data_t, inlineBasic) + 36, 0, SignalKind::FloatPair},
    {"%s%s面进线A相有功功率", offsetof(KORVANE_Data_t, inlineBasic) + 40, 0, SignalKind::FloatPair},
    {"%s%s面进线B相有功功率", offsetof(KORVANE_Data_t, inlineBasic) + 44, 0, SignalKind::FloatPair},
    {"%s%s面进线C相有功功率", offsetof(KORVANE_Data_t, inlineBasic) + 48, 0, SignalKind::FloatPair},
    {"%s%s面进线总有功功率", offsetof(KORVANE_Data_t, inlineBasic) + 52, 0, SignalKind::FloatPair},
    {"%s%s面进线A相无功功率", offsetof(KORVANE_Data_t, inlineBasic) + 56, 0, SignalKind::FloatPair},
    {"%s%s面进线B相无功功率", offsetof(KORVANE_Data_t, inlineBasic) + 60, 0, SignalKind::FloatPair},
    {"%s%s面进线C相无功功率", offsetof(KORVANE_Data_t, inlineBasic) + 64, 0, SignalKind::FloatPair},
    {"%s%s面进线总无功功率", offsetof(KORVANE_Data_t, inlineBasic) + 68, 0, SignalKind::FloatPair},
    {"%s%s面进线A相视在功率", offsetof(KORVANE_Data_t, inlineBasic) + 72, 0, SignalKind::FloatPair},
    {"%s%s面进线B相视在功率", offsetof(KORVANE_Data_t, inlineBasic) + 76, 0, SignalKind::FloatPair},
    {"%s%s面进线C相视在功率", offsetof(KORVANE_Data_t, inlineBasic) + 80, 0, SignalKind::FloatPair},
    {"%s%s面进线总视在功率", offsetof(KORVANE_Data_t, inlineBasic) + 84, 0, SignalKind::FloatPair},
    {"%s%s面进线A相功率因数", offsetof(KORVANE_Data_t, inlineBasic) + 88, 0, SignalKind::FloatPair},
    {"%s%s面进线B相功率因数", offsetof(KORVANE_Data_t, inlineBasic) + 92, 0, SignalKind::FloatPair},
    {"%s%s面进线C相功率因数", offsetof(KORVANE_Data_t, inlineBasic) + 96, 0, SignalKind::FloatPair},
    {"%s%s面进线合相功率因数", offsetof(KORVANE_Data_t, inlineBasic) + 100, 0,
     SignalKind::FloatPair},
    {"%s%s面进线A相有功电能", offsetof(KORVANE_Data_t, inlineEnergy) + 0, 0,
     SignalKind::EnergyPair},
    {"%s%s面进线B相有功电能", offsetof(KORVANE_Data_t, inlineEnergy) + 4, 0,
     SignalKind::EnergyPair},
    {"%s%s面进线C相有功电能", offsetof(KORVANE_Data_t, inlineEnergy) + 8, 0,
     SignalKind::EnergyPair},
    {"%s%s面进线总有功电能", offsetof(KORVANE_Data_t, inlineEnergy) + 12, 0,
     SignalKind::EnergyPair},
    {"%s%s面进线A相无功电能", offsetof(KORVANE_Data_t, inlineEnergy) + 16, 0,
     SignalKind::EnergyPair},
    {"%s%s面进线B相无功电能", offsetof(KORVANE_Data_t, inlineEnergy) + 20, 0,
     SignalKind::EnergyPair},
    {"%s%s面进线C相无功电能", offsetof(KORVANE_Data_t, inlineEnergy) + 24, 0,
     SignalKind::EnergyPair},
    {"%s%s面进线总无功电能", offsetof(KORVANE_Data_t, inlineEnergy) + 28, 0,
     SignalKind::EnergyPair},
    {"%s%s面进线零地电压", offsetof(KORVANE_Data_t, inlineSupplement) + 0, 0,
     SignalKind::FloatPair},
    {"%s%s面进线漏电", offsetof(KORVANE_Data_t, inlineSupplement) + 4, 0, SignalKind::FloatPair},
    {"%s%s面进线零线电流", offsetof(KORVANE_Data_t, inlineSupplement) + 8, 0,
     SignalKind::FloatPair},
    {"%s%s面进线电压不平衡", offsetof(KORVANE_Data_t, inlineSupplement) + 12, 0,
     SignalKind::FloatPair},
    {"%s%s面进线电流不平衡", offsetof(KORVANE_Data_t, inlineSupplement) + 16, 0,
     SignalKind::FloatPair},
    {"%s%s面进线A相负载百分比1", offsetof(KORVANE_Data_t, inlineSupplement) + 20, 0,
     SignalKind::FloatPair},
    {"%s%s面进线B相负载百分比2", offsetof(KORVANE_Data_t, inlineSupplement) + 24, 0,
     SignalKind::FloatPair},
    {"%s%s面进线C相负载百分比3", offsetof(KORVANE_Data_t, inlineSupplement) + 28, 0,
     SignalKind::FloatPair},
};
inline constexpr size_t kInlineBasicSignals = 26;
inline constexpr size_t kInlineEnergySignals = 8;
inline constexpr size_t kInlineSupplementSignals = 8;
inline constexpr size_t kElectricalBlockBytes = 168;

inline constexpr SignalRow kCabinetSignals[] = {
    {"柜内温度", offsetof(KORVANE_Data_t, cabinetTemperature), 0, SignalKind::Unscaled},
    {"柜内湿度", offsetof(KORVANE_Data_t, cabinetHumidity), 0, SignalKind::Unscaled},
};

// Digital inputs DI1-DI8 (bits 0-7) and outputs DO1-DO4 (bits 8-11) of the
// main module.
inline constexpr SignalRow kModuleIoSignals[] = {
    {"主模块DI1状态", offsetof(KORVANE_Data_t, moduleIo), 0, SignalKind::IoBit},
    {"主模块DI2状态", offsetof(KORVANE_Data_t, moduleIo), 1, SignalKind::IoBit},
    {"主模块DI3状态", offsetof(KORVANE_Data_t, moduleIo), 2, SignalKind::IoBit},
    {"主模块DI4状态", offsetof(KORVANE_Data_t, moduleIo), 3, SignalKind::IoBit},
    {"主模块DI5状态", offsetof(KORVANE_Data_t, moduleIo), 4, SignalKind::IoBit},
    {"主模块DI6状态", offsetof(KORVANE_Data_t, moduleIo), 5, SignalKind::IoBit},
    {"主模块DI7状态", offsetof(KORVANE_Data_t, moduleIo), 6, SignalKind::IoBit},
    {"主模块DI8状态", offsetof(KORVANE_Data_t, moduleIo), 7, SignalKind::IoBit},
    {"主模块DO1状态", offsetof(KORVANE_Data_t, moduleIo), 8, SignalKind::IoBit},
    {"主模块DO2状态", offsetof(KORVANE_Data_t, moduleIo), 9, SignalKind::IoBit},
    {"主模块DO3状态", offsetof(KORVANE_Data_t, moduleIo), 10, SignalKind::IoBit},
    {"主模块DO4状态", offsetof(KORVANE_Data_t, moduleIo), 11, SignalKind::IoBit},
};

inline constexpr SignalRow kThdSignals[] = {
    {"A面进线电压A相总谐波含量", offsetof(KORVANE_Data_t, thd) + 0, 0, SignalKind::Hundredths},
    {"A面进线电压B相总谐波含量", offsetof(KORVANE_Data_t, thd) + 2, 0, SignalKind::Hundredths},
    {"A面进线电压C相总谐波含量", offsetof(KORVANE_Data_t, thd) + 4, 0, SignalKind::Hundredths},
    {"A面进线电流A相总谐波含量", offsetof(KORVANE_Data_t, thd) + 6, 0, SignalKind::Hundredths},
    {"A面进线电流B相总谐波含量", offsetof(KORVANE_Data_t, thd) + 8, 0, SignalKind::Hundredths},
    {"A面进线电流C相总谐波含量", offsetof(KORVANE_Data_t, thd) + 10, 0, SignalKind::Hundredths},
};

// Per-order harmonic content: element i of each 62-register array is order
// i + 2, named by the pattern with the order in place of "%d".
struct HarmonicArray {
  const char* pattern;
  uint16_t offset;
};
inline constexpr HarmonicArray kHarmonicArrays[] = {
    {"A面进线电压A相第%d次谐波含量", offsetof(KORVANE_Data_t, voltageHarmonicsA)},
    {"A面进线电压B相第%d次谐波含量", offsetof(KORVANE_Data_t, voltageHarmonicsB)},
    {"A面进线电压C相第%d次谐波含量", offsetof(KORVANE_Data_t, voltageHarmonicsC)},
    {"A面进线电流A相第%d次谐波含量", offsetof(KORVANE_Data_t, currentHarmonicsA)},
    {"A面进线电流B相第%d次谐波含量", offsetof(KORVANE_Data_t, currentHarmonicsB)},
    {"A面进线电流C相第%d次谐波含量", offsetof(KORVANE_Data_t, currentHarmonicsC)},
};
inline constexpr int kFirstHarmonicOrder = 2;
inline constexpr int kHarmonicOrders = 62;

// Elements 0-11 of each power block; elements 12-23 are carried, not shown.
inline constexpr SignalRow kFundamentalPowerSignals[] = {
    {"A面进线基波有功功率A相", offsetof(KORVANE_Data_t, fundamentalPower) + 0, 0,
     SignalKind::Unscaled},
    {"A面进线基波有功功率B相", offsetof(KORVANE_Data_t, fundamentalPower) + 2, 0,
     SignalKind::Unscaled},
    {"A面进线基波有功功率C相", offsetof(KORVANE_Data_t, fundamentalPower) + 4, 0,
     SignalKind::Unscaled},
    {"A面进线基波总有功功率", offsetof(KORVANE_Data_t, fundamentalPower) + 6, 0,
     SignalKind::Unscaled},
    {"A面进线基波无功功率A相", offsetof(KORVANE_Data_t, fundamentalPower) + 8, 0,
     SignalKind::Unscaled},
    {"A面进线基波无功功率B相", offsetof(KORVANE_Data_t, fundamentalPower) + 10, 0,
     SignalKind::Unscaled},
    {"A面进线基波无功功率C相", offsetof(KORVANE_Data_t, fundamentalPower) + 12, 0,
     SignalKind::Unscaled},
    {"A面进线基波总无功功率", offsetof(KORVANE_Data_t, fundamentalPower) + 14, 0,
     SignalKind::Unscaled},
    {"A面进线基波视在功率A相", offsetof(KORVANE_Data_t, fundamentalPower) + 16, 0,
     SignalKind::Unscaled},
    {"A面进线基波视在功率B相", offsetof(KORVANE_Data_t, fundamentalPower) + 18, 0,
     SignalKind::Unscaled},
    {"A面进线基波视在功率C相", offsetof(KORVANE_Data_t, fundamentalPower) + 20, 0,
     SignalKind::Unscaled},
    {"A面进线基波总视在功率", offsetof(KORVANE_Data_t, fundamentalPower) + 22, 0,
     SignalKind::Unscaled},
};
inline constexpr SignalRow kHarmonicPowerSignals[] = {
    {"A面进线谐波有功功率A相", offsetof(KORVANE_Data_t, harmonicPower) + 0, 0,
     SignalKind::Unscaled},
    {"A面进线谐波有功功率B相", offsetof(KORVANE_Data_t, harmonicPower) + 2, 0,
     SignalKind::Unscaled},
    {"A面进线谐波有功功率C相", offsetof(KORVANE_Data_t, harmonicPower) + 4, 0,
     SignalKind::Unscaled},
    {"A面进线谐波总有功功率", offsetof(KORVANE_Data_t, harmonicPower) + 6, 0, SignalKind::Unscaled},
    {"A面进线谐波无功功率A相", offsetof(KORVANE_Data_t, harmonicPower) + 8, 0,
     SignalKind::Unscaled},
    {"A面进线谐波无功功率B相", offsetof(KORVANE_Data_t, harmonicPower) + 10, 0,
     SignalKind::Unscaled},
    {"A面进线谐波无功功率C相", offsetof(KORVANE_Data_t, harmonicPower) + 12, 0,
     SignalKind::Unscaled},
    {"A面进线谐波总无功功率", offsetof(KORVANE_Data_t, harmonicPower) + 14, 0,
     SignalKind::Unscaled},
    {"A面进线谐波视在功率A相", offsetof(KORVANE_Data_t, harmonicPower) + 16, 0,
     SignalKind::Unscaled},
    {"A面进线谐波视在功率B相", offsetof(KORVANE_Data_t, harmonicPower) + 18, 0,
     SignalKind::Unscaled},
    {"A面进线谐波视在功率C相", offsetof(KORVANE_Data_t, harmonicPower) + 20, 0,
     SignalKind::Unscaled},
    {"A面进线谐波总视在功率", offsetof(KORVANE_Data_t, harmonicPower) + 22, 0,
     SignalKind::Unscaled},
};
// clang-format on

inline constexpr const char kUpdateTimeName[] = "更新时间";
inline constexpr const char kAlertArrayName[] = "AlertArray";
inline constexpr const char kAlarmClearText[] = "正常";
inline constexpr const char kAlarmActiveText[] = "告警";

// What the document holds after a build.
inline constexpr size_t kDocumentSignals = 512;
inline constexpr size_t kDocumentMembers = kDocumentSignals + 1;  // and "AlertArray"

// Prefix and side of the one incoming line this meter shows.
inline constexpr const char kLinePrefix[] = "";
inline constexpr const char kLineSide[] = "A";

static_assert(std::size(kElectricalSignals) ==
              kInlineBasicSignals + kInlineEnergySignals + kInlineSupplementSignals);
static_assert(kElectricalSignals[0].offset == offsetof(KORVANE_Data_t, inlineBasic));
static_assert(kElectricalSignals[std::size(kElectricalSignals) - 1].offset + 4 ==
              offsetof(KORVANE_Data_t, inlineBasic) + kElectricalBlockBytes);
static_assert(offsetof(KORVANE_Data_t, cabinetTemperature) ==
              offsetof(KORVANE_Data_t, inlineBasic) + kElectricalBlockBytes);
static_assert(std::size(kHarmonicArrays) * kHarmonicOrders * 2 ==
              offsetof(KORVANE_Data_t, fundamentalPower) -
                  offsetof(KORVANE_Data_t, voltageHarmonicsA));
static_assert(std::size(kElectricalSignals) + std::size(kCabinetSignals) + kMeterAlarmBits +
                  std::size(kModuleIoSignals) + kModuleAlarmBits + std::size(kThdSignals) +
                  std::size(kHarmonicArrays) * kHarmonicOrders +
                  std::size(kFundamentalPowerSignals) + std::size(kHarmonicPowerSignals) +
                  kSlaveAlarmBits + 1 ==
              kDocumentSignals);

}  // namespace korvane
