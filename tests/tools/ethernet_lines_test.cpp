// korvane-host on lines over TCP against korvane-meter-sim's TCP modes:
// RTU frames on a TCP stream (rtu+tcp://) and Modbus TCP (tcp://). The
// meters' values are held, so every record of a run is the record a serial
// line (a pseudo-terminal) gives with the same seed, bit for bit but for
// the round time; faults over TCP never
// put another answer into one, a connection that goes away is made again,
// and a network that delays every packet by 50 ms ± 20 ms changes nothing
// but the round time.
#include "acquisition/record.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

namespace korvane::test {
namespace {

constexpr char kIp[] = "/usr/sbin/ip";

// The simulator with values held from one seed: on a new pseudo-terminal
// linked at `link` ("pty"), or listening on TCP ("rtu", "tcp"); `in` runs it
// through `ip netns exec` in that namespace.
struct Sim {
  Sim(const std::string& protocol, std::vector<std::string> extra, const std::string& link = "",
      const std::string& listen = "127.0.0.1:0", const std::string& in = "") {
    std::vector<std::string> args = {"--hold", "--seed", "5"};
    if (protocol == "pty")
      args.insert(args.end(), {"--pty", link});
    else
      args.insert(args.end(), {"--listen-tcp", listen, "--protocol", protocol});
    args.insert(args.end(), extra.begin(), extra.end());
    std::string program = BuiltProgram("korvane-meter-sim");
    if (!in.empty()) {
      args.insert(args.begin(), {"netns", "exec", in, program});
      program = kIp;
    }
    process = std::make_unique<ChildProcess>(program, args);
    const std::optional<std::string> start = process->NextStdoutLine();
    if (!start) return;
    // "korvane-meter-sim: slave 1 on rtu+tcp://127.0.0.1:35807, 9600 8N1, ..."
    const size_t on = start->find(" on ") + 4;
    port = protocol == "pty" ? link : start->substr(on, start->find(',', on) - on);
  }
  ~Sim() {
    if (!process) return;
    process->Signal(SIGTERM);
    process->Wait();
  }

  std::unique_ptr<ChildProcess> process;
  std::string port;
};

// A record in hex without its round time, the one part that differs from
// round to round with held values.
std::string WithoutTime(std::string hex) {
  const size_t at = 2 * offsetof(KORVANE_Data_t, roundTime);
  if (hex.size() >= at + 2 * sizeof(RecordTime))
    hex.replace(at, 2 * sizeof(RecordTime), 2 * sizeof(RecordTime), '-');
  return hex;
}

struct Polled {
  std::vector<std::string> records;  // every published record, in hex
  Json::Value stats;
  int exit = -1;
};

// `rounds` rounds of korvane-host on `port`, without a pause between them.
Polled Poll(const std::string& port, int rounds, std::vector<std::string> extra = {},
            const std::string& in = "") {
  std::vector<std::string> args = {"--port",     port, "--rounds", std::to_string(rounds),
                                   "--interval", "0",  "--events", "/dev/fd/3"};
  args.insert(args.end(), extra.begin(), extra.end());
  std::string program = BuiltProgram("korvane-host");
  if (!in.empty()) {
    args.insert(args.begin(), {"netns", "exec", in, program});
    program = kIp;
  }
  ChildProcess host(program, args, true);
  Polled p;
  if (const auto stats = host.WaitFor("stats")) p.stats = *stats;
  host.Drain();
  p.exit = host.Wait();
  EXPECT_EQ(p.exit, 0) << host.Stderr();
  for (const Json::Value& e : host.EventsNamed("publish"))
    p.records.push_back(WithoutTime(e["record"].asString()));
  return p;
}

size_t Wrong(const Polled& p, const std::string& reference) {
  size_t wrong = 0;
  for (const std::string& r : p.records) wrong += r != reference;
  return wrong;
}

// What a serial line gives: one record, the same every round.
class EthernetLines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TempDir dir;
    Sim serial("pty", {}, dir.File("ttyMeter"));
    ASSERT_FALSE(serial.port.empty()) << serial.process->Stderr();
    const Polled p = Poll(serial.port, 3);
    ASSERT_EQ(p.records.size(), 3u);
    ASSERT_EQ(std::set<std::string>(p.records.begin(), p.records.end()).size(), 1u)
        << "held values make one record";
    reference_ = p.records.front();
  }
  static std::string reference_;
};
std::string EthernetLines::reference_;

