// The queue of documents and alarms not yet handed to the broker, in the
// order they were made: a bounded part in memory that spills to the
// outbox, an SQLite database file of its own, when one is configured. Rows
// stay in the outbox until the broker has acknowledged them, so what was
// spilled, and what a stop leaves, survives a restart and is delivered
// first.
//
// Bounds (QueueBounds), alarms counted like documents:
// - memory: over its bounds, everything it holds moves to the outbox in one
//   transaction. Without an outbox, or when it cannot take them, the oldest
//   documents are dropped; then the alarms go to the outbox alone, and
//   alarms that still do not fit are lost.
// - the outbox: its file on disk, with its write-ahead log, stays within
//   `outboxBytes`: before a spill it makes room by dropping its oldest
//   documents; alarms that cannot fit even then are lost. Delivered rows
//   give their pages back (incremental vacuum, then a checkpoint that
//   truncates the log), so the file shrinks after an outage.
// - a full disk: the log is checkpointed and a reserve file beside the
//   outbox is given up, so that the outbox goes on working; the failure is
//   said once, the memory part keeps the queue within its bounds, and the
//   write is tried again every few seconds until the disk takes it (said
//   once too, and the reserve is made again).
// Every drop and every loss is counted and reported.
//
// Used by one thread (the publisher's); nothing here is locked.
#pragma once

#include "outputs/mqtt/settings.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace korvane::mqtt {

enum class MessageKind : int { Document = 1, Alarm = 2 };

struct QueuedMessage {
  uint64_t seq = 0;  // delivery order, given by the outbox
  MessageKind kind = MessageKind::Document;
  uint32_t dataId = 0;
  std::string roundTime;  // the round the message belongs to, local time text
  std::string topic;
  std::string payload;
  bool retain = false;
  bool stored = false;  // it has a row in the outbox
};

class Outbox {
 public:
  enum class Note {
    Dropped,    // documents dropped by a full queue
    Lost,       // alarms lost: neither memory nor the outbox could take them
    Database,   // the outbox failed, or cannot be used
    Moved,      // an old queue table was moved into the outbox
    DiskFull,   // the disk is full: the outbox cannot take the queue for now
    Recovered,  // the outbox takes the queue again
  };
  using Report = std::function<void(Note, const std::string&)>;
  using Clock = std::chrono::steady_clock;

  // `database` "" keeps everything in memory. An outbox that cannot be
  // opened is reported and the queue runs in memory only. `legacy`, when it
  // is an existing database with the queue table of earlier versions
  // (mqtt_outbox, in the history database), has that table moved into the
  // outbox once, in one transaction, and said.
  Outbox(const QueueBounds& bounds, const std::string& database, Report report,
         const std::string& legacy = "", std::function<Clock::time_point()> now = Clock::now);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void Add(QueuedMessage message);

  // The next message to hand over (the oldest, in memory or in the outbox),
  // or nullptr; Take() removes it from the queue (the caller holds it until
  // Delivered()); an empty message when there is none.
  const QueuedMessage* Peek();
  QueuedMessage Take();
  // The broker has the message: its row, if any, goes.
  void Delivered(const QueuedMessage& message);

  // At a stop: what memory holds and `unacknowledged` (taken, not
  // acknowledged, without a row) go into the outbox in one transaction.
  // False when there is no outbox or the write failed (reported); the
  // messages then stay where they were.
  bool Keep(const std::vector<QueuedMessage>& unacknowledged);

  // Empties the memory part and hands it back, oldest first.
  std::deque<QueuedMessage> TakeMemory();

  // The work on a schedule (the caller calls about once a second): the log
  // checkpointed and the file shrunk when due, and after a full disk the
  // write tried again.
  void Maintain();

  // Closes the outbox file (its rows stay for the next one that opens it);
  // the queue goes on in memory only.
  void Close() { CloseDatabase(); }

  // Reports the drops not yet reported in a summary, if any.
  void ReportDrops();

  bool HasDatabase() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }
  size_t MemoryMessages() const { return memory_.size(); }
  size_t MemoryBytes() const { return memoryBytes_; }
  uint64_t DatabaseMessages() const { return databaseUnsent_; }  // rows not yet taken
  uint64_t DatabaseRows() const { return databaseRows_; }        // every row
  uint64_t DatabaseBytes() const { return databaseBytes_; }      // their topics and payloads
  // The outbox's file and its write-ahead log on disk now.
  uint64_t FileBytes() const;
  // Messages waiting, in memory and in the outbox (not those handed over).
  uint64_t Waiting() const { return memory_.size() + databaseUnsent_; }
  uint64_t DroppedDocuments() const { return dropped_; }
  uint64_t LostAlarms() const { return lostAlarms_; }
  // Documents and alarms waiting in memory (what a stop without an outbox
  // loses).
  void CountMemory(uint64_t& documents, uint64_t& alarms) const;

 private:
  bool OpenDatabase(const std::string& path, std::string& error);
  void CloseDatabase();
  void MoveLegacy(const std::string& legacy);
  void EnforceBounds();
  // Writes `rows` in one transaction (a full disk: the log checkpointed, the
  // reserve given up, then once more); false when they are not written.
  bool Insert(const std::vector<const QueuedMessage*>& rows);
  bool SpillMemory(bool alarmsOnly);
  // Drops the oldest stored documents until `need` more bytes fit in the
  // bound; false when they cannot.
  bool MakeRoom(uint64_t need);
  bool DropOldestMemory(MessageKind kind);
  bool DropOldestStoredDocument();
  void NoteDrop(const QueuedMessage& dropped);
  void NoteLost(const QueuedMessage& lost);
  void DatabaseError(const std::string& what);
  void DiskFull(const std::string& what);
  bool LoadNextRow();
  void Checkpoint();
  void Shrink();
  uint64_t UsedBytes();
  void MakeReserve();
  bool blocked() const;

  QueueBounds bounds_;
  std::string path_;
  Report report_;
  std::function<Clock::time_point()> now_;
  std::deque<QueuedMessage> memory_;
  size_t memoryBytes_ = 0;
  uint64_t nextSeq_ = 1;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* next_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* oldestDocument_ = nullptr;
  uint64_t cursor_ = 0;  // highest seq taken from the outbox
  std::optional<QueuedMessage> storedHead_;
  uint64_t databaseRows_ = 0;    // every row, handed over or not
  uint64_t databaseUnsent_ = 0;  // rows above the cursor
  uint64_t databaseBytes_ = 0;   // topic and payload bytes of every row
  uint64_t pageSize_ = 4096;
  std::string databaseError_;  // the last outbox error reported

  // A full disk: when the write is tried again, and whether it was said.
  std::optional<Clock::time_point> retryAt_;
  Clock::time_point nextMaintain_{};
  bool shrinkDue_ = false;

  uint64_t dropped_ = 0;
  uint64_t droppedUnreported_ = 0;
  Clock::time_point lastDropReport_{};
  uint64_t lostAlarms_ = 0;
};

}  // namespace korvane::mqtt
