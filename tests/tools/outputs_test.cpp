// The runner's outputs hub driven as the line threads drive it: two meters'
// real documents round after round, alarms raised and cleared, online and
// offline, against a real mosquitto broker and the live page's server on
// 127.0.0.1; and the settings from the command line and a site file.
#include "tools/runner/outputs.h"
#include "host/clock.h"
#include "outputs/http/http_server.h"
#include "tests/outputs/http/meter_documents.h"
#include "tests/outputs/mqtt_broker.h"
#include "tests/support/device_fixture.h"
#include "tests/support/rule_tables.h"
#include "tests/tools/child_process.h"
#include "tools/common/options.h"
#include "tools/runner/output_options.h"
#include "tools/runner/site_id.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace korvane::test {
namespace {

using runner::Outputs;
using runner::OutputSettings;

// The alarm-bit signals a document shows as raised.
std::set<std::string> RaisedIn(const Json::Value& doc) {
  std::set<std::string> raised;
  for (const std::string& name : doc.getMemberNames())
    if (doc[name].isString() && doc[name].asString() == "告警") raised.insert(name);
  return raised;
}

// Messages the hub prints, kept for the test.
struct Messages {
  Outputs::MessageFn Fn() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

mqtt::Settings ForBroker(int port) {
  mqtt::Settings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.clientId = "outputs-test";
  s.siteId = "cab";
  s.reconnectMinMs = 50;
  s.reconnectMaxMs = 400;
  return s;
}

http::HttpOptions AnyPort() {
  http::HttpOptions h;
  h.port = 0;
  return h;
}

class OutputsTest : public ::testing::Test {};

TEST_F(OutputsTest, TwoMetersRoundsReachTheBrokerAndThePage) {
  TempDir dir;
  Broker broker(dir.path(), "allow_anonymous true\n");
  broker.Start();
  Subscriber sub(broker.port(), {"korvane/#"});
  ASSERT_TRUE(sub.WaitSubscribed());

  Messages messages;
  OutputSettings settings;
  settings.mqtt = ForBroker(broker.port());
  settings.http = AnyPort();
  std::string error;
  std::unique_ptr<Outputs> hub = Outputs::Start(settings, error, messages.Fn());
  ASSERT_TRUE(hub) << error;
  // MQTT takes every document of a round without a record; the page has
  // read none yet.
  EXPECT_TRUE(hub->MqttWantsDocument(1203, {}));
  EXPECT_FALSE(hub->DocumentWanted());

  hub->LinesKnown({{"line 1", "simulator"}}, {{1203, 1, "line 1"}, {1204, 2, "line 1"}});
  hub->Online(1203);
  hub->Online(1204);

  // 1203 hands over the text of code 801, 1204 the parsed document.
  MeterDocuments normal(1203, sim::Scenario::Normal, 7);
  MeterDocuments alarms(1204, sim::Scenario::Alarms, 1203);
  normal.clock().Set(DefaultTime(), kDefaultEpoch);
  alarms.clock().Set(DefaultTime(), kDefaultEpoch);
  constexpr int kRounds = 10;
  std::map<uint32_t, std::vector<Json::Value>> sent;
  std::map<std::string, int> alarmEvents;  // "name raised|cleared" -> count sent
  std::set<std::string> raised;
  http::CommFigures figures;
  for (int round = 0; round < kRounds; ++round) {
    // The device builds its document anew for a new round time.
    normal.clock().Advance(1);
    alarms.clock().Advance(1);
    const auto time = DefaultTime() + boost::posix_time::seconds(round);
    figures.requests += 4;
    figures.roundsCompleted += 1;
    figures.lastRoundMs = 120.0 + round;

    const std::string text = normal.NextRound();
    sent[1203].push_back(ParseJson(text));
    hub->DeviceRoundCompleted(1203, std::string_view(text), time, figures);

    const Json::Value doc = ParseJson(alarms.NextRound());
    sent[1204].push_back(doc);
    hub->DeviceRoundCompleted(1204, doc, time, figures);
    // The runner reports each alarm-bit change once.
    const std::set<std::string> now = RaisedIn(doc);
    for (const std::string& name : now)
      if (!raised.count(name)) {
        hub->Alarm(1204, name, name, true, 2, time);
        ++alarmEvents[name + " raised"];
      }
    for (const std::string& name : raised)
      if (!now.count(name)) {
        hub->Alarm(1204, name, name, false, 2, time);
        ++alarmEvents[name + " cleared"];
      }
    raised = now;
  }
  ASSERT_FALSE(alarmEvents.empty()) << "the alarm meter raised nothing";
  hub->Offline(1203);
  hub->Health(1203, true, "3 of the last 10 rounds failed");
  hub->Health(1204, false, "the last 10 rounds completed, retries 0 % of requests");
  Json::Value stats;
  stats["requests"] = 24;
  hub->StatsMinute(1204, stats);

  ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& all) {
    size_t docs = 0, alarm = 0, health = 0;
    bool stat = false, offline = false;
    for (const Received& m : all) {
      docs += m.topic.rfind("korvane/cab/", 0) == 0 && m.topic.size() > 9 &&
              m.topic.compare(m.topic.size() - 9, 9, "/document") == 0;
      alarm += m.topic == "korvane/cab/1204/alarm";
      stat = stat || m.topic == "korvane/cab/1204/stats";
      offline = offline || (m.topic == "korvane/cab/1203/status" && m.payload == "offline");
      health += m.topic == "korvane/cab/1203/health" || m.topic == "korvane/cab/1204/health";
    }
    return docs == 2 * kRounds && alarm >= alarmEvents.size() && stat && offline && health == 2;
  })) << "messages: "
      << sub.Messages().size();

  // Every round's document, in order, equal to what the device built, as UTF-8.
  for (const auto& [dataId, docs] : sent) {
    const auto received = sub.On("korvane/cab/" + std::to_string(dataId) + "/document");
    ASSERT_EQ(received.size(), docs.size()) << dataId;
    for (size_t i = 0; i < docs.size(); ++i) {
      EXPECT_EQ(ParseJson(received[i].payload), docs[i]) << dataId << " round " << i;
      EXPECT_EQ(received[i].payload.find("\\u"), std::string::npos)
          << "non-ASCII escaped in " << dataId;
    }
  }
  // Each alarm change once.
  std::map<std::string, int> arrived;
  for (const Received& m : sub.On("korvane/cab/1204/alarm")) {
    const Json::Value a = ParseJson(m.payload);
    ++arrived[a["name"].asString() + " " + a["state"].asString()];
  }
  EXPECT_EQ(arrived, alarmEvents);
  EXPECT_TRUE(sub.On("korvane/cab/1203/alarm").empty());
  EXPECT_EQ(sub.On("korvane/cab/1204/status").back().payload, "online");
  EXPECT_EQ(sub.On("korvane/cab/1203/status").back().payload, "offline");
  Json::Value health = ParseJson(sub.On("korvane/cab/1203/health").back().payload);
  health.removeMember("ts");
  EXPECT_EQ(health,
            ParseJson(R"({"health":"degraded","reason":"3 of the last 10 rounds failed"})"));

  // The page's API and metrics carry the last round.
  const std::string url = hub->HttpUrl();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  httplib::Client page("127.0.0.1", port);
  for (uint32_t dataId : {1203u, 1204u}) {
    auto r = page.Get(("/api/devices/" + std::to_string(dataId) + "/document").c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(ParseJson(r->body), sent[dataId].back()) << dataId;
  }
  auto devices = page.Get("/api/devices");
  ASSERT_TRUE(devices);
  const Json::Value list = ParseJson(devices->body);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["health"], "degraded");
  EXPECT_EQ(list[0]["health_reason"], "3 of the last 10 rounds failed");
  EXPECT_EQ(list[1]["health"], "ok");
  auto metrics = page.Get("/metrics");
  ASSERT_TRUE(metrics);
  dir.Write("metrics.txt", metrics->body);
  ChildProcess parser("/usr/bin/python3", {KORVANE_PARSE_METRICS, dir.File("metrics.txt")});
  ASSERT_EQ(parser.Wait(), 0) << parser.Stderr();
  const Json::Value families = ParseJson(parser.Stdout());
  std::map<std::string, double> online;
  for (const Json::Value& s : families["korvane_device_online"]["samples"])
    online[s[1]["data_id"].asString()] = s[2].asDouble();
  EXPECT_EQ(online, (std::map<std::string, double>{{"1203", 0.0}, {"1204", 1.0}}));
  std::map<std::string, double> degraded;
  for (const Json::Value& s : families["korvane_device_degraded"]["samples"])
    degraded[s[1]["data_id"].asString()] = s[2].asDouble();
  EXPECT_EQ(degraded, (std::map<std::string, double>{{"1203", 1.0}, {"1204", 0.0}}));

  hub->Stop();
  EXPECT_EQ(hub->publisher()->Counters().waiting, 0u);
  for (const std::string& line : messages.All())
    EXPECT_EQ(line.rfind("korvane-host: mqtt: ", 0), 0u) << line;
}

