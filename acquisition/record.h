// The meter's measurement record: the binary image of one polling round, as
// it is published, saved to history and handed back from the cache. Its
// layout is a binary interface; every offset is tied down below.
#pragma once

#include "base/words.h"
#include "host/framework.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
struct KORVANE_Data_t {
  uint32_t dataId;
  uint16_t inlineBasic[52];        // registers 256-307: 26 float32 word pairs
  uint16_t inlineEnergy[16];       // registers 308-323: 8 int32 word pairs, hundredths
  uint16_t inlineSupplement[16];   // registers 324-339: 8 float32 word pairs
  uint16_t cabinetTemperature;     // register 424
  uint16_t cabinetHumidity;        // register 425
  uint16_t cabinetReserved[2];     // registers 426-427, carried
  uint16_t meterAlarmHigh;         // register 434: alarm word bits 16-31
  uint16_t meterAlarmLow;          // register 435: alarm word bits 0-15
  uint16_t moduleAlarm;            // register 432
  uint16_t moduleIo;               // register 433
  uint16_t thd[6];                 // registers 512-517
  uint16_t voltageHarmonicsA[62];  // registers 518-579, orders 2-63
  uint16_t voltageHarmonicsB[62];  // registers 580-641
  uint16_t voltageHarmonicsC[62];  // registers 642-703
  uint16_t currentHarmonicsA[62];  // registers 704-765
  uint16_t currentHarmonicsB[62];  // registers 766-827
  uint16_t currentHarmonicsC[62];  // registers 828-889
  uint16_t fundamentalPower[24];   // registers 1268-1291
  uint16_t harmonicPower[24];      // registers 1292-1315
  uint16_t slaveCommHigh;          // register 438: slaves 17-20
  uint16_t slaveCommLow;           // register 439: slaves 1-16
  RecordTime roundTime;
};
#pragma pack(pop)

static_assert(sizeof(KORVANE_Data_t) == 1051, "the record is 1051 bytes, no tail padding");
static_assert(alignof(KORVANE_Data_t) == 1, "the record is packed");
static_assert(offsetof(KORVANE_Data_t, dataId) == 0);
static_assert(offsetof(KORVANE_Data_t, inlineBasic) == 4);
static_assert(offsetof(KORVANE_Data_t, inlineEnergy) == 108);
static_assert(offsetof(KORVANE_Data_t, inlineSupplement) == 140);
static_assert(offsetof(KORVANE_Data_t, cabinetTemperature) == 172);
static_assert(offsetof(KORVANE_Data_t, cabinetHumidity) == 174);
static_assert(offsetof(KORVANE_Data_t, cabinetReserved) == 176);
static_assert(offsetof(KORVANE_Data_t, meterAlarmHigh) == 180);
static_assert(offsetof(KORVANE_Data_t, meterAlarmLow) == 182);
static_assert(offsetof(KORVANE_Data_t, moduleAlarm) == 184);
static_assert(offsetof(KORVANE_Data_t, moduleIo) == 186);
static_assert(offsetof(KORVANE_Data_t, thd) == 188);
static_assert(offsetof(KORVANE_Data_t, voltageHarmonicsA) == 200);
static_assert(offsetof(KORVANE_Data_t, voltageHarmonicsB) == 324);
static_assert(offsetof(KORVANE_Data_t, voltageHarmonicsC) == 448);
static_assert(offsetof(KORVANE_Data_t, currentHarmonicsA) == 572);
static_assert(offsetof(KORVANE_Data_t, currentHarmonicsB) == 696);
static_assert(offsetof(KORVANE_Data_t, currentHarmonicsC) == 820);
static_assert(offsetof(KORVANE_Data_t, fundamentalPower) == 944);
static_assert(offsetof(KORVANE_Data_t, harmonicPower) == 992);
static_assert(offsetof(KORVANE_Data_t, slaveCommHigh) == 1040);
static_assert(offsetof(KORVANE_Data_t, slaveCommLow) == 1042);
static_assert(offsetof(KORVANE_Data_t, roundTime) == 1044);

namespace korvane {

constexpr unsigned int kRecordSize = sizeof(KORVANE_Data_t);
constexpr int kRecordDataType = 5156;

inline unsigned char* RecordBytes(KORVANE_Data_t& r) {
  return reinterpret_cast<unsigned char*>(&r);
}
inline const unsigned char* RecordBytes(const KORVANE_Data_t& r) {
  return reinterpret_cast<const unsigned char*>(&r);
}

inline uint32_t RecordDataId(const KORVANE_Data_t& r) {
  uint32_t v;
  std::memcpy(&v, RecordBytes(r) + offsetof(KORVANE_Data_t, dataId), sizeof v);
  return v;
}
inline void SetRecordDataId(KORVANE_Data_t& r, uint32_t id) {
  std::memcpy(RecordBytes(r) + offsetof(KORVANE_Data_t, dataId), &id, sizeof id);
}
inline RecordTime RecordRoundTime(const KORVANE_Data_t& r) {
  RecordTime t;
  std::memcpy(&t, RecordBytes(r) + offsetof(KORVANE_Data_t, roundTime), sizeof t);
  return t;
}
inline void SetRecordRoundTime(KORVANE_Data_t& r, const RecordTime& t) {
  std::memcpy(RecordBytes(r) + offsetof(KORVANE_Data_t, roundTime), &t, sizeof t);
}

}  // namespace korvane
