// The queue of documents and alarms not yet handed to the broker, in the
// order they were made: a bounded part in memory that spills to its own
// table of an SQLite database when one is configured. Rows stay in the
// database until the broker has acknowledged them, so what was spilled
// survives a restart and is delivered first.
//
// Bounds (QueueBounds): when the memory part is over its bounds it moves
// everything it holds to the database in one transaction; without a
// database, or when that fails, it drops its oldest documents. The database
// part drops its oldest documents when it is over its byte bound. Alarms are
// never dropped, even past a bound (they are few and small). Every drop is
// reported.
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
  bool stored = false;  // it has a row in the database
};

class Outbox {
 public:
  enum class Note { Dropped, Database };
  using Report = std::function<void(Note, const std::string&)>;

  // `database` "" keeps everything in memory. A database that cannot be
  // opened is reported and the queue runs in memory only.
  Outbox(const QueueBounds& bounds, const std::string& database, Report report);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  void Add(QueuedMessage message);

  // The next message to hand over, or nullptr; Take() removes it from the
  // queue (the caller holds it until Delivered()); an empty message when
  // there is none.
  const QueuedMessage* Peek();
  QueuedMessage Take();
  // The broker has the message: its row, if any, goes.
  void Delivered(const QueuedMessage& message);

  // Spills what memory holds, for a shutdown with a database; false when
  // there is no database or the write failed.
  bool SpillAll();

  // Empties the memory part and hands it back, oldest first.
  std::deque<QueuedMessage> TakeMemory();

  // Reports the drops not yet reported in a summary, if any.
  void ReportDrops();

  bool HasDatabase() const { return db_ != nullptr; }
  size_t MemoryMessages() const { return memory_.size(); }
  size_t MemoryBytes() const { return memoryBytes_; }
  uint64_t DatabaseMessages() const { return databaseUnsent_; }
  uint64_t DatabaseBytes() const { return databaseBytes_; }
  // Messages waiting, in memory and in the database (not those handed over).
  uint64_t Waiting() const { return memory_.size() + databaseUnsent_; }
  uint64_t DroppedDocuments() const { return dropped_; }
  // Documents and alarms waiting in memory (what a shutdown without a
  // database loses).
  void CountMemory(uint64_t& documents, uint64_t& alarms) const;

 private:
  bool OpenDatabase(const std::string& path, std::string& error);
  void EnforceBounds();
  bool DropOldestMemoryDocument();
  bool DropOldestStoredDocument();
  void NoteDrop(const QueuedMessage& dropped);
  void DatabaseError(const std::string& what);
  bool LoadNextRow();

  QueueBounds bounds_;
  std::string path_;
  Report report_;
  std::deque<QueuedMessage> memory_;
  size_t memoryBytes_ = 0;
  uint64_t nextSeq_ = 1;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* next_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  sqlite3_stmt* oldestDocument_ = nullptr;
  uint64_t cursor_ = 0;  // highest seq taken from the database
  std::optional<QueuedMessage> storedHead_;
  uint64_t databaseRows_ = 0;    // every row, handed over or not
  uint64_t databaseUnsent_ = 0;  // rows above the cursor
  uint64_t databaseBytes_ = 0;   // payload bytes of every row
  std::string databaseError_;    // the last database error reported

  uint64_t dropped_ = 0;
  uint64_t droppedUnreported_ = 0;
  std::chrono::steady_clock::time_point lastDropReport_{};
};

}  // namespace korvane::mqtt
