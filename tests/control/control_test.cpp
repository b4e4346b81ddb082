// Control codes and value queries: register writes through the in-process
// meter, the document as text or address, the JSON codes, the default path
// and the refusals of malformed requests.
#include "control/control.h"
#include "control/control_codes.h"
#include "tests/support/device_fixture.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

// Native-order words as a byte buffer, one byte in, so the words are not
// aligned.
class Words {
 public:
  // The buffer holds one leading byte, the words and then the extra bytes, so {100, 11, 12, 13,
  // 14} with one extra byte reports a size of 11. Code that read the words through a uint16_t
  // pointer would make a misaligned access.
  Words(std::initializer_list<uint16_t> words, size_t extraBytes = 0)
      : bytes_(1 + 2 * words.size() + extraBytes, 0x5A) {
    size_t at = 1;
    for (uint16_t w : words) {
      // The target address is odd, so the word is copied as bytes and not assigned through a
      // pointer.
      std::memcpy(bytes_.data() + at, &w, sizeof w);
      at += 2;
    }
  }
  const void* data() const { return bytes_.data() + 1; }
  // Leaves out the leading byte, in step with data().
  int size() const { return static_cast<int>(bytes_.size() - 1); }

 private:
  std::vector<uint8_t> bytes_;
};

// Gives 0 for fewer than four bytes, so a short buffer fails the caller's comparison without being
// read past its end.
int32_t FirstWord32(const std::vector<uint8_t>& bytes) {
  int32_t v = 0;
  if (bytes.size() >= 4) std::memcpy(&v, bytes.data(), sizeof v);
  return v;
}

class Control : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // A result of 7 differs from the 0 and -1 that the device returns for codes it answers itself,
    // so a 7 shows that the request went on to the host.
    controller->ioControlResult = 7;
  }
  int Io(int code, const void* in, int inSize, void* out, int outSize) {
    // Preset to a value no code should report, so a call that leaves the length unset does not
    // pass by accident.
    returned = -99;
    return device->DeviceIoControl(code, in, inSize, out, outSize, returned);
  }
  // The status a caller reads through the default path (code 5).
  int32_t StatusThroughDefaultPath() {
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    // Earlier calls are dropped so that exactly one host call is expected afterwards.
    controller->Clear();
    EXPECT_EQ(Io(5, nullptr, 0, out, sizeof out), 7);
    EXPECT_EQ(returned, 4);
    const auto calls = controller->All<host::IoControlCall>();
    EXPECT_EQ(calls.size(), 1u);
    // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned, so
    // the empty case has to leave here before calls[0] is touched.
    if (calls.empty()) return 0;
    // What the host's handler saw in the output when it was called.
    EXPECT_EQ(calls[0].outputAtCall.size(), 8u);
    EXPECT_EQ(calls[0].outputAtCall[4], 0xEE) << "only four bytes are written";
    return FirstWord32(calls[0].outputAtCall);
  }
  int returned = -99;
};

