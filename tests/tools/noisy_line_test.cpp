// korvane-host on a noisy line: reads tried again until they come through,
// a meter offline only after rounds of silence, and its health by the rule
// that docs/events.md states, as the events and the summary show them.
#include "acquisition/register_map.h"
#include "tests/tools/child_process.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#include "tools/sim/pty.h"

#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <regex>

namespace korvane::test {
namespace {

using sim::MeterModel;
using sim::MeterServer;
using sim::Pty;
using sim::Scenario;
using sim::ServerSettings;

std::unique_ptr<ChildProcess> Host(std::vector<std::string> args) {
  args.insert(args.end(), {"--events", "/dev/fd/3"});
  return std::make_unique<ChildProcess>(BuiltProgram("korvane-host"), args, true);
}

std::vector<Json::Value> Of(const std::vector<Json::Value>& events, uint32_t dataId) {
  std::vector<Json::Value> of;
  for (const Json::Value& e : events)
    if (e.isMember("data_id") && e["data_id"].asUInt() == dataId) of.push_back(e);
  return of;
}

TEST(NoisyLine, RetriesCarryTheReadsThroughCrcErrors) {
  // At 9600 baud the same run takes four times as long, with the same figures.
  auto host = Host({"--rounds", "200", "--interval", "0", "--faults", "crc=0.02", "--seed", "7",
                    "--baud", "115200"});
  const auto stats = host->WaitFor("stats");
  ASSERT_TRUE(stats);
  host->Drain();
  EXPECT_EQ(host->Wait(), 0) << host->Stderr();
  const Json::Value& s = *stats;
  EXPECT_GE(s["rounds_completed"].asUInt64(), 198u) << "99 % of the rounds";
  ASSERT_GT(s["crc"].asUInt64(), 0u);
  EXPECT_EQ(s["retries"], s["crc"]) << "each CRC error was followed by a try that came through";

  static const std::regex kFigures("(\\d+) requests, (\\d+) retries, \\d+ timeouts, (\\d+) crc");
  std::smatch m;
  const std::string out = host->Stdout();
  ASSERT_TRUE(std::regex_search(out, m, kFigures)) << out;
  EXPECT_EQ(std::stoull(m[1]), s["requests"].asUInt64());
  EXPECT_EQ(m[2], m[3]) << "the summary's retries and crc";

  // Every failed try is an error that says which try it was and whether the
  // request goes out again.
  uint64_t retried = 0;
  for (const Json::Value& e : host->EventsNamed("error")) {
    SCOPED_TRACE(e.toStyledString());
    EXPECT_EQ(e["kind"], "crc");
    EXPECT_GE(e["try"].asInt(), 1);
    EXPECT_EQ(e["retried"].asBool(), e["try"].asInt() <= 2);
    retried += e["retried"].asBool();
  }
  EXPECT_EQ(retried, s["retries"].asUInt64());
  EXPECT_TRUE(host->EventsNamed("offline").empty());
}

// What the stated rule gives for a device's rounds, worked out from its
// events: each round's requests are the blocks it reached and its retries.
struct HealthSeen {
  size_t round;
  std::string health;
  size_t failed = 0, rounds = 0;  // in the window, at a change to degraded
};

std::vector<HealthSeen> HealthByTheRule(const std::vector<Json::Value>& events) {
  struct Round {
    bool completed;
    uint64_t requests, retries;
  };
  std::deque<Round> window;
  std::vector<HealthSeen> changes;
  bool degraded = false;
  size_t clean = 0, round = 0;
  uint64_t retries = 0, reached = 0;
  for (const Json::Value& e : events) {
    if (e["event"] == "error") {
      retries += e["retried"].asBool();
      for (size_t b = 0; b < std::size(kRegisterBlocks); ++b)
        if (kRegisterBlocks[b].start == e["start"].asInt()) reached = b + 1;
      continue;
    }
    if (e["event"] != "round") continue;
    const bool completed = e["completed"].asBool();
    window.push_back(
        {completed, (completed ? std::size(kRegisterBlocks) : reached) + retries, retries});
    if (window.size() > 20) window.pop_front();
    ++round;
    retries = reached = 0;
    size_t failed = 0;
    uint64_t requests = 0, retried = 0;
    for (const Round& r : window) {
      failed += !r.completed;
      requests += r.requests;
      retried += r.retries;
    }
    const bool many = retried * 10 > requests;
    clean = completed && !many ? clean + 1 : 0;
    if (!degraded && (failed > 0 || many)) {
      degraded = true;
      changes.push_back({round, "degraded", failed, window.size()});
    } else if (degraded && clean >= 20) {
      degraded = false;
      changes.push_back({round, "ok"});
    }
  }
  return changes;
}

// Two meters on a line with 5 % of the answers broken: one tries each read
// once, the other up to three times. Neither goes offline: a broken answer
// is the meter talking.
TEST(NoisyLine, TwoMetersAtFivePercentCrcStayOnlineAndTheirHealthFollowsTheRule) {
  TempDir dir;
  dir.Write("site.yaml",
            "interval: 0\nevents: /dev/fd/3\nlines:\n  - port: simulator\n    baud: 115200\n"
            "    faults: crc=0.05\n    seed: 7\n    devices:\n"
            "      - {data_id: 1, slave: 1, retries: 0}\n      - {data_id: 2, slave: 2}\n");
  auto host = std::make_unique<ChildProcess>(
      BuiltProgram("korvane-host"),
      std::vector<std::string>{"--site", dir.File("site.yaml"), "--rounds", "60"}, true);
  const auto stats = host->WaitFor("stats");
  ASSERT_TRUE(stats);
  host->Drain();
  EXPECT_EQ(host->Wait(), 0) << host->Stderr();
  EXPECT_TRUE(host->EventsNamed("offline").empty());
  EXPECT_EQ(host->EventsNamed("online").size(), 2u);
  const std::string out = host->Stdout();

  for (uint32_t dataId : {1u, 2u}) {
    SCOPED_TRACE("device " + std::to_string(dataId));
    const std::vector<Json::Value> events = Of(host->events(), dataId);
    const std::vector<HealthSeen> expected = HealthByTheRule(events);
    std::vector<HealthSeen> seen;
    size_t round = 0;
    int highestTry = 0;
    for (const Json::Value& e : events) {
      round += e["event"] == "round";
      if (e["event"] == "error") highestTry = std::max(highestTry, e["try"].asInt());
      if (e["event"] != "health") continue;
      seen.push_back({round, e["health"].asString()});
      const std::string reason = e["reason"].asString();
      const size_t i = seen.size() - 1;
      if (i < expected.size() && expected[i].failed > 0) {
        const std::string failed = expected[i].rounds == 1
                                       ? "the only round so far failed"
                                       : std::to_string(expected[i].failed) + " of the last " +
                                             std::to_string(expected[i].rounds) + " rounds failed";
        EXPECT_NE(reason.find(failed), std::string::npos) << reason;
      }
      const std::string line = "[meter " + std::to_string(dataId) + "] " +
                               (seen.back().health == "ok" ? "ok again: " : "degraded: ") + reason;
      EXPECT_NE(out.find(line), std::string::npos) << line;
    }
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].round, expected[i].round) << i;
      EXPECT_EQ(seen[i].health, expected[i].health) << i;
    }
    EXPECT_EQ(highestTry, dataId == 1 ? 1 : 3);
    const Json::Value& device = (*stats)["devices"][dataId - 1];
    EXPECT_EQ(device["health"], expected.empty() ? "ok" : expected.back().health);
    if (dataId == 1) {
      // A read tried once loses about half the rounds: degraded from the start.
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(expected[0].health, "degraded");
      EXPECT_GT(device["rounds_abandoned"].asUInt64(), 10u);
    } else {
      EXPECT_GE(device["rounds_completed"].asUInt64(), 58u);
    }
  }
}

