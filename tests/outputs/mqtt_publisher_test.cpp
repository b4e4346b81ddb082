// The MQTT output against a real mosquitto broker on 127.0.0.1: documents
// and alarms in order and once, availability and the last will, outages
// with and without the spill database, a full queue, a refused login, and
// the Home Assistant discovery messages.
#include "host/history_store.h"
#include "outputs/mqtt/discovery.h"
#include "outputs/mqtt/publisher.h"
#include "plugin/korvane.h"
#include "tests/outputs/mqtt_broker.h"
#include "tests/outputs/mqtt_records.h"
#include "tests/support/device_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <map>
#include <filesystem>
#include <fstream>
#include <set>

namespace korvane::test {
namespace {

using mqtt::Diagnostic;
using mqtt::Publisher;
using mqtt::Settings;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/korvane-mqtt-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Diagnostics as the runner would get them, kept for the test to read.
class Diagnostics {
 public:
  Publisher::DiagnosticFn Fn() {
    return [this](const Diagnostic& d) {
      std::lock_guard<std::mutex> lock(mutex_);
      all_.push_back(d);
    };
  }
  std::vector<std::string> Of(Diagnostic::Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const Diagnostic& d : all_)
      if (d.kind == kind) texts.push_back(d.text);
    return texts;
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const Diagnostic& d : all_) text += d.text + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Diagnostic> all_;
};

// Long enough for the last messages to go out under emulation; a stop
// that has delivered everything returns at once.
constexpr int kFlushMs = 60'000;

Settings ForBroker(int port) {
  Settings s;
  s.host = "127.0.0.1";
  s.port = port;
  s.clientId = "cabinet-test";
  s.siteId = "cab";
  s.reconnectMinMs = 50;
  s.reconnectMaxMs = 400;
  return s;
}

boost::posix_time::ptime RoundTime(int round) {
  return DefaultTime() + boost::posix_time::seconds(round);
}

// A document of its own for every round, in the shape the runner hands
// over (UTF-8 text, not \u escapes).
std::string DocumentText(int round) {
  return "{\"A面进线A相电压\":" + std::to_string(220 + round) + ".5,\"更新时间\":\"" +
         host::HistoryTimeText(RoundTime(round)) + "\",\"round\":" + std::to_string(round) + "}";
}

std::vector<std::string> Payloads(const std::vector<Received>& messages) {
  std::vector<std::string> out;
  for (const Received& r : messages) out.push_back(r.payload);
  return out;
}

// What the broker forwarded as it came, without the retained copies a
// subscription (or a resubscription after a reconnect) brings.
std::vector<Received> Live(const std::vector<Received>& messages) {
  std::vector<Received> out;
  for (const Received& r : messages)
    if (!r.retain) out.push_back(r);
  return out;
}

// Each message once, in the order it first came. Between the broker and a
// collector QoS 1 is at least once too: the broker resends what it had
// sent but not seen acknowledged when it stopped.
std::vector<std::string> FirstOccurrences(const std::vector<std::string>& payloads) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& p : payloads)
    if (seen.insert(p).second) out.push_back(p);
  return out;
}

size_t Count(const std::vector<Received>& messages, const std::string& topic) {
  size_t n = 0;
  for (const Received& r : messages) n += r.topic == topic;
  return n;
}

// ISO 8601 UTC with milliseconds, a real instant: 2026-12-21T22:41:15.123Z.
bool IsUtc(const std::string& ts) {
  std::tm tm{};
  int ms = -1;
  char z = 0;
  if (ts.size() != 24 ||
      std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &z) != 8 ||
      z != 'Z')
    return false;
  return tm.tm_year >= 2000 && tm.tm_mon >= 1 && tm.tm_mon <= 12 && tm.tm_mday >= 1 &&
         tm.tm_mday <= 31 && tm.tm_hour < 24 && tm.tm_min < 60 && tm.tm_sec < 61 && ms >= 0;
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors << "\n" << text;
  return v;
}

class MqttPublisher : public ::testing::Test {
 protected:
  std::unique_ptr<Publisher> StartPublisher(const Settings& settings) {
    std::string error;
    auto p = Publisher::Start(settings, diagnostics.Fn(), error);
    EXPECT_NE(p, nullptr) << error;
    return p;
  }
  bool WaitConnected(Publisher& p, uint64_t connections = 1) {
    return PollUntil([&] { return p.Counters().connections >= connections; }, kDeadline);
  }
  bool WaitDrained(Publisher& p) {
    return PollUntil(
        [&] {
          const mqtt::PublisherCounters c = p.Counters();
          return c.connected && c.waiting == 0 && c.inflight == 0;
        },
        kDeadline);
  }

