// Records and blocks at odd addresses. On the controller a VFP or doubleword
// load from a misaligned address traps (SIGBUS); a path that read a float or
// a 32-bit word of the packed record through a cast pointer would crash
// here under qemu-arm, which traps such loads too. Each test runs with the
// data 1, 2 and 3 bytes past an 8-byte boundary and must give exactly what
// the same data gives at an aligned address.
#include "acquisition/alarm_bits.h"
#include "tests/support/device_fixture.h"

#include <cstring>
#include <string>
#include <utility>

namespace korvane::test {
namespace {

// Decoded names for prefix "" and side "A".
const char kPhaseAVoltage[] = "A面进线A相电压";
const char kPhaseAActiveEnergy[] = "A面进线A相有功电能";
const char kTotalReactiveEnergy[] = "A面进线总无功电能";
const char kPhaseCLoad[] = "A面进线C相负载百分比3";
const char kUpdateTime[] = "更新时间";

void StoreU16(KORVANE_Data_t& r, size_t offset, uint16_t v) {
  std::memcpy(RecordBytes(r) + offset, &v, sizeof v);
}
// High-order register first, as the meter delivers 32-bit quantities.
void StorePair(KORVANE_Data_t& r, size_t offset, uint32_t bits) {
  StoreU16(r, offset, static_cast<uint16_t>(bits >> 16));
  StoreU16(r, offset + 2, static_cast<uint16_t>(bits & 0xFFFFu));
}
void StoreFloat(KORVANE_Data_t& r, size_t offset, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  StorePair(r, offset, bits);
}

// Every field set: floats 200.5 + 1.25k and 0.75 + k, energies of
// alternating sign, mixed alarm, module and slave bits, distinct harmonics.
KORVANE_Data_t SourceRecord() {
  KORVANE_Data_t r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  SetRecordDataId(r, 0x0A0B0C0Du);
  for (size_t k = 0; k < 26; ++k)
    StoreFloat(r, offsetof(KORVANE_Data_t, inlineBasic) + 4 * k,
               200.5f + 1.25f * static_cast<float>(k));
  for (size_t k = 0; k < 8; ++k) {
    const int32_t hundredths = (k % 2 == 0 ? 1 : -1) * static_cast<int32_t>(123456 + 1000 * k);
    StorePair(r, offsetof(KORVANE_Data_t, inlineEnergy) + 4 * k, static_cast<uint32_t>(hundredths));
    StoreFloat(r, offsetof(KORVANE_Data_t, inlineSupplement) + 4 * k,
               0.75f + static_cast<float>(k));
  }
  StoreU16(r, offsetof(KORVANE_Data_t, cabinetTemperature), 271);
  StoreU16(r, offsetof(KORVANE_Data_t, cabinetHumidity), 455);
  StoreU16(r, offsetof(KORVANE_Data_t, meterAlarmHigh), 0x2A55);
  StoreU16(r, offsetof(KORVANE_Data_t, meterAlarmLow), 0xC3A5);
  StoreU16(r, offsetof(KORVANE_Data_t, moduleAlarm), 0x0006);
  StoreU16(r, offsetof(KORVANE_Data_t, moduleIo), 0x0A5A);
  for (size_t off = offsetof(KORVANE_Data_t, thd); off < offsetof(KORVANE_Data_t, slaveCommHigh);
       off += 2)
    StoreU16(r, off, static_cast<uint16_t>(off * 7 + 3));
  StoreU16(r, offsetof(KORVANE_Data_t, slaveCommHigh), 0x0009);
  StoreU16(r, offsetof(KORVANE_Data_t, slaveCommLow), 0x8421);
  SetRecordRoundTime(r, RecordTime{2023, 12, 31, 23, 59, 58});
  return r;
}

// A buffer with room for a record at any of the offsets 0-7.
struct Shifted {
  alignas(8) unsigned char storage[sizeof(KORVANE_Data_t) + 8];
  unsigned char* At(size_t shift) { return storage + shift; }
};

class OddOffsets : public DeviceFixture, public ::testing::WithParamInterface<size_t> {
 protected:
  size_t Shift() const { return GetParam(); }
};

// A cached record at an odd address goes through the whole round: published,
// alarm bits reported, the document built and the mode-1 channel checked.
TEST_P(OddOffsets, CachedRecordRunsTheWholeRound) {
  const KORVANE_Data_t source = SourceRecord();

  // The same record from an aligned buffer, on a second device.
  Shifted aligned;
  std::memcpy(aligned.At(0), &source, sizeof source);
  KORVANE reference;
  reference.Init(controller, dataId, Json::Value(Json::objectValue));
  ASSERT_TRUE(reference.LoadFromCache(aligned.At(0), static_cast<int>(sizeof source)));
  const Json::Value expectedDoc = reference.signalDoc;
  controller->Clear();

  for (size_t i = 0; i < kAlarmBitCount; ++i)
    device->signalAlarmIds[kAlarmBits[i].name] = "id" + std::to_string(i);
  device->aiChannels[kPhaseAVoltage] = {"001100001", "UA"};

  Shifted odd;
  std::memcpy(odd.At(Shift()), &source, sizeof source);
  ASSERT_TRUE(device->LoadFromCache(odd.At(Shift()), static_cast<int>(sizeof source)));

  // Published as loaded, restamped with the round's time.
  KORVANE_Data_t expected = source;
  SetRecordRoundTime(expected, RecordTime{2024, 3, 5, 7, 4, 9});
  const auto* e = korvane::RecordBytes(expected);
  const std::vector<uint8_t> expectedBytes(e, e + sizeof expected);
  const auto sent = controller->All<host::SendSPCall>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, expectedBytes);
  EXPECT_EQ(RecordBytes(), expectedBytes);