// A meter that sends nothing is offline after three rounds and online at
// its first answer; one whose answers are all broken is not offline at all.
TEST(NoisyLine, OfflineTakesRoundsOfSilence) {
  const struct {
    const char* faults;
    bool offline;
  } cases[] = {
      {"noanswer=1", true},
      {"crc=1", false},
      {"short=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    Pty pty;
    MeterModel model(Scenario::Normal, 1, true);
    ServerSettings settings;
    std::string why;
    ASSERT_TRUE(sim::ParseFaults(c.faults, settings.faults, why)) << why;
    settings.faultRequests = 12;  // four rounds of three tries
    MeterServer server(model, settings, pty.master());
    server.Start();
    auto host = Host({"--port", pty.slavePath(), "--baud", "115200", "--interval", "0", "--timeout",
                      "50", "--rounds", "6"});
    ASSERT_TRUE(host->WaitFor("stats"));
    host->Drain();
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
    server.Stop();
    std::vector<std::string> order;
    for (const Json::Value& e : host->events()) {
      const std::string name = e["event"].asString();
      if (name == "round") order.push_back(e["completed"].asBool() ? "+" : "-");
      if (name == "online" || name == "offline") order.push_back(name);
    }
    std::vector<std::string> expected = {"-", "-", "-", "-", "+", "online", "+"};
    if (c.offline) expected.insert(expected.begin() + 3, "offline");
    EXPECT_EQ(order, expected);
    EXPECT_EQ(host->EventsNamed("error").size(), 12u) << "three tries a round";
    EXPECT_EQ(
        host->Stdout().find("[meter] offline: 3 rounds without an answer") != std::string::npos,
        c.offline);
  }
}

// Milliseconds of the day of an event's "time" (ISO 8601, local).
int64_t DayMs(const Json::Value& e) {
  const std::string t = e["time"].asString();
  return ((std::stoll(t.substr(11, 2)) * 60 + std::stoll(t.substr(14, 2))) * 60 +
          std::stoll(t.substr(17, 2))) *
             1000 +
         std::stoll(t.substr(20, 3));
}

// An offline meter that shares its line is asked every offline_probe_s; the
// meter beside it keeps the interval. Each meter waits its own timeout.
TEST(NoisyLine, SilentMetersSharingALineAreProbedEachOnItsOwnTimeout) {
  Pty pty;
  MeterModel one(Scenario::Normal, 1, true), three(Scenario::Normal, 3, true);
  one.SetSlave(1);
  three.SetSlave(3);
  // Nobody answers slaves 2 and 4. Slave 3, which the site does not poll,
  // keeps the simulator on its own framing of requests: libmodbus's receive
  // for one slave stops hearing it for a while after requests to others.
  MeterServer server({{1, &one}, {3, &three}}, ServerSettings{}, pty.master());
  server.Start();
  TempDir dir;
  dir.Write("site.yaml",
            "interval: 0\nevents: /dev/fd/3\noffline_probe_s: 1\nlines:\n"
            "  - port: " +
                pty.slavePath() +
                "\n    baud: 115200\n    timeout_ms: 50\n    devices:\n"
                "      - {data_id: 1, slave: 1}\n"
                "      - {data_id: 2, slave: 2, timeout_ms: 80}\n"
                "      - {data_id: 4, slave: 4}\n");
  auto host = std::make_unique<ChildProcess>(
      BuiltProgram("korvane-host"), std::vector<std::string>{"--site", dir.File("site.yaml")},
      true);
  ASSERT_TRUE(host->WaitFor("offline"));
  std::vector<int64_t> probes;  // when device 2's rounds after it began
  size_t between = 0, rounds = 0;
  while (probes.size() < 3) {
    const auto e = host->Next();
    ASSERT_TRUE(e);
    if ((*e)["event"] != "round") continue;
    if ((*e)["data_id"].asUInt() == 1) {
      EXPECT_TRUE((*e)["completed"].asBool());
      ++rounds;
    } else if ((*e)["data_id"].asUInt() == 2) {
      probes.push_back(DayMs(*e) - static_cast<int64_t>((*e)["ms"].asDouble()));
      if (probes.size() == 2) between = rounds;
    }
  }
  host->Signal(SIGTERM);
  // A stop of a run without --rounds is clean although devices 2 and 4 never
  // completed a round.
  EXPECT_EQ(host->Wait(), 0) << host->Stderr();
  server.Stop();
  for (size_t i = 1; i < probes.size(); ++i) {
    const int64_t gap = (probes[i] - probes[i - 1] + 86400000) % 86400000;
    EXPECT_GE(gap, 1000 - 1) << i;
    EXPECT_LT(gap, 3000) << i;
  }
  EXPECT_GT(between, 2u) << "device 1 is polled between the probes";
  EXPECT_EQ(host->EventsNamed("offline").size(), 2u);
  for (const Json::Value& e : host->EventsNamed("error")) {
    if (e["detail"].asString().find("stopping") != std::string::npos) continue;
    const char* own =
        e["data_id"].asUInt() == 2 ? "no answer within 80 ms" : "no answer within 50 ms";
    EXPECT_NE(e["detail"].asString().find(own), std::string::npos) << e.toStyledString();
  }
}

// The port is the first runner's: a second one on the same pty (these tests
// run as root, which TIOCEXCL lets through and the lock does not) says who
// holds it and ends with 1, and the first keeps polling.
TEST(NoisyLine, ASecondRunnerOnAHeldPortIsRefusedWithTheHoldersPid) {
  Pty pty;
  MeterModel model(Scenario::Normal, 1, true);
  MeterServer server(model, ServerSettings{}, pty.master());
  server.Start();
  auto first = Host({"--port", pty.slavePath(), "--interval", "0.2"});
  ASSERT_TRUE(first->WaitFor("round"));
  auto second = std::make_unique<ChildProcess>(
      BuiltProgram("korvane-host"),
      std::vector<std::string>{"--port", pty.slavePath(), "--rounds", "2"});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_NE(second->Stderr().find(pty.slavePath() + " is in use (held by PID " +
                                  std::to_string(first->pid()) + ")"),
            std::string::npos)
      << second->Stderr();
  EXPECT_EQ(second->Stdout().find("[round"), std::string::npos) << "nothing was sent";
  const auto round = first->WaitFor("round");
  ASSERT_TRUE(round);
  EXPECT_TRUE((*round)["completed"].asBool()) << "the first runner's line stays its own";
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Stderr();
  server.Stop();
}

// A port that is not there is said once, not once a round; waiting for the
// next attempt sends nothing and counts no request.
TEST(NoisyLine, ADeadPortIsSaidOnceAndItsAttemptsAreNoRequests) {
  TempDir dir;
  const std::string port = dir.File("ttyGone");
  auto host = Host({"--port", port, "--rounds", "6", "--interval", "0.1", "--timeout", "50"});
  const auto stats = host->WaitFor("stats");
  ASSERT_TRUE(stats);
  host->Drain();
  EXPECT_EQ(host->Wait(), 4);
  const std::string out = host->Stdout();
  const std::string said = port + ": cannot open: No such file or directory";
  EXPECT_NE(out.find(said), std::string::npos) << out;
  EXPECT_EQ(out.find(said), out.rfind(said)) << "once: " << out;
  EXPECT_EQ(out.find("[round"), std::string::npos) << out;
  EXPECT_EQ((*stats)["requests"].asUInt64(), 0u);
  EXPECT_LE((*stats)["port"].asUInt64(), 2u) << "attempts at 500 ms and 1 s at most in 0.6 s";
  EXPECT_EQ(host->EventsNamed("port").size(), 1u);
  EXPECT_TRUE(host->EventsNamed("error").empty());
}

}  // namespace
}  // namespace korvane::test
