// korvane-host with its outputs on, end to end: the built-in simulated meter
// publishing to a real mosquitto broker, and the live page and /metrics
// read from the runner by headless Chromium and a Prometheus text parser.
#include "tests/outputs/mqtt_broker.h"
#include "tests/support/rule_tables.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

constexpr const char kChromium[] = "/usr/bin/chromium";

const fs::path kMode1 =
    fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples" / "mode1";

size_t Raised(const Json::Value& doc) {
  size_t n = 0;
  for (const std::string& name : doc.getMemberNames())
    n += doc[name].isString() && doc[name].asString() == "告警";
  return n;
}

// The runner on the mode-1 example folder with the alarm scenario, its
// events on descriptor 3.
std::vector<std::string> Mode1Alarms(std::vector<std::string> more) {
  std::vector<std::string> args = {"--config",   (kMode1 / "device.json").string(),
                                   "--workdir",  kMode1.string(),
                                   "--scenario", "alarms",
                                   "--events",   "/dev/fd/3"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The documents --dump printed, one JSON line each among the plug-in's
// own lines.
std::vector<Json::Value> Dumped(const std::string& out) {
  std::vector<Json::Value> docs;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.front() == '{') docs.push_back(ParseJson(line));
  return docs;
}

// ISO 8601 UTC with milliseconds, within a day of now.
bool IsUtcNow(const std::string& ts) {
  const std::optional<std::time_t> t = UtcInstant(ts);
  return t && std::abs(std::difftime(*t, std::time(nullptr))) < 86400;
}

class RunnerMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = std::make_unique<Broker>(dir.path(), "allow_anonymous true\n");
    broker->Start();
    sub = std::make_unique<Subscriber>(broker->port(), std::vector<std::string>{"korvane/#"});
    ASSERT_TRUE(sub->WaitSubscribed());
  }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(broker->port()); }

  TempDir dir;
  std::unique_ptr<Broker> broker;
  std::unique_ptr<Subscriber> sub;
};

