// The host's libmodbus RTU master against the simulated meter on a
// pseudo-terminal that the test opens: framing, echoes, fault kinds, a
// port that is missing, goes away or is another's, and timing per device.
#include "host/rtu_transport.h"
#include "acquisition/register_map.h"
#include "host/modbus_driver.h"
#include "host/port_lock.h"
#include "host/recording_controller.h"
#include "plugin/korvane.h"
#include "tests/tools/child_process.h"
#include "tests/tools/hostile_meter.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#include "tools/sim/pty.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace korvane::sim {
namespace {

using host::TransportError;
using host::TransportResult;

// Leaves kind at the default of ModbusRequest, which the tests rely on being a read; only the two
// write helpers below set it.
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
  // The size has to be taken before the move in the next statement, which leaves the vector's
  // contents unspecified.
  r.count = static_cast<int>(values.size());
  r.values = std::move(values);
  return r;
}

// The server works on the test's own model, so a test can compare what came over the line with
// model.Get, and a register write is visible there. Members are destroyed in reverse order, so the
// server goes before the model and the pseudo-terminal it uses.
class RtuTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<MeterServer>(model, ServerSettings{}, pty.master());
    server->Start();
  }
  host::RtuSettings Settings(const std::string& device) {
    host::RtuSettings s;
    s.device = device;
    // Short, because each case without an answer waits this long. Cases about quiet time set their
    // own pause in place of the 0 below.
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
  // Run returns 15, and the server's own request count is held against the same number at the end,
  // so a request repeated on a healthy line would show.
  EXPECT_EQ(driver.Run(device), 15);
  EXPECT_EQ(driver.failures(), 0u);

  ASSERT_EQ(controller->Count<host::SendSPCall>(), 1u);
  const std::vector<uint8_t> record = controller->All<host::SendSPCall>()[0].data;
  // Checked before the loop, which copies out of the record at each block's offset.
  ASSERT_EQ(record.size(), sizeof(KORVANE_Data_t));
  for (const RegisterBlock& b : kRegisterBlocks) {
    for (uint16_t i = 0; i < b.count; ++i) {
      uint16_t stored;
      // The record is plain bytes, so each word is copied out instead of read through a cast
      // pointer. Register b.start + i lies 2 * i bytes into its block and must be in the host's
      // byte order to equal the model's value.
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
  // A single write hands over the echoed value first and the address second.
  EXPECT_EQ(r.words, (std::vector<uint16_t>{1234, 40}));
  EXPECT_EQ(model.Get(40), 1234);

  r = transport.Execute(1, WriteMany(41, {7, 8, 9}));
  ASSERT_TRUE(r.ok()) << r.detail;
  // A multiple write hands over the function code 16, then the register count, then the start
  // address. The values themselves are not echoed, so the model is asked for register 43, the last
  // of 41 to 43.
  EXPECT_EQ(r.words, (std::vector<uint16_t>{16, 3, 41}));
  EXPECT_EQ(model.Get(43), 9);

  // A wrong echo is not the transport's to judge: it reaches the device.
  FaultRates echo;
  echo.wrongEcho = 1;
  server->SetFaults(echo);
  r = transport.Execute(1, WriteOne(40, 5));
  ASSERT_TRUE(r.ok()) << r.detail;
  // The meter echoes one more than was written, 6 for 5, and the result is still ok. In the
  // multiple write below it is the count that is off: 3 for the 2 registers sent.
  EXPECT_EQ(r.words, (std::vector<uint16_t>{6, 40}));
  r = transport.Execute(1, WriteMany(41, {1, 2}));
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(r.words, (std::vector<uint16_t>{16, 3, 41}));
}

TEST_F(RtuTransportTest, EachFaultReachesItsKindAndTheNextRequestSucceeds) {
  // One fault with one request, and the error and exception code it must give. The code is 0 for
  // each error that is not an exception.
  struct Case {
    const char* name;
    FaultRates faults;
    ModbusRequest request;
    TransportError error;
    int exceptionCode;
  };
  // Takes a pointer to a member so that one rate is set to 1.0, which makes the fault certain,
  // while the others keep their defaults.
  auto rates = [](double FaultRates::*member) {
    FaultRates f;
    f.*member = 1.0;
    return f;
  };
  // Reads and writes are both listed because their answers differ in form and length. Code 4 comes
  // from the injected exception fault; code 2 comes from the meter itself, with no fault set, for
  // a register it does not have or will not let be written.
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
  // One transport serves all the cases, so bytes or state left behind by one fault would spoil the
  // request after it.
  host::RtuTransport transport(Settings(pty.slavePath()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server->SetFaults(c.faults);
    const TransportResult r = transport.Execute(1, c.request);
    EXPECT_EQ(r.error, c.error) << r.detail;
    EXPECT_EQ(r.exceptionCode, c.exceptionCode);
    EXPECT_FALSE(r.detail.empty());
    // A failed exchange hands over no words, not even those of a short or mismatched answer.
    EXPECT_TRUE(r.words.empty());

    // A clean read of 84 registers follows each fault. It succeeds only if nothing of the failed
    // exchange is still taken for an answer.
    server->SetFaults(FaultRates{});
    const TransportResult next = transport.Execute(1, Read(256, 84));
    EXPECT_TRUE(next.ok()) << next.detail;
    EXPECT_EQ(next.words.size(), 84u);
  }
  // Twelve faults and twelve good reads share one open: none of these errors makes the transport
  // close and reopen the port.
  EXPECT_EQ(transport.opens(), 1u);
}

// A noisy line: noise instead of the answer or right before it is never an
// answer; a busy meter says exception 6, which is worth another try.
TEST_F(RtuTransportTest, NoiseIsNeverAnAnswerAndABusyMeterSaysSo) {
  FaultRates faults;
  std::string error;
  ASSERT_TRUE(ParseFaults("noise=1", faults, error)) << error;
  server->SetFaults(faults);
  host::RtuSettings s = Settings(pty.slavePath());
  s.byteTimeoutMs = 10;
  s.settleMs = 20;
  host::RtuTransport transport(s);
  // The server either puts noise before its answer or sends noise alone. Twelve rounds give both
  // forms a chance to occur, and the counters below require that each did.
  for (int i = 0; i < 12; ++i) {
    const TransportResult r = transport.Execute(1, Read(256, 84));
    EXPECT_EQ(r.error, TransportError::Noise) << r.detail;
    EXPECT_NE(r.detail.find("bytes that are no Modbus frame"), std::string::npos) << r.detail;
  }
  ServerCounters c = server->Counters();
  EXPECT_EQ(c.noise, 12u);
  EXPECT_GT(c.noiseThenAnswer, 0u) << "noise before an answer";
  EXPECT_LT(c.noiseThenAnswer, 12u) << "noise instead of an answer";
  // Only the rounds with noise before an answer count as answered. The transport still reports
  // Noise for them, so a good frame behind noise is not accepted.
  EXPECT_EQ(c.answered, c.noiseThenAnswer);

  // The same struct is used again, so the text turns noise off by name as well as turning busy on.
  ASSERT_TRUE(ParseFaults("noise=0,busy=1", faults, error)) << error;
  server->SetFaults(faults);
  const TransportResult busy = transport.Execute(1, Read(256, 84));
  EXPECT_EQ(busy.error, TransportError::Exception);
  EXPECT_EQ(busy.exceptionCode, 6);
  EXPECT_NE(busy.detail.find("slave device busy"), std::string::npos) << busy.detail;
  EXPECT_TRUE(host::Retryable(Read(256, 84), busy));
  EXPECT_EQ(server->Counters().busy, 1u);
}

TEST_F(RtuTransportTest, RequestsOutsideTheModbusLimitsAreNotSent) {
  host::RtuTransport transport(Settings(pty.slavePath()));
  ModbusRequest shortValues = WriteMany(40, {1, 2});
  // The count now claims 3 registers while only 2 values are there, a mismatch that must be
  // refused like a number out of range.
  shortValues.count = 3;
  // Each value lies just past a limit: a read takes 1 to 125 registers, a multiple write at most
  // 123, and addresses run from 0 to 65535.
  for (const ModbusRequest& r : {Read(256, 0), Read(256, 126), Read(-1, 1), Read(65536, 1),
                                 WriteMany(40, std::vector<uint16_t>(124, 1)), shortValues}) {
    const TransportResult result = transport.Execute(1, r);
    EXPECT_EQ(result.error, TransportError::WrongLength) << r.start << "/" << r.count;
  }
  // The check comes before the port is touched: even the open, which the first Execute otherwise
  // makes, was not tried.
  EXPECT_EQ(transport.openAttempts(), 0u);
  EXPECT_EQ(server->Counters().requests, 0u);
}

TEST_F(RtuTransportTest, MissingPortIsRetriedWithGrowingWaits) {
  korvane::test::TempDir dir;
  const std::string link = dir.File("ttyMeter");
  host::RtuTransport transport(Settings(link));
  auto t = host::RtuTransport::Clock::now();
  // The transport reads its time through this hook, so the test moves the backoff on by changing t
  // and does not sleep.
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
  // This is at 499 ms, 1 ms before the wait of 500 ms ends, and the open is tried all the same.
  // Its failure doubles the wait to 1000 ms, counted from here.
  EXPECT_NE(r.detail.find("(next attempt in 1000 ms)"), std::string::npos) << r.detail;
  EXPECT_EQ(transport.openAttempts(), 2u);

  // The port appears; the second wait is twice the first.
  pty.LinkAt(link);
  t += std::chrono::milliseconds(900);
  // At 1399 ms the port exists, but 100 ms of the second wait are left, so it is not looked at.
  // The next request, at 1499 ms, opens it.
  EXPECT_EQ(transport.Execute(1, Read(256, 84)).error, TransportError::Port);
  EXPECT_EQ(transport.openAttempts(), 2u);
  t += std::chrono::milliseconds(100);
  r = transport.Execute(1, Read(256, 84));
  EXPECT_TRUE(r.ok()) << r.detail;
  // opens() counts successes only; the two failed attempts show in openAttempts().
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
  // The link is moved to the new terminal before the old one hangs up, so the transport finds the
  // new one when it opens the same name again.
  replugged.LinkAt(link);
  server->Stop();
  pty.HangUp();

  // The request that meets the hang-up fails and closes the port. It is not repeated by the
  // transport, which is why the second server sees a single request in the end.
  const TransportResult lost = transport.Execute(1, Read(256, 84));
  EXPECT_EQ(lost.error, TransportError::Port) << lost.detail;
  EXPECT_FALSE(transport.IsOpen());
  // No clock is set here and nothing is waited for: losing an open port starts no backoff, so the
  // very next request reopens it.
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
  // The pauses are recorded and not slept, and t does not move by itself, so each recorded value
  // is exactly what the transport asked for.
  transport.pause = [&](host::RtuTransport::Clock::duration d) { pauses.push_back(d); };
  ASSERT_TRUE(transport.Execute(1, Read(424, 4)).ok());
  ASSERT_TRUE(transport.Execute(1, Read(424, 4)).ok());
  t += std::chrono::milliseconds(2);
  ASSERT_TRUE(transport.Execute(1, Read(424, 4)).ok());
  t += std::chrono::milliseconds(5);
  ASSERT_TRUE(transport.Execute(1, Read(424, 4)).ok());
  // Four requests make two pauses. The first has no exchange before it; the second follows at once
  // and waits the full 5 ms; the third comes after 2 ms and waits the remaining 3; the fourth
  // comes after 5 ms and waits for nothing.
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
    // The transport notes the end of an exchange slightly before the test reads the clock, so the
    // time measured here can fall a little short of 3 ms. The bound allows 50 microseconds for
    // that.
    EXPECT_GE(host::RtuTransport::Clock::now() - ended, std::chrono::microseconds(2950));
  }
  // The meter speaks only when asked, so waiting on the line must not count any input as stray.
  EXPECT_EQ(transport.counters().strayInputs, 0u);
}

TEST_F(RtuTransportTest, APortIsOneMastersAndFreeAgainWhenItCloses) {
  korvane::test::TempDir dir;
  const std::string link = dir.File("ttyMeter");
  pty.LinkAt(link);
  // The holder opens the terminal by its real path and the second master by the link. The conflict
  // has to be found although the names differ, and the message uses the name the refused side was
  // given.
  auto holder = std::make_unique<host::RtuTransport>(Settings(pty.slavePath()));
  ASSERT_TRUE(holder->Execute(1, Read(256, 84)).ok());
  // Both masters live in this process, so the holder to be named is the test's own PID.
  const std::string held = link + " is in use (held by PID " + std::to_string(::getpid()) + ")";

  host::RtuTransport second(Settings(link));
  auto t = host::RtuTransport::Clock::now();
  second.now = [&] { return t; };
  std::vector<host::PortReport> reports;
  second.onPortReport = [&](const host::PortReport& r) { reports.push_back(r); };
  std::string error;
  bool inUse = false;
  EXPECT_FALSE(second.Open(error, inUse));
  EXPECT_EQ(error, held);
  EXPECT_TRUE(inUse);
  EXPECT_TRUE(reports.empty()) << "the set-up says Open's error itself";
  // During the backoff a request says the same and tries nothing.
  const TransportResult waiting = second.Execute(1, Read(256, 84));
  EXPECT_EQ(waiting.error, TransportError::Port);
  EXPECT_EQ(waiting.detail, held);
  EXPECT_FALSE(waiting.sent);
  EXPECT_FALSE(waiting.openAttempted);
  // Only the direct call of Open counted. The request after it fell within the wait that this
  // failure had started.
  EXPECT_EQ(second.openAttempts(), 1u);

  // Any other opener, root included: the flock holds where TIOCEXCL does not.
  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  // Root gets past the exclusive mode, so the open may succeed, and then the lock has to refuse.
  // For other users the open itself fails with EBUSY.
  if (fd >= 0) {
    EXPECT_FALSE(host::LockPort(fd, link, error));
    EXPECT_EQ(error, held);
    ::close(fd);
  } else {
    EXPECT_EQ(errno, EBUSY);
  }
  EXPECT_EQ(server->Counters().requests, 1u) << "nobody else reached the line";

  // Destroying the holder closes the port and gives up its lock. The 3 s on the next line are well
  // past the first wait, so the next request tries at once.
  holder.reset();
  t += std::chrono::seconds(3);
  const TransportResult r = second.Execute(1, Read(256, 84));
  EXPECT_TRUE(r.ok()) << r.detail;
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.openAttempted);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].worksAgain);
  // The two attempts are the refused Open and the one that just succeeded, and the 3 s run from
  // the first failure.
  EXPECT_EQ(reports[0].text, link + " works again after 2 attempts over 3 s");
  EXPECT_FALSE(second.portState().failing);
}