  TempDir dir;
  Diagnostics diagnostics;
};

TEST_F(MqttPublisher, DocumentsInOrderAlarmsOnceStatusAndStats) {
  Broker broker(dir.path, "allow_anonymous true\n");
  broker.Start();
  Subscriber sub(broker.port(), {"korvane/#"});
  ASSERT_TRUE(sub.WaitSubscribed());

  auto publisher = StartPublisher(ForBroker(broker.port()));
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(WaitConnected(*publisher)) << diagnostics.All();
  publisher->DeviceOnline(1203);
  std::vector<std::string> sent;
  for (int round = 1; round <= 30; ++round) {
    sent.push_back(DocumentText(round));
    publisher->Document(1203, sent.back(), RoundTime(round));
    if (round == 10)
      publisher->Alarm(1203, {"AL0101001", "A面进线报警状态A相过压", true, 2, RoundTime(round)});
    if (round == 20)
      publisher->Alarm(1203, {"AL0101001", "A面进线报警状态A相过压", false, 2, RoundTime(round)});
  }
  Json::Value figures(Json::objectValue);
  figures["requests"] = 450;
  figures["timeouts"] = 1;
  publisher->Stats(1203, figures);
  publisher->Health(1203, true, "1 of the last 20 rounds failed");
  publisher->Health(1203, false, "the last 20 rounds completed, retries 1 % of requests");

  const std::string doc = "korvane/cab/1203/document", alarm = "korvane/cab/1203/alarm";
  ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
    return Count(m, doc) >= sent.size() && Count(m, alarm) >= 2 &&
           Count(m, "korvane/cab/1203/stats") >= 1 && Count(m, "korvane/cab/1203/health") >= 2;
  })) << diagnostics.All();
  ASSERT_TRUE(WaitDrained(*publisher));

  EXPECT_EQ(Payloads(sub.On(doc)), sent);
  const std::vector<Received> alarms = sub.On(alarm);
  ASSERT_EQ(alarms.size(), 2u);
  const Json::Value raised = Parse(alarms[0].payload), cleared = Parse(alarms[1].payload);
  EXPECT_EQ(raised["id"], "AL0101001");
  EXPECT_EQ(raised["name"], "A面进线报警状态A相过压");
  EXPECT_EQ(raised["state"], "raised");
  EXPECT_EQ(raised["level"], 2);
  EXPECT_EQ(raised["time"], "2024-03-05 07:04:19");
  EXPECT_EQ(cleared["state"], "cleared");
  EXPECT_EQ(cleared["time"], "2024-03-05 07:04:29");
  EXPECT_TRUE(IsUtc(raised["ts"].asString())) << raised["ts"];
  EXPECT_FALSE(alarms[0].retain);
  Json::Value stats = Parse(sub.On("korvane/cab/1203/stats").at(0).payload);
  EXPECT_TRUE(IsUtc(stats["ts"].asString())) << stats["ts"];
  stats.removeMember("ts");
  EXPECT_EQ(stats, figures);
  EXPECT_EQ(Payloads(sub.On("korvane/cab/1203/status")), std::vector<std::string>{"online"});
  EXPECT_EQ(Payloads(sub.On("korvane/cab/status")),
            std::vector<std::string>{"online"});
  const std::vector<Received> health = sub.On("korvane/cab/1203/health");
  ASSERT_EQ(health.size(), 2u);
  Json::Value degraded = Parse(health[0].payload);
  EXPECT_TRUE(IsUtc(degraded["ts"].asString())) << degraded["ts"];
  degraded.removeMember("ts");
  EXPECT_EQ(degraded,
            Parse(R"({"health":"degraded","reason":"1 of the last 20 rounds failed"})"));
  EXPECT_EQ(Parse(health[1].payload)["health"], "ok");
  EXPECT_EQ(publisher->Counters().delivered, 32u);

  // Retained: a collector that comes later sees the last document, both
  // availabilities and the last health at once, but no alarm.
  Subscriber late(broker.port(), {"korvane/#"});
  ASSERT_TRUE(late.WaitFor([&](const std::vector<Received>& m) { return m.size() >= 4; }));
  EXPECT_EQ(Payloads(late.On(doc)), std::vector<std::string>{sent.back()});
  EXPECT_TRUE(late.On(doc).at(0).retain);
  EXPECT_EQ(late.On(alarm).size(), 0u);
  EXPECT_EQ(Payloads(late.On("korvane/cab/1203/health")), std::vector<std::string>{health[1].payload});

  // A clean stop says "offline" itself.
  publisher->DeviceOffline(1203);
  publisher->Stop(kFlushMs);
  ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
    return Count(m, "korvane/cab/status") >= 2;
  }));
  EXPECT_EQ(sub.On("korvane/cab/status").back().payload, "offline");
  EXPECT_EQ(sub.On("korvane/cab/1203/status").back().payload, "offline");
  EXPECT_TRUE(diagnostics.Of(Diagnostic::Kind::NotDelivered).empty()) << diagnostics.All();
}