// With the document every round: every completed round's document arrives,
// in order, equal to the one the device gave --dump in the same round; each
// alarm change arrives once; the device and the runner are online, and the
// runner offline after its end. Each round has its values; every JSON
// message but the document has its UTC time.
TEST_F(RunnerMqtt, EveryRoundsDocumentAndEachAlarmChangeOnce) {
  ChildProcess host(BuiltProgram("korvane-host"),
                    Mode1Alarms({"--interval", "0", "--rounds", "6", "--dump", "--mqtt", Url(),
                                 "--mqtt-client-id", "e2e", "--mqtt-document-every", "0"}),
                    true);
  host.Drain();
  ASSERT_EQ(host.Wait(), 0) << host.Stderr();
  const std::vector<Json::Value> dumped = Dumped(host.Stdout());
  size_t completed = 0;
  for (const Json::Value& r : host.EventsNamed("round")) completed += r["completed"].asBool();
  ASSERT_EQ(dumped.size(), completed);
  ASSERT_EQ(completed, 6u);
  const std::vector<Json::Value> alarms = host.EventsNamed("alarm");
  ASSERT_FALSE(alarms.empty()) << "the mode-1 folder names alarm bits the scenario raises";

  ASSERT_TRUE(sub->WaitFor([&](const std::vector<Received>& all) {
    size_t docs = 0, alarm = 0;
    bool runnerOffline = false;
    for (const Received& m : all) {
      docs += m.topic == "korvane/e2e/1/document";
      alarm += m.topic == "korvane/e2e/1/alarm";
      runnerOffline = runnerOffline || (m.topic == "korvane/e2e/status" && m.payload == "offline");
    }
    return docs == completed && alarm >= alarms.size() && runnerOffline;
  })) << sub->Messages().size()
      << " messages";

  const auto docs = sub->On("korvane/e2e/1/document");
  for (size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(ParseJson(docs[i].payload), dumped[i]) << "round " << i + 1;
    EXPECT_EQ(docs[i].payload.find("\\u"), std::string::npos) << "UTF-8, not escaped";
  }
  // The same changes in the same order as the runner's own alarm events.
  std::vector<std::string> expectedOrder, arrivedOrder;
  std::map<std::string, int> expected;
  for (const Json::Value& a : alarms) {
    expectedOrder.push_back(a["id"].asString() + " " + a["name"].asString() + " " +
                            a["state"].asString());
    ++expected[expectedOrder.back()];
  }
  for (const Received& m : sub->On("korvane/e2e/1/alarm")) {
    const Json::Value a = ParseJson(m.payload);
    EXPECT_EQ(a["data_id"].asUInt(), 1u);
    EXPECT_FALSE(m.retain);
    arrivedOrder.push_back(a["id"].asString() + " " + a["name"].asString() + " " +
                           a["state"].asString());
  }
  EXPECT_EQ(arrivedOrder, expectedOrder);
  for (const auto& [alarm, n] : expected) EXPECT_EQ(n, 1) << alarm;
  bool cleared = false;
  for (const auto& [alarm, n] : expected)
    cleared = cleared || alarm.find(" cleared") != std::string::npos;
  EXPECT_TRUE(cleared) << "6 rounds see the alarms raised (round 3) and cleared (round 5)";

  const auto status = sub->On("korvane/e2e/1/status");
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.front().payload, "online");
  const auto runner = sub->On("korvane/e2e/status");
  ASSERT_FALSE(runner.empty());
  EXPECT_EQ(runner.front().payload, "online");
  EXPECT_FALSE(sub->On("korvane/e2e/1/stats").empty()) << "the figures at the end of the run";
  // Its health after the first round; clean rounds give no change after it.
  const auto health = sub->On("korvane/e2e/1/health");
  ASSERT_EQ(health.size(), 1u);
  EXPECT_EQ(ParseJson(health[0].payload)["health"], "ok");
  // The values: full at the first round, then in every round in which an
  // alarm bit changed at least.
  const auto values = sub->On("korvane/e2e/1/values");
  ASSERT_GE(values.size(), 3u);
  EXPECT_TRUE(ParseJson(values[0].payload)["full"].asBool());
  // From the round's record, as its document shows it.
  EXPECT_NEAR(ParseJson(values[0].payload)["voltage_a"].asDouble(),
              dumped[0]["A面进线A相电压"].asDouble(), 0.005);
  for (const Received& m : sub->Messages()) {
    if (m.topic.size() > 9 && m.topic.compare(m.topic.size() - 9, 9, "/document") == 0) continue;
    if (m.payload.empty() || m.payload.front() != '{') continue;  // online, offline, removals
    SCOPED_TRACE(m.topic + " " + m.payload);
    const Json::Value v = ParseJson(m.payload);
    EXPECT_TRUE(IsUtcNow(v["ts"].asString())) << v["ts"];
  }

  // A clean stop takes the device offline, then the runner.
  const std::vector<Received> all = sub->Messages();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2].topic, "korvane/e2e/1/status");
  EXPECT_EQ(all[all.size() - 2].payload, "offline");
  EXPECT_EQ(all.back().topic, "korvane/e2e/status");
  // With --dump the summary is on standard error.
  EXPECT_NE(host.Stderr().find("; mqtt 1 connection, " + std::to_string(completed + values.size() + alarms.size()) +
                               " delivered, 0 queued at the stop, 0 in the outbox, 0 dropped, "
                               "0 lost;"),
            std::string::npos)
      << host.Stderr();
}

