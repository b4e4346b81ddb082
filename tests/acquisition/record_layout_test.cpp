// The record as bytes: what the meter's registers look like once stored.
#include "acquisition/register_map.h"
#include "tests/support/device_fixture.h"

namespace korvane::test {
namespace {

using RecordLayout = DeviceFixture;

// Each register is stored low byte first, but the pair keeps the meter's order with the high word
// in front. 0x43DC and 0x0000 therefore join to 0x43DC0000, which is 440.0.
TEST_F(RecordLayout, FloatWordPairIsStoredAsDeliveredAndDecodesHighWordFirst) {
  meter.Set(256, 0x43DC);
  meter.Set(257, 0x0000);
  RunRound();
  const auto bytes = RecordBytes();
  EXPECT_EQ(bytes[4], 0xDC);
  EXPECT_EQ(bytes[5], 0x43);
  EXPECT_EQ(bytes[6], 0x00);
  EXPECT_EQ(bytes[7], 0x00);
  EXPECT_EQ(LoadWordPairFloat(&device->record, 4), 440.0f);
}

TEST(RecordDecode, EnergyWordPairs) {
  struct Case {
    uint16_t high, low;
    int32_t value;
  };
  // The words join as high * 65536 + low and are read as signed: 0x000186A0 is 100000 and
  // 0xFFFFFF6A is -150.
  const Case cases[] = {
      {0x0001, 0x86A0, 100000}, {0xFFFF, 0xFF6A, -150}, {0x8000, 0x0000, INT32_MIN}};
  for (const Case& c : cases) {
    unsigned char buf[5] = {0};  // odd offset on purpose
    std::memcpy(buf + 1, &c.high, 2);
    std::memcpy(buf + 3, &c.low, 2);
    EXPECT_EQ(LoadWordPairInt(buf, 1), c.value);
  }
}

// The year takes two bytes, low byte first (2024 is 0x07E8, so 0xE8 then 0x07); the other time
// fields take one each, ending at byte 1050.
TEST(RecordDecode, RoundTimeAndDataIdSitAtTheirOffsets) {
  KORVANE_Data_t r{};
  SetRecordDataId(r, 0xA1B2C3D4u);
  SetRecordRoundTime(r, RecordTime{2024, 3, 5, 7, 4, 9});
  const unsigned char* b = RecordBytes(r);
  EXPECT_EQ(b[0], 0xD4);
  EXPECT_EQ(b[3], 0xA1);
  EXPECT_EQ(b[1044], 2024 & 0xFF);
  EXPECT_EQ(b[1045], 2024 >> 8);
  EXPECT_EQ(b[1046], 3);
  EXPECT_EQ(b[1050], 9);
  EXPECT_EQ(RecordDataId(r), 0xA1B2C3D4u);
}

}  // namespace
}  // namespace korvane::test