TEST_F(MqttPublisher, LastWillWhenThePublishingProcessIsKilled) {
  Broker broker(dir.path, "allow_anonymous true\n");
  broker.Start();
  // The child publishes and then waits to be killed; the parent's
  // subscriber is made after the fork, so the child has no threads of it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    std::string error;
    auto p = Publisher::Start(ForBroker(broker.port()), nullptr, error);
    if (!p) ::_exit(2);
    p->DeviceOnline(7);
    PollUntil([&] { return p->Counters().connections > 0 && p->Counters().inflight == 0; },
              kDeadline);
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  Subscriber sub(broker.port(), {"korvane/+/status"});
  ASSERT_TRUE(sub.WaitFor(
      [](const std::vector<Received>& m) { return !m.empty() && m.back().payload == "online"; }));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
    return m.size() >= 2 && m.back().payload == "offline";
  }));
  EXPECT_EQ(sub.Messages().back().topic, "korvane/cab/status");
}

// The broker goes away for several rounds and comes back on the same port.
// The collector keeps a persistent session, so the broker holds for it
// what arrives before it is back itself.
class MqttOutage : public MqttPublisher, public ::testing::WithParamInterface<bool> {};

TEST_P(MqttOutage, EveryDocumentArrivesAfterwardsInOrder) {
  const bool spill = GetParam();
  Broker broker(dir.path, "allow_anonymous true\n" + PersistenceIn(dir.path));
  broker.Start();
  auto sub = std::make_unique<Subscriber>(
      broker.port(), std::vector<std::string>{"korvane/cab/+/document", "korvane/cab/+/alarm"},
      "collector");
  ASSERT_TRUE(sub->WaitSubscribed());

  Settings s = ForBroker(broker.port());
  if (spill) {
    s.spillDatabase = dir.path + "/history.db";
    s.bounds.memoryMessages = 2;  // most of the outage goes to the database
  }
  auto publisher = StartPublisher(s);
  ASSERT_TRUE(WaitConnected(*publisher)) << diagnostics.All();

  std::vector<std::string> sent;
  int round = 0;
  auto next = [&] {
    ++round;
    sent.push_back(DocumentText(round));
    publisher->Document(1203, sent.back(), RoundTime(round));
  };
  for (int i = 0; i < 3; ++i) next();
  ASSERT_TRUE(WaitDrained(*publisher));
  ASSERT_TRUE(sub->WaitFor([](const std::vector<Received>& m) { return m.size() >= 3; }));

  broker.Stop();
  PortHold hold(broker.port());  // the same port for the restart
  ASSERT_TRUE(PollUntil([&] { return !publisher->Counters().connected; }, kDeadline));
  const int outageRounds = 12;
  for (int i = 0; i < outageRounds; ++i) next();
  publisher->Alarm(1203, {"AL0101001", "A面进线报警状态A相过压", true, 1, RoundTime(round)});
  ASSERT_TRUE(
      PollUntil([&] { return publisher->Counters().waiting == outageRounds + 1u; }, kDeadline));
  if (spill) {
    EXPECT_TRUE(PollUntil([&] { return publisher->Counters().spilled >= outageRounds; }, kDeadline))
        << diagnostics.All();
  }

  hold.Release();
  broker.Start();
  ASSERT_TRUE(WaitConnected(*publisher, 2)) << diagnostics.All();
  ASSERT_TRUE(WaitDrained(*publisher));
  ASSERT_TRUE(sub->WaitFor([&](const std::vector<Received>& m) {
    return FirstOccurrences(Payloads(Live(m))).size() >= sent.size() + 1;
  })) << diagnostics.All();
  EXPECT_EQ(FirstOccurrences(Payloads(Live(sub->On("korvane/cab/1203/document")))), sent);
  EXPECT_EQ(sub->On("korvane/cab/1203/alarm").size(), 1u);
  EXPECT_EQ(publisher->Counters().dropped, 0u);
  EXPECT_EQ(publisher->Counters().delivered, sent.size() + 1);
  EXPECT_EQ(diagnostics.Of(Diagnostic::Kind::Disconnected).size(), 1u) << diagnostics.All();
  EXPECT_TRUE(diagnostics.Of(Diagnostic::Kind::Connected).back().find("delivering 13 queued") !=
              std::string::npos)
      << diagnostics.All();

  if (spill) {
    // Delivered rows leave the queue's table.
    publisher.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(s.spillDatabase.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM mqtt_outbox", -1, &q, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 0);
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDatabase, MqttOutage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Spilled" : "InMemory"; });

// What a stopped runner leaves in the database goes out after the next start.
TEST_F(MqttPublisher, SpilledMessagesSurviveARestart) {
  PortHold hold;  // no broker yet
  const int port = hold.port();
  Settings s = ForBroker(port);
  s.spillDatabase = dir.path + "/history.db";
  std::vector<std::string> sent;
  {
    auto publisher = StartPublisher(s);
    for (int round = 1; round <= 5; ++round) {
      sent.push_back(DocumentText(round));
      publisher->Document(1203, sent.back(), RoundTime(round));
    }
    ASSERT_TRUE(PollUntil([&] { return publisher->Counters().waiting == 5; }, kDeadline));
    publisher->Stop();
  }
  EXPECT_EQ(diagnostics.Of(Diagnostic::Kind::NotDelivered),
            std::vector<std::string>{"MQTT: 5 messages kept in " + s.spillDatabase +
                                     " for the next start"});

  Broker broker(dir.path, "allow_anonymous true\n", port);
  hold.Release();
  broker.Start();
  Subscriber sub(broker.port(), {"korvane/#"});
  ASSERT_TRUE(sub.WaitSubscribed());
  auto publisher = StartPublisher(s);
  ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
    return Count(m, "korvane/cab/1203/document") >= sent.size();
  })) << diagnostics.All();
  EXPECT_EQ(Payloads(sub.On("korvane/cab/1203/document")), sent);
  // All five came back from the database and waited for the connection.
  ASSERT_EQ(diagnostics.Of(Diagnostic::Kind::Connected).size(), 1u) << diagnostics.All();
  EXPECT_NE(diagnostics.Of(Diagnostic::Kind::Connected)[0].find("delivering 5 queued"),
            std::string::npos)
      << diagnostics.All();
}