// A stop while the broker is away keeps the run's documents and alarms in
// the outbox of the state directory; the next start, with a broker, hands
// them over first, in their order, each alarm once, before its own round.
// Without a state directory that can be used, the stop loses them: exit 5.
TEST_F(RunnerMqtt, AStopWithTheBrokerAwayKeepsTheQueueForTheNextStart) {
  PortHold away;
  const std::string awayUrl = "mqtt://127.0.0.1:" + std::to_string(away.port());
  const std::string state = dir.File("state");
  ChildProcess first(BuiltProgram("korvane-host"),
                     Mode1Alarms({"--interval", "0", "--rounds", "8", "--dump", "--mqtt", awayUrl,
                                  "--mqtt-drain", "0.5", "--state-dir", state, "--site-id", "cab",
                                  "--mqtt-document-every", "0"}),
                     true);
  first.Drain();
  ASSERT_EQ(first.Wait(), 0) << first.Stderr();
  const std::vector<Json::Value> dumped = Dumped(first.Stdout());
  const std::vector<Json::Value> alarms = first.EventsNamed("alarm");
  ASSERT_EQ(dumped.size(), 8u);
  ASSERT_FALSE(alarms.empty());
  // The documents count the rounds' values messages too.
  std::smatch said;
  const std::string firstErr = first.Stderr();
  ASSERT_TRUE(std::regex_search(firstErr, said,
                                std::regex("MQTT: ([0-9]+) documents and ([0-9]+) alarms not "
                                           "delivered at the stop, kept in (.*)/mqtt-outbox.db "
                                           "for the next start")))
      << firstErr;
  EXPECT_GE(std::stoul(said[1]), dumped.size());
  EXPECT_EQ(std::stoul(said[2]), alarms.size());
  EXPECT_EQ(said[3], state);
  const size_t kept = std::stoul(said[1]) + alarms.size();
  EXPECT_NE(firstErr.find("; mqtt 0 connections, 0 delivered, " + std::to_string(kept) +
                          " queued at the stop, " + std::to_string(kept) +
                          " in the outbox, 0 dropped, 0 lost;"),
            std::string::npos)
      << firstErr;

  ChildProcess next(BuiltProgram("korvane-host"),
                    Mode1Alarms({"--interval", "0", "--rounds", "1", "--dump", "--mqtt", Url(),
                                 "--mqtt-client-id", "next", "--state-dir", state, "--site-id", "cab",
                                 "--mqtt-document-every", "0"}),
                    true);
  next.Drain();
  ASSERT_EQ(next.Wait(), 0) << next.Stderr();
  const std::vector<Json::Value> own = Dumped(next.Stdout());
  ASSERT_EQ(own.size(), 1u);
  ASSERT_TRUE(sub->WaitFor([](const std::vector<Received>& m) {
    return !m.empty() && m.back().topic == "korvane/cab/status" &&
           m.back().payload == "offline";
  }));
  std::vector<Received> queued;
  for (const Received& m : sub->Messages())
    if (m.topic == "korvane/cab/1/document" || m.topic == "korvane/cab/1/alarm" ||
        m.topic == "korvane/cab/1/values")
      queued.push_back(m);
  ASSERT_GE(queued.size(), kept + own.size() + next.EventsNamed("alarm").size());
  std::vector<Json::Value> documents;
  std::vector<std::string> arrivedAlarms, madeAlarms;
  for (size_t i = 0; i < kept; ++i) {
    if (queued[i].topic == "korvane/cab/1/document") {
      documents.push_back(ParseJson(queued[i].payload));
    } else if (queued[i].topic == "korvane/cab/1/alarm") {
      const Json::Value a = ParseJson(queued[i].payload);
      arrivedAlarms.push_back(a["id"].asString() + " " + a["state"].asString());
    }
  }
  for (const Json::Value& a : alarms)
    madeAlarms.push_back(a["id"].asString() + " " + a["state"].asString());
  EXPECT_EQ(documents, dumped) << "the kept documents first, in order";
  EXPECT_EQ(arrivedAlarms, madeAlarms) << "each alarm once, in order";
  const auto ownDocument = std::find_if(queued.begin() + static_cast<std::ptrdiff_t>(kept),
                                         queued.end(), [](const Received& m) {
                                           return m.topic == "korvane/cab/1/document";
                                         });
  ASSERT_NE(ownDocument, queued.end());
  EXPECT_EQ(ParseJson(ownDocument->payload), own[0]) << "the new run's round after them";
  EXPECT_NE(next.Stderr().find(" delivered, 0 queued at the stop, 0 in the outbox"),
            std::string::npos)
      << next.Stderr();

  // A state directory that cannot be made: memory only, and the stop's
  // queue is lost.
  dir.Write("file", "x");
  ChildProcess lossy(BuiltProgram("korvane-host"),
                     Mode1Alarms({"--interval", "0", "--rounds", "2", "--mqtt", awayUrl,
                                  "--mqtt-drain", "0", "--state-dir", dir.File("file/state")}),
                     true);
  lossy.Drain();
  EXPECT_EQ(lossy.Wait(), 5) << lossy.Stderr();
  EXPECT_NE(lossy.Stderr().find("korvane-host: mqtt: state directory " + dir.File("file/state") +
                                ": cannot be made: "),
            std::string::npos)
      << lossy.Stderr();
  EXPECT_NE(lossy.Stderr().find("not delivered and not kept (no outbox): lost"), std::string::npos)
      << lossy.Stderr();
  // The two rounds' documents and values messages.
  const std::string lossyOut = lossy.Stdout();
  ASSERT_TRUE(std::regex_search(lossyOut, said,
                                std::regex(", ([0-9]+) lost; output lost: 0 event lines, 0 "
                                           "documents, 0 history records, ([0-9]+) MQTT messages")))
      << lossyOut;
  EXPECT_EQ(said[1], said[2]);
  EXPECT_GE(std::stoul(said[2]), 2u);
}