// A program that takes a port with TIOCEXCL alone leaves no holder to name;
// the port is in use all the same, for anyone but root.
TEST(RtuPortLock, AnExclusivePortWithoutAHolderIsInUse) {
  Pty pty;
  // This descriptor stays open until the end of the test, because the exclusive mode lasts only
  // while the terminal is open. It takes no lock, so there is no PID to report.
  const int fd = ::open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
  host::RtuSettings s;
  s.device = pty.slavePath();
  // The transport is made inside the lambda, so in the forked child it is created only after the
  // user has changed. The suffix puts the inUse flag into the text, since text is all that comes
  // back through the pipe.
  auto attempt = [&s] {
    host::RtuTransport transport(s);
    std::string error;
    bool inUse = false;
    return transport.Open(error, inUse) ? std::string("opened")
                                        : error + (inUse ? " (in use)" : "");
  };
  std::string seen;
  if (::geteuid() != 0) {
    seen = attempt();
  } else {
    // Root opens past TIOCEXCL: the attempt runs in a child as nobody.
    ASSERT_EQ(::chmod(pty.slavePath().c_str(), 0666), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither runs on into the remaining tests nor through
    // the exit handlers it inherited.
    if (child == 0) {
      ::close(out[0]);
      // The group is dropped first, since after setuid the process may no longer change it. If
      // either call fails, the text "setuid" comes back and fails the comparison below.
      const std::string text = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? attempt() : "setuid";
      [[maybe_unused]] const ssize_t n = ::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    char buf[256];
    // The loop ends when the pipe has no writer left. The parent therefore closes its own write
    // end first; otherwise this read would block for ever.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      seen.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
  }
  EXPECT_EQ(seen, pty.slavePath() + " is in use (in use)");
  ::close(fd);
}

TEST_F(RtuTransportTest, ADeadPortIsReportedOnceThenWhenItWorksAgain) {
  korvane::test::TempDir dir;
  const std::string link = dir.File("ttyMeter");
  host::RtuTransport transport(Settings(link));
  const auto start = host::RtuTransport::Clock::now();
  auto t = start;
  transport.now = [&] { return t; };
  std::vector<std::string> reports;
  transport.onPortReport = [&](const host::PortReport& r) { reports.push_back(r.text); };
  // Ten minutes of polling every 500 ms with nothing at the path.
  std::vector<long> tried;  // when each open was tried, ms from the start
  uint64_t sent = 0;
  // Moves the clock on after each request, so when poll returns, t is 500 ms past the moment of
  // that request.
  auto poll = [&] {
    const TransportResult r = transport.Execute(1, Read(256, 84));
    if (r.openAttempted)
      tried.push_back(static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count()));
    sent += r.sent ? 1 : 0;
    t += std::chrono::milliseconds(500);
    return r;
  };
  while (t - start < std::chrono::minutes(10)) EXPECT_EQ(poll().error, TransportError::Port);
  // The report leaves out the time to the next attempt that a request's detail carries. The reason
  // stays the same through the ten minutes, so it is said once.
  EXPECT_EQ(reports, std::vector<std::string>{link + ": cannot open: No such file or directory"});
  ASSERT_EQ(tried.size(), transport.openAttempts());
  std::vector<long> waits;
  for (size_t i = 1; i < tried.size(); ++i) waits.push_back(tried[i] - tried[i - 1]);
  // The waits double up to a ceiling of 60 s, which replaces the 64 s that would follow 32. Opens
  // are tried at 0, 500, 1500, 3500 ms and so on to 123500, then once a minute. Each wait is a
  // multiple of the 500 ms polling period, so the differences come out exact.
  const std::vector<long> doubling = {500, 1000, 2000, 4000, 8000, 16000, 32000, 60000};
  // Guards the two checks below: std::equal must not run past the end of waits, and there must be
  // waits at the ceiling to look at.
  ASSERT_GT(waits.size(), doubling.size());
  EXPECT_TRUE(std::equal(doubling.begin(), doubling.end(), waits.begin()));
  EXPECT_TRUE(
      std::all_of(waits.begin() + doubling.size(), waits.end(), [](long w) { return w == 60000; }));
  EXPECT_EQ(transport.portState().attempts, tried.size());

  // The path appears, held by another master: a new reason, said once.
  pty.LinkAt(link);
  auto holder = std::make_unique<host::RtuTransport>(Settings(pty.slavePath()));
  ASSERT_TRUE(holder->Execute(1, Read(424, 4)).ok());
  // Polls until `n` more opens were tried (two minutes of polling at most).
  auto untilAttempts = [&](size_t n) {
    const size_t target = tried.size() + n;
    for (int i = 0; i < 240 && tried.size() < target; ++i) poll();
    return tried.size() == target;
  };
  // Two refused attempts and still one new report, because the reason is the same both times.
  ASSERT_TRUE(untilAttempts(2));
  holder.reset();
  ASSERT_TRUE(untilAttempts(1));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[1], link + " is in use (held by PID " + std::to_string(::getpid()) + ")");
  // Takes back the 500 ms that poll added after the successful request, which gives the time of
  // that request itself.
  const auto over = t - std::chrono::milliseconds(500) - start;
  EXPECT_EQ(reports[2], link + " works again after " + std::to_string(tried.size()) +
                            " attempts over " + host::DurationText(over));
  // Of all the polls only the last reached the line; those that found no port or a held one, or
  // fell within a wait, must not claim to have sent anything.
  EXPECT_EQ(sent, 1u);
  EXPECT_EQ(server->Counters().requests, 2u) << "one request of the holder, one of the transport";
}

