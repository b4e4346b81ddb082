// The host driver and the in-process meter: request order, complete
// responses only, failures to on_error.
#include "host/modbus_driver.h"
#include "host/in_process_meter.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// A device that asks for a fixed list of reads and keeps what it got.
class ScriptedDevice : public SPModbus {
 public:
  // One scripted request: the pair is handed unchanged to modbus_read_registers when its turn
  // comes.
  struct Read {
    int start, count;
  };
  explicit ScriptedDevice(std::vector<Read> reads) : reads_(std::move(reads)) {}

  // Call this before the driver's Run or Step: the constructor only stores the list, so without it
  // no request is pending.
  void Start() { Next(); }
  // The words are copied out of the driver's array, and the next read is asked for from inside the
  // delivery. That chaining is what keeps Run going from one request to the next.
  int process_payload(tab_type data, unsigned int count) override {
    received.emplace_back(data, data + count);
    Next();
    return 1;
  }
  // Next is not called here, so a failure leaves the rest of the list unasked. The failure test
  // relies on this to see exactly one exchange from a list of two.
  int on_error() override {
    ++errors;
    return 0;
  }

  std::vector<std::vector<uint16_t>> received;
  int errors = 0;

 private:
  // Past the end of the list this asks for nothing, so no request is left pending and Run comes to
  // its end.
  void Next() {
    if (index_ < reads_.size()) {
      modbus_read_registers(reads_[index_].start, reads_[index_].count);
      ++index_;
    }
  }
  std::vector<Read> reads_;
  size_t index_ = 0;
};

TEST(ModbusDriver, RunsRequestsInOrderAndDeliversTheWords) {
  host::InProcessMeter meter;
  // Each register holds three times its own address, so a delivered word shows which register it
  // came from.
  for (uint16_t r = 100; r < 110; ++r) meter.Set(r, static_cast<uint16_t>(r * 3));
  ScriptedDevice dev({{100, 2}, {105, 3}, {109, 1}});
  host::ModbusDriver driver(meter);
  dev.Start();
  // Run returns the number of exchanges, failed ones included: three here, one in the failure test
  // below.
  EXPECT_EQ(driver.Run(dev), 3);

  ASSERT_EQ(meter.log.size(), 3u);
  EXPECT_EQ(meter.log[0].start, 100);
  EXPECT_EQ(meter.log[1].start, 105);
  EXPECT_EQ(meter.log[1].count, 3);
  EXPECT_EQ(meter.log[2].start, 109);
  ASSERT_EQ(dev.received.size(), 3u);
  // The second read covers 105 to 107, and 105 * 3 = 315, 106 * 3 = 318, 107 * 3 = 321.
  EXPECT_EQ(dev.received[1], (std::vector<uint16_t>{315, 318, 321}));
  EXPECT_FALSE(dev.PendingRequest().has_value());
  EXPECT_EQ(dev.errors, 0);
}