// The value passes through the whole path: the code queues a write, the driver sends it to the
// meter, and the caller learns the outcome through a later default-path call. Both cases use one
// device, so the second also shows that a new write takes the status from 1 back to -1.
TEST_F(Control, WriteRegisterReachesTheMeterAndIsConfirmedThroughTheDefaultPath) {
  struct Case {
    const char* what;
    std::optional<uint16_t> echo;
    int32_t status;
  };
  // The host's driver hands a write's answer over only when it echoes the
  // request: a wrong echo is an error for the request, never confirmed.
  const Case cases[] = {{"echoed", std::nullopt, 1}, {"wrong echo", uint16_t{999}, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    meter.writeEchoOverride = c.echo;
    // The first word is the register address and the second the value to write.
    const Words in{40, 1234};
    std::vector<std::string> lines;
    {
      CapturedOutput out;
      EXPECT_EQ(Io(206, in.data(), in.size(), nullptr, 0), 0);
      lines = out.Lines();
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "KORVANE::DeviceIoControl 206");
    EXPECT_EQ(device->pollStep, 206);
    // -1 stands for a write that is still pending as well as for one whose answer was not
    // accepted; just a matching echo turns it into 1.
    EXPECT_EQ(device->writeStatus, -1);
    EXPECT_EQ(device->writeExpected, 1234);
    EXPECT_TRUE(device->PortOpen());
    EXPECT_EQ(StatusThroughDefaultPath(), -1) << "pending";

    // Nothing reaches the meter until the driver runs, so the checks above see the state between
    // request and answer.
    driver->Run(*device);
    ASSERT_FALSE(meter.log.empty());
    const ModbusRequest& sent = meter.log.back();
    EXPECT_EQ(sent.kind, ModbusRequest::Kind::WriteSingle);
    EXPECT_EQ(sent.start, 40);
    EXPECT_EQ(sent.values, std::vector<uint16_t>{1234});
    EXPECT_EQ(meter.Get(40), 1234);
    EXPECT_EQ(device->writeStatus, c.status);
    EXPECT_EQ(StatusThroughDefaultPath(), c.status);
  }
}

TEST_F(Control, WriteRegistersTakesTheWordsAfterTheStart) {
  struct Case {
    const char* what;
    size_t oddByte;
    std::optional<uint16_t> echo;
    int32_t status;
  };
  // Ten bytes are the start address and four registers. With eleven, (11 - 2) / 2 still gives
  // four. In the last case the meter echoes 3 where 4 was sent, so the write is not confirmed.
  const Case cases[] = {
      {"10 bytes", 0, std::nullopt, 1},
      {"11 bytes, the odd one ignored", 1, std::nullopt, 1},
      {"count not echoed", 0, uint16_t{3}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    meter.writeEchoOverride = c.echo;
    const Words in({100, 11, 12, 13, 14}, c.oddByte);
    EXPECT_EQ(Io(210, in.data(), in.size(), nullptr, 0), 0);
    EXPECT_EQ(device->pollStep, 210);
    // For several registers the expected echo is their count, while for a single register it is
    // the value written.
    EXPECT_EQ(device->writeExpected, 4);
    EXPECT_EQ(device->writeStatus, -1);
    driver->Run(*device);
    const ModbusRequest& sent = meter.log.back();
    EXPECT_EQ(sent.kind, ModbusRequest::Kind::WriteMultiple);
    EXPECT_EQ(sent.start, 100);
    EXPECT_EQ(sent.count, 4);
    EXPECT_EQ(sent.values, (std::vector<uint16_t>{11, 12, 13, 14}));
    EXPECT_EQ(device->writeStatus, c.status);
  }
}

TEST_F(Control, WriteRegistersCarriesAtMost123Registers) {
  // 2 bytes for the start, 246 for 123 registers and one odd byte, which must not push the request
  // over the limit. 123 is the most that a Modbus write-multiple request can carry.
  std::vector<uint8_t> in(2 + 2 * 123 + 1, 0);
  EXPECT_EQ(Io(210, in.data(), static_cast<int>(in.size()), nullptr, 0), 0);
  ASSERT_TRUE(device->PendingRequest().has_value());
  // The driver is not run, so the request can be examined while it is still pending.
  EXPECT_EQ(device->PendingRequest()->count, 123);
  EXPECT_EQ(device->writeExpected, 123);
}

TEST_F(Control, MalformedWritesChangeNothing) {
  // 250 bytes, one register more than is accepted.
  const std::vector<uint8_t> big(2 + 2 * 124, 0);
  struct Case {
    const char* what;
    int code;
    const void* in;
    int inSize;
  };
  const Words four{40, 1234};
  // Code 206 needs both of its words, and code 210 needs the start and at least one full register,
  // so 2 and 3 bytes are too few. A null input with a positive size is refused as well.
  const Case cases[] = {
      {"206 without input", 206, nullptr, 0},
      {"206 with 3 bytes", 206, four.data(), 3},
      {"206 with a negative size", 206, four.data(), -4},
      {"206 with a null input of 4 bytes", 206, nullptr, 4},
      {"210 with 2 bytes", 210, four.data(), 2},
      {"210 with 3 bytes", 210, four.data(), 3},
      {"210 with 124 registers", 210, big.data(), static_cast<int>(big.size())},
      {"210 with a null input of 10 bytes", 210, nullptr, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An accepted write would overwrite all three values, so starting from 17, 1 and 5 makes even
    // a partial change visible.
    device->pollStep = 17;
    device->writeStatus = 1;
    device->writeExpected = 5;
    std::vector<std::string> lines;
    {
      CapturedOutput out;
      EXPECT_EQ(Io(c.code, c.in, c.inSize, nullptr, 0), -1);
      lines = out.Lines();
    }
    // The code is logged before the request is checked, so a refused one leaves its line too. It
    // is the only output.
    EXPECT_EQ(lines,
              std::vector<std::string>{"KORVANE::DeviceIoControl " + std::to_string(c.code)});
    EXPECT_EQ(device->pollStep, 17);
    EXPECT_EQ(device->writeStatus, 1);
    EXPECT_EQ(device->writeExpected, 5);
    EXPECT_FALSE(device->PendingRequest().has_value());
    EXPECT_FALSE(device->PortOpen());
    EXPECT_TRUE(controller->calls.empty());
  }
}

TEST_F(Control, DocumentTextFitsExactlyOrReportsTheSizeItNeeds) {
  device->b_mode_ = 2;  // the round builds no document; code 801 must
  meter.Set(256, 0x43DC);
  RunRound();
  ASSERT_TRUE(device->signalDoc.isNull());

  // A null output of size 0 serves as a size query: the call returns -1 but reports the length it
  // needs. It also builds the document that the round in mode 2 left null.
  EXPECT_EQ(Io(801, nullptr, 0, nullptr, 0), -1);
  const int needed = returned;
  ASSERT_TRUE(device->signalDoc.isObject());
  // FastWriter ends its text with a newline, which is part of the reported length.
  const std::string text = Json::FastWriter().write(device->signalDoc);
  ASSERT_EQ(needed, static_cast<int>(text.size()));

  // The four bytes beyond the text show whether anything is written behind it.
  std::vector<char> out(text.size() + 4, '#');
  EXPECT_EQ(Io(801, nullptr, 0, out.data(), needed), 0);
  EXPECT_EQ(returned, needed);
  EXPECT_EQ(std::string(out.data(), text.size()), text);
  EXPECT_EQ(std::string(out.data() + text.size(), 4), "####") << "no terminator";

  std::fill(out.begin(), out.end(), '#');
  // One byte too few, like a negative size, gives no partial text: the buffer stays untouched and
  // the needed length is reported again.
  EXPECT_EQ(Io(801, nullptr, 0, out.data(), needed - 1), -1);
  EXPECT_EQ(returned, needed);
  EXPECT_EQ(Io(801, nullptr, 0, out.data(), -5), -1);
  EXPECT_EQ(returned, needed);
  EXPECT_EQ(std::count(out.begin(), out.end(), '#'), static_cast<long>(out.size()));
  EXPECT_EQ(Io(801, nullptr, 0, nullptr, needed), -1) << "a null output that claims bytes";
  EXPECT_TRUE(controller->All<host::IoControlCall>().empty());
}

TEST_F(Control, DocumentTextBeforeAnyRoundIsNull) {
  char out[16] = {};
  EXPECT_EQ(Io(801, nullptr, 0, out, sizeof out), 0);
  // The length comes from the call because the text has no terminator. An empty JSON value is
  // written as "null" and a newline, five bytes.
  EXPECT_EQ(std::string(out, static_cast<size_t>(returned)), "null\n");
}

TEST_F(Control, DocumentAddressNeedsRoomForAPointer) {
  device->b_mode_ = 2;
  RunRound();
  // One byte more than a pointer needs, to detect a write past its end.
  unsigned char out[sizeof(void*) + 1];
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(Io(803, nullptr, 0, out, sizeof(void*) - 1), -1);
  EXPECT_EQ(returned, static_cast<int>(sizeof(void*)));
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_TRUE(device->signalDoc.isObject()) << "the document is brought up to date first";

  EXPECT_EQ(Io(803, nullptr, 0, out, sizeof(void*)), 0);
  EXPECT_EQ(returned, static_cast<int>(sizeof(void*)));
  Json::Value* address = nullptr;
  // The byte array need not be aligned for a pointer, so the address is copied out of it.
  std::memcpy(&address, out, sizeof address);
  // The caller gets the address of the device's own document and not of a copy, so it holds just
  // as long as the device exists.
  EXPECT_EQ(address, &device->signalDoc);
  EXPECT_EQ(out[sizeof(void*)], 0xEE);
  EXPECT_TRUE(controller->All<host::IoControlCall>().empty());
}

TEST_F(Control, JsonCodesParseTheirInputUnlessMode1Code320) {
  struct Case {
    int code;
    int mode;
    std::string input;
    int result;
  };
  // Code 310 has its input parsed in mode 1 as well, while code 320 in mode 1 passes even broken
  // text on to the host. Parsing asks for valid JSON and not for an object: a bare 5 goes through,
  // an empty input does not.
  const Case cases[] = {
      {320, 3, "{\"signal_id\": ", -1},
      {320, 1, "{\"signal_id\": ", 7},
      {310, 1, "{\"signal_id\": ", -1},
      {310, 3, "{\"signal_id\": \"x\"}", 7},
      {320, 3, "5", 7},
      {320, 3, "", -1},
      // Valid JSON nested deeper than the reader's limit, which it reports
      // by throwing: refused like any other input that does not parse.
      {310, 3, std::string(1001, '[') + std::string(1001, ']'), -1},
      {320, 1, std::string(1001, '[') + std::string(1001, ']'), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.code << " mode " << c.mode << " " << c.input);
    device->b_mode_ = c.mode;
    // Unlike a malformed write, a JSON code whose input is refused still sets the poll step,
    // resets the write status and opens the port, as the checks below expect in every case.
    device->pollStep = 17;
    device->writeStatus = 1;
    controller->Clear();
    // Exactly the text's bytes, no terminator behind them.
    const std::vector<char> in(c.input.begin(), c.input.end());
    EXPECT_EQ(Io(c.code, in.data(), static_cast<int>(in.size()), nullptr, 0), c.result);
    EXPECT_EQ(device->pollStep, c.code);
    EXPECT_EQ(device->writeStatus, -1);
    EXPECT_TRUE(device->PortOpen());
    const auto calls = controller->All<host::IoControlCall>();
    if (c.result == -1) {
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].code, c.code);
      // The host receives the bytes as the caller gave them, not a rewritten form of the parsed
      // JSON.
      EXPECT_EQ(calls[0].input, std::vector<uint8_t>(c.input.begin(), c.input.end()));
    }
    EXPECT_FALSE(device->PendingRequest().has_value()) << "no Modbus request";
  }
}

TEST_F(Control, DefaultPathWritesTheStatusOnlyWhereThereIsRoom) {
  struct Case {
    const char* what;
    int outSize;
    int returnedLength;
  };
  // The status takes four bytes. With less room none of it is written and the returned length is
  // 0, but the request still goes to the host.
  const Case cases[] = {{"8 bytes", 8, 4},
                        {"4 bytes", 4, 4},
                        {"2 bytes", 2, 0},
                        {"0 bytes", 0, 0},
                        {"negative", -8, 0}};
  // No write in these tests ends with 3, so finding it in the output shows that it was copied from
  // writeStatus.
  device->writeStatus = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    controller->Clear();
    EXPECT_EQ(Io(5, nullptr, 0, out, c.outSize), 7);
    EXPECT_EQ(returned, c.returnedLength);
    // Without room the four bytes must still hold the 0xEE filling.
    EXPECT_EQ(FirstWord32(std::vector<uint8_t>(out, out + 8)),
              c.returnedLength == 4 ? 3 : int32_t(0xEEEEEEEE));
    EXPECT_EQ(out[4], 0xEE);
    const auto calls = controller->All<host::IoControlCall>();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, 5);
    // The host is given 0 in place of a negative size.
    EXPECT_EQ(calls[0].outSize, c.outSize < 0 ? 0 : c.outSize);
  }
}