// Without MQTT, a document is wanted only while the page or a scrape reads one.
TEST_F(OutputsTest, DocumentWantedFollowsThePage) {
  std::string error;
  {
    std::unique_ptr<Outputs> none = Outputs::Start(OutputSettings(), error);
    ASSERT_TRUE(none) << error;
    EXPECT_FALSE(none->DocumentWanted());
  }
  OutputSettings settings;
  settings.http = AnyPort();
  std::unique_ptr<Outputs> hub = Outputs::Start(settings, error);
  ASSERT_TRUE(hub) << error;
  hub->LinesKnown({{"line 1", "simulator"}}, {{1203, 1, "line 1"}});
  EXPECT_FALSE(hub->DocumentWanted());
  MeterDocuments meter(1203, sim::Scenario::Normal, 1);
  hub->DeviceRoundCompleted(1203, std::string_view(meter.NextRound()), DefaultTime(), {});
  const std::string url = hub->HttpUrl();
  httplib::Client page("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
  auto r = page.Get("/api/devices/1203/document");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(hub->DocumentWanted());
}

// With MQTT on, text or a value that is not a document is reported and not
// published.
TEST_F(OutputsTest, BadDocumentTextIsReportedNotPublished) {
  PortHold held;  // no broker needed: nothing may even be queued
  Messages messages;
  OutputSettings settings;
  settings.mqtt = ForBroker(held.port());
  settings.http = AnyPort();
  std::string error;
  std::unique_ptr<Outputs> hub = Outputs::Start(settings, error, messages.Fn());
  ASSERT_TRUE(hub) << error;
  http::CommFigures figures;
  figures.roundsCompleted = 3;
  // Empty text is a round whose document was not fetched: nothing to report.
  for (const char* bad : {"{\"truncated", "[1, 2]", ""})
    hub->DeviceRoundCompleted(1203, std::string_view(bad), DefaultTime(), figures);
  // A document value that a holder replaced by something else than an object.
  hub->DeviceRoundCompleted(1203, Json::Value(Json::arrayValue), DefaultTime(), figures);
  EXPECT_EQ(hub->publisher()->Counters().documents, 0u);
  const auto entry = hub->snapshot().Device(1203);
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->document);
  EXPECT_EQ(entry->state.figures.roundsCompleted, 3u);
  size_t reported = 0;
  for (const std::string& line : messages.All())
    reported +=
        line.find("device 1203: the round's document is not a JSON object") != std::string::npos;
  // The two bad texts and the array; the empty text is not reported.
  EXPECT_EQ(reported, 3u);
}