// Nothing reachable at first, a queue of six: the oldest documents go,
// every alarm stays, past the bound if need be, and the drop is reported.
TEST_F(MqttPublisher, AFullQueueDropsTheOldestDocumentsNeverAlarms) {
  // The collector's persistent session is made before the publisher can
  // reach the broker, so the broker keeps for it whatever comes first.
  Broker broker(dir.path, "allow_anonymous true\n" + PersistenceIn(dir.path));
  broker.Start();
  Subscriber sub(broker.port(), {"korvane/#"}, "collector");
  ASSERT_TRUE(sub.WaitSubscribed());
  broker.Stop();
  PortHold hold(broker.port());

  Settings s = ForBroker(broker.port());
  s.bounds.memoryMessages = 6;
  auto publisher = StartPublisher(s);
  auto alarm = [&](int n) {
    publisher->Alarm(1203,
                     {"AL" + std::to_string(n), "从机1通讯报警", n % 4 == 2, 1, RoundTime(n)});
  };
  for (int round = 1; round <= 8; ++round) {
    publisher->Document(1203, DocumentText(round), RoundTime(round));
    if (round % 2 == 0) alarm(round);
  }
  // 12 handed over, 6 kept: the four alarms and the documents of rounds 7, 8.
  ASSERT_TRUE(PollUntil([&] { return publisher->Counters().dropped == 6; }, kDeadline))
      << diagnostics.All();
  EXPECT_EQ(publisher->Counters().waiting, 6u);
  const std::vector<std::string> drops = diagnostics.Of(Diagnostic::Kind::Dropped);
  ASSERT_FALSE(drops.empty());
  EXPECT_NE(drops[0].find("MQTT queue full (6 messages"), std::string::npos) << drops[0];
  EXPECT_NE(drops[0].find("device 1203 round 2024-03-05 07:04:10"), std::string::npos) << drops[0];
  EXPECT_TRUE(
      PollUntil([&] { return !diagnostics.Of(Diagnostic::Kind::Unreachable).empty(); }, kDeadline));

  // Three more alarms: two push out the last documents, the third goes past
  // the bound.
  for (int n = 9; n <= 11; ++n) alarm(n);
  ASSERT_TRUE(PollUntil([&] { return publisher->Counters().waiting == 7; }, kDeadline));
  EXPECT_EQ(publisher->Counters().dropped, 8u);

  hold.Release();
  broker.Start();
  ASSERT_TRUE(WaitDrained(*publisher)) << diagnostics.All();
  ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
    return Count(m, "korvane/cab/1203/alarm") >= 7;
  })) << diagnostics.All();
  std::vector<std::string> ids;
  for (const Received& r : sub.On("korvane/cab/1203/alarm"))
    ids.push_back(Parse(r.payload)["id"].asString());
  EXPECT_EQ(ids, (std::vector<std::string>{"AL2", "AL4", "AL6", "AL8", "AL9", "AL10", "AL11"}));
  EXPECT_EQ(Count(sub.Messages(), "korvane/cab/1203/document"), 0u);
}

