// The MQTT queue on its own: the order across memory and database, the
// database's byte bound dropping documents and keeping alarms, a restart,
// and a database that cannot be used.
#include "outputs/mqtt/outbox.h"

#include <gtest/gtest.h>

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
    database = dir + "/history.db";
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

TEST_F(MqttOutbox, AFullDatabaseDropsItsOldestDocumentsAndKeepsAlarms) {
  const size_t messageBytes = Message(MessageKind::Document, 0).payload.size() +
                              Message(MessageKind::Document, 0).topic.size();
  QueueBounds bounds;
  bounds.memoryMessages = 1;
  bounds.databaseBytes = 4 * messageBytes;  // four documents
  Outbox outbox(bounds, database, Recorder());
  // Documents 0-5 and an alarm after document 1.
  for (int n = 0; n < 6; ++n) {
    outbox.Add(Message(MessageKind::Document, n));
    if (n == 1) outbox.Add(Message(MessageKind::Alarm, 100));
  }
  // Spilled in pairs; the second spill passes the bound and drops the two
  // oldest documents, never the alarm between them and the rest.
  EXPECT_EQ(outbox.DroppedDocuments(), 2u);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0].first, Outbox::Note::Dropped);
  EXPECT_NE(notes[0].second.find("bytes in " + database), std::string::npos) << notes[0].second;
  EXPECT_NE(notes[0].second.find("round 2024-03-05 07:04:10"), std::string::npos)
      << notes[0].second;
  outbox.ReportDrops();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_NE(notes[1].second.find("dropped 1 more oldest documents (2 in all"), std::string::npos)
      << notes[1].second;
  const std::string alarm = Message(MessageKind::Alarm, 100).payload;
  EXPECT_EQ(Drain(outbox),
            (std::vector<std::string>{alarm, Message(MessageKind::Document, 2).payload,
                                      Message(MessageKind::Document, 3).payload,
                                      Message(MessageKind::Document, 4).payload,
                                      Message(MessageKind::Document, 5).payload}));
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
    ASSERT_TRUE(outbox.SpillAll());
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