// A restart on the history: the alarms of the saved record were published
// by the run before, so none is published raised again; each is published
// when it clears.
TEST_F(RunnerMqtt, ARestartPublishesTheRestoredAlarmsOnlyWhenTheyClear) {
  const std::string db = dir.File("history.db");
  ChildProcess first(BuiltProgram("korvane-host"),
                     Mode1Alarms({"--interval", "0", "--rounds", "3", "--history", db}), true);
  first.Drain();
  ASSERT_EQ(first.Wait(), 0) << first.Stderr();
  // The built-in meter starts its alarm cycle anew: clear in rounds 1 and 2.
  ChildProcess host(BuiltProgram("korvane-host"),
                    Mode1Alarms({"--interval", "0", "--rounds", "2", "--history", db, "--mqtt",
                                 Url(), "--mqtt-client-id", "restart"}),
                    true);
  host.Drain();
  ASSERT_EQ(host.Wait(), 0) << host.Stderr();
  const auto restored = host.EventsNamed("alarms_restored");
  ASSERT_EQ(restored.size(), 1u);
  std::vector<std::string> expected;
  for (const Json::Value& a : restored[0]["alarms"]) expected.push_back(a["id"].asString());
  ASSERT_FALSE(expected.empty());

  ASSERT_TRUE(sub->WaitFor([](const std::vector<Received>& all) {
    return !all.empty() && all.back().topic == "korvane/restart/status" &&
           all.back().payload == "offline";
  }));
  // The restored alarms are listed by id, the cleared ones come in the
  // device's report order.
  std::vector<std::string> cleared;
  for (const Received& m : sub->On("korvane/restart/1/alarm")) {
    const Json::Value a = ParseJson(m.payload);
    EXPECT_EQ(a["state"], "cleared") << m.payload;
    cleared.push_back(a["id"].asString());
  }
  std::sort(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared, expected);
}

