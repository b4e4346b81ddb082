// The runner's Modbus TCP server read by a real Modbus TCP client, mbpoll:
// against korvane-host polling simulated meters, the registers are those
// the simulated meter gave in the round and match the round's document;
// an offline meter, an unknown unit, a write and a range outside the
// blocks get their exceptions; a reload restarts the server. Besides: the
// unit ids of a site, and an offline meter's image withdrawn.
#include "tools/runner/modbus_output.h"
#include "acquisition/record.h"
#include "tests/support/rule_tables.h"
#include "tests/tools/child_process.h"
#include "tools/sim/meter_model.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace korvane::test {
namespace {

constexpr const char kMbpoll[] = "/usr/bin/mbpoll";

// A port free a moment ago on 127.0.0.1.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct Polled {
  int rc = -1;
  std::vector<uint16_t> words;
  std::string error;  // what mbpoll said on standard error
};

// One poll of holding registers (PDU addresses) by mbpoll; `options` adds
// to its options (-t 3 for input registers), `values` are written instead.
Polled Mbpoll(uint16_t port, int unit, int start, int count,
              const std::vector<std::string>& options = {},
              const std::vector<std::string>& values = {}) {
  std::vector<std::string> args = {"-m",
                                   "tcp",
                                   "-p",
                                   std::to_string(port),
                                   "-a",
                                   std::to_string(unit),
                                   "-0",
                                   "-r",
                                   std::to_string(start),
                                   "-t",
                                   "4:hex",
                                   "-1",
                                   "-o",
                                   "3"};
  if (values.empty()) args.insert(args.end(), {"-c", std::to_string(count)});
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("127.0.0.1");
  args.insert(args.end(), values.begin(), values.end());
  ChildProcess mbpoll(kMbpoll, args);
  Polled p;
  p.rc = mbpoll.Wait();
  p.error = mbpoll.Stderr();
  static const std::regex word(R"(^\[(\d+)\]:\s+0x([0-9A-Fa-f]+))");
  std::istringstream lines(mbpoll.Stdout());
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, word))
      p.words.push_back(static_cast<uint16_t>(std::stoul(m[2], nullptr, 16)));
  }
  return p;
}

// Registers start..start+count-1, in reads of at most 125.
std::vector<uint16_t> ReadRange(uint16_t port, int unit, int start, int count) {
  std::vector<uint16_t> words;
  for (int at = start; at < start + count; at += 125) {
    const int n = std::min(125, start + count - at);
    const Polled p = Mbpoll(port, unit, at, n);
    EXPECT_EQ(p.rc, 0) << "read " << at << "/" << n << ": " << p.error;
    words.insert(words.end(), p.words.begin(), p.words.end());
  }
  return words;
}

// The registers of a round, by ranges that each cover blocks that adjoin:
// 432-435 is two blocks, 438-439 two more, 512-889 seven.
const std::pair<int, int> kRanges[] = {{256, 84}, {424, 4},   {432, 4},
                                       {438, 2},  {512, 378}, {1268, 48}};
// The energy counters integrate over the time between the simulated
// meter's start and its first round: compared with the document instead.
bool Energy(int reg) { return reg >= 308 && reg < 324; }

float FloatOf(uint16_t high, uint16_t low) {
  const uint32_t bits = uint32_t{high} << 16 | low;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

class RunnerModbus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Emulator().empty())
      GTEST_SKIP() << "the runner starts its own check, which an emulated build cannot without "
                      "binfmt";
    ASSERT_EQ(::access(kMbpoll, X_OK), 0) << kMbpoll << " is missing: run scripts/bootstrap";
    // A configuration and a rule file, so that a reload's check finds
    // nothing to refuse.
    dir.Write("device.json", "{\"appSetting\": {\"b_mode\": \"1\"}}");
    dir.Write("ini/korvane.yaml", "ALARM:\n  从机1通讯报警: AL0301001\n");
  }
  std::string Device(int dataId, int slave, const std::string& more = "") const {
    return "      - {data_id: " + std::to_string(dataId) + ", slave: " + std::to_string(slave) +
           more + ", config: " + dir.File("device.json") + ", workdir: " + dir.path() + "}\n";
  }
  // Two meters that answer, one of them under its own unit id, and on a
  // second line a meter that never answers (slave 1 too: it needs a unit
  // id of its own). One round each: the interval is an hour.
  void WriteSite(const std::string& server) const {
    std::ofstream(dir.File("site.yaml")) << "interval: 3600\nevents: /dev/fd/3\noffline_after: 1\n"
                                         << server
                                         << "lines:\n"
                                            "  - port: simulator\n"
                                            "    devices:\n"
                                         << Device(1, 1) << Device(2, 2, ", server_unit: 12")
                                         << "  - port: simulator\n"
                                            "    faults: noanswer=1\n"
                                            "    timeout_ms: 50\n"
                                            "    retries: 0\n"
                                            "    devices:\n"
                                         << Device(3, 1, ", server_unit: 3");
  }
  // Waits for the first round of each device: two completed, one offline.
  void WaitForRounds(ChildProcess& host) {
    int completed = 0;
    bool offline = false;
    while (completed < 2 || !offline) {
      const std::optional<Json::Value> e = host.Next();
      ASSERT_TRUE(e) << host.Stderr();
      completed += (*e)["event"] == "round" && (*e)["completed"].asBool();
      offline = offline || (*e)["event"] == "offline";
    }
  }
  TempDir dir;
};