TEST_F(EthernetLines, BothKindsGiveTheSerialLinesRecordsBitForBit) {
  for (const char* protocol : {"rtu", "tcp"}) {
    SCOPED_TRACE(protocol);
    Sim sim(protocol, {});
    ASSERT_FALSE(sim.port.empty()) << sim.process->Stderr();
    EXPECT_EQ(sim.port.rfind(std::string(protocol) == "rtu" ? "rtu+tcp://" : "tcp://", 0), 0u);
    const Polled p = Poll(sim.port, 10);
    EXPECT_EQ(p.records.size(), 10u);
    EXPECT_EQ(Wrong(p, reference_), 0u);
    EXPECT_EQ(p.stats["requests"].asUInt64(), 150u) << "no retry, no failed try";
    std::cout << sim.port << " on the loopback: " << p.stats["rounds_completed"]
              << " rounds completed of 10, " << Wrong(p, reference_)
              << " wrong records, round time median " << p.stats["round_ms"]["median"] << " ms\n";
  }
}

// Each fault at a rate that hits several requests of a run; what it puts
// on the connection is an answer no request may take (the copies, late
// answers and answers under another transaction id carry inverted
// registers), and it is counted as what it was.
TEST_F(EthernetLines, DuplicatedLateAndMisnumberedAnswersNeverLandInARecord) {
  const struct {
    const char* protocol;
    const char* faults;
    const char* figure;  // of the stats event, not 0 after the run
  } cases[] = {
      {"rtu", "duplicate=0.2", "stray_inputs"},
      {"rtu", "late=0.05", "late_answers"},
      {"tcp", "duplicate=0.2", "discarded_bytes"},
      {"tcp", "late=0.05", "timeouts"},
      {"tcp", "tid=0.1", "mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.faults);
    // A late answer comes after the runner has given its request up.
    Sim sim(c.protocol, {"--faults", c.faults, "--late-ms", "400"});
    ASSERT_FALSE(sim.port.empty()) << sim.process->Stderr();
    const Polled p = Poll(sim.port, 8, {"--timeout", "300"});
    EXPECT_GE(p.records.size(), 6u);
    EXPECT_EQ(Wrong(p, reference_), 0u);
    EXPECT_GT(p.stats[c.figure].asUInt64(), 0u) << p.stats.toStyledString();
    EXPECT_EQ(p.stats["port"].asUInt64(), 0u);
  }
}

// The simulator ends mid-run, its port refuses connections for a while,
// then it listens again on the same port: the port fails, is tried again
// with growing waits, works again, and the rounds go on with the same
// records.
TEST_F(EthernetLines, AConnectionDroppedThenRefusedIsMadeAgainAndTheRoundsResume) {
  for (const char* protocol : {"rtu", "tcp"}) {
    SCOPED_TRACE(protocol);
    auto sim = std::make_unique<Sim>(protocol, std::vector<std::string>{});
    ASSERT_FALSE(sim->port.empty()) << sim->process->Stderr();
    const std::string port = sim->port;
    const std::string listen = port.substr(port.find("//") + 2);
    ChildProcess host(BuiltProgram("korvane-host"),
                      {"--port", port, "--interval", "0.1", "--events", "/dev/fd/3"}, true);
    ASSERT_TRUE(host.WaitFor("publish"));
    sim.reset();  // the connection closes, and nobody listens
    const auto failed = host.WaitFor("port");
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["state"], "failed");
    EXPECT_NE((*failed)["detail"].asString().find(port + ": "), std::string::npos);
    const auto refused = host.WaitFor("port");
    ASSERT_TRUE(refused);
    EXPECT_NE((*refused)["detail"].asString().find("Connection refused"), std::string::npos)
        << (*refused)["detail"];
    // Two more attempts, at growing waits, find it refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(1700));
    sim = std::make_unique<Sim>(protocol, std::vector<std::string>{}, "", listen);
    ASSERT_EQ(sim->port, port) << sim->process->Stderr();
    const auto back = host.WaitFor("port");
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["state"], "works_again");
    EXPECT_GE((*back)["attempts"].asUInt64(), 3u);
    std::vector<std::string> after;
    while (after.size() < 3) {
      const auto e = host.WaitFor("publish");
      ASSERT_TRUE(e);
      after.push_back(WithoutTime((*e)["record"].asString()));
    }
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(), 0) << host.Stderr();
    for (const std::string& r : after) EXPECT_EQ(r, reference_);
  }
}