TEST_F(MqttPublisher, ARefusedLoginIsReportedWithItsReason) {
  const std::string passwords = dir.path + "/passwords";
  ASSERT_EQ(std::system(("mosquitto_passwd -b -c " + passwords + " cabinet right-one").c_str()), 0);
  Broker broker(dir.path, "allow_anonymous false\npassword_file " + passwords + "\n");
  broker.Start();
  { std::ofstream(dir.path + "/wrong.pass") << "wrong-one\n"; }
  ::chmod((dir.path + "/wrong.pass").c_str(), 0600);

  Settings s = ForBroker(broker.port());
  s.username = "cabinet";
  s.passwordFile = dir.path + "/wrong.pass";
  auto refused = StartPublisher(s);
  ASSERT_TRUE(
      PollUntil([&] { return !diagnostics.Of(Diagnostic::Kind::Refused).empty(); }, kDeadline));
  const std::string text = diagnostics.Of(Diagnostic::Kind::Refused).at(0);
  EXPECT_NE(text.find("refused the login: Connection Refused: not authorised."), std::string::npos)
      << text;
  EXPECT_NE(text.find("trying again in 300 s"), std::string::npos) << text;
  EXPECT_EQ(text.find("wrong-one"), std::string::npos);
  EXPECT_EQ(refused->Counters().connections, 0u);
  refused.reset();

  ::setenv("KORVANE_TEST_MQTT_PASSWORD", "right-one", 1);
  s.passwordFile.clear();
  s.passwordEnv = "KORVANE_TEST_MQTT_PASSWORD";
  auto taken = StartPublisher(s);
  EXPECT_TRUE(WaitConnected(*taken)) << diagnostics.All();
  ::unsetenv("KORVANE_TEST_MQTT_PASSWORD");
  for (const std::string& t : {std::string("right-one"), std::string("wrong-one")})
    EXPECT_EQ(diagnostics.All().find(t), std::string::npos);
}

// The keys Home Assistant documents for an MQTT sensor and binary sensor
// (integrations sensor.mqtt and binary_sensor.mqtt), for a device and for
// an origin: a config with any other key holds something it does not read.
const std::set<std::string> kCommonKeys = {
    "availability", "availability_mode", "availability_template", "availability_topic",
    "default_entity_id", "device", "device_class", "enabled_by_default", "encoding",
    "entity_category", "entity_picture", "expire_after", "force_update", "icon",
    "json_attributes_template", "json_attributes_topic", "name", "origin", "payload_available",
    "payload_not_available", "platform", "qos", "state_topic", "unique_id", "value_template"};
const std::map<std::string, std::set<std::string>> kComponentKeys = {
    {"sensor",
     {"last_reset_value_template", "options", "state_class", "suggested_display_precision",
      "unit_of_measurement"}},
    {"binary_sensor", {"off_delay", "payload_off", "payload_on"}},
};
const std::set<std::string> kDeviceKeys = {
    "configuration_url", "connections", "hw_version", "identifiers", "manufacturer", "model",
    "model_id", "name", "serial_number", "suggested_area", "sw_version", "via_device"};
const std::set<std::string> kOriginKeys = {"name", "sw_version", "support_url"};

void ExpectDocumentedKeys(const std::string& component, const Json::Value& c) {
  for (const std::string& key : c.getMemberNames())
    EXPECT_TRUE(kCommonKeys.count(key) || kComponentKeys.at(component).count(key))
        << component << " does not take " << key;
  for (const std::string& key : c["device"].getMemberNames())
    EXPECT_TRUE(kDeviceKeys.count(key)) << "device does not take " << key;
  for (const std::string& key : c["origin"].getMemberNames())
    EXPECT_TRUE(kOriginKeys.count(key)) << "origin does not take " << key;
  EXPECT_TRUE(c["state_topic"].isString());
  EXPECT_TRUE(c["unique_id"].isString());
  // A default entity id is <domain>.<object id>, lower case.
  const std::string entity = c["default_entity_id"].asString();
  EXPECT_EQ(entity.rfind(component + ".", 0), 0u) << entity;
  for (char ch : entity.substr(component.size() + 1))
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(ch)) || std::isdigit(ch) || ch == '_')
        << entity;
  EXPECT_EQ(c["origin"]["name"], "korvane-host");
}