// A runner that is killed leaves its last will: its status goes offline.
TEST_F(RunnerMqtt, KilledRunnerGoesOfflineByItsLastWill) {
  ChildProcess host(BuiltProgram("korvane-host"),
                    {"--interval", "0.2", "--mqtt", Url(), "--mqtt-client-id", "e2e-kill"});
  ASSERT_TRUE(sub->WaitFor([](const std::vector<Received>& all) {
    bool online = false, document = false, device = false;
    for (const Received& m : all) {
      online = online || (m.topic == "korvane/e2e-kill/status" && m.payload == "online");
      document = document || m.topic == "korvane/e2e-kill/1/document";
      device = device || (m.topic == "korvane/e2e-kill/1/status" && m.payload == "online");
    }
    return online && document && device;
  }));
  host.Signal(SIGKILL);
  EXPECT_EQ(host.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(sub->WaitFor([](const std::vector<Received>& all) {
    return !all.empty() && all.back().topic == "korvane/e2e-kill/status" &&
           all.back().payload == "offline";
  })) << "no last will";
}

// The runner's /metrics with MQTT on, as promtool lints it: names, units,
// types and help by Prometheus's conventions. The publisher's figures are
// there once it is connected.
TEST_F(RunnerMqtt, MetricsPassPromtool) {
  constexpr const char kPromtool[] = "/usr/bin/promtool";
  if (!fs::exists(kPromtool))
    GTEST_SKIP() << kPromtool << " is not installed (Debian package prometheus)";
  PortHold hold;
  const int port = hold.port();
  hold.Release();
  ChildProcess host(BuiltProgram("korvane-host"),
                    Mode1Alarms({"--interval", "0.2", "--mqtt", Url(), "--http",
                                 "127.0.0.1:" + std::to_string(port)}),
                    true);
  ASSERT_TRUE(host.WaitFor("round")) << host.Stderr();
  httplib::Client api("127.0.0.1", port);
  std::string text;
  ASSERT_TRUE(PollUntil(
      [&] {
        auto r = api.Get("/metrics");
        if (!r || r->status != 200) return false;
        text = r->body;
        return text.find("korvane_mqtt_connected{site=") != std::string::npos &&
               text.find("korvane_voltage_volts{") != std::string::npos;
      },
      10s))
      << text.substr(0, 2000);
  EXPECT_NE(text.find("korvane_clock_synchronized{site="), std::string::npos);
  dir.Write("metrics.txt", text);
  ChildProcess lint("/bin/sh", {"-c", std::string(kPromtool) + " check metrics < \"$0\" 2>&1",
                                dir.File("metrics.txt")});
  EXPECT_EQ(lint.Wait(), 0) << lint.Stdout();
  EXPECT_EQ(lint.Stdout(), "");
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Stderr();
}

// SIGHUP with a changed mqtt: and http: section: both restart while the
// line polls on, documents come under the new prefix, and the page answers
// on its new port only.
TEST_F(RunnerMqtt, AReloadRestartsTheChangedOutputs) {
  if (!Emulator().empty())
    GTEST_SKIP()
        << "the runner starts its own check, which an emulated build cannot without binfmt";
  const int ports[] = {FreePort(), FreePort()};
  ASSERT_NE(ports[0], ports[1]);
  auto site = [&](const char* prefix, int port) {
    std::ofstream(dir.File("site.yaml"))
        << "interval: 0.2\nevents: /dev/fd/3\nsite: {id: s7}\nmqtt: {url: '" << Url()
        << "', prefix: " << prefix << ", document_every: 0}\nhttp: " << port << "\nlines:\n  - port: simulator\n    devices:\n"
        << "      - {data_id: 7, slave: 1, config: " << (kMode1 / "device.json").string()
        << ", workdir: " << kMode1.string() << "}\n";
  };
  Subscriber after(broker->port(), {"after/#"});
  ASSERT_TRUE(after.WaitSubscribed());
  site("korvane", ports[0]);
  ChildProcess host(BuiltProgram("korvane-host"), {"--site", dir.File("site.yaml")}, true);
  ASSERT_TRUE(sub->WaitFor([](const std::vector<Received>& m) {
    return std::any_of(m.begin(), m.end(),
                       [](const Received& r) { return r.topic == "korvane/s7/7/document"; });
  })) << host.Stderr();
  site("after", ports[1]);
  host.Signal(SIGHUP);
  const std::optional<Json::Value> reload = host.WaitFor("reload");
  ASSERT_TRUE(reload) << host.Stderr();
  EXPECT_EQ((*reload)["outputs"].asString(), "mqtt restarted, http restarted") << host.Stderr();
  EXPECT_TRUE(after.WaitFor([](const std::vector<Received>& m) {
    return std::count_if(m.begin(), m.end(),
                         [](const Received& r) { return r.topic == "after/s7/7/document"; }) >= 2;
  })) << host.Stderr();
  httplib::Client page("127.0.0.1", ports[1]);
  auto r = page.Get("/api/devices/7/document");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(ParseJson(r->body).isObject());
  httplib::Client old("127.0.0.1", ports[0]);
  EXPECT_FALSE(old.Get("/api/devices"));
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Stderr();
  EXPECT_NE(host.Stderr().find("korvane-host: reload: " + dir.File("site.yaml") +
                               ": 1 line kept, 0 changed, 0 added, 0 removed; outputs: mqtt "
                               "restarted, http restarted"),
            std::string::npos)
      << host.Stderr();
}

// Two cabinets whose meters both have data id 1: their runners keep two
// devices in Home Assistant, each under its own site id.
TEST_F(RunnerMqtt, TwoRunnersWithTheSameDataIdKeepTwoDevices) {
  for (const char* site : {"north", "south"}) {
    ChildProcess host(BuiltProgram("korvane-host"),
                      {"--interval", "0", "--rounds", "1", "--mqtt", Url(), "--mqtt-client-id",
                       std::string("runner-") + site, "--site-id", site, "--mqtt-discovery"});
    host.Drain();
    ASSERT_EQ(host.Wait(), 0) << host.Stderr();
  }
  Subscriber discovery(broker->port(), {"homeassistant/#"});
  std::map<std::string, std::set<std::string>> ids;  // unique ids by device
  ASSERT_TRUE(discovery.WaitFor([&](const std::vector<Received>& m) {
    ids.clear();
    for (const Received& r : m) {
      const Json::Value c = ParseJson(r.payload);
      ids[c["device"]["identifiers"][0].asString()].insert(c["unique_id"].asString());
    }
    return ids["north_1"].size() == 77 && ids["south_1"].size() == 77;
  })) << discovery.Messages().size();
  std::vector<std::string> both;
  std::set_intersection(ids["north_1"].begin(), ids["north_1"].end(), ids["south_1"].begin(),
                        ids["south_1"].end(), std::back_inserter(both));
  EXPECT_TRUE(both.empty());
  EXPECT_EQ(ids["north"], std::set<std::string>{"north_status"});
  EXPECT_EQ(ids["south"], std::set<std::string>{"south_status"});
  EXPECT_TRUE(ids["south_1"].count("south_1_voltage_a"));
}

// Outputs that cannot start stop the runner at start-up with exit code 1:
// an --mqtt-* option without --mqtt, a page port that is taken.
TEST(RunnerOutputsOptions, Refused) {
  ChildProcess prefix(BuiltProgram("korvane-host"), {"--rounds", "1", "--mqtt-prefix", "x"});
  EXPECT_EQ(prefix.Wait(), 1);
  EXPECT_NE(prefix.Stderr().find("--mqtt-prefix needs --mqtt URL"), std::string::npos)
      << prefix.Stderr();
  // A port another server listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ChildProcess http(
      BuiltProgram("korvane-host"),
      {"--rounds", "1", "--http", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))});
  const int rc = http.Wait();
  ::close(fd);
  EXPECT_EQ(rc, 1) << http.Stderr();
  EXPECT_NE(http.Stderr().find("cannot serve"), std::string::npos) << http.Stderr();
}

