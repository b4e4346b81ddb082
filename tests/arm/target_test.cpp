// What differs on the controller (32-bit ARM, hard float): the widths at the
// binary boundaries, and the published record, which must be byte for byte
// what the x86-64 build publishes. Both builds compare it with one golden.
#include "acquisition/register_map.h"
#include "tests/support/device_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#if defined(__arm__)
// The cross build really is the controller's ABI.
static_assert(sizeof(void*) == 4, "32-bit pointers");
static_assert(sizeof(long) == 4, "32-bit long");
#if !defined(__ARM_PCS_VFP)
#error "the controller is hard float (arm-linux-gnueabihf)"
#endif
#endif

namespace korvane::test {
namespace {

constexpr int kCodeDocumentAddress = 803;

using TargetControl = DeviceFixture;

// Code 803 hands out the document's address in exactly sizeof(void*) bytes:
// 4 on the controller. Bytes past the pointer stay as they were.
TEST_F(TargetControl, DocumentAddressTakesThePointerSize) {
#if defined(__arm__)
  EXPECT_EQ(sizeof(void*), 4u);
#endif
  const int pointerSize = static_cast<int>(sizeof(void*));
  struct Case {
    int outSize;
    int result;
  };
  for (const Case c : {Case{pointerSize - 1, -1}, Case{pointerSize, 0}, Case{8, 0}}) {
    SCOPED_TRACE("output size " + std::to_string(c.outSize));
    unsigned char out[16];
    std::memset(out, 0xEE, sizeof out);
    int returned = -7;
    EXPECT_EQ(device->DeviceIoControl(kCodeDocumentAddress, nullptr, 0, out, c.outSize, returned),
              c.result);
    EXPECT_EQ(returned, pointerSize);
    const size_t written = c.result == 0 ? sizeof(void*) : 0;
    if (c.result == 0) {
      const Json::Value* address = nullptr;
      std::memcpy(&address, out, sizeof address);
      EXPECT_EQ(address, &device->signalDoc);
    }
    for (size_t i = written; i < sizeof out; ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i;
  }
}

// A fixed register image: every register of the round a distinct value
// from a multiplicative hash, and registers 256-257 the float 440.0.
void FillGoldenImage(host::InProcessMeter& meter) {
  for (const RegisterBlock& b : kRegisterBlocks)
    for (uint16_t i = 0; i < b.count; ++i) {
      const uint16_t reg = static_cast<uint16_t>(b.start + i);
      meter.Set(reg, static_cast<uint16_t>(reg * 0x9E37u + 0x2545u));
    }
  meter.Set(256, 0x43DC);
  meter.Set(257, 0x0000);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char cell[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(cell, sizeof cell, "%02x", bytes[i]);
    text += cell;
    text += (i % 32 == 31 || i + 1 == bytes.size()) ? '\n' : ' ';
  }
  return text;
}

// Hex bytes separated by white space; lines starting with '#' are comments.
std::vector<uint8_t> ReadHex(const std::string& path) {
  std::ifstream in(path);
  std::vector<uint8_t> bytes;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream cells(line);
    for (std::string cell; cells >> cell;)
      bytes.push_back(static_cast<uint8_t>(std::stoul(cell, nullptr, 16)));
  }
  return bytes;
}

// The record a completed round publishes for the fixed image, data id 1203,
// at 2024-03-05 07:04:09. KORVANE_GOLDEN_OUT=<file> writes what this build
// published, for a look at a difference.
TEST_F(TargetControl, PublishedRecordEqualsTheGolden) {
  FillGoldenImage(meter);
  ASSERT_TRUE(Configure(Json::Value(Json::objectValue)));
  RunRound();

  const auto sent = controller->All<host::SendSPCall>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, 5156);
  EXPECT_FALSE(sent[0].flag);
  const std::vector<uint8_t>& published = sent[0].data;
  ASSERT_EQ(published.size(), 1051u);
  if (const char* out = std::getenv("KORVANE_GOLDEN_OUT")) std::ofstream(out) << Hex(published);

  // Fixed points of the layout, whatever the golden says.
  const std::vector<uint8_t> dataId(published.begin(), published.begin() + 4);
  EXPECT_EQ(dataId, (std::vector<uint8_t>{0xB3, 0x04, 0x00, 0x00}));
  const std::vector<uint8_t> first(published.begin() + 4, published.begin() + 8);
  EXPECT_EQ(first, (std::vector<uint8_t>{0xDC, 0x43, 0x00, 0x00}));
  EXPECT_FLOAT_EQ(LoadWordPairFloat(published.data(), 4), 440.0f);
  const std::vector<uint8_t> stamp(published.begin() + 1044, published.end());
  EXPECT_EQ(stamp, (std::vector<uint8_t>{0xE8, 0x07, 3, 5, 7, 4, 9}));

  const std::vector<uint8_t> golden = ReadHex(KORVANE_GOLDEN_RECORD);
  ASSERT_EQ(golden.size(), 1051u) << "golden " << KORVANE_GOLDEN_RECORD;
  for (size_t i = 0; i < golden.size(); ++i)
    ASSERT_EQ(published[i], golden[i]) << "first difference at record byte " << i;
}

}  // namespace
}  // namespace korvane::test
