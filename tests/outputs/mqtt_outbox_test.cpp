// The MQTT queue on its own: the order across memory and the outbox, the
// outbox file's bound on disk (documents dropped, alarms kept) and its
// shrinking, alarms lost without an outbox, a restart, the move of an old
// queue table, and an outbox that cannot be used.
#include "outputs/mqtt/outbox.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace korvane::mqtt {
namespace {

class MqttOutbox : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/korvane-outbox-XXXXXX";
    dir = ::mkdtemp(name);
    database = dir + "/mqtt-outbox.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Outbox::Report Recorder() {
    return [this](Outbox::Note note, const std::string& text) { notes.emplace_back(note, text); };
  }

  static QueuedMessage Message(MessageKind kind, int n) {
    QueuedMessage m;
    m.kind = kind;
    m.dataId = 1203;
    m.roundTime = "2024-03-05 07:04:" + std::to_string(10 + n);
    m.topic = kind == MessageKind::Alarm ? "korvane/1203/alarm" : "korvane/1203/document";
    m.payload = std::string(100, 'x') + std::to_string(n);
    m.retain = kind == MessageKind::Document;
    return m;
  }

  // Takes everything waiting, acknowledging each; the payloads in order.
  static std::vector<std::string> Drain(Outbox& outbox) {
    std::vector<std::string> out;
    while (outbox.Peek() != nullptr) {
      QueuedMessage m = outbox.Take();
      out.push_back(m.payload);
      outbox.Delivered(m);
    }
    return out;
  }

  std::string dir, database;
  std::vector<std::pair<Outbox::Note, std::string>> notes;
};

TEST_F(MqttOutbox, KeepsTheOrderAcrossMemoryAndDatabase) {
  QueueBounds bounds;
  bounds.memoryMessages = 3;
  Outbox outbox(bounds, database, Recorder());
  ASSERT_TRUE(outbox.HasDatabase());
  std::vector<std::string> made;
  for (int n = 0; n < 10; ++n) {
    QueuedMessage m = Message(n % 3 == 0 ? MessageKind::Alarm : MessageKind::Document, n);
    made.push_back(m.payload);
    outbox.Add(std::move(m));
    // Half-way, the broker takes two: the rest must still come in order.
    if (n == 5)
      for (int k = 0; k < 2; ++k) {
        QueuedMessage taken = outbox.Take();
        EXPECT_EQ(taken.payload, made[static_cast<size_t>(k)]);
        outbox.Delivered(taken);
      }
  }
  EXPECT_GT(outbox.DatabaseMessages(), 0u);
  EXPECT_EQ(outbox.Waiting(), 8u);
  EXPECT_EQ(Drain(outbox), std::vector<std::string>(made.begin() + 2, made.end()));
  EXPECT_EQ(outbox.DatabaseBytes(), 0u);
  EXPECT_TRUE(notes.empty());
}

// A long outage of documents of 4 KiB with an alarm every tenth: the file
// with its log never passes its bound, the oldest documents go, every alarm
// stays, in order; once delivered, the file gives its space back.
TEST_F(MqttOutbox, TheFileStaysWithinItsBoundKeepsEveryAlarmAndShrinks) {
  QueueBounds bounds;
  bounds.memoryMessages = 50;
  bounds.outboxBytes = 1u << 20;
  Outbox outbox(bounds, database, Recorder());
  ASSERT_TRUE(outbox.HasDatabase());
  std::vector<std::string> alarms;
  // The file and its log as the disk sees them, also while a spill is
  // being written.
  std::atomic<uint64_t> largest{0};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      uint64_t bytes = 0;
      for (const std::string& f : {database, database + "-wal"}) {
        struct stat st {};
        if (::stat(f.c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
      }
      if (bytes > largest) largest = bytes;
    }
  });
  for (int n = 0; n < 3000; ++n) {
    QueuedMessage m = Message(n % 10 == 9 ? MessageKind::Alarm : MessageKind::Document, n);
    if (m.kind == MessageKind::Alarm)
      alarms.push_back(m.payload);
    else
      m.payload += std::string(4096, 'd');
    outbox.Add(std::move(m));
    EXPECT_LE(outbox.MemoryMessages(), bounds.memoryMessages);
  }
  done = true;
  sampler.join();
  EXPECT_LE(largest, bounds.outboxBytes);
  // Room for the log of one spill is kept free.
  EXPECT_GT(largest, bounds.outboxBytes / 3) << "the bound is used";
  EXPECT_GT(outbox.DroppedDocuments(), 2000u);
  EXPECT_EQ(outbox.LostAlarms(), 0u);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0].first, Outbox::Note::Dropped);
  EXPECT_NE(notes[0].second.find("1048576 bytes in " + database), std::string::npos)
      << notes[0].second;

  std::vector<std::string> arrived;
  for (const std::string& p : Drain(outbox))
    if (p.find('d') == std::string::npos) arrived.push_back(p);
  EXPECT_EQ(arrived, alarms);
  outbox.Maintain();
  EXPECT_LT(outbox.FileBytes(), 64u << 10) << "the space of the delivered rows is given back";
}

