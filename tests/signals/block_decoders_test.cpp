// The electrical block decoders on blocks built from register values, as
// free functions and through the device's members that forward to them.
#include "signals/block_decoders.h"
#include "plugin/korvane.h"
#include "signals/signal_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

// A 168-byte electrical block as the record holds it: registers 256-339 as
// little-endian words in register order. One spare byte in front lets a test
// hand the decoders an odd address.
class ElectricalBlock {
 public:
  ElectricalBlock() : bytes_(1 + kElectricalBlockBytes, 0) {}
  void Set(uint16_t reg, uint16_t value) {
    const size_t at = 1 + 2 * size_t{static_cast<uint16_t>(reg - 256)};
    bytes_[at] = static_cast<char>(value & 0xFF);
    bytes_[at + 1] = static_cast<char>(value >> 8);
  }
  char* data() { return bytes_.data() + 1; }
  std::vector<char> bytes() const { return bytes_; }

 private:
  std::vector<char> bytes_;
};

// Runs the three decoders over the block the way the document build does.
int DecodeAll(Json::Value& doc, ElectricalBlock& block, const char* prefix, const char* side) {
  int p = 0;
  p += DecodeInlineBasic(doc, block.data() + p, prefix, side);
  p += DecodeInlineEnergy(doc, block.data() + p, prefix, side);
  p += DecodeInlineSupplement(doc, block.data() + p, prefix, side);
  return p;
}

TEST(BlockDecoders, ConsumeTheBlockAndNameEveryQuantityFromPrefixAndSide) {
  KORVANE d;
  ElectricalBlock block;
  EXPECT_EQ(d._korvane_Inline(block.data(), "", 0, "A"), 104);
  EXPECT_EQ(d._korvane_InlineE(block.data() + 104, "", 0, "A"), 32);
  EXPECT_EQ(d._korvane_InlineS(block.data() + 136, "", 0, "A"), 32);

  ASSERT_EQ(d.signalDoc.size(), 42u);
  EXPECT_TRUE(d.signalDoc.isMember("A面进线A相电压"));
  EXPECT_TRUE(d.signalDoc.isMember("A面进线C相负载百分比3"));
  int reals = 0, integers = 0;
  for (const std::string& name : d.signalDoc.getMemberNames()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.rfind("A面进线", 0), 0u);
    const Json::Value& v = d.signalDoc[name];
    if (v.type() == Json::realValue) {
      ++reals;
      EXPECT_EQ(v.asDouble(), 0.0);
    } else {
      ++integers;
      EXPECT_EQ(v.type(), Json::intValue);
      EXPECT_EQ(v.asInt(), 0);
    }
  }
  EXPECT_EQ(reals, 34);
  EXPECT_EQ(integers, 8);

  Json::Value other;
  EXPECT_EQ(DecodeAll(other, block, "X", "B"), 168);
  EXPECT_TRUE(other.isMember("XB面进线A相电压"));
  EXPECT_TRUE(other.isMember("XB面进线总有功电能"));
  EXPECT_FALSE(other.isMember("A面进线A相电压"));
  EXPECT_EQ(other.size(), 42u);
}

TEST(BlockDecoders, FloatsAreTheHighWordFirstPairWidenedExactly) {
  Json::Value doc;
  ElectricalBlock block;
  block.Set(256, 0x43DC);  // phase A voltage 440.0: bytes DC 43 00 00
  block.Set(257, 0x0000);
  block.Set(306, 0x4049);  // combined power factor (element 25): pi as float32
  block.Set(307, 0x0FDB);
  block.Set(338, 0xBF80);  // phase C load percentage (supplement element 7): -1.0
  block.Set(339, 0x0000);
  block.Set(324, 0x7FC0);  // neutral-to-earth voltage: a NaN pattern is kept
  const std::vector<char> before = block.bytes();
  EXPECT_EQ(static_cast<unsigned char>(block.data()[0]), 0xDC);
  EXPECT_EQ(static_cast<unsigned char>(block.data()[1]), 0x43);

  // From an odd address, as a copy inside a packed record may lie.
  DecodeAll(doc, block, "", "A");
  EXPECT_EQ(block.bytes(), before) << "the decoders never write their input";

  EXPECT_EQ(doc["A面进线A相电压"].type(), Json::realValue);
  EXPECT_EQ(doc["A面进线A相电压"].asDouble(), 440.0);
  EXPECT_EQ(doc["A面进线合相功率因数"].asDouble(), static_cast<double>(3.14159274f));
  EXPECT_EQ(doc["A面进线C相负载百分比3"].asDouble(), -1.0);
  EXPECT_TRUE(std::isnan(doc["A面进线零地电压"].asDouble()));
  EXPECT_EQ(doc["A面进线B相电压"].asDouble(), 0.0);
}

TEST(BlockDecoders, EnergiesAreHundredthsTruncatedTowardZero) {
  struct Case {
    uint16_t high, low;
    int expected;
  };
  const Case cases[] = {
      {0x0001, 0x86A0, 1000},       // 100000
      {0x0000, 0x0095, 1},          // 149
      {0xFFFF, 0xFF6A, -1},         // -150, not -2
      {0xFFFF, 0xFFFF, 0},          // -1
      {0x8000, 0x0000, -21474836},  // INT32_MIN
      {0x7FFF, 0xFFFF, 21474836},   // INT32_MAX
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.high << " " << c.low);
    Json::Value doc;
    ElectricalBlock block;
    block.Set(322, c.high);  // total reactive energy, the last element
    block.Set(323, c.low);
    DecodeAll(doc, block, "", "A");
    const Json::Value& v = doc["A面进线总无功电能"];
    EXPECT_EQ(v.type(), Json::intValue);
    EXPECT_EQ(v.asInt(), c.expected);
    EXPECT_EQ(doc["A面进线A相有功电能"].asInt(), 0);
  }
}

TEST(BlockDecoders, LongNamesAreCutAt127Bytes) {
  Json::Value doc;
  ElectricalBlock block;
  const std::string prefix(200, 'x');
  DecodeInlineSupplement(doc, block.data() + 136, prefix.c_str(), "A");
  // All eight names share the first 127 bytes, so one member remains.
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc.getMemberNames()[0], std::string(127, 'x'));
}

}  // namespace
}  // namespace korvane::test