TEST_F(OutputsTest, StartFailuresAreOneClearLine) {
  // A port another server listens on.
  std::string error;
  http::SiteSnapshot other;
  http::HttpServer taken(other, AnyPort());
  ASSERT_TRUE(taken.Start(error)) << error;
  OutputSettings busy;
  busy.http = AnyPort();
  busy.http->port = taken.port();
  EXPECT_FALSE(Outputs::Start(busy, error));
  EXPECT_EQ(error.rfind("--http 127.0.0.1:" + std::to_string(taken.port()) + ": cannot serve", 0),
            0u)
      << error;

  PortHold held;
  OutputSettings noPassword;
  noPassword.mqtt = ForBroker(held.port());
  noPassword.mqtt->username = "meter";
  noPassword.mqtt->passwordEnv = "KORVANE_OUTPUTS_TEST_UNSET";
  ::unsetenv("KORVANE_OUTPUTS_TEST_UNSET");
  EXPECT_FALSE(Outputs::Start(noPassword, error));
  EXPECT_NE(error.find("KORVANE_OUTPUTS_TEST_UNSET"), std::string::npos) << error;
}

// A broker that is not there is reported with the prefix, and retried.
TEST_F(OutputsTest, PublisherDiagnosticsArePrefixed) {
  PortHold held;
  Messages messages;
  OutputSettings settings;
  settings.mqtt = ForBroker(held.port());
  std::string error;
  std::unique_ptr<Outputs> hub = Outputs::Start(settings, error, messages.Fn());
  ASSERT_TRUE(hub) << error;
  ASSERT_TRUE(PollUntil([&] { return !messages.All().empty(); }, 10s));
  EXPECT_EQ(messages.All()[0].rfind("korvane-host: mqtt: ", 0), 0u) << messages.All()[0];
  ASSERT_EQ(hub->Describe().size(), 1u);
  EXPECT_NE(hub->Describe()[0].find("outputs-test"), std::string::npos);
}

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// A reload's restart while the line threads go on: the queue built while
// the broker was away goes to the new publisher, documents made after it
// arrive under the new prefix, the page moves to its new port with what it
// showed, and an output that cannot start leaves the running one alone.
TEST_F(OutputsTest, RestartKeepsTheQueueAndMovesThePage) {
  TempDir dir;
  Broker broker(dir.path(), "allow_anonymous true\n");  // not started yet
  Messages messages;
  OutputSettings settings;
  settings.mqtt = ForBroker(broker.port());
  settings.mqtt->prefix = "before";
  settings.http = AnyPort();
  std::string error;
  std::unique_ptr<Outputs> hub = Outputs::Start(settings, error, messages.Fn());
  ASSERT_TRUE(hub) << error;
  hub->LinesKnown({{"line 1", "simulator"}}, {{1, 1, "line 1"}, {2, 2, "line 1"}});
  hub->Online(1);
  hub->Health(1, false, "");
  MeterDocuments meter(1, sim::Scenario::Normal, 1);
  const std::string queued = meter.NextRound();
  for (uint32_t dataId : {1u, 2u}) hub->DeviceRoundCompleted(dataId, ParseJson(queued), {}, {});
  hub->Alarm(2, "AL1", "door", true, 2, DefaultTime());
  const int oldPort = PortOf(hub->HttpUrl());

  // A line thread keeps handing over while the outputs restart.
  std::atomic<bool> done{false};
  std::thread line([&] {
    while (!done.load()) hub->DeviceRoundFailed(1, {});
  });
  mqtt::Settings next = *settings.mqtt;
  next.prefix = "after";
  EXPECT_TRUE(hub->RestartMqtt(next, error)) << error;
  EXPECT_TRUE(hub->RestartHttp(AnyPort(), error)) << error;
  mqtt::Settings broken = next;
  broken.passwordFile = dir.File("missing");
  broken.username = "u";
  EXPECT_FALSE(hub->RestartMqtt(broken, error));
  done.store(true);
  line.join();
  EXPECT_EQ(hub->publisher()->Counters().waiting, 3u);  // two documents and the alarm

  broker.Start();
  Subscriber sub(broker.port(), {"before/#", "after/#"});
  ASSERT_TRUE(sub.WaitSubscribed());
  const std::string fresh = meter.NextRound();
  hub->DeviceRoundCompleted(1, ParseJson(fresh), DefaultTime(), {});
  ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
    return std::count_if(m.begin(), m.end(), [](const Received& r) {
             return r.topic == "after/cab/1/document" || r.topic == "after/cab/1/status";
           }) >= 2;
  }));
  // What was queued goes out as it was made.
  for (const char* topic : {"before/cab/1/document", "before/cab/2/document", "before/cab/2/alarm"}) {
    ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
      return std::any_of(m.begin(), m.end(), [&](const Received& r) { return r.topic == topic; });
    })) << topic;
  }
  for (const char* topic : {"before/cab/1/document", "before/cab/2/document"})
    EXPECT_EQ(ParseJson(sub.On(topic).back().payload), ParseJson(queued)) << topic;
  EXPECT_EQ(ParseJson(sub.On("after/cab/1/document").back().payload), ParseJson(fresh));
  EXPECT_EQ(sub.On("after/cab/1/status").back().payload, "online");
  EXPECT_FALSE(sub.On("after/cab/1/health").empty());

  httplib::Client page("127.0.0.1", PortOf(hub->HttpUrl()));
  EXPECT_NE(PortOf(hub->HttpUrl()), oldPort);
  auto r = page.Get("/api/devices/1/document");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(ParseJson(r->body), ParseJson(fresh));
  httplib::Client gone("127.0.0.1", oldPort);
  EXPECT_FALSE(gone.Get("/api/devices"));

  // A section removed stops that output.
  EXPECT_TRUE(hub->RestartHttp(std::nullopt, error));
  EXPECT_FALSE(hub->httpOn());
  EXPECT_TRUE(hub->mqttOn());
  hub->Stop();
}