std::vector<std::string> Levels(const std::string& topic) {
  std::vector<std::string> levels;
  std::stringstream in(topic);
  for (std::string level; std::getline(in, level, '/');) levels.push_back(level);
  return levels;
}

// Two cabinets whose meters have the same data id: each keeps its own
// device, named by its site id, under its gateway.
TEST_F(MqttPublisher, DiscoveryKeepsTwoSitesWithTheSameDataIdApart) {
  Broker broker(dir.path, "allow_anonymous true\n");
  broker.Start();
  Subscriber sub(broker.port(), {"homeassistant/#"});
  ASSERT_TRUE(sub.WaitSubscribed());
  std::vector<std::unique_ptr<Publisher>> publishers;
  for (const char* site : {"north", "south"}) {
    Settings s = ForBroker(broker.port());
    s.clientId = std::string("cabinet-") + site;
    s.siteId = site;
    s.discovery = true;
    publishers.push_back(StartPublisher(s));
    publishers.back()->DeviceOnline(1203);
  }
  Settings north = ForBroker(broker.port());
  north.siteId = "north";
  const size_t perMeter = mqtt::DiscoveryMessages(north, 1203).size();
  ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) {
    return std::count_if(m.begin(), m.end(), [](const Received& r) {
             return !r.payload.empty();
           }) >= static_cast<long>(2 * (perMeter + 1));
  })) << diagnostics.All();

  std::map<std::string, std::set<std::string>> uniqueIds;  // by site
  std::map<std::string, std::map<std::string, int>> components;
  for (const Received& r : sub.Messages()) {
    SCOPED_TRACE(r.topic);
    if (r.payload.empty()) continue;  // the old layout's configs, removed
    const Json::Value c = Parse(r.payload);
    // homeassistant/<component>/<node>/<object>/config
    const std::vector<std::string> levels = Levels(r.topic);
    ASSERT_EQ(levels.size(), 5u);
    EXPECT_EQ(levels[4], "config");
    ExpectDocumentedKeys(levels[1], c);
    EXPECT_FALSE(c.isMember("object_id"));
    const std::string site = levels[2].substr(0, levels[2].find('_'));
    ++components[site][levels[1]];
    EXPECT_TRUE(uniqueIds[site].insert(c["unique_id"].asString()).second) << c["unique_id"];
    if (levels[2] == site) {
      // The gateway: the runner's own status, the device the meters name.
      EXPECT_EQ(c["state_topic"], "korvane/" + site + "/status");
      EXPECT_EQ(c["device"]["identifiers"][0], site);
      EXPECT_EQ(c["device_class"], "connectivity");
      continue;
    }
    EXPECT_EQ(levels[2], site + "_1203");
    EXPECT_EQ(c["device"]["identifiers"][0], site + "_1203");
    EXPECT_EQ(c["device"]["via_device"], site);
    EXPECT_EQ(c["unique_id"].asString().rfind(site + "_1203_", 0), 0u);
    EXPECT_EQ(c["availability_mode"], "all");
    EXPECT_EQ(c["availability"][0]["topic"], "korvane/" + site + "/status");
    if (levels[3] == "health") {
      // Its own topic, and shown while the meter is offline too.
      EXPECT_EQ(c["state_topic"], "korvane/" + site + "/1203/health");
      EXPECT_EQ(c["json_attributes_topic"], c["state_topic"]);
      EXPECT_EQ(c["availability"].size(), 1u);
      EXPECT_EQ(c["options"], Parse(R"(["ok","degraded"])"));
      continue;
    }
    // The values topic, by the object's own key; the state stays when a
    // message lacks the key.
    EXPECT_EQ(c["state_topic"], "korvane/" + site + "/1203/values");
    EXPECT_EQ(c["availability"][1]["topic"], "korvane/" + site + "/1203/status");
    const std::string key = levels[3], tpl = c["value_template"].asString();
    EXPECT_NE(tpl.find("value_json." + key + " is defined"), std::string::npos) << tpl;
    EXPECT_NE(tpl.find("this.state"), std::string::npos) << tpl;
    bool known = key.rfind("alarm_", 0) == 0;
    for (const mqtt::ValueKey& k : mqtt::kValueTable) known = known || key == k.key;
    EXPECT_TRUE(known) << key << " is no key of the values message";
    if (levels[1] == "sensor") {
      EXPECT_TRUE(c["state_class"].isString());
    } else {
      EXPECT_EQ(c["device_class"], "problem");
    }
  }
  for (const char* site : {"north", "south"}) {
    EXPECT_EQ(components[site]["binary_sensor"], 53 + 1) << site;  // and the gateway
    EXPECT_EQ(components[site]["sensor"], 23 + 1) << site;
  }
  std::vector<std::string> both;
  std::set_intersection(uniqueIds["north"].begin(), uniqueIds["north"].end(),
                        uniqueIds["south"].begin(), uniqueIds["south"].end(),
                        std::back_inserter(both));
  EXPECT_TRUE(both.empty()) << both.front();

  // Retained, so Home Assistant finds them whenever it starts.
  Subscriber late(broker.port(), {"homeassistant/#"});
  ASSERT_TRUE(late.WaitFor(
      [&](const std::vector<Received>& m) { return m.size() >= 2 * (perMeter + 1); }));
  for (const Received& r : late.Messages()) EXPECT_TRUE(r.retain) << r.topic;
}

