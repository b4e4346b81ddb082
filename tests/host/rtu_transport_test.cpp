// The host's libmodbus RTU master against the simulated meter on a
// pseudo-terminal that the test opens: framing, echoes, fault kinds, and a
// port that is missing or goes away.
#include "host/rtu_transport.h"
#include "acquisition/register_map.h"
#include "host/modbus_driver.h"
#include "host/recording_controller.h"
#include "plugin/korvane.h"
#include "tests/tools/child_process.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#include "tools/sim/pty.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace korvane::sim {
namespace {

using host::TransportError;
using host::TransportResult;

ModbusRequest Read(int start, int count) {
  ModbusRequest r;
  r.start = start;
  r.count = count;
  return r;
}
ModbusRequest WriteOne(int address, uint16_t value) {
  ModbusRequest r;
  r.kind = ModbusRequest::Kind::WriteSingle;
  r.start = address;
  r.count = 1;
  r.values = {value};
  return r;
}
ModbusRequest WriteMany(int address, std::vector<uint16_t> values) {
  ModbusRequest r;
  r.kind = ModbusRequest::Kind::WriteMultiple;
  r.start = address;
  r.count = static_cast<int>(values.size());
  r.values = std::move(values);
  return r;
}

class RtuTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<MeterServer>(model, ServerSettings{}, pty.master());
    server->Start();
  }
  host::RtuSettings Settings(const std::string& device) {
    host::RtuSettings s;
    s.device = device;
    s.responseTimeoutMs = 200;
    s.pauseMs = 0;
    return s;
  }

  Pty pty;
  MeterModel model{Scenario::Normal, 1, true};
  std::unique_ptr<MeterServer> server;
};

TEST_F(RtuTransportTest, FullRoundOfTheDeviceThroughLibmodbusFraming) {
  host::RtuTransport transport(Settings(pty.slavePath()));
  host::ModbusDriver driver(transport);
  auto controller = std::make_shared<host::RecordingController>();
  KORVANE device;
  device.Init(controller, 1203, Json::Value(Json::objectValue));
  device.RefreshStatus();
  EXPECT_EQ(driver.Run(device), 15);
  EXPECT_EQ(driver.failures(), 0u);

  ASSERT_EQ(controller->Count<host::SendSPCall>(), 1u);
  const std::vector<uint8_t> record = controller->All<host::SendSPCall>()[0].data;
  ASSERT_EQ(record.size(), sizeof(KORVANE_Data_t));
  for (const RegisterBlock& b : kRegisterBlocks) {
    for (uint16_t i = 0; i < b.count; ++i) {
      uint16_t stored;
      std::memcpy(&stored, record.data() + b.offset + 2 * i, 2);
      ASSERT_EQ(stored, model.Get(static_cast<uint16_t>(b.start + i)))
          << "register " << b.start + i;
    }
  }
  EXPECT_EQ(server->Counters().requests, 15u);
}

TEST_F(RtuTransportTest, WritesHandOverWhatTheMeterEchoed) {
  host::RtuTransport transport(Settings(pty.slavePath()));
  TransportResult r = transport.Execute(1, WriteOne(40, 1234));
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(r.words, (std::vector<uint16_t>{1234, 40}));
  EXPECT_EQ(model.Get(40), 1234);

  r = transport.Execute(1, WriteMany(41, {7, 8, 9}));
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(r.words, (std::vector<uint16_t>{16, 3, 41}));
  EXPECT_EQ(model.Get(43), 9);

  // A wrong echo is not the transport's to judge: it reaches the device.
  FaultRates echo;
  echo.wrongEcho = 1;
  server->SetFaults(echo);
  r = transport.Execute(1, WriteOne(40, 5));
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(r.words, (std::vector<uint16_t>{6, 40}));
  r = transport.Execute(1, WriteMany(41, {1, 2}));
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(r.words, (std::vector<uint16_t>{16, 3, 41}));
}