// A slow meter among fast ones: the answer timeout and the pause follow the
// device whose exchange is on the line.
TEST(RtuDeviceTiming, TheTimeoutAndThePauseFollowTheDevice) {
  using Kind = korvane::test::HostileFault::Kind;
  // Requests 2 and 3 are answered after 120 ms.
  korvane::test::HostileMeter meter(
      {{2, {Kind::LateQueue, 120, 0}}, {3, {Kind::LateQueue, 120, 0}}});
  host::RtuSettings s;
  s.device = meter.path();
  s.responseTimeoutMs = 40;
  s.pauseMs = 1;
  host::RtuTransport transport(s);
  auto t = host::RtuTransport::Clock::now();
  // The clock stands still, so no quiet time passes between requests and each pause is asked for
  // in full.
  transport.now = [&] { return t; };
  std::vector<host::RtuTransport::Clock::duration> pauses;
  transport.pause = [&](host::RtuTransport::Clock::duration d) { pauses.push_back(d); };
  ASSERT_TRUE(transport.Execute(1, Read(424, 4)).ok());

  transport.SetDeviceTiming(400, 7);
  const TransportResult slow = transport.Execute(1, Read(424, 4));
  ASSERT_TRUE(slow.ok()) << slow.detail;
  // The meter fills its answer with the number of the request, so four words of 2 show that the
  // late answer was matched to its own request.
  EXPECT_EQ(slow.words, std::vector<uint16_t>(4, 2)) << "the answer to request 2";

  transport.SetDeviceTiming(s.responseTimeoutMs, s.pauseMs);
  const TransportResult fast = transport.Execute(1, Read(424, 4));
  EXPECT_EQ(fast.error, TransportError::Timeout);
  EXPECT_NE(fast.detail.find("no answer within 40 ms"), std::string::npos) << fast.detail;
  // The answer to request 3 comes 80 ms after the timeout of 40 ms and is counted as late, not
  // handed over as data.
  EXPECT_EQ(transport.counters().lateAnswers, 1u);
  // The first request has nothing to wait for. The pause before an exchange is that of the device
  // about to be asked: 7 ms for the slow one, then 1 ms again.
  EXPECT_EQ(pauses, (std::vector<host::RtuTransport::Clock::duration>{
                        std::chrono::milliseconds(7), std::chrono::milliseconds(1)}));

  // A negative pause is worked out from the line: 3.5 characters of 10 bits are 35 bits, or 3.65
  // ms at 9600 bit/s, rounded up to 4.
  transport.SetDeviceTiming(500, -1);
  EXPECT_EQ(transport.pauseMs(), 4) << "3.5 characters at 9600 8N1";
}