TEST_F(RunnerModbus, ServesTheRoundsRegistersAndRefusesWhatItDoesNotServe) {
  const uint16_t port = FreePort();
  WriteSite("modbus_server: {listen: \"127.0.0.1:" + std::to_string(port) + "\"}\n");
  ChildProcess host(BuiltProgram("korvane-host"), {"--site", dir.File("site.yaml"), "--dump"},
                    true);
  WaitForRounds(host);

  // Every register of both meters as the simulated meter gave it in its
  // first round (its register map is the simulator's own).
  for (const auto& [unit, slave] : {std::pair<int, int>{1, 1}, {12, 2}}) {
    SCOPED_TRACE("unit " + std::to_string(unit));
    sim::MeterModel meter(sim::Scenario::Normal, sim::SlaveSeed(1, slave));
    meter.SetClock([] { return sim::MeterModel::Clock::time_point{}; });
    meter.SetSlave(slave);
    std::vector<uint16_t> first;
    ASSERT_TRUE(meter.Read(256, 1, first));
    for (const auto& [start, count] : kRanges) {
      const std::vector<uint16_t> served = ReadRange(port, unit, start, count);
      ASSERT_EQ(served.size(), static_cast<size_t>(count)) << start;
      for (int i = 0; i < count; ++i) {
        if (Energy(start + i)) continue;
        EXPECT_EQ(served[i], meter.Get(static_cast<uint16_t>(start + i))) << start + i;
      }
    }
  }

  // A few signals of device 1's document from its registers: a float pair,
  // an energy counter in hundredths, a register taken as it is.
  const Polled voltage = Mbpoll(port, 1, 256, 2), energy = Mbpoll(port, 1, 314, 2),
               temperature = Mbpoll(port, 1, 424, 1);
  ASSERT_EQ(voltage.words.size(), 2u) << voltage.error;
  ASSERT_EQ(energy.words.size(), 2u) << energy.error;
  ASSERT_EQ(temperature.words.size(), 1u) << temperature.error;

  struct Refused {
    const char* what;
    int unit, start, count;
    std::vector<std::string> options, values;
    const char* said;
  };
  const Refused refused[] = {
      {"an offline meter", 3, 256, 1, {}, {}, "Target device failed to respond"},
      {"an unknown unit", 9, 256, 1, {}, {}, "Gateway path unavailable"},
      {"a write", 1, 256, 1, {}, {"5"}, "Illegal function"},
      {"input registers", 1, 256, 1, {"-t", "3"}, {}, "Illegal function"},
      {"past the block's end", 1, 338, 3, {}, {}, "Illegal data address"},
      {"between two blocks", 1, 428, 1, {}, {}, "Illegal data address"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    const Polled p = Mbpoll(port, r.unit, r.start, r.count, r.options, r.values);
    EXPECT_NE(p.rc, 0);
    EXPECT_NE(p.error.find(r.said), std::string::npos) << p.error;
  }

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Stderr();
  // --dump: device 1's document first (the line polls its devices in turn).
  std::istringstream out(host.Stdout());
  std::string line;
  while (std::getline(out, line) && line.rfind("{", 0) != 0) {
  }
  const Json::Value doc = ParseJson(line);
  EXPECT_EQ(static_cast<double>(FloatOf(voltage.words[0], voltage.words[1])),
            doc["A面进线A相电压"].asDouble());
  const int32_t hundredths =
      static_cast<int32_t>(uint32_t{energy.words[0]} << 16 | energy.words[1]);
  EXPECT_EQ(hundredths / 100, doc["A面进线总有功电能"].asInt());
  EXPECT_EQ(static_cast<double>(temperature.words[0]), doc["柜内温度"].asDouble());
  // What the start said.
  EXPECT_NE(
      host.Stderr().find("korvane-host: modbus-server: 127.0.0.1:" + std::to_string(port) +
                         ", read-only (0x03), units 1 (device 1), 3 (device 3), 12 (device 2)"),
      std::string::npos)
      << host.Stderr();
}

// SIGHUP with the section changed: the server moves to its new port and
// serves the round it had at once; without the section it stops.
TEST_F(RunnerModbus, AReloadRestartsAndStopsTheServer) {
  const uint16_t before = FreePort();
  WriteSite("modbus_server: " + std::to_string(before) + "\n");
  ChildProcess host(BuiltProgram("korvane-host"), {"--site", dir.File("site.yaml")}, true);
  WaitForRounds(host);
  ASSERT_EQ(Mbpoll(before, 1, 256, 2).words.size(), 2u);

  const uint16_t after = FreePort();
  WriteSite("modbus_server: {listen: \"127.0.0.1:" + std::to_string(after) + "\"}\n");
  host.Signal(SIGHUP);
  std::optional<Json::Value> reload = host.WaitFor("reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ((*reload)["outputs"].asString(), "modbus-server restarted") << host.Stderr();
  EXPECT_EQ((*reload)["kept"].asInt(), 2);
  const Polled moved = Mbpoll(after, 1, 256, 2);
  EXPECT_EQ(moved.words.size(), 2u) << moved.error;
  EXPECT_NE(Mbpoll(before, 1, 256, 2).rc, 0) << "the old port is given up";

  WriteSite("");
  host.Signal(SIGHUP);
  reload = host.WaitFor("reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ((*reload)["outputs"].asString(), "modbus-server stopped") << host.Stderr();
  EXPECT_NE(Mbpoll(after, 1, 256, 2).rc, 0);
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Stderr();
}

// ---- the unit ids ----

runner::UnitClaim Claim(uint32_t dataId, int slave, std::optional<int> unit, int line) {
  return {dataId, slave, unit, "lines[" + std::to_string(line) + "].devices[0]", {}, {}};
}

TEST(ServerUnits, SlaveAddressesUnlessTheyClash) {
  struct Case {
    const char* what;
    std::vector<runner::UnitClaim> claims;
    std::map<uint8_t, uint32_t> units;
    std::vector<std::string> problems;  // "KEY: MESSAGE"
  };
  const Case cases[] = {
      {"slave addresses unique in the site",
       {Claim(1203, 1, {}, 0), Claim(2101, 7, {}, 1)},
       {{1, 1203}, {7, 2101}},
       {}},
      {"one of two equal slave addresses given a unit",
       {Claim(1203, 1, {}, 0), Claim(2101, 1, 21, 1)},
       {{1, 1203}, {21, 2101}},
       {}},
      {"two equal slave addresses",
       {Claim(1203, 1, {}, 0), Claim(2101, 1, {}, 1), Claim(3000, 2, {}, 2)},
       {{2, 3000}},
       {"lines[1].devices[0]: device 2101 and device 1203 (lines[0].devices[0]) both have slave "
        "address 1; give one of them a server_unit, the unit id the Modbus server serves it "
        "under"}},
      {"a slave address that is another device's unit",
       {Claim(1203, 5, {}, 0), Claim(2101, 1, 5, 1)},
       {{5, 2101}},
       {"lines[0].devices[0]: device 1203 would be served under its slave address 5, which is "
        "the server_unit of device 2101 (lines[1].devices[0]); give it a server_unit"}},
      {"a unit given twice",
       {Claim(1203, 1, 9, 0), Claim(2101, 2, 9, 1)},
       {},
       {"lines[1].devices[0].server_unit: unit 9 is also the server_unit of device 1203 "
        "(lines[0].devices[0])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<runner::UnitProblem> problems;
    EXPECT_EQ(runner::AssignServerUnits(c.claims, problems), c.units);
    std::vector<std::string> said;
    for (const runner::UnitProblem& p : problems) said.push_back(p.key + ": " + p.message);
    EXPECT_EQ(said, c.problems);
  }
}

// A meter that goes offline answers 0x0B from then on, not its last
// round; it is served again at its next completed round.
TEST(ModbusOutput, AnOfflineMetersRegistersAreWithdrawn) {
  ASSERT_EQ(::access(kMbpoll, X_OK), 0) << kMbpoll << " is missing: run scripts/bootstrap";
  runner::RunnerOptions options;
  options.modbusServer = "127.0.0.1:0";
  runner::Console console(options);
  runner::ModbusOutput output(console);
  const site::Site site = site::SiteFromOptions(options);
  ASSERT_TRUE(output.Start(options, site).goesOn());
  ASSERT_TRUE(output.SiteKnown(site, {}, true).goesOn());
  const uint16_t port = output.port();

  std::vector<uint8_t> record(sizeof(KORVANE_Data_t), 0);
  const uint16_t voltageHigh = 0x4366, slavesLow = 0x1234;
  std::memcpy(record.data() + offsetof(KORVANE_Data_t, inlineBasic), &voltageHigh, 2);
  std::memcpy(record.data() + offsetof(KORVANE_Data_t, slaveCommLow), &slavesLow, 2);
  EXPECT_NE(Mbpoll(port, 1, 256, 1).error.find("Target device failed to respond"),
            std::string::npos)
      << "no round yet";
  output.OnRoundRecord(1, 0, record);
  EXPECT_EQ(Mbpoll(port, 1, 256, 1).words, std::vector<uint16_t>{voltageHigh});
  EXPECT_EQ(Mbpoll(port, 1, 439, 1).words, std::vector<uint16_t>{slavesLow});
  output.OnOnline(1, 0, false);
  EXPECT_NE(Mbpoll(port, 1, 256, 1).error.find("Target device failed to respond"),
            std::string::npos);
  output.OnOnline(1, 0, true);
  EXPECT_NE(Mbpoll(port, 1, 256, 1).rc, 0) << "online again, but no round since";
  output.OnRoundRecord(1, 0, record);
  EXPECT_EQ(Mbpoll(port, 1, 256, 1).words, std::vector<uint16_t>{voltageHigh});
}

}  // namespace
}  // namespace korvane::test
