// Malformed control requests for every code: missing buffers that claim
// bytes, negative sizes, short and odd inputs, and outputs smaller than what
// a code writes. Each gets its result code and changes nothing it should not.
#include "tests/support/device_fixture.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

const int kEveryCode[] = {206, 210, 310, 320, 801, 803, 5, 0, -1, INT_MAX, INT_MIN};

// Everything a control call may change, for comparing one call with another.
struct Outcome {
  int result = 0;
  int returned = 0;
  int32_t pollStep = 0;
  int32_t writeStatus = 0;
  int32_t writeExpected = 0;
  bool portOpen = false;
  std::optional<ModbusRequest> pending;
  std::vector<host::IoControlCall> hostCalls;
  std::vector<uint8_t> output;
  std::vector<std::string> log;
};

bool Same(const ModbusRequest& a, const ModbusRequest& b) {
  return a.kind == b.kind && a.start == b.start && a.count == b.count && a.values == b.values;
}

bool Same(const std::optional<ModbusRequest>& a, const std::optional<ModbusRequest>& b) {
  return a.has_value() == b.has_value() && (!a || Same(*a, *b));
}

bool Same(const std::vector<host::IoControlCall>& a, const std::vector<host::IoControlCall>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].code != b[i].code || a[i].input != b[i].input || a[i].outSize != b[i].outSize ||
        a[i].outputAtCall != b[i].outputAtCall)
      return false;
  }
  return true;
}

bool operator==(const Outcome& a, const Outcome& b) {
  return a.result == b.result && a.returned == b.returned && a.pollStep == b.pollStep &&
         a.writeStatus == b.writeStatus && a.writeExpected == b.writeExpected &&
         a.portOpen == b.portOpen && Same(a.pending, b.pending) && Same(a.hostCalls, b.hostCalls) &&
         a.output == b.output && a.log == b.log;
}

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "{result " << o.result << ", returned " << o.returned << ", step " << o.pollStep
      << ", status " << o.writeStatus << ", expected " << o.writeExpected << ", port " << o.portOpen
      << ", pending " << o.pending.has_value() << ", host calls " << o.hostCalls.size() << "}";
}

// An output buffer much larger than any size stated, filled with a guard
// byte, so that a write past the stated size shows.
constexpr size_t kOutputBytes = 64 * 1024;
constexpr uint8_t kGuard = 0xA5;

class ControlInput : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    controller->ioControlResult = 7;
    device->b_mode_ = 3;
    FillDistinctImage();
    {
      CapturedOutput quiet;
      RunRound();
    }
    // A device with a history: a confirmed write behind it, mid-round.
    device->pollStep = 17;
    device->writeStatus = 1;
    device->writeExpected = 5;
    controller->Clear();
    recordBefore = RecordBytes();
    docBefore = device->signalDoc;
  }

  Outcome Call(int code, const void* in, int inSize, bool nullOutput, int outSize) {
    Outcome o;
    std::vector<uint8_t> out(kOutputBytes, kGuard);
    o.returned = -99;
    {
      CapturedOutput captured;
      o.result = device->DeviceIoControl(code, in, inSize, nullOutput ? nullptr : out.data(),
                                         outSize, o.returned);
      o.log = captured.Lines();
    }
    o.pollStep = device->pollStep;
    o.writeStatus = device->writeStatus;
    o.writeExpected = device->writeExpected;
    o.portOpen = device->PortOpen();
    o.pending = device->PendingRequest();
    o.hostCalls = controller->All<host::IoControlCall>();
    o.output = out;
    return o;
  }

  // A fresh device, as SetUp leaves it.
  void Fresh() {
    TearDown();
    SetUp();
  }

  // The device as SetUp left it, apart from what the call may change.
  void ExpectUntouched(const Outcome& o) {
    EXPECT_EQ(o.pollStep, 17);
    EXPECT_EQ(o.writeStatus, 1);
    EXPECT_EQ(o.writeExpected, 5);
    EXPECT_FALSE(o.portOpen);
    EXPECT_FALSE(o.pending.has_value());
    EXPECT_TRUE(o.hostCalls.empty());
    EXPECT_EQ(RecordBytes(), recordBefore);
    EXPECT_EQ(device->signalDoc, docBefore);
  }

  std::vector<uint8_t> recordBefore;
  Json::Value docBefore;
};

TEST_F(ControlInput, AMissingBufferThatClaimsBytesIsRefusedBeforeAnythingChanges) {
  const std::vector<uint8_t> in(16, 0);
  struct Shape {
    const char* what;
    bool nullInput;
    int inSize;
    bool nullOutput;
    int outSize;
  };
  const Shape shapes[] = {
      {"null input of 1 byte", true, 1, false, 8},
      {"null input of 4 bytes", true, 4, false, 0},
      {"null input of INT_MAX bytes", true, INT_MAX, false, 8},
      {"null output of 1 byte", false, 4, true, 1},
      {"null output of INT_MAX bytes", false, 4, true, INT_MAX},
  };
  for (const int code : kEveryCode) {
    for (const Shape& s : shapes) {
      SCOPED_TRACE(::testing::Message() << "code " << code << ", " << s.what);
      controller->Clear();
      const Outcome o =
          Call(code, s.nullInput ? nullptr : in.data(), s.inSize, s.nullOutput, s.outSize);
      EXPECT_EQ(o.result, -1);
      EXPECT_EQ(o.returned, -99) << "the returned length is not touched either";
      EXPECT_EQ(o.log,
                std::vector<std::string>{"KORVANE::DeviceIoControl " + std::to_string(code)});
      ExpectUntouched(o);
    }
  }
}