// What the runner retained before topics had the site level goes at its
// first connection: no ghost devices, no stale document or status. A
// stranger's messages stay.
TEST_F(MqttPublisher, TheOldLayoutsRetainedMessagesAreRemoved) {
  Broker broker(dir.path, "allow_anonymous true\n");
  broker.Start();
  const std::vector<std::string> old = {"korvane/1207/document",
                                        "korvane/1207/status",
                                        "korvane/1207/health",
                                        "korvane/runner/cabinet-old/status",
                                        "homeassistant/sensor/korvane_1207/voltage_a/config",
                                        "homeassistant/binary_sensor/korvane_1207/alarm_52/config",
                                        "homeassistant/sensor/korvane_1207/health/config"};
  const std::string stranger = "korvane/1208/document";
  for (const std::string& topic : old)
    ASSERT_EQ(std::system(("mosquitto_pub -p " + std::to_string(broker.port()) + " -r -t " +
                           topic + " -m old")
                              .c_str()),
              0);
  ASSERT_EQ(std::system(("mosquitto_pub -p " + std::to_string(broker.port()) + " -r -t " +
                         stranger + " -m theirs")
                            .c_str()),
            0);
  Subscriber before(broker.port(), {"korvane/#", "homeassistant/#"});
  ASSERT_TRUE(before.WaitFor([&](const std::vector<Received>& m) { return m.size() >= 8; }));

  Settings s = ForBroker(broker.port());
  s.clientId = "cabinet-old";
  s.discovery = true;
  auto publisher = StartPublisher(s);
  publisher->DeviceOnline(1207);
  ASSERT_TRUE(WaitConnected(*publisher));
  ASSERT_TRUE(before.WaitFor([&](const std::vector<Received>& m) {
    std::set<std::string> cleared;
    for (const Received& r : m)
      if (r.payload.empty()) cleared.insert(r.topic);
    return std::all_of(old.begin(), old.end(),
                       [&](const std::string& t) { return cleared.count(t) > 0; });
  })) << diagnostics.All();

  Subscriber late(broker.port(), {"korvane/#", "homeassistant/#"});
  ASSERT_TRUE(late.WaitFor([](const std::vector<Received>& m) {
    return std::any_of(m.begin(), m.end(),
                       [](const Received& r) { return r.topic == "korvane/cab/1207/status"; });
  }));
  for (const std::string& topic : old) EXPECT_TRUE(late.On(topic).empty()) << topic;
  EXPECT_EQ(Payloads(late.On(stranger)), std::vector<std::string>{"theirs"});
  EXPECT_EQ(Payloads(late.On("korvane/cab/status")), std::vector<std::string>{"online"});
}