// The options as the runner's table parses them, with and without a site.
TEST_F(OutputsTest, OptionsAndSiteSections) {
  struct Case {
    std::vector<std::string> args;
    std::string siteYaml;  // "mqtt: ..." / "http: ..." or ""
    std::string error;     // "" = fine; else the start of the first line
  };
  const Case cases[] = {
      {{"--mqtt", "mqtt://127.0.0.1:1999", "--mqtt-prefix", "cab7", "--mqtt-discovery"}, "", ""},
      {{"--http", "8080"}, "", ""},
      {{}, "mqtt: {url: 'mqtt://broker'}\nhttp: 9000", ""},
      {{"--http", "8080"}, "mqtt: {url: 'mqtt://broker'}", ""},
      {{"--mqtt", "tcp://x"}, "", "--mqtt tcp://x"},
      {{"--mqtt-prefix", "x"}, "", "--mqtt-prefix needs --mqtt URL"},
      {{"--mqtt", "mqtt://a"}, "mqtt: {url: 'mqtt://b'}", "--mqtt: site.yaml has an mqtt:"},
      {{"--mqtt-username", "u"}, "mqtt: {url: 'mqtt://b'}", "--mqtt-username: site.yaml sets"},
      {{"--http", "1.2.3.4:80"}, "http: 9000", "--http: site.yaml has an http:"},
      {{"--http", "nohost:80"}, "", "--http nohost:80"},
      {{"--mqtt", "mqtt://a", "--mqtt-cafile", "ca.pem"}, "", "--mqtt: "},
      {{}, "mqtt: {url: 'mqtt://b', colour: red}", "site.yaml:1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " / " + c.siteYaml);
    runner::OutputOptions options;
    std::vector<cli::Option> table;
    runner::AddOutputOptions(table, options);
    std::string error;
    const auto outcome = cli::ParseOptions(c.args, table, false, nullptr, error);
    if (outcome != cli::ParseOutcome::Run) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      EXPECT_FALSE(c.error.empty()) << error;
      continue;
    }
    std::optional<YAML::Node> mqttNode, httpNode;
    if (!c.siteYaml.empty()) {
      const YAML::Node site = YAML::Load(c.siteYaml);
      if (site["mqtt"]) mqttNode = site["mqtt"];
      if (site["http"]) httpNode = site["http"];
    }
    OutputSettings settings;
    const bool ok = runner::ResolveOutputSettings(options, mqttNode, httpNode, "site.yaml", "/srv",
                                                  "/srv/history.db", "", settings, error);
    EXPECT_EQ(ok, c.error.empty()) << error;
    if (!ok) {
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
      continue;
    }
    if (settings.mqtt) {
      EXPECT_EQ(settings.mqtt->legacyOutbox, "/srv/history.db");
    }
  }
  // The values land where the publisher reads them.
  runner::OutputOptions options;
  std::vector<cli::Option> table;
  runner::AddOutputOptions(table, options);
  std::string error;
  ASSERT_EQ(cli::ParseOptions({"--mqtt-prefix=cab7", "--mqtt", "mqtts://broker.lan",
                               "--mqtt-client-id", "c7", "--mqtt-discovery", "--http", "9100"},
                              table, false, nullptr, error),
            cli::ParseOutcome::Run)
      << error;
  OutputSettings settings;
  ASSERT_TRUE(runner::ResolveOutputSettings(options, {}, {}, "", "", "", "", settings, error)) << error;
  ASSERT_TRUE(settings.mqtt && settings.http);
  EXPECT_EQ(settings.mqtt->host, "broker.lan");
  EXPECT_EQ(settings.mqtt->port, 8883);
  EXPECT_TRUE(settings.mqtt->tls);
  EXPECT_EQ(settings.mqtt->prefix, "cab7");
  EXPECT_EQ(settings.mqtt->clientId, "c7");
  EXPECT_TRUE(settings.mqtt->discovery);
  EXPECT_EQ(settings.http->address, "127.0.0.1");
  EXPECT_EQ(settings.http->port, 9100);
  for (const std::string& name : runner::OutputOptionNames())
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const cli::Option& o) {
      return name == o.name;
    })) << name;
}