// A negative size means no bytes: the call goes exactly as with size 0,
// whatever the buffer behind it holds, and the host's handler sees size 0.
TEST_F(ControlInput, NegativeSizesActAsZeroForEveryCode) {
  // Bytes that every code would act on if it read them: two words for 206
  // and 210, and JSON for 310 and 320.
  const std::vector<uint8_t> in = {'{', '}', 40, 0, 0xd2, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Sizes {
    int in;
    int out;
  };
  const Sizes negative[] = {{-1, 0}, {0, -1}, {-4, -8}, {INT_MIN, INT_MIN}};
  for (const int code : kEveryCode) {
    std::vector<Outcome> outcomes;
    for (const Sizes& s : negative) {
      Fresh();
      outcomes.push_back(Call(code, in.data(), s.in, false, s.out));
    }
    Fresh();
    const Outcome zero = Call(code, in.data(), 0, false, 0);
    for (size_t i = 0; i < outcomes.size(); ++i) {
      SCOPED_TRACE(::testing::Message()
                   << "code " << code << ", sizes " << negative[i].in << "/" << negative[i].out);
      EXPECT_EQ(outcomes[i], zero);
    }
  }
}

TEST_F(ControlInput, NoCodeWritesPastTheStatedOutputSize) {
  // The document text's length, which code 801 needs.
  const Outcome probe = Call(801, nullptr, 0, false, 0);
  const int needed = probe.returned;
  ASSERT_GT(needed, 1000);
  const std::vector<uint8_t> in(8, 0);
  for (const int code : kEveryCode) {
    for (const int outSize : {0, 1, 3, 4, 5, 7, 8, needed - 1, needed}) {
      SCOPED_TRACE(::testing::Message() << "code " << code << ", output size " << outSize);
      controller->Clear();
      const Outcome o = Call(code, in.data(), static_cast<int>(in.size()), false, outSize);
      size_t written = 0;
      while (written < o.output.size() && o.output[o.output.size() - 1 - written] == kGuard)
        ++written;
      const size_t firstUntouched = o.output.size() - written;
      EXPECT_LE(firstUntouched, static_cast<size_t>(outSize));
      if (o.result == 0 && (code == 801 || code == 803)) {
        EXPECT_LE(o.returned, outSize);
      }
    }
  }
}

TEST_F(ControlInput, ShortAndOddInputsOfTheWriteCodes) {
  // Native-order words 40, 1234, 99 and a spare byte.
  uint8_t bytes[7];
  const uint16_t words[3] = {40, 1234, 99};
  std::memcpy(bytes, words, sizeof words);
  bytes[6] = 0x77;
  struct Case {
    int code;
    int inSize;
    int result;
    std::optional<ModbusRequest> sent;
  };
  const ModbusRequest single{ModbusRequest::Kind::WriteSingle, 40, 1, {1234}};
  const ModbusRequest one{ModbusRequest::Kind::WriteMultiple, 40, 1, {1234}};
  const ModbusRequest two{ModbusRequest::Kind::WriteMultiple, 40, 2, {1234, 99}};
  const Case cases[] = {
      {206, 1, -1, std::nullopt}, {206, 5, 0, single}, {206, 7, 0, single},
      {210, 1, -1, std::nullopt}, {210, 4, 0, one},    {210, 5, 0, one},
      {210, 7, 0, two},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code << ", " << c.inSize << " bytes");
    Fresh();
    const Outcome o = Call(c.code, bytes, c.inSize, true, 0);
    EXPECT_EQ(o.result, c.result);
    if (!c.sent) {
      ExpectUntouched(o);
      continue;
    }
    ASSERT_TRUE(o.pending.has_value());
    EXPECT_TRUE(Same(*o.pending, *c.sent))
        << o.pending->start << " " << o.pending->count << " " << o.pending->values.size();
    EXPECT_EQ(o.pollStep, c.code);
    EXPECT_EQ(o.writeStatus, -1);
    EXPECT_EQ(o.writeExpected, c.code == 206 ? 1234 : c.sent->count);
  }
}

// Codes 310 and 320 read exactly the stated bytes: what lies behind them is
// not JSON text, and a cut inside the text makes it invalid. Bytes that are
// not UTF-8 inside a JSON string reach the host's handler unchanged.
TEST_F(ControlInput, JsonCodesReadExactlyTheStatedBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    int inSize;  // -1: all of them
    int result;
  };
  const Case cases[] = {
      {"valid text, garbage behind it", "{\"signal_id\":1}}}garbage", 15, 7},
      {"valid text cut short", "{\"signal_id\":1}", 14, -1},
      {"one byte of a number", "7x", 1, 7},
      {"invalid UTF-8 in a string", "{\"signal_id\":\"\xff\xc3\x28\"}", -1, 7},
      {"a NUL byte inside", std::string("{\"a\":1\0}", 8), -1, -1},
  };
  for (const int code : {310, 320}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "code " << code << ", " << c.what);
      controller->Clear();
      // The stated bytes in a buffer of their own, so a read past them shows
      // under the address sanitizer.
      const size_t n = c.inSize < 0 ? c.bytes.size() : static_cast<size_t>(c.inSize);
      const auto in = std::make_unique<char[]>(n);
      std::memcpy(in.get(), c.bytes.data(), n);
      const Outcome o = Call(code, in.get(), static_cast<int>(n), true, 0);
      EXPECT_EQ(o.result, c.result);
      EXPECT_EQ(o.pollStep, code);
      EXPECT_EQ(o.writeStatus, -1);
      if (c.result == -1) {
        EXPECT_TRUE(o.hostCalls.empty());
      } else {
        ASSERT_EQ(o.hostCalls.size(), 1u);
        EXPECT_EQ(o.hostCalls[0].input, std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + n));
      }
    }
  }
}

}  // namespace
}  // namespace korvane::test