// Rounds with records: the values carry, in the round it was read, each
// key that moved beyond its deadband and nothing below it; the document
// comes with the first round and on an alarm change only.
TEST_F(MqttPublisher, ValuesCarryWhatMovedInTheRoundItWasRead) {
  Broker broker(dir.path, "allow_anonymous true\n");
  broker.Start();
  Subscriber sub(broker.port(), {"korvane/cab/1209/#"});
  ASSERT_TRUE(sub.WaitSubscribed());
  auto publisher = StartPublisher(ForBroker(broker.port()));
  ASSERT_TRUE(WaitConnected(*publisher));

  KORVANE_Data_t record{};
  SetValue(record, "voltage_a", 230.0);
  SetValue(record, "current_a", 40.0);
  SetValue(record, "frequency", 50.0);
  struct Round {
    const char* key;  // what changes before the round ("" nothing)
    double to;
    int alarmBit;  // -1 none
    std::set<std::string> expected;
  } rounds[] = {
      {"", 0, -1, {}},  // the full one
      {"voltage_a", 231.0, -1, {}},
      {"voltage_a", 233.0, -1, {"voltage_a"}},
      {"current_a", 40.3, -1, {}},
      {"frequency", 50.03, -1, {"frequency"}},
      {"", 0, 7, {"alarm_07"}},
      {"current_a", 39.5, -1, {"current_a"}},
  };
  const auto answered = std::chrono::system_clock::now();
  for (const Round& r : rounds) {
    if (*r.key) SetValue(record, r.key, r.to);
    if (r.alarmBit >= 0) SetAlarmBit(record, static_cast<size_t>(r.alarmBit), true);
    mqtt::RoundData round;
    round.record = &record;
    round.document = DocumentText(1);
    round.roundTime = RoundTime(1);
    round.answered = answered;
    publisher->Round(1209, std::move(round));
  }
  ASSERT_TRUE(WaitDrained(*publisher));
  // Nothing moved beyond its band in rounds 2 and 4: five values messages.
  ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
    return std::count_if(m.begin(), m.end(), [](const Received& r) {
             return r.topic == "korvane/cab/1209/values";
           }) >= 5;
  }));
  const std::vector<Received> values = sub.On("korvane/cab/1209/values");
  ASSERT_EQ(values.size(), 5u);
  const Json::Value first = Parse(values[0].payload);
  EXPECT_EQ(first["full"], true);
  EXPECT_DOUBLE_EQ(first["voltage_a"].asDouble(), 230.0);
  EXPECT_EQ(first["ts"], mqtt::UtcText(answered));
  std::vector<std::set<std::string>> carried;
  for (size_t i = 1; i < values.size(); ++i) {
    EXPECT_FALSE(values[i].retain);
    std::set<std::string> keys;
    for (const std::string& k : Parse(values[i].payload).getMemberNames())
      if (k != "ts") keys.insert(k);
    carried.push_back(keys);
  }
  std::vector<std::set<std::string>> expected;
  for (const Round& r : rounds)
    if (!r.expected.empty()) expected.push_back(r.expected);
  EXPECT_EQ(carried, expected);
  EXPECT_EQ(Parse(values[3].payload)["alarm_07"], true);
  // The document of the first round and of the alarm's.
  EXPECT_EQ(sub.On("korvane/cab/1209/document").size(), 2u);
  // The full message is the one retained.
  Subscriber late(broker.port(), {"korvane/cab/1209/values"});
  ASSERT_TRUE(late.WaitFor([](const std::vector<Received>& m) { return !m.empty(); }));
  EXPECT_TRUE(late.Messages()[0].retain);
  EXPECT_EQ(late.Messages()[0].payload, values[0].payload);
}

}  // namespace
}  // namespace korvane::test

namespace korvane::test {
namespace {

// Makes a CA and a broker certificate for localhost signed by it, and a
// second CA that signed nothing here.
bool MakeCertificates(const std::string& dir) {
  const std::string script =
      "cd " + dir +
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=test-ca -keyout ca.key "
      "-out ca.pem"
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca -keyout other.key "
      "-out other.pem"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out "
      "server.csr"
      " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
      " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile san.ext -out server.pem";
  return std::system(("(" + script + ") > " + dir + "/openssl.log 2>&1").c_str()) == 0;
}

TEST_F(MqttPublisher, TlsChecksTheBrokerCertificate) {
  ASSERT_TRUE(MakeCertificates(dir.path)) << "see " << dir.path << "/openssl.log";
  Broker broker(dir.path, "allow_anonymous true\ncafile " + dir.path + "/ca.pem\ncertfile " +
                              dir.path + "/server.pem\nkeyfile " + dir.path + "/server.key\n");
  broker.Start();

  Settings s = ForBroker(broker.port());
  std::string error;
  ASSERT_TRUE(mqtt::ParseUrl("mqtts://localhost:" + std::to_string(broker.port()), s, error));
  s.caFile = dir.path + "/other.pem";
  auto untrusted = StartPublisher(s);
  ASSERT_TRUE(
      PollUntil([&] { return !diagnostics.Of(Diagnostic::Kind::Unreachable).empty(); }, kDeadline));
  EXPECT_NE(diagnostics.Of(Diagnostic::Kind::Unreachable)[0].find("TLS"), std::string::npos)
      << diagnostics.All();
  EXPECT_EQ(untrusted->Counters().connections, 0u);
  untrusted.reset();

  s.caFile = dir.path + "/ca.pem";
  auto trusted = StartPublisher(s);
  ASSERT_TRUE(WaitConnected(*trusted)) << diagnostics.All();
  trusted->Document(1203, DocumentText(1), RoundTime(1));
  EXPECT_TRUE(PollUntil([&] { return trusted->Counters().delivered == 1; }, kDeadline));
}

}  // namespace
}  // namespace korvane::test