// ---- the live page ------------------------------------------------------------------

// The rendered DOM of `url` after a short virtual time.
std::string DumpDom(const std::string& url) {
  TempDir profile;
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path(),
                                   "--virtual-time-budget=1500",
                                   "--dump-dom"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(url);
  ChildProcess chromium(kChromium, args);
  EXPECT_EQ(chromium.Wait(), 0) << chromium.Stderr();
  return chromium.Stdout();
}

std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t from = text.find(before);
  if (from == std::string::npos) return "";
  const size_t start = from + before.size();
  const size_t end = text.find(after, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Shown {
  std::string dom;
  Json::Value document;  // what the runner served for the same version
  uint64_t version = 0;
};

// The device page, and the runner's document of the version it shows.
// A round between the two reads makes it try again.
Shown LoadDevicePage(httplib::Client& api, const std::string& base) {
  Shown s;
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto before = api.Get("/api/devices/1");
    auto doc = api.Get("/api/devices/1/document");
    if (!before || !doc) continue;
    s.version = ParseJson(before->body)["document_version"].asUInt64();
    s.document = ParseJson(doc->body);
    s.dom = DumpDom(base + "/device/1");
    if (Between(s.dom, "<body data-version=\"", "\"") == std::to_string(s.version)) return s;
  }
  ADD_FAILURE() << "the page never showed the version just fetched";
  return s;
}