// Without an outbox the memory bound holds for alarms too: once no
// document is left to drop, the oldest alarm is lost, counted and said.
TEST_F(MqttOutbox, WithoutAnOutboxAlarmsPastTheBoundAreLost) {
  QueueBounds bounds;
  bounds.memoryMessages = 3;
  Outbox outbox(bounds, "", Recorder());
  outbox.Add(Message(MessageKind::Document, 0));
  for (int n = 1; n <= 4; ++n) outbox.Add(Message(MessageKind::Alarm, n));
  EXPECT_EQ(outbox.DroppedDocuments(), 1u);
  EXPECT_EQ(outbox.LostAlarms(), 1u);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].first, Outbox::Note::Lost);
  EXPECT_NE(notes[1].second.find("the alarm of device 1203 round 2024-03-05 07:04:11 is lost"),
            std::string::npos)
      << notes[1].second;
  EXPECT_EQ(Drain(outbox), (std::vector<std::string>{Message(MessageKind::Alarm, 2).payload,
                                                     Message(MessageKind::Alarm, 3).payload,
                                                     Message(MessageKind::Alarm, 4).payload}));
}

TEST_F(MqttOutbox, WhatWasSpilledIsThereAfterARestart) {
  QueueBounds bounds;
  bounds.memoryMessages = 100;
  {
    Outbox outbox(bounds, database, Recorder());
    outbox.Add(Message(MessageKind::Document, 1));
    outbox.Add(Message(MessageKind::Alarm, 2));
    // Handed over but never acknowledged: it stays in the table.
    outbox.Add(Message(MessageKind::Document, 3));
    ASSERT_TRUE(outbox.Keep({}));
    EXPECT_EQ(outbox.Take().payload, Message(MessageKind::Document, 1).payload);
  }
  Outbox again(bounds, database, Recorder());
  EXPECT_EQ(again.Waiting(), 3u);
  again.Add(Message(MessageKind::Document, 4));
  const std::vector<std::string> order = Drain(again);
  EXPECT_EQ(order, (std::vector<std::string>{
                       Message(MessageKind::Document, 1).payload,
                       Message(MessageKind::Alarm, 2).payload,
                       Message(MessageKind::Document, 3).payload,
                       Message(MessageKind::Document, 4).payload,
                   }));
  EXPECT_TRUE(notes.empty());
}

// The queue table that earlier versions kept in the history database is
// moved into the outbox once, in order and before anything new, and said;
// the history's own tables stay.
TEST_F(MqttOutbox, AnOldQueueInTheHistoryDatabaseIsMovedOnce) {
  const std::string history = dir + "/history.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(history.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db,
                   "CREATE TABLE records (id INTEGER PRIMARY KEY, data BLOB);"
                   "INSERT INTO records (data) VALUES (x'01');"
                   "CREATE TABLE mqtt_outbox (seq INTEGER PRIMARY KEY, kind INTEGER NOT NULL,"
                   " data_id INTEGER NOT NULL, round_time TEXT NOT NULL, topic TEXT NOT NULL,"
                   " retain INTEGER NOT NULL, payload BLOB NOT NULL);"
                   "INSERT INTO mqtt_outbox VALUES (5, 1, 1203, 't5', 'k/1203/document', 1, 'd5');"
                   "INSERT INTO mqtt_outbox VALUES (9, 1, 1203, 't9', 'k/1203/document', 1, 'd9');"
                   "INSERT INTO mqtt_outbox VALUES (7, 2, 1203, 't7', 'k/1203/alarm', 0, 'a7');",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  QueueBounds bounds;
  {
    Outbox outbox(bounds, database, Recorder(), history);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, Outbox::Note::Moved);
    EXPECT_EQ(notes[0].second, "MQTT outbox " + database + ": moved 3 queued messages from " +
                                   history +
                                   " (the queue table of earlier versions), to be delivered first");
    EXPECT_EQ(outbox.Waiting(), 3u);
    outbox.Add(Message(MessageKind::Document, 1));
    EXPECT_EQ(Drain(outbox), (std::vector<std::string>{"d5", "a7", "d9",
                                                       Message(MessageKind::Document, 1).payload}));
  }
  Outbox again(bounds, database, Recorder(), history);
  EXPECT_EQ(notes.size(), 1u) << "moved once";

  ASSERT_EQ(sqlite3_open(history.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "SELECT group_concat(name) FROM sqlite_master WHERE type = 'table'",
                         -1, &q, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "records");
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST_F(MqttOutbox, AnUnusableDatabaseIsReportedAndMemoryCarriesOn) {
  std::ofstream(database) << "this is not a database, but a text file of some length\n";
  QueueBounds bounds;
  bounds.memoryMessages = 2;
  Outbox outbox(bounds, database, Recorder());
  EXPECT_FALSE(outbox.HasDatabase());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, Outbox::Note::Database);
  EXPECT_NE(notes[0].second.find(database), std::string::npos);
  EXPECT_NE(notes[0].second.find("memory only"), std::string::npos) << notes[0].second;
  for (int n = 0; n < 3; ++n) outbox.Add(Message(MessageKind::Document, n));
  EXPECT_EQ(outbox.DroppedDocuments(), 1u);
  EXPECT_EQ(Drain(outbox), (std::vector<std::string>{Message(MessageKind::Document, 1).payload,
                                                     Message(MessageKind::Document, 2).payload}));
}

}  // namespace
}  // namespace korvane::mqtt