  const auto bits = controller->All<host::ThresholdBoolCall>();
  ASSERT_EQ(bits.size(), kAlarmBitCount);
  for (size_t i = 0; i < kAlarmBitCount; ++i) {
    EXPECT_EQ(bits[i].a3, kAlarmBits[i].name);
    EXPECT_EQ(bits[i].state, AlarmBitSet(source, kAlarmBits[i])) << kAlarmBits[i].name;
  }

  const auto analogue = controller->All<host::ThresholdCall>();
  ASSERT_EQ(analogue.size(), 1u);
  EXPECT_EQ(analogue[0].name, "UA");
  EXPECT_FLOAT_EQ(analogue[0].value, 200.5f);

  const Json::Value& doc = device->signalDoc;
  EXPECT_DOUBLE_EQ(doc[kPhaseAVoltage].asDouble(), 200.5);
  EXPECT_EQ(doc[kPhaseAActiveEnergy], Json::Value(1234));
  EXPECT_EQ(doc[kTotalReactiveEnergy], Json::Value(-1304));
  EXPECT_DOUBLE_EQ(doc[kPhaseCLoad].asDouble(), 7.75);
  EXPECT_EQ(doc[kUpdateTime].asString(), "2024-3-5 7:4:9");
  // Everything else as from the aligned record (same frozen clock, so the
  // update time too).
  EXPECT_TRUE(doc == expectedDoc);
}

// The three block decoders over the electrical block at an odd address
// write the same members as over an aligned copy.
TEST_P(OddOffsets, DecodersReadABlockAtAnOddAddress) {
  const KORVANE_Data_t source = SourceRecord();
  const unsigned char* block = korvane::RecordBytes(source) + offsetof(KORVANE_Data_t, inlineBasic);
  constexpr size_t kBlockBytes = 168;

  const auto decode = [&](size_t shift) {
    Shifted buffer;
    std::memcpy(buffer.At(shift), block, kBlockBytes);
    char* p = reinterpret_cast<char*>(buffer.At(shift));
    device->signalDoc = Json::Value(Json::objectValue);
    int used = device->_korvane_Inline(p, "", 0, "A");
    EXPECT_EQ(used, 104);
    used += device->_korvane_InlineE(p + used, "", 0, "A");
    EXPECT_EQ(used, 136);
    used += device->_korvane_InlineS(p + used, "", 0, "A");
    EXPECT_EQ(used, 168);
    return device->signalDoc;
  };
  const Json::Value expected = decode(0);
  const Json::Value doc = decode(Shift());

  EXPECT_EQ(doc.size(), 42u);
  EXPECT_DOUBLE_EQ(doc[kPhaseAVoltage].asDouble(), 200.5);
  EXPECT_EQ(doc[kPhaseAActiveEnergy], Json::Value(1234));
  EXPECT_EQ(doc[kTotalReactiveEnergy], Json::Value(-1304));
  EXPECT_DOUBLE_EQ(doc[kPhaseCLoad].asDouble(), 7.75);
  EXPECT_TRUE(doc == expected);
}

INSTANTIATE_TEST_SUITE_P(Misaligned, OddOffsets, ::testing::Values(size_t{1}, size_t{2}, size_t{3}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return "by" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace korvane::test
