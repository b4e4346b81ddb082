// The MQTT output against a real mosquitto broker on 127.0.0.1: documents
// and alarms in order and once, availability and the last will, outages
// with and without the outbox, a full queue, a full disk, a stop that keeps
// the queue for the next start, a refused login, and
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
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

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

// The UTC instant of a round's last answer, fixed so that an alarm's
// payload can be made again to compare.
mqtt::WallTime RoundAnswered(int round) {
  return mqtt::WallTime(std::chrono::seconds(1'700'000'000 + round));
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
bool IsUtc(const std::string& ts) { return UtcInstant(ts).has_value(); }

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
    s.outbox = dir.path + "/mqtt-outbox.db";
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
    ASSERT_EQ(sqlite3_open(s.outbox.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM outbox", -1, &q, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(q, 0), 0);
    sqlite3_finalize(q);
    sqlite3_close(db);
  }
}

INSTANTIATE_TEST_SUITE_P(MemoryAndDatabase, MqttOutage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Spilled" : "InMemory"; });

// A document of `bytes` bytes for a round.
std::string BigDocument(int round, size_t bytes) {
  std::string doc = "{\"round\":" + std::to_string(round) + ",\"pad\":\"";
  doc.append(bytes > doc.size() + 2 ? bytes - doc.size() - 2 : 0, 'x');
  return doc + "\"}";
}

// The outbox file and its log as the disk sees them, sampled on a thread of
// its own while the test runs, so that a peak inside a write is seen too.
class FileSampler {
 public:
  explicit FileSampler(std::string path) : path_(std::move(path)), thread_([this] { Run(); }) {}
  ~FileSampler() { Stop(); }
  uint64_t Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return largest_;
  }

 private:
  void Run() {
    while (!done_) {
      uint64_t bytes = 0;
      for (const std::string& f : {path_, path_ + "-wal"}) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
      }
      largest_ = std::max<uint64_t>(largest_, bytes);
      std::this_thread::sleep_for(200us);
    }
  }
  std::string path_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> largest_{0};
  std::thread thread_;
};

// An outage at full speed with an alarm every fifth round. The queue's
// memory stays within its bounds by its own accounting, and the outbox's
// file within its bound on disk: with an outbox every alarm arrives
// afterwards, in order, and the file gives its space back; without one,
// the alarms past the memory bound are lost, each counted.
class MqttBoundedOutage : public MqttPublisher, public ::testing::WithParamInterface<bool> {};

TEST_P(MqttBoundedOutage, MemoryAndFileStayWithinTheirBounds) {
  const bool spill = GetParam();
  Broker broker(dir.path, "allow_anonymous true\n" + PersistenceIn(dir.path));
  broker.Start();
  auto sub = std::make_unique<Subscriber>(
      broker.port(), std::vector<std::string>{"korvane/cab/1203/alarm"}, "collector");
  ASSERT_TRUE(sub->WaitSubscribed());
  broker.Stop();
  PortHold hold(broker.port());

  Settings s = ForBroker(broker.port());
  s.bounds.memoryMessages = 100;
  s.bounds.memoryBytes = 256u << 10;
  s.bounds.outboxBytes = 2u << 20;
  if (spill) s.outbox = dir.path + "/mqtt-outbox.db";
  auto publisher = StartPublisher(s);
  FileSampler file(s.outbox);
  std::vector<std::string> alarms;
  uint64_t memoryMessages = 0, memoryBytes = 0;
  const int rounds = 1500;
  for (int round = 1; round <= rounds; ++round) {
    publisher->Document(1203, BigDocument(round, 4000), RoundTime(round));
    if (round % 5 == 0) {
      const mqtt::AlarmEvent alarm{"AL" + std::to_string(round), "从机1通讯报警", round % 10 == 0,
                                   1, RoundTime(round), RoundAnswered(round)};
      alarms.push_back(Publisher::AlarmPayload(1203, alarm));
      publisher->Alarm(1203, alarm);
    }
    const mqtt::PublisherCounters c = publisher->Counters();
    memoryMessages = std::max(memoryMessages, c.memoryMessages);
    memoryBytes = std::max(memoryBytes, c.memoryBytes);
  }
  ASSERT_TRUE(PollUntil(
      [&] {
        const mqtt::PublisherCounters c = publisher->Counters();
        return c.documents + c.alarms == rounds + alarms.size() &&
               c.memoryMessages + c.spilled + c.dropped + c.alarmsLost == c.documents + c.alarms;
      },
      kDeadline))
      << diagnostics.All();
  const mqtt::PublisherCounters during = publisher->Counters();
  EXPECT_LE(memoryMessages, s.bounds.memoryMessages);
  EXPECT_LE(memoryBytes, s.bounds.memoryBytes);
  EXPECT_LE(during.memoryMessages, s.bounds.memoryMessages);
  EXPECT_GT(during.dropped, 0u);
  if (!spill) {
    // Only alarms are left in memory, the newest.
    EXPECT_EQ(during.waiting, s.bounds.memoryMessages);
    EXPECT_EQ(during.alarmsLost, alarms.size() - s.bounds.memoryMessages);
    EXPECT_EQ(diagnostics.Of(Diagnostic::Kind::Lost).size(), during.alarmsLost);
    return;
  }
  EXPECT_EQ(during.alarmsLost, 0u) << diagnostics.All();
  EXPECT_GT(during.spilled, 0u);

  hold.Release();
  broker.Start();
  ASSERT_TRUE(WaitConnected(*publisher)) << diagnostics.All();
  ASSERT_TRUE(WaitDrained(*publisher)) << diagnostics.All();
  ASSERT_TRUE(sub->WaitFor([&](const std::vector<Received>& m) {
    return FirstOccurrences(Payloads(m)).size() >= alarms.size();
  })) << diagnostics.All();
  EXPECT_EQ(FirstOccurrences(Payloads(sub->Messages())), alarms);
  // Delivered to its end, the outbox gives its space back.
  EXPECT_TRUE(
      PollUntil([&] { return publisher->Counters().outboxFileBytes < (128u << 10); }, kDeadline))
      << publisher->Counters().outboxFileBytes;
  const uint64_t largest = file.Stop();
  EXPECT_LE(largest, s.bounds.outboxBytes);
  std::cout << "outbox file: at most " << largest << " bytes during the outage, "
            << publisher->Counters().outboxFileBytes << " after delivery\n";
}

INSTANTIATE_TEST_SUITE_P(MemoryAndOutbox, MqttBoundedOutage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Outbox" : "MemoryOnly"; });

// A small disk that fills up under the outbox: the failure is said once,
// memory keeps the queue within its bounds (alarms kept, documents
// dropped), and once there is space again the outbox takes the queue back,
// said once; afterwards every alarm arrives.
TEST_F(MqttPublisher, AFullDiskIsSurvivedAndTakesTheQueueBack) {
  const std::string small = dir.path + "/small";
  ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=3m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};

  Broker broker(dir.path, "allow_anonymous true\n" + PersistenceIn(dir.path));
  broker.Start();
  auto sub = std::make_unique<Subscriber>(
      broker.port(), std::vector<std::string>{"korvane/cab/1203/alarm"}, "collector");
  ASSERT_TRUE(sub->WaitSubscribed());
  broker.Stop();
  PortHold hold(broker.port());

  Settings s = ForBroker(broker.port());
  s.bounds.memoryMessages = 40;
  s.outbox = small + "/mqtt-outbox.db";  // its bound is more than the disk has
  auto publisher = StartPublisher(s);
  // The rest of the disk taken.
  const std::string filler = small + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 << 10, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  std::vector<std::string> alarms;
  uint64_t memoryMessages = 0;
  auto full = [&] { return !diagnostics.Of(Diagnostic::Kind::Database).empty(); };
  for (int round = 1; round <= 5000 && !full(); ++round) {
    publisher->Document(1203, BigDocument(round, 4000), RoundTime(round));
    if (round % 10 == 0) {
      const mqtt::AlarmEvent alarm{"AL" + std::to_string(round), "从机1通讯报警", true, 1,
                                   RoundTime(round), RoundAnswered(round)};
      alarms.push_back(Publisher::AlarmPayload(1203, alarm));
      publisher->Alarm(1203, alarm);
    }
    // One round at a time, so that the outbox sees each spill.
    PollUntil(
        [&] {
          const mqtt::PublisherCounters c = publisher->Counters();
          return c.memoryMessages + c.spilled + c.dropped >=
                 static_cast<uint64_t>(round) + alarms.size();
        },
        kDeadline);
    memoryMessages = std::max(memoryMessages, publisher->Counters().memoryMessages);
  }
  ASSERT_TRUE(full()) << diagnostics.All();
  EXPECT_NE(diagnostics.Of(Diagnostic::Kind::Database)[0].find("full"), std::string::npos)
      << diagnostics.All();
  EXPECT_LE(memoryMessages, s.bounds.memoryMessages);
  EXPECT_EQ(publisher->Counters().alarmsLost, 0u);
  const uint64_t droppedWhileFull = publisher->Counters().dropped;

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(
      PollUntil([&] { return !diagnostics.Of(Diagnostic::Kind::Outbox).empty(); }, kDeadline))
      << diagnostics.All();
  EXPECT_TRUE(PollUntil([&] { return publisher->Counters().memoryMessages == 0; }, kDeadline))
      << "memory written back";
  EXPECT_EQ(diagnostics.Of(Diagnostic::Kind::Database).size(), 1u) << diagnostics.All();
  EXPECT_EQ(diagnostics.Of(Diagnostic::Kind::Outbox).size(), 1u) << diagnostics.All();
  EXPECT_NE(diagnostics.Of(Diagnostic::Kind::Outbox)[0].find("takes the queue again"),
            std::string::npos);

  hold.Release();
  broker.Start();
  ASSERT_TRUE(WaitDrained(*publisher)) << diagnostics.All();
  ASSERT_TRUE(sub->WaitFor([&](const std::vector<Received>& m) {
    return FirstOccurrences(Payloads(m)).size() >= alarms.size();
  })) << diagnostics.All();
  EXPECT_EQ(FirstOccurrences(Payloads(sub->Messages())), alarms);
  EXPECT_EQ(publisher->Counters().dropped, droppedWhileFull);
}

// A stop while the broker is away waits its drain time, then keeps what is
// queued in the outbox; the next start delivers it first, in its order,
// before what that run hands over. Without an outbox the stop counts what
// it loses.
TEST_F(MqttPublisher, AStopKeepsTheQueueAndTheNextStartDeliversItFirst) {
  PortHold hold;  // no broker yet
  const int port = hold.port();
  Settings s = ForBroker(port);
  s.outbox = dir.path + "/mqtt-outbox.db";
  s.drainSeconds = 0.3;
  std::vector<std::string> sent;  // documents and alarms, in the order made
  auto feed = [&](Publisher& p, int from, int to) {
    for (int round = from; round <= to; ++round) {
      sent.push_back(DocumentText(round));
      p.Document(1203, sent.back(), RoundTime(round));
      if (round % 3 == 0) {
        const mqtt::AlarmEvent alarm{"AL" + std::to_string(round), "从机1通讯报警", true, 1,
                                     RoundTime(round), RoundAnswered(round)};
        sent.push_back(Publisher::AlarmPayload(1203, alarm));
        p.Alarm(1203, alarm);
      }
    }
  };
  {
    auto publisher = StartPublisher(s);
    feed(*publisher, 1, 6);  // six documents, two alarms
    const auto before = std::chrono::steady_clock::now();
    publisher->Stop();
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms) << "the drain waited";
    const mqtt::PublisherCounters c = publisher->Counters();
    EXPECT_EQ(c.queuedAtStop, 8u);
    EXPECT_EQ(c.keptAtStop, 8u);
    EXPECT_EQ(c.outboxMessages, 8u);
    EXPECT_EQ(c.lost(), 0u);
  }
  EXPECT_EQ(diagnostics.Of(Diagnostic::Kind::Outbox),
            std::vector<std::string>{"MQTT: 6 documents and 2 alarms not delivered at the stop, "
                                     "kept in " +
                                     s.outbox + " for the next start"});
  EXPECT_TRUE(diagnostics.Of(Diagnostic::Kind::Lost).empty()) << diagnostics.All();

  Broker broker(dir.path, "allow_anonymous true\n", port);
  hold.Release();
  broker.Start();
  Subscriber sub(broker.port(), {"korvane/cab/1203/document", "korvane/cab/1203/alarm"});
  ASSERT_TRUE(sub.WaitSubscribed());
  auto publisher = StartPublisher(s);
  feed(*publisher, 7, 9);  // handed over before the connection: after the kept ones
  ASSERT_TRUE(sub.WaitFor([&](const std::vector<Received>& m) { return m.size() >= sent.size(); }))
      << diagnostics.All();
  ASSERT_TRUE(WaitDrained(*publisher));
  EXPECT_EQ(Payloads(sub.Messages()), sent);
  EXPECT_EQ(publisher->Counters().delivered, sent.size());
  EXPECT_EQ(publisher->Counters().outboxMessages, 0u);
  ASSERT_EQ(diagnostics.Of(Diagnostic::Kind::Connected).size(), 1u) << diagnostics.All();
  EXPECT_NE(diagnostics.Of(Diagnostic::Kind::Connected)[0].find("delivering"), std::string::npos);

  // Memory only: the same stop loses what is queued, and says so.
  PortHold away;
  Settings memoryOnly = ForBroker(away.port());
  memoryOnly.drainSeconds = 0;
  auto lossy = StartPublisher(memoryOnly);
  sent.clear();
  feed(*lossy, 1, 3);
  lossy->Stop();
  EXPECT_EQ(lossy->Counters().lostAtStop, 4u);
  EXPECT_EQ(lossy->Counters().lost(), 4u);
  EXPECT_EQ(diagnostics.Of(Diagnostic::Kind::Lost),
            std::vector<std::string>{
                "MQTT: stopped with 3 documents and 1 alarms not delivered and not kept (no "
                "outbox): lost"});
}

// Nothing reachable at first, no outbox, a queue of six: the oldest
// documents go first, and only then the oldest alarm, counted as lost;
// both are reported.
TEST_F(MqttPublisher, AFullQueueDropsTheOldestDocumentsFirstThenLosesAlarms) {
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

  // Three more alarms: two push out the last documents, the third the
  // oldest alarm.
  for (int n = 9; n <= 11; ++n) alarm(n);
  ASSERT_TRUE(PollUntil([&] { return publisher->Counters().alarmsLost == 1; }, kDeadline));
  EXPECT_EQ(publisher->Counters().waiting, 6u);
  EXPECT_EQ(publisher->Counters().dropped, 8u);
  EXPECT_LE(publisher->Counters().memoryMessages, 6u);
  const std::vector<std::string> lost = diagnostics.Of(Diagnostic::Kind::Lost);
  ASSERT_EQ(lost.size(), 1u) << diagnostics.All();
  EXPECT_NE(lost[0].find("the alarm of device 1203 round 2024-03-05 07:04:11 is lost"),
            std::string::npos)
      << lost[0];

  hold.Release();
  broker.Start();
  ASSERT_TRUE(WaitDrained(*publisher)) << diagnostics.All();
  ASSERT_TRUE(sub.WaitFor([](const std::vector<Received>& m) {
    return Count(m, "korvane/cab/1203/alarm") >= 6;
  })) << diagnostics.All();
  std::vector<std::string> ids;
  for (const Received& r : sub.On("korvane/cab/1203/alarm"))
    ids.push_back(Parse(r.payload)["id"].asString());
  EXPECT_EQ(ids, (std::vector<std::string>{"AL4", "AL6", "AL8", "AL9", "AL10", "AL11"}));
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