TEST(RtuSettings, DurationsForAPerson) {
  using std::chrono::milliseconds;
  // The cases sit at the edges of units and rounding: 59.7 s would round to 60 s and becomes 1
  // min, a decimal is shown for 2.5 s but not for 42.4 s, and 8280 s are 138 min or 2.3 h.
  const std::pair<milliseconds, const char*> cases[] = {
      {milliseconds(0), "0 ms"},        {milliseconds(340), "340 ms"},
      {milliseconds(999), "999 ms"},    {milliseconds(2500), "2.5 s"},
      {milliseconds(42400), "42 s"},    {milliseconds(59700), "1 min"},
      {milliseconds(90000), "1.5 min"}, {milliseconds(300000), "5 min"},
      {milliseconds(620000), "10 min"}, {milliseconds(8280000), "2.3 h"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(host::DurationText(d), text) << d.count() << " ms";
}

TEST(RtuSettings, LineSpeedsAndCharacterBits) {
  EXPECT_TRUE(host::IsSupportedBaud(9600));
  EXPECT_TRUE(host::IsSupportedBaud(115200));
  // Speeds are matched one by one, not by range: 9601 is refused although it lies between two
  // supported ones.
  EXPECT_FALSE(host::IsSupportedBaud(9601));
  EXPECT_FALSE(host::IsSupportedBaud(0));
  host::RtuSettings s;
  EXPECT_EQ(host::BitsPerCharacter(s), 10);
  s.parity = 'E';
  s.stopBits = 2;
  // One start bit, 8 data bits, the parity bit and 2 stop bits; the default above has no parity
  // and one stop bit, which makes 10.
  EXPECT_EQ(host::BitsPerCharacter(s), 12);
}

}  // namespace
}  // namespace korvane::sim
