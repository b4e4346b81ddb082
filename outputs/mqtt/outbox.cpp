#include "outputs/mqtt/outbox.h"

#include <sqlite3.h>

#include <utility>

namespace korvane::mqtt {
namespace {

// Its own table beside the history's; seq is the delivery order.
constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS mqtt_outbox ("
    " seq INTEGER PRIMARY KEY,"
    " kind INTEGER NOT NULL,"
    " data_id INTEGER NOT NULL,"
    " round_time TEXT NOT NULL,"
    " topic TEXT NOT NULL,"
    " retain INTEGER NOT NULL,"
    " payload BLOB NOT NULL)";

// The publisher's thread waits at most this long for another writer's lock
// (the runner's history saves use the same file).
constexpr int kBusyMs = 500;

// After the first drop of a run of drops, one summary at most this often.
constexpr auto kDropReportEvery = std::chrono::seconds(10);

size_t Bytes(const QueuedMessage& m) { return m.payload.size() + m.topic.size(); }

}  // namespace

Outbox::Outbox(const QueueBounds& bounds, const std::string& database, Report report)
    : bounds_(bounds), path_(database), report_(std::move(report)) {
  if (database.empty()) return;
  std::string error;
  if (!OpenDatabase(database, error)) {
    report_(Note::Database, "MQTT queue database " + database + ": " + error +
                                "; the queue is kept in memory only");
    sqlite3_finalize(insert_);
    sqlite3_finalize(next_);
    sqlite3_finalize(delete_);
    sqlite3_finalize(oldestDocument_);
    insert_ = next_ = delete_ = oldestDocument_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

Outbox::~Outbox() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(next_);
  sqlite3_finalize(delete_);
  sqlite3_finalize(oldestDocument_);
  sqlite3_close(db_);
}

bool Outbox::OpenDatabase(const std::string& path, std::string& error) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    error = std::string("cannot open: ") + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db_, kBusyMs);
  auto exec = [&](const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    error = std::string("cannot use: ") + sqlite3_errmsg(db_);
    return false;
  };
  auto prepare = [&](const char* sql, sqlite3_stmt** stmt) {
    if (sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr) == SQLITE_OK) return true;
    error = std::string("cannot use: ") + sqlite3_errmsg(db_);
    return false;
  };
  // The write-ahead log lets the history's reader and writer go on beside us.
  if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") || !exec(kSchema))
    return false;
  if (!prepare("INSERT INTO mqtt_outbox (seq, kind, data_id, round_time, topic, retain, payload) "
               "VALUES (?, ?, ?, ?, ?, ?, ?)",
               &insert_) ||
      !prepare("SELECT seq, kind, data_id, round_time, topic, retain, payload FROM mqtt_outbox "
               "WHERE seq > ? ORDER BY seq LIMIT 1",
               &next_) ||
      !prepare("DELETE FROM mqtt_outbox WHERE seq = ?", &delete_) ||
      !prepare("SELECT seq, length(topic) + length(payload), data_id, round_time FROM mqtt_outbox "
               "WHERE seq > ? AND kind = 1 ORDER BY seq LIMIT 1",
               &oldestDocument_))
    return false;
  sqlite3_stmt* count = nullptr;
  if (!prepare("SELECT COUNT(*), TOTAL(length(topic) + length(payload)), MAX(seq) FROM "
               "mqtt_outbox",
               &count))
    return false;
  const int rc = sqlite3_step(count);
  if (rc == SQLITE_ROW) {
    databaseRows_ = databaseUnsent_ = static_cast<uint64_t>(sqlite3_column_int64(count, 0));
    databaseBytes_ = static_cast<uint64_t>(sqlite3_column_double(count, 1));
    nextSeq_ = static_cast<uint64_t>(sqlite3_column_int64(count, 2)) + 1;
  }
  sqlite3_finalize(count);
  if (rc != SQLITE_ROW) {
    error = std::string("cannot read: ") + sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

void Outbox::DatabaseError(const std::string& what) {
  const std::string error =
      "MQTT queue database " + path_ + ": " + what + ": " + sqlite3_errmsg(db_);
  // One line per kind of failure, not one per message.
  if (error != databaseError_) report_(Note::Database, error);
  databaseError_ = error;
}

void Outbox::Add(QueuedMessage message) {
  message.seq = nextSeq_++;
  message.stored = false;
  memoryBytes_ += Bytes(message);
  memory_.push_back(std::move(message));
  EnforceBounds();
}

void Outbox::EnforceBounds() {
  auto over = [&] {
    return memory_.size() > bounds_.memoryMessages || memoryBytes_ > bounds_.memoryBytes;
  };
  if (over() && !(db_ && SpillAll())) {
    while (over() && DropOldestMemoryDocument()) {
    }
  }
  while (db_ && databaseBytes_ > bounds_.databaseBytes && DropOldestStoredDocument()) {
  }
}

std::deque<QueuedMessage> Outbox::TakeMemory() {
  std::deque<QueuedMessage> taken;
  taken.swap(memory_);
  memoryBytes_ = 0;
  return taken;
}

bool Outbox::SpillAll() {
  if (!db_) return false;
  if (memory_.empty()) return true;
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    DatabaseError("cannot spill the queue");
    return false;
  }
  uint64_t bytes = 0;
  for (const QueuedMessage& m : memory_) {
    sqlite3_reset(insert_);
    sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(m.seq));
    sqlite3_bind_int(insert_, 2, static_cast<int>(m.kind));
    sqlite3_bind_int64(insert_, 3, m.dataId);
    sqlite3_bind_text(insert_, 4, m.roundTime.c_str(), static_cast<int>(m.roundTime.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(insert_, 5, m.topic.c_str(), static_cast<int>(m.topic.size()), SQLITE_STATIC);
    sqlite3_bind_int(insert_, 6, m.retain ? 1 : 0);
    if (m.payload.empty())
      sqlite3_bind_zeroblob(insert_, 7, 0);
    else
      sqlite3_bind_blob(insert_, 7, m.payload.data(), static_cast<int>(m.payload.size()),
                        SQLITE_STATIC);
    if (sqlite3_step(insert_) != SQLITE_DONE) {
      DatabaseError("cannot spill the queue");
      sqlite3_reset(insert_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
    bytes += Bytes(m);
  }
  sqlite3_reset(insert_);
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    DatabaseError("cannot spill the queue");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  databaseError_.clear();
  databaseRows_ += memory_.size();
  databaseUnsent_ += memory_.size();
  databaseBytes_ += bytes;
  memory_.clear();
  memoryBytes_ = 0;
  return true;
}

bool Outbox::DropOldestMemoryDocument() {
  for (auto it = memory_.begin(); it != memory_.end(); ++it) {
    if (it->kind != MessageKind::Document) continue;
    QueuedMessage dropped = std::move(*it);
    memory_.erase(it);
    memoryBytes_ -= Bytes(dropped);
    NoteDrop(dropped);
    return true;
  }
  return false;
}

bool Outbox::DropOldestStoredDocument() {
  sqlite3_reset(oldestDocument_);
  sqlite3_bind_int64(oldestDocument_, 1, static_cast<sqlite3_int64>(cursor_));
  const int rc = sqlite3_step(oldestDocument_);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(oldestDocument_);
    if (rc != SQLITE_DONE) DatabaseError("cannot drop a document");
    return false;
  }
  QueuedMessage dropped;
  dropped.seq = static_cast<uint64_t>(sqlite3_column_int64(oldestDocument_, 0));
  const uint64_t bytes = static_cast<uint64_t>(sqlite3_column_int64(oldestDocument_, 1));
  dropped.dataId = static_cast<uint32_t>(sqlite3_column_int64(oldestDocument_, 2));
  if (const unsigned char* t = sqlite3_column_text(oldestDocument_, 3))
    dropped.roundTime = reinterpret_cast<const char*>(t);
  sqlite3_reset(oldestDocument_);
  sqlite3_reset(delete_);
  sqlite3_bind_int64(delete_, 1, static_cast<sqlite3_int64>(dropped.seq));
  if (sqlite3_step(delete_) != SQLITE_DONE) {
    sqlite3_reset(delete_);
    DatabaseError("cannot drop a document");
    return false;
  }
  sqlite3_reset(delete_);
  --databaseRows_;
  --databaseUnsent_;
  databaseBytes_ -= bytes;
  if (storedHead_ && storedHead_->seq == dropped.seq) storedHead_.reset();
  NoteDrop(dropped);
  return true;
}

void Outbox::NoteDrop(const QueuedMessage& dropped) {
  ++dropped_;
  ++droppedUnreported_;
  const auto now = std::chrono::steady_clock::now();
  // The first drop is reported at once, later ones in a summary.
  if (dropped_ > 1 && now - lastDropReport_ < kDropReportEvery) return;
  std::string text = "MQTT queue full (" + std::to_string(bounds_.memoryMessages) +
                     " messages or " + std::to_string(bounds_.memoryBytes) + " bytes in memory";
  if (db_) text += ", " + std::to_string(bounds_.databaseBytes) + " bytes in " + path_;
  text += "): dropped " + std::to_string(droppedUnreported_) + " oldest document" +
          (droppedUnreported_ == 1 ? "" : "s");
  if (!dropped.roundTime.empty())
    text +=
        ", the last of device " + std::to_string(dropped.dataId) + " round " + dropped.roundTime;
  text += " (" + std::to_string(dropped_) + " in all; alarms are kept)";
  report_(Note::Dropped, text);
  droppedUnreported_ = 0;
  lastDropReport_ = now;
}

void Outbox::ReportDrops() {
  if (droppedUnreported_ == 0) return;
  report_(Note::Dropped, "MQTT queue: dropped " + std::to_string(droppedUnreported_) +
                             " more oldest documents (" + std::to_string(dropped_) +
                             " in all; alarms are kept)");
  droppedUnreported_ = 0;
  lastDropReport_ = std::chrono::steady_clock::now();
}

bool Outbox::LoadNextRow() {
  sqlite3_reset(next_);
  sqlite3_bind_int64(next_, 1, static_cast<sqlite3_int64>(cursor_));
  const int rc = sqlite3_step(next_);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(next_);
    if (rc != SQLITE_DONE) DatabaseError("cannot read the queue");
    return false;
  }
  QueuedMessage m;
  m.seq = static_cast<uint64_t>(sqlite3_column_int64(next_, 0));
  m.kind = sqlite3_column_int(next_, 1) == static_cast<int>(MessageKind::Alarm)
               ? MessageKind::Alarm
               : MessageKind::Document;
  m.dataId = static_cast<uint32_t>(sqlite3_column_int64(next_, 2));
  auto text = [&](int column) {
    const unsigned char* t = sqlite3_column_text(next_, column);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<size_t>(sqlite3_column_bytes(next_, column)))
             : std::string();
  };
  m.roundTime = text(3);
  m.topic = text(4);
  m.retain = sqlite3_column_int(next_, 5) != 0;
  const void* blob = sqlite3_column_blob(next_, 6);
  const int n = sqlite3_column_bytes(next_, 6);
  if (blob != nullptr && n > 0) m.payload.assign(static_cast<const char*>(blob), n);
  m.stored = true;
  sqlite3_reset(next_);
  storedHead_ = std::move(m);
  return true;
}

const QueuedMessage* Outbox::Peek() {
  // Every stored row is older than everything in memory.
  if (db_ && databaseUnsent_ > 0) {
    if (storedHead_ || LoadNextRow()) return &*storedHead_;
    return nullptr;  // unreadable for now: memory waits behind it, in order
  }
  return memory_.empty() ? nullptr : &memory_.front();
}

QueuedMessage Outbox::Take() {
  if (Peek() == nullptr) return QueuedMessage{};
  if (storedHead_) {
    QueuedMessage m = std::move(*storedHead_);
    storedHead_.reset();
    cursor_ = m.seq;
    --databaseUnsent_;
    return m;
  }
  QueuedMessage m = std::move(memory_.front());
  memory_.pop_front();
  memoryBytes_ -= Bytes(m);
  return m;
}

void Outbox::Delivered(const QueuedMessage& message) {
  if (!message.stored || !db_) return;
  sqlite3_reset(delete_);
  sqlite3_bind_int64(delete_, 1, static_cast<sqlite3_int64>(message.seq));
  if (sqlite3_step(delete_) != SQLITE_DONE) {
    // Left behind, the row is delivered again after a restart: a duplicate,
    // not a loss.
    DatabaseError("cannot remove a delivered message");
  } else {
    --databaseRows_;
    databaseBytes_ -= Bytes(message);
  }
  sqlite3_reset(delete_);
}

void Outbox::CountMemory(uint64_t& documents, uint64_t& alarms) const {
  documents = alarms = 0;
  for (const QueuedMessage& m : memory_) (m.kind == MessageKind::Alarm ? alarms : documents)++;
}

}  // namespace korvane::mqtt