TEST_F(RtuTransportTest, EachFaultReachesItsKindAndTheNextRequestSucceeds) {
  struct Case {
    const char* name;
    FaultRates faults;
    ModbusRequest request;
    TransportError error;
    int exceptionCode;
  };
  auto rates = [](double FaultRates::*member) {
    FaultRates f;
    f.*member = 1.0;
    return f;
  };
  const Case cases[] = {
      {"no answer", rates(&FaultRates::noAnswer), Read(256, 84), TransportError::Timeout, 0},
      {"no answer to a write", rates(&FaultRates::noAnswer), WriteOne(40, 1),
       TransportError::Timeout, 0},
      {"crc", rates(&FaultRates::crc), Read(512, 6), TransportError::Crc, 0},
      {"crc of a write", rates(&FaultRates::crc), WriteOne(40, 1), TransportError::Crc, 0},
      {"exception", rates(&FaultRates::exception), Read(424, 4), TransportError::Exception, 4},
      {"exception to a write", rates(&FaultRates::exception), WriteMany(40, {1, 2}),
       TransportError::Exception, 4},
      {"short", rates(&FaultRates::shortFrame), Read(518, 62), TransportError::WrongLength, 0},
      {"short of one register", rates(&FaultRates::shortFrame), Read(439, 1),
       TransportError::WrongLength, 0},
      {"other slave", rates(&FaultRates::wrongSlave), Read(434, 2), TransportError::Mismatch, 0},
      {"other slave to a write", rates(&FaultRates::wrongSlave), WriteOne(40, 1),
       TransportError::Mismatch, 0},
      {"unmapped register", FaultRates{}, Read(340, 1), TransportError::Exception, 2},
      {"read-only register", FaultRates{}, WriteOne(256, 1), TransportError::Exception, 2},
  };
  host::RtuTransport transport(Settings(pty.slavePath()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetFaults(c.faults);
    const TransportResult r = transport.Execute(1, c.request);
    EXPECT_EQ(r.error, c.error) << r.detail;
    EXPECT_EQ(r.exceptionCode, c.exceptionCode);
    EXPECT_FALSE(r.detail.empty());
    EXPECT_TRUE(r.words.empty());

    server->SetFaults(FaultRates{});
    const TransportResult next = transport.Execute(1, Read(256, 84));
    EXPECT_TRUE(next.ok()) << next.detail;
    EXPECT_EQ(next.words.size(), 84u);
  }
  EXPECT_EQ(transport.opens(), 1u);
}

TEST_F(RtuTransportTest, RequestsOutsideTheModbusLimitsAreNotSent) {
  host::RtuTransport transport(Settings(pty.slavePath()));
  ModbusRequest shortValues = WriteMany(40, {1, 2});
  shortValues.count = 3;
  for (const ModbusRequest& r : {Read(256, 0), Read(256, 126), Read(-1, 1), Read(65536, 1),
                                 WriteMany(40, std::vector<uint16_t>(124, 1)), shortValues}) {
    const TransportResult result = transport.Execute(1, r);
    EXPECT_EQ(result.error, TransportError::WrongLength) << r.start << "/" << r.count;
  }
  EXPECT_EQ(transport.openAttempts(), 0u);
  EXPECT_EQ(server->Counters().requests, 0u);
}

TEST_F(RtuTransportTest, MissingPortIsRetriedWithGrowingWaits) {
  korvane::test::TempDir dir;
  const std::string link = dir.File("ttyMeter");
  host::RtuTransport transport(Settings(link));
  auto t = host::RtuTransport::Clock::now();
  transport.now = [&] { return t; };

  TransportResult r = transport.Execute(1, Read(256, 84));
  EXPECT_EQ(r.error, TransportError::Port);
  EXPECT_NE(r.detail.find(link), std::string::npos) << r.detail;
  EXPECT_EQ(transport.openAttempts(), 1u);

  EXPECT_NE(r.detail.find(": cannot open: No such file or directory (next attempt in 500 ms)"),
            std::string::npos)
      << r.detail;

  // Within the wait nothing is tried, and the message keeps its form.
  t += std::chrono::milliseconds(400);
  r = transport.Execute(1, Read(256, 84));
  EXPECT_EQ(r.error, TransportError::Port);
  EXPECT_NE(r.detail.find(": cannot open: No such file or directory (next attempt in 100 ms)"),
            std::string::npos)
      << r.detail;
  EXPECT_EQ(transport.openAttempts(), 1u);

  // A request just short of the end (a poller's period of 500 ms) tries.
  t += std::chrono::milliseconds(99);
  r = transport.Execute(1, Read(256, 84));
  EXPECT_NE(r.detail.find("(next attempt in 1000 ms)"), std::string::npos) << r.detail;
  EXPECT_EQ(transport.openAttempts(), 2u);

  // The port appears; the second wait is twice the first.
  pty.LinkAt(link);
  t += std::chrono::milliseconds(900);
  EXPECT_EQ(transport.Execute(1, Read(256, 84)).error, TransportError::Port);
  EXPECT_EQ(transport.openAttempts(), 2u);
  t += std::chrono::milliseconds(100);
  r = transport.Execute(1, Read(256, 84));
  EXPECT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(transport.opens(), 1u);
}

TEST_F(RtuTransportTest, LineThatHangsUpIsReopened) {
  korvane::test::TempDir dir;
  const std::string link = dir.File("ttyMeter");
  pty.LinkAt(link);
  host::RtuTransport transport(Settings(link));
  ASSERT_TRUE(transport.Execute(1, Read(256, 84)).ok());

  // The adapter is unplugged and plugged in again under the same name.
  Pty replugged;
  MeterServer second(model, ServerSettings{}, replugged.master());
  second.Start();
  replugged.LinkAt(link);
  server->Stop();
  pty.HangUp();

  const TransportResult lost = transport.Execute(1, Read(256, 84));
  EXPECT_EQ(lost.error, TransportError::Port) << lost.detail;
  EXPECT_FALSE(transport.IsOpen());
  const TransportResult back = transport.Execute(1, Read(256, 84));
  EXPECT_TRUE(back.ok()) << back.detail;
  EXPECT_EQ(transport.opens(), 2u);
  EXPECT_EQ(second.Counters().requests, 1u);
}

TEST_F(RtuTransportTest, QuietTimeBetweenRequests) {
  host::RtuSettings s = Settings(pty.slavePath());
  s.pauseMs = 5;
  host::RtuTransport transport(s);
  auto t = host::RtuTransport::Clock::now();
  transport.now = [&] { return t; };
  std::vector<host::RtuTransport::Clock::duration> pauses;
  transport.pause = [&](host::RtuTransport::Clock::duration d) { pauses.push_back(d); };
  ASSERT_TRUE(transport.Execute(1, Read(424, 4)).ok());
  ASSERT_TRUE(transport.Execute(1, Read(424, 4)).ok());
  t += std::chrono::milliseconds(2);
  ASSERT_TRUE(transport.Execute(1, Read(424, 4)).ok());
  t += std::chrono::milliseconds(5);
  ASSERT_TRUE(transport.Execute(1, Read(424, 4)).ok());
  ASSERT_EQ(pauses.size(), 2u);
  EXPECT_EQ(pauses[0], std::chrono::milliseconds(5));
  EXPECT_EQ(pauses[1], std::chrono::milliseconds(3));
}

// The default pause waits on the line itself; it must last its whole time
// from the end of the last exchange, not the whole milliseconds below it.
TEST_F(RtuTransportTest, DefaultPauseWaitsItsWholeTime) {
  host::RtuSettings s = Settings(pty.slavePath());
  s.pauseMs = 3;
  host::RtuTransport transport(s);
  ASSERT_TRUE(transport.Execute(1, Read(424, 4)).ok());
  for (int i = 0; i < 5; ++i) {
    const auto ended = host::RtuTransport::Clock::now();
    ASSERT_TRUE(transport.Execute(1, Read(424, 4)).ok());
    EXPECT_GE(host::RtuTransport::Clock::now() - ended, std::chrono::microseconds(2950));
  }
  EXPECT_EQ(transport.counters().strayInputs, 0u);
}

TEST(RtuSettings, LineSpeedsAndCharacterBits) {
  EXPECT_TRUE(host::IsSupportedBaud(9600));
  EXPECT_TRUE(host::IsSupportedBaud(115200));
  EXPECT_FALSE(host::IsSupportedBaud(9601));
  EXPECT_FALSE(host::IsSupportedBaud(0));
  host::RtuSettings s;
  EXPECT_EQ(host::BitsPerCharacter(s), 10);
  s.parity = 'E';
  s.stopBits = 2;
  EXPECT_EQ(host::BitsPerCharacter(s), 12);
}

}  // namespace
}  // namespace korvane::sim