// Covers the default path, a JSON code and the address code, with a missing input or output. The
// refusal comes before any change, so the poll step stays 0 and the port closed.
TEST_F(Control, MissingBuffersThatClaimBytesAreRefused) {
  uint8_t out[8] = {};
  EXPECT_EQ(Io(5, nullptr, 0, nullptr, 8), -1);
  EXPECT_EQ(Io(5, nullptr, 4, out, 8), -1);
  EXPECT_EQ(Io(310, nullptr, 4, out, 8), -1);
  EXPECT_EQ(Io(803, nullptr, 0, nullptr, 8), -1);
  EXPECT_TRUE(controller->calls.empty());
  EXPECT_EQ(device->pollStep, 0);
  EXPECT_FALSE(device->PortOpen());
}

// Turns the exception into its text so that it can be compared. A query that returns normally
// gives the fallback text, which matches none of the expected messages.
std::string QueryMessage(const KORVANE& d) {
  try {
    d.Get_Value(0, "A面进线A相电压");
  } catch (const std::out_of_range& e) {
    return e.what();
  }
  return "no std::out_of_range";
}

// Before the first round the message says that the data is not ready. After a round it depends on
// the data's age: up to 60 seconds the variable is reported as unsupported, and from 61 seconds
// the data as timed out. A clock set back by 30 seconds does not count as too old.
TEST_F(Control, ValueQueriesTellWhyThereIsNoValue) {
  EXPECT_EQ(QueryMessage(*device), "数据未就绪");
  RunRound();
  struct Case {
    long secondsAfterRound;
    const char* message;
  };
  const Case cases[] = {{0, "不支持变量"},
                        {60, "不支持变量"},
                        {61, "数据已超时"},
                        {3600, "数据已超时"},
                        {-30, "不支持变量"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondsAfterRound);
    // Local time and epoch seconds are moved together so that the two clocks agree.
    controller->clock.Set(DefaultTime() + boost::posix_time::seconds(c.secondsAfterRound),
                          kDefaultEpoch + c.secondsAfterRound);
    EXPECT_EQ(QueryMessage(*device), c.message);
  }
}