// The runner's page shows the device's values and lit alarms, and a later
// round's; /metrics parses as Prometheus text with the device's samples.
TEST(RunnerHttp, DevicePageAndMetricsFromTheRunner) {
  if (!fs::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  PortHold hold;
  const int port = hold.port();
  hold.Release();
  // Rounds every 2 s: the page is read between two of them.
  ChildProcess host(BuiltProgram("korvane-host"),
                    Mode1Alarms({"--interval", "2", "--http", "127.0.0.1:" + std::to_string(port)}),
                    true);
  ASSERT_TRUE(host.WaitFor("alarm")) << host.Stderr();
  httplib::Client api("127.0.0.1", port);
  // The round of the alarms reaches the page just after its round event.
  auto documentRaises = [&] {
    auto doc = api.Get("/api/devices/1/document");
    return doc && doc->status == 200 && Raised(ParseJson(doc->body)) > 0;
  };
  ASSERT_TRUE(host.WaitFor("round"));
  ASSERT_TRUE(PollUntil(documentRaises, 5s));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  const Shown lit = LoadDevicePage(api, base);
  ASSERT_GT(Raised(lit.document), 0u) << "the round of the alarm event raises alarms";
  EXPECT_EQ(Count(lit.dom, "data-state=\"on\""), Raised(lit.document));
  EXPECT_NE(lit.dom.find("data-name=\"A面进线报警状态A相过压\""), std::string::npos);
  for (const char* name : {"A面进线A相电压", "A面进线频率", "更新时间"}) {
    const size_t at = lit.dom.find(std::string("data-name=\"") + name + "\"");
    ASSERT_NE(at, std::string::npos) << name;
    const std::string cell = lit.dom.substr(at, lit.dom.find("</div>", at) - at);
    const Json::Value& v = lit.document[name];
    // A number's cell has JavaScript's shortest text of it as its title.
    char shortest[32];
    const std::string text =
        v.isString()
            ? v.asString()
            : "title=\"" +
                  std::string(
                      shortest,
                      std::to_chars(shortest, shortest + sizeof shortest, v.asDouble()).ptr) +
                  "\"";
    EXPECT_NE(cell.find(text), std::string::npos) << name << ": " << cell;
  }

  // The next round: a new version with its own update time.
  ASSERT_TRUE(host.WaitFor("round"));
  ASSERT_TRUE(PollUntil(
      [&] {
        auto d = api.Get("/api/devices/1");
        return d && ParseJson(d->body)["document_version"].asUInt64() > lit.version;
      },
      5s));
  const Shown next = LoadDevicePage(api, base);
  EXPECT_GT(next.version, lit.version);
  EXPECT_NE(next.document["更新时间"], lit.document["更新时间"]);
  EXPECT_EQ(Count(next.dom, "data-state=\"on\""), Raised(next.document));

  auto metrics = api.Get("/metrics");
  ASSERT_TRUE(metrics);
  TempDir dir;
  dir.Write("metrics.txt", metrics->body);
  ChildProcess parser("/usr/bin/python3", {KORVANE_PARSE_METRICS, dir.File("metrics.txt")});
  ASSERT_EQ(parser.Wait(), 0) << parser.Stderr();
  const Json::Value families = ParseJson(parser.Stdout());
  ASSERT_TRUE(families.isMember("korvane_device_online")) << parser.Stdout().substr(0, 500);
  const Json::Value& online = families["korvane_device_online"]["samples"];
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0][1]["data_id"].asString(), "1");
  EXPECT_EQ(online[0][2].asDouble(), 1.0);
  const Json::Value& degraded = families["korvane_device_degraded"]["samples"];
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_EQ(degraded[0][2].asDouble(), 0.0);
  EXPECT_EQ(ParseJson(api.Get("/api/devices/1")->body)["health"], "ok");
  EXPECT_NE(next.dom.find("<span class=\"badge ok\""), std::string::npos) << "beside online";
  EXPECT_TRUE(families.isMember("korvane_voltage_volts"));
  // The parser names a counter's family without its _total.
  const Json::Value& requests = families.isMember("korvane_requests")
                                    ? families["korvane_requests"]
                                    : families["korvane_requests_total"];
  ASSERT_EQ(requests["samples"].size(), 1u);
  EXPECT_GT(requests["samples"][0][2].asDouble(), 0.0);

  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0) << host.Stderr();
}

}  // namespace
}  // namespace korvane::test