// The site id: given, else the client id, else the host name; what a
// topic level or an id may not hold becomes '_'. Both outputs get it.
TEST(SiteId, ResolvedOnceForBothOutputs) {
  struct Case {
    const char* given;
    const char* clientId;
    const char* host;
    const char* id;
  } cases[] = {
      {"cab-7", "client", "host", "cab-7"},
      {"", "client 7/a", "host", "client_7_a"},
      {"", "", "gw.example.lan", "gw_example_lan"},
      {"Nord_1", "", "", "Nord_1"},
      {"", "", "", "korvane"},
      {"\xc3\xa9t\xc3\xa9", "", "", "__t__"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(runner::SiteId(c.given, c.clientId, c.host), c.id) << c.given << c.clientId << c.host;

  runner::OutputOptions options;
  options.mqttUrl = "mqtt://broker.lan";
  options.mqtt.clientId = "c7";
  options.http = "9100";
  OutputSettings settings;
  std::string error;
  ASSERT_TRUE(runner::ResolveOutputSettings(options, {}, {}, "", "", "", "", settings, error))
      << error;
  EXPECT_EQ(settings.mqtt->siteId, "c7");
  EXPECT_EQ(settings.http->siteId, "c7");
  ASSERT_TRUE(runner::ResolveOutputSettings(options, {}, {}, "site.yaml", "", "", "north",
                                            settings, error))
      << error;
  EXPECT_EQ(settings.mqtt->siteId, "north");
  options.siteId = "south";
  EXPECT_FALSE(runner::ResolveOutputSettings(options, {}, {}, "site.yaml", "", "", "north",
                                             settings, error));
  EXPECT_EQ(error, "--site-id: site.yaml names the site already (site: id)");
}

}  // namespace
}  // namespace korvane::test