// The unit alone, over a port that records what the codes ask for.
class RecordingPort : public ControlPort {
 public:
  void OpenPort() override { log.push_back("open"); }
  void WriteRegister(int address, int value) override {
    log.push_back("write " + std::to_string(address) + "=" + std::to_string(value));
  }
  // Logs the first value, so it must be called with at least one register.
  void WriteRegisters(int address, int count, const uint16_t* values) override {
    log.push_back("write " + std::to_string(address) + " x" + std::to_string(count) + " first " +
                  std::to_string(values[0]));
  }
  void RefreshDocument() override { log.push_back("refresh"); }
  // Document() and DocumentLock() leave no trace in the log, so the expected log in the test below
  // says nothing about their use.
  Json::Value& Document() override { return doc; }
  Json::Value& HandOutDocument() override {
    log.push_back("hand out");
    return doc;
  }
  std::mutex& DocumentLock() override { return lock; }
  // The output parameters are ignored, so whatever the caller finds in them was written by the
  // unit itself.
  int HostControl(int code, const void*, int, void*, int, int&) override {
    log.push_back("host " + std::to_string(code));
    return 7;
  }
  std::vector<std::string> log;
  Json::Value doc{Json::objectValue};
  std::mutex lock;
};

TEST(ControlUnit, CodesWorkOverAPortWithoutADevice) {
  RecordingPort port;
  int32_t step = 0, status = 1, expected = 0;
  // The unit changes the three locals through this object, which is why they are checked directly
  // after each call and must outlive it.
  const PollState poll{step, status, expected};
  int returned = 0;
  const Words single{40, 1234};
  EXPECT_EQ(DeviceControl(port, poll, 1, kCodeWriteRegister, single.data(), single.size(), nullptr,
                          0, returned),
            0);
  EXPECT_EQ(step, kCodeWriteRegister);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(expected, 1234);
  const Words several{50, 1, 2, 3};
  EXPECT_EQ(DeviceControl(port, poll, 1, kCodeWriteRegisters, several.data(), several.size(),
                          nullptr, 0, returned),
            0);
  // The count of the words after the start address 50, not one of the values.
  EXPECT_EQ(expected, 3);

  port.doc["x"] = 1;
  char text[16] = {};
  EXPECT_EQ(
      DeviceControl(port, poll, 1, kCodeDocumentText, nullptr, 0, text, sizeof text, returned), 0);
  EXPECT_EQ(std::string(text, static_cast<size_t>(returned)), "{\"x\":1}\n");

  // Set directly in place of a finished write; the default path must hand out this value.
  status = 3;
  int32_t out = 0;
  EXPECT_EQ(DeviceControl(port, poll, 1, 5, nullptr, 0, &out, sizeof out, returned), 7);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(returned, kWriteStatusBytes);
  // Each write opens the port first. The document text just refreshes the document, and code 5
  // goes to the host without opening the port.
  const std::vector<std::string> log = {"open",    "write 40=1234", "open", "write 50 x3 first 1",
                                        "refresh", "host 5"};
  EXPECT_EQ(port.log, log);
}

}  // namespace
}  // namespace korvane::test