// Two network namespaces of the test's own, joined by a wire that delays
// every packet by 50 ms ± 20 ms each way (vde_switch and wirefilter): the
// runner in one, the simulator in the other. Nothing else reaches them.
class DelayedNetwork {
 public:
  DelayedNetwork() : dir_(), tag_("kv" + std::to_string(::getpid() % 100000)) {
    if (::getuid() != 0) {
      why_ = "network namespaces need root";
      return;
    }
    for (const char* tool : {"/usr/bin/vde_switch", "/usr/bin/wirefilter", kIp})
      if (::access(tool, X_OK) != 0) {
        why_ = std::string(tool) + " is missing (scripts/bootstrap installs vde2)";
        return;
      }
    for (const char* side : {"a", "b"}) {
      const std::string ns = tag_ + side, sw = dir_.File(std::string("sw") + side);
      const std::string address = std::string("10.213.77.") + (side[0] == 'a' ? "1" : "2");
      if (!Run(std::string(kIp) + " netns add " + ns)) return;
      namespaces_.push_back(ns);
      if (!Run(std::string(kIp) + " netns exec " + ns + " /usr/bin/vde_switch -d -s " + sw +
               " -t " + ns + "t -p " + sw + ".pid") ||
          !Run(std::string(kIp) + " -n " + ns + " addr add " + address + "/24 dev " + ns + "t") ||
          !Run(std::string(kIp) + " -n " + ns + " link set " + ns + "t up") ||
          !Run(std::string(kIp) + " -n " + ns + " link set lo up"))
        return;
      pidFiles_.push_back(sw + ".pid");
    }
    if (!Run("/usr/bin/wirefilter --daemon --pidfile " + dir_.File("wire.pid") + " -v " +
             dir_.File("swa") + ":" + dir_.File("swb") + " -d 50+20"))
      return;
    pidFiles_.push_back(dir_.File("wire.pid"));
    ready_ = true;
  }
  ~DelayedNetwork() {
    for (const std::string& file : pidFiles_) {
      std::ifstream in(file);
      pid_t pid = 0;
      if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
    }
    for (const std::string& ns : namespaces_) Run(std::string(kIp) + " netns del " + ns);
  }

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  std::string runner() const { return tag_ + "a"; }
  std::string meter() const { return tag_ + "b"; }

 private:
  bool Run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    if (why_.empty()) why_ = "cannot set up the delayed network: `" + command + "` failed";
    return false;
  }

  TempDir dir_;
  std::string tag_;
  std::vector<std::string> namespaces_;
  std::vector<std::string> pidFiles_;
  bool ready_ = false;
  std::string why_;
};

TEST_F(EthernetLines, ANetworkDelayOf50MsGivesNoWrongRecord) {
  if (!Emulator().empty()) GTEST_SKIP() << "ip netns exec starts a built program";
  DelayedNetwork net;
  if (!net.ready()) GTEST_SKIP() << net.why();
  for (const char* protocol : {"rtu", "tcp"}) {
    SCOPED_TRACE(protocol);
    Sim sim(protocol, {}, "", "10.213.77.2:5020", net.meter());
    ASSERT_FALSE(sim.port.empty()) << sim.process->Stderr();
    const Polled p = Poll(sim.port, 8, {}, net.runner());
    EXPECT_EQ(p.records.size(), 8u);
    EXPECT_EQ(Wrong(p, reference_), 0u);
    // Every request waits out a round trip of 60-140 ms.
    const double medianMs = p.stats["round_ms"]["median"].asDouble();
    EXPECT_GT(medianMs, 15 * 60.0);
    std::cout << sim.port << " over the delayed network: " << p.stats["rounds_completed"]
              << " rounds completed of 8, " << Wrong(p, reference_) << " wrong records, "
              << p.stats["retries"] << " retries, round time median " << medianMs << " ms\n";
  }
}

}  // namespace
}  // namespace korvane::test