TEST(ModbusDriver, FailuresReachOnErrorAndStopTheRun) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each one sets a
    // single fault on a meter made fresh for its case, so faults never add up.
    void (*arm)(host::InProcessMeter&);
  };
  const Case cases[] = {
      {"no answer", [](host::InProcessMeter& m) { m.noAnswer = true; }},
      {"exception", [](host::InProcessMeter& m) { m.exceptionCode = 2; }},
      {"short response", [](host::InProcessMeter& m) { m.shortResponse = true; }},
      {"other slave", [](host::InProcessMeter& m) { m.slave = 7; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host::InProcessMeter meter;
    c.arm(meter);
    // The second read is there to be missed: if the run went on after the failure, Run would
    // return 2 and a second exchange would be seen.
    ScriptedDevice dev({{0, 4}, {4, 4}});
    host::ModbusDriver driver(meter);
    std::vector<host::TransportError> seen;
    driver.onExchange = [&](const host::Exchange& ex) { seen.push_back(ex.result.error); };
    dev.Start();
    EXPECT_EQ(driver.Run(dev), 1);
    EXPECT_EQ(dev.errors, 1);
    EXPECT_TRUE(dev.received.empty()) << "an incomplete response is never delivered";
    ASSERT_EQ(seen.size(), 1u);
    // Only the presence of an error is checked, so this test does not fix which kind each fault
    // yields.
    EXPECT_NE(seen[0], host::TransportError::None);
    EXPECT_EQ(driver.failures(), 1u);
  }
}

TEST(ModbusDriver, ResponseShapeMustMatchTheRequest) {
  ModbusRequest read{ModbusRequest::Kind::ReadHolding, 0, 3, {}};
  host::TransportResult r;
  r.words = {1, 2};
  // The check writes its verdict into the result it is given: two words for three registers turn a
  // result without an error into WrongLength.
  host::CheckResponseShape(read, r);
  EXPECT_EQ(r.error, host::TransportError::WrongLength);

  // More registers than the payload holds are never delivered either.
  ModbusRequest big{ModbusRequest::Kind::ReadHolding, 0, 126, {}};
  host::TransportResult r2;
  // The word count equals the requested count here, so only the upper limit on registers can cause
  // the refusal.
  r2.words.assign(126, 0);
  host::CheckResponseShape(big, r2);
  EXPECT_EQ(r2.error, host::TransportError::WrongLength);

  ModbusRequest write{ModbusRequest::Kind::WriteMultiple, 10, 4, {1, 2, 3, 4}};
  host::TransportResult r3;
  // A multiple write is answered with its function, count and start (16, 4, 10), not with the
  // values written.
  r3.words = {16, 4, 10};
  host::CheckResponseShape(write, r3);
  EXPECT_TRUE(r3.ok());
}

TEST(ModbusDriver, AWriteAnswerIsDeliveredOnlyWhenItEchoesTheRequest) {
  using Kind = ModbusRequest::Kind;
  // The echo of a single write arrives as value, then address, so this request expects {7, 438}.
  const ModbusRequest single{Kind::WriteSingle, 438, 1, {7}};
  const ModbusRequest multiple{Kind::WriteMultiple, 40, 2, {1, 2}};
  const struct {
    const char* name;
    const ModbusRequest& request;
    std::vector<uint16_t> words;
    bool delivered;
  } cases[] = {
      {"echo", single, {7, 438}, true},
      {"echo of the next register", single, {7, 439}, false},
      {"echo of another value", single, {8, 438}, false},
      {"answer to a multiple write", multiple, {16, 2, 40}, true},
      {"another start", multiple, {16, 2, 41}, false},
      {"another count", multiple, {16, 3, 40}, false},
      {"another function", multiple, {6, 2, 40}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::TransportResult r;
    r.words = c.words;
    host::CheckResponseShape(c.request, r);
    EXPECT_EQ(r.ok(), c.delivered) << r.detail;
    if (!c.delivered) {
      // An echo with the right number of words but wrong content is a Mismatch, whereas a read
      // with the wrong number of words is a WrongLength.
      EXPECT_EQ(r.error, host::TransportError::Mismatch);
      // The text must name the start that was asked for, not the one that came: 438 has to appear
      // even when the answer says 439.
      EXPECT_NE(r.detail.find(std::to_string(c.request.start)), std::string::npos) << r.detail;
    }
  }
}

// A transport that answers from a script of outcomes, then succeeds.
class ScriptedTransport : public host::Transport {
 public:
  explicit ScriptedTransport(std::vector<host::TransportResult> script)
      : script_(std::move(script)) {}
  // Script entries are used once each, in order. After them a read gets `count` words of 5 and a
  // single write gets its echo, while a multiple write would get an empty success.
  host::TransportResult Execute(uint8_t, const ModbusRequest& request) override {
    ++calls;
    if (next_ < script_.size()) return script_[next_++];
    host::TransportResult ok;
    if (request.kind == ModbusRequest::Kind::ReadHolding)
      ok.words.assign(static_cast<size_t>(request.count), 5);
    else if (request.kind == ModbusRequest::Kind::WriteSingle)
      ok.words = {request.values[0], static_cast<uint16_t>(request.start)};
    return ok;
  }
  int calls = 0;

 private:
  std::vector<host::TransportResult> script_;
  size_t next_ = 0;
};

host::TransportResult Failed(host::TransportError error, int code = 0) {
  host::TransportResult r;
  r.error = error;
  r.exceptionCode = code;
  r.detail = "scripted";
  return r;
}

TEST(ModbusDriver, RetriesAFailedReadWithinItsBudgetOnly) {
  using E = host::TransportError;
  // The budget counts retries, not tries, so a request goes out at most retries + 1 times. Six
  // retryable faults with a budget of six therefore end in a seventh try, which the exhausted
  // script answers with success. Exception 6 is retried, exception 2 is not.
  const struct {
    const char* name;
    std::vector<host::TransportResult> script;
    int retries;
    int tries;       // requests on the wire
    bool delivered;  // the device got the words rather than on_error
  } cases[] = {
      {"no retries", {Failed(E::Crc)}, 0, 1, false},
      {"one crc, one retry", {Failed(E::Crc)}, 1, 2, true},
      {"two faults, budget of one", {Failed(E::Timeout), Failed(E::Noise)}, 1, 2, false},
      {"each retryable kind",
       {Failed(E::Timeout), Failed(E::Crc), Failed(E::WrongLength), Failed(E::Noise),
        Failed(E::Mismatch), Failed(E::Exception, 6)},
       6,
       7,
       true},
      {"busy meter", {Failed(E::Exception, 6), Failed(E::Exception, 6)}, 2, 3, true},
      {"other exceptions are answers", {Failed(E::Exception, 2)}, 2, 1, false},
      {"a port failure is not retried", {Failed(E::Port)}, 2, 1, false},
      {"a stop is not retried", {Failed(E::Stopped)}, 2, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTransport transport(c.script);
    ScriptedDevice dev({{0, 4}});
    host::ModbusDriver driver(transport);
    std::vector<std::pair<int, bool>> tries;  // attempt, retried
    // The hook runs for every try, including those that are retried, so it sees failures the
    // device is never told about.
    driver.onExchange = [&](const host::Exchange& ex) {
      tries.emplace_back(ex.attempt, ex.retried);
    };
    dev.Start();
    // One Step carries one request through all its retries.
    driver.Step(dev, c.retries);
    EXPECT_EQ(transport.calls, c.tries);
    // This must be an ASSERT, since the loop below indexes `tries` up to c.tries.
    ASSERT_EQ(tries.size(), static_cast<size_t>(c.tries));
    for (int i = 0; i < c.tries; ++i) {
      EXPECT_EQ(tries[i].first, i + 1);
      // Three tries give true, true, false. The last is false even when it failed, because the
      // budget is spent or the error is of a kind that is not retried.
      EXPECT_EQ(tries[i].second, i + 1 < c.tries) << "every try but the last is retried";
    }
    EXPECT_EQ(dev.received.size(), c.delivered ? 1u : 0u);
    // A request that fails for good costs one on_error, however many tries it took.
    EXPECT_EQ(dev.errors, c.delivered ? 0 : 1);
  }
}

TEST(ModbusDriver, AWriteIsNeverRetried) {
  // A timeout is retried for a read, so with a budget of three the single call can only come from
  // the request being a write.
  ScriptedTransport transport({Failed(host::TransportError::Timeout)});
  host::ModbusDriver driver(transport);
  struct Writer : SPModbus {
    int errors = 0;
    int process_payload(tab_type, unsigned int) override { return 1; }
    int on_error() override { return ++errors; }
  } dev;
  dev.modbus_write_register(438, 7);
  driver.Step(dev, 3);
  EXPECT_EQ(transport.calls, 1) << "a write that timed out may have been carried out";
  EXPECT_EQ(dev.errors, 1);
}

TEST(InProcessMeter, WritesEchoLikeTheMeter) {
  host::InProcessMeter meter;
  auto single = meter.Execute(1, {ModbusRequest::Kind::WriteSingle, 40, 1, {1234}});
  EXPECT_EQ(single.words, (std::vector<uint16_t>{1234, 40}));
  EXPECT_EQ(meter.Get(40), 1234);

  // The values go to 50, 51 and 52 in order, so register 52 holding 9 shows that the whole block
  // was stored.
  auto multi = meter.Execute(1, {ModbusRequest::Kind::WriteMultiple, 50, 3, {7, 8, 9}});
  EXPECT_EQ(multi.words, (std::vector<uint16_t>{16, 3, 50}));
  EXPECT_EQ(meter.Get(52), 9);

  // The override replaces the first word of the echo, which is the value in a single write.
  meter.writeEchoOverride = 99;
  auto wrong = meter.Execute(1, {ModbusRequest::Kind::WriteSingle, 40, 1, {5}});
  EXPECT_EQ(wrong.words[0], 99);
}

}  // namespace

// The table form against frames whose CRC is known from the wire, and
// against the bitwise definition over every length up to a whole frame.
TEST(ModbusCrc16, MatchesKnownFramesAndTheBitwiseDefinition) {
  const std::vector<std::pair<std::vector<uint8_t>, uint16_t>> known = {
      {{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}, 0xCDC5},  // sent as C5 CD
      {{0x01, 0x03, 0x01, 0xA8, 0x00, 0x04}, 0x15C4},  // read 424/4, sent as C4 15
      {{}, 0xFFFF},
  };
  for (const auto& [frame, crc] : known) EXPECT_EQ(ModbusCrc16(frame.data(), frame.size()), crc);

  // The definition bit by bit, lowest bit first: a 1 shifted out folds in 0xA001. For the byte
  // 0x01, 0xFFFF becomes 0xFFFE, then 0x7FFF, then 0x3FFF ^ 0xA001 = 0x9FFE, and so on for eight
  // shifts.
  auto bitwise = [](const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
  };
  std::vector<uint8_t> bytes(256);
  uint32_t x = 12345;
  // The fixed seed gives the same bytes on every run, so a failing length can be reproduced. The
  // top byte is taken because the low bits of such a generator repeat after short periods.
  for (auto& b : bytes) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  // The bound is inclusive: lengths 0 to 256 are compared, and the first one that differs ends the
  // test.
  for (size_t n = 0; n <= bytes.size(); ++n)
    ASSERT_EQ(ModbusCrc16(bytes.data(), n), bitwise(bytes.data(), n)) << n << " bytes";
}
