#include "outputs/mqtt/outbox.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace korvane::mqtt {
namespace {

// seq is the delivery order.
constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS outbox ("
    " seq INTEGER PRIMARY KEY,"
    " kind INTEGER NOT NULL,"
    " data_id INTEGER NOT NULL,"
    " round_time TEXT NOT NULL,"
    " topic TEXT NOT NULL,"
    " retain INTEGER NOT NULL,"
    " payload BLOB NOT NULL)";

// The queue table of earlier versions, in the history database.
constexpr const char kLegacyTable[] = "mqtt_outbox";

// The write-ahead log is checkpointed after this many pages, so that
// between spills it holds at most about this much; the room the bound keeps
// for the log is twice that at least.
constexpr int kLogPages = 64;
// The file gives back this many free pages a step: moving pages writes
// them, their parents and the pointer map into the log.
constexpr int kShrinkPages = 16;

// The reserve file beside the outbox, given up when the disk is full.
constexpr uint64_t kReserveBytes = 1u << 20;

// A full disk: the write is tried again this often.
constexpr auto kRetryEvery = std::chrono::seconds(5);
// The log is checkpointed and free pages given back at least this often.
constexpr auto kMaintainEvery = std::chrono::seconds(10);

// After the first drop of a run of drops, one summary at most this often.
constexpr auto kDropReportEvery = std::chrono::seconds(10);

size_t Bytes(const QueuedMessage& m) { return m.payload.size() + m.topic.size(); }

// What a row takes in the file, a little more than its bytes: the row's
// header, the overflow pages' links, the pages' unused ends.
uint64_t RowBytes(const QueuedMessage& m) {
  const uint64_t bytes = Bytes(m) + m.roundTime.size() + 64;
  return bytes + bytes / 32;
}

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// SQLite says SQLITE_FULL when a write meets a full disk.
bool IsFull(int code) { return (code & 0xff) == SQLITE_FULL; }

}  // namespace

Outbox::Outbox(const QueueBounds& bounds, const std::string& database, Report report,
               const std::string& legacy, std::function<Clock::time_point()> now)
    : bounds_(bounds), path_(database), report_(std::move(report)), now_(std::move(now)) {
  if (database.empty()) return;
  std::string error;
  if (!OpenDatabase(database, error)) {
    report_(Note::Database,
            "MQTT outbox " + database + ": " + error +
                "; the queue is kept in memory only, and what a stop leaves is lost");
    CloseDatabase();
    return;
  }
  if (!legacy.empty()) MoveLegacy(legacy);
  MakeReserve();
  nextMaintain_ = now_() + kMaintainEvery;
}

Outbox::~Outbox() { CloseDatabase(); }

void Outbox::CloseDatabase() {
  sqlite3_finalize(insert_);
  sqlite3_finalize(next_);
  sqlite3_finalize(delete_);
  sqlite3_finalize(oldestDocument_);
  insert_ = next_ = delete_ = oldestDocument_ = nullptr;
  if (db_) {
    // A clean close leaves no log behind.
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  db_ = nullptr;
}

bool Outbox::OpenDatabase(const std::string& path, std::string& error) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    error = std::string("cannot open: ") + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  sqlite3_extended_result_codes(db_, 1);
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
  auto integer = [&](const char* sql, int64_t& value) {
    sqlite3_stmt* q = nullptr;
    if (!prepare(sql, &q)) return false;
    const int rc = sqlite3_step(q);
    if (rc == SQLITE_ROW) value = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    if (rc == SQLITE_ROW) return true;
    error = std::string("cannot read: ") + sqlite3_errmsg(db_);
    return false;
  };
  // One runner at a time: the file stays locked while it is open (a second
  // korvane-host on the same state directory runs in memory only).
  if (!exec("PRAGMA locking_mode=EXCLUSIVE")) return false;
  // Free pages are given back step by step (Shrink); set before the first
  // table, a file made by hand is converted once.
  int64_t vacuum = 0;
  if (!exec("PRAGMA auto_vacuum=INCREMENTAL") || !integer("PRAGMA auto_vacuum", vacuum))
    return false;
  if (vacuum != 2 && !exec("VACUUM")) return false;
  if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") || !exec(kSchema))
    return false;
  sqlite3_wal_autocheckpoint(db_, kLogPages);
  int64_t pageSize = 0;
  if (!integer("PRAGMA page_size", pageSize)) return false;
  pageSize_ = static_cast<uint64_t>(std::max<int64_t>(pageSize, 512));
  if (!prepare("INSERT INTO outbox (seq, kind, data_id, round_time, topic, retain, payload) "
               "VALUES (?, ?, ?, ?, ?, ?, ?)",
               &insert_) ||
      !prepare("SELECT seq, kind, data_id, round_time, topic, retain, payload FROM outbox "
               "WHERE seq > ? ORDER BY seq LIMIT 1",
               &next_) ||
      !prepare("DELETE FROM outbox WHERE seq = ?", &delete_) ||
      !prepare("SELECT seq, length(topic) + length(payload), data_id, round_time FROM outbox "
               "WHERE seq > ? AND kind = 1 ORDER BY seq LIMIT 1",
               &oldestDocument_))
    return false;
  sqlite3_stmt* count = nullptr;
  if (!prepare("SELECT COUNT(*), TOTAL(length(topic) + length(payload)), MAX(seq) FROM outbox",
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

void Outbox::MoveLegacy(const std::string& legacy) {
  if (::access(legacy.c_str(), F_OK) != 0) return;
  // Read-only first: a history database without the table is left as it is.
  sqlite3* probe = nullptr;
  bool has = false;
  if (sqlite3_open_v2(legacy.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(probe, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                           -1, &q, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(q, 1, kLegacyTable, -1, SQLITE_STATIC);
      has = sqlite3_step(q) == SQLITE_ROW;
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(probe);
  if (!has) return;

  auto fail = [&](const std::string& what) {
    const std::string why = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "DETACH DATABASE legacy", nullptr, nullptr, nullptr);
    report_(Note::Database, "MQTT outbox " + path_ + ": cannot move the queue of " + legacy + " (" +
                                what + ": " + why + "); it stays there");
  };
  sqlite3_stmt* attach = nullptr;
  sqlite3_prepare_v2(db_, "ATTACH DATABASE ? AS legacy", -1, &attach, nullptr);
  sqlite3_bind_text(attach, 1, legacy.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(attach);
  sqlite3_finalize(attach);
  if (rc != SQLITE_DONE) return fail("attach");
  sqlite3_busy_timeout(db_, 2000);  // the history's writer may hold it for a moment
  // The old rows are older than anything here: they go first, in their
  // order, before what this outbox holds already.
  const std::string move =
      "BEGIN IMMEDIATE;"
      "CREATE TEMP TABLE moved AS SELECT * FROM legacy.mqtt_outbox ORDER BY seq;"
      "UPDATE main.outbox SET seq = seq + (SELECT COUNT(*) FROM moved) + "
      " (SELECT IFNULL(MAX(seq), 0) FROM main.outbox);"
      "INSERT INTO main.outbox (seq, kind, data_id, round_time, topic, retain, payload)"
      " SELECT rowid, kind, data_id, round_time, topic, retain, payload FROM moved;"
      "DROP TABLE legacy.mqtt_outbox;"
      "COMMIT;";
  if (sqlite3_exec(db_, move.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail("move");
  sqlite3_int64 moved = 0;
  sqlite3_stmt* q = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM temp.moved", -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW)
    moved = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  sqlite3_exec(db_, "DROP TABLE temp.moved; DETACH DATABASE legacy", nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db_, 0);
  // The counts again, with the moved rows.
  if (sqlite3_prepare_v2(db_,
                         "SELECT COUNT(*), TOTAL(length(topic) + length(payload)), MAX(seq) "
                         "FROM outbox",
                         -1, &q, nullptr) == SQLITE_OK &&
      sqlite3_step(q) == SQLITE_ROW) {
    databaseRows_ = databaseUnsent_ = static_cast<uint64_t>(sqlite3_column_int64(q, 0));
    databaseBytes_ = static_cast<uint64_t>(sqlite3_column_double(q, 1));
    nextSeq_ = static_cast<uint64_t>(sqlite3_column_int64(q, 2)) + 1;
  }
  sqlite3_finalize(q);
  Checkpoint();
  report_(Note::Moved, "MQTT outbox " + path_ + ": moved " + std::to_string(moved) +
                           " queued messages from " + legacy +
                           " (the queue table of earlier versions), to be delivered first");
}

void Outbox::MakeReserve() {
  if (!db_) return;
  const std::string reserve = path_ + ".reserve";
  if (FileSize(reserve) >= kReserveBytes) return;
  const int fd = ::open(reserve.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return;
  const bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(kReserveBytes)) == 0;
  ::close(fd);
  if (!ok) ::unlink(reserve.c_str());
}

uint64_t Outbox::FileBytes() const {
  if (path_.empty()) return 0;
  return FileSize(path_) + FileSize(path_ + "-wal");
}

uint64_t Outbox::UsedBytes() {
  int64_t pages = 0, free = 0;
  for (auto [sql, value] : {std::pair<const char*, int64_t*>{"PRAGMA page_count", &pages},
                            {"PRAGMA freelist_count", &free}}) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
      *value = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
  }
  return static_cast<uint64_t>(std::max<int64_t>(pages - free, 0)) * pageSize_;
}

void Outbox::Checkpoint() {
  if (db_) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

// Gives the free pages back to the file system a step at a time, each step
// checkpointed, so that the log never holds more than a step.
void Outbox::Shrink() {
  shrinkDue_ = false;
  if (!db_) return;
  for (int steps = 0; steps < 100000; ++steps) {
    sqlite3_stmt* q = nullptr;
    int64_t free = 0;
    if (sqlite3_prepare_v2(db_, "PRAGMA freelist_count", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
      free = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    if (free == 0) break;
    const std::string step = "PRAGMA incremental_vacuum(" + std::to_string(kShrinkPages) + ")";
    if (sqlite3_exec(db_, step.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) break;
    Checkpoint();
  }
  Checkpoint();
}

bool Outbox::blocked() const { return retryAt_ && now_() < *retryAt_; }

void Outbox::DatabaseError(const std::string& what) {
  const std::string error = "MQTT outbox " + path_ + ": " + what;
  // One line per kind of failure, not one per message.
  if (error != databaseError_) report_(Note::Database, error);
  databaseError_ = error;
}

void Outbox::DiskFull(const std::string& what) {
  const bool first = !retryAt_;
  retryAt_ = now_() + kRetryEvery;
  if (!first) return;
  report_(Note::DiskFull, "MQTT outbox " + path_ + ": " + what + "; the queue stays in memory (" +
                              std::to_string(bounds_.memoryMessages) + " messages or " +
                              std::to_string(bounds_.memoryBytes) +
                              " bytes) and is written when the disk takes it again");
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
  if (!over()) return;
  if (db_ && !blocked() && SpillMemory(false)) return;
  // What the outbox cannot take now: the oldest documents go; then the
  // alarms go to the outbox alone if it takes them at all (a few rows may
  // fit where the whole queue does not, a full disk included); only then
  // are the oldest alarms lost.
  while (over() && DropOldestMemory(MessageKind::Document)) {
  }
  if (over() && db_) SpillMemory(true);
  while (over() && DropOldestMemory(MessageKind::Alarm)) {
  }
}

std::deque<QueuedMessage> Outbox::TakeMemory() {
  std::deque<QueuedMessage> taken;
  taken.swap(memory_);
  memoryBytes_ = 0;
  return taken;
}

bool Outbox::MakeRoom(uint64_t need) {
  // The file after the write, and its log while it is written (the log is
  // truncated before): both within the bound.
  // (A page in the log takes a frame header more; the tree's own pages.)
  const uint64_t log =
      std::max<uint64_t>(need + need / 32, 2 * kLogPages * pageSize_) + 8 * pageSize_;
  for (;;) {
    const uint64_t used = UsedBytes();
    const uint64_t file = FileSize(path_);
    if (std::max(file, used + need) + log <= bounds_.outboxBytes) return true;
    if (used + need + log <= bounds_.outboxBytes) {
      Shrink();  // the free pages are enough once given back
      if (FileSize(path_) > used + 2 * kLogPages * pageSize_) return false;
      continue;
    }
    if (!DropOldestStoredDocument()) return false;
  }
}

bool Outbox::Insert(const std::vector<const QueuedMessage*>& rows) {
  std::string why;
  auto attempt = [&](int& code) {
    code = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
      code = sqlite3_extended_errcode(db_);
      why = sqlite3_errmsg(db_);
      return false;
    }
    for (const QueuedMessage* m : rows) {
      sqlite3_reset(insert_);
      sqlite3_bind_int64(insert_, 1, static_cast<sqlite3_int64>(m->seq));
      sqlite3_bind_int(insert_, 2, static_cast<int>(m->kind));
      sqlite3_bind_int64(insert_, 3, m->dataId);
      sqlite3_bind_text(insert_, 4, m->roundTime.c_str(), static_cast<int>(m->roundTime.size()),
                        SQLITE_STATIC);
      sqlite3_bind_text(insert_, 5, m->topic.c_str(), static_cast<int>(m->topic.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int(insert_, 6, m->retain ? 1 : 0);
      if (m->payload.empty())
        sqlite3_bind_zeroblob(insert_, 7, 0);
      else
        sqlite3_bind_blob(insert_, 7, m->payload.data(), static_cast<int>(m->payload.size()),
                          SQLITE_STATIC);
      code = sqlite3_step(insert_);
      sqlite3_reset(insert_);
      if (code != SQLITE_DONE) {
        code = sqlite3_extended_errcode(db_);
        why = sqlite3_errmsg(db_);
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
      }
    }
    code = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (code == SQLITE_OK) return true;
    code = sqlite3_extended_errcode(db_);
    why = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  };
  int code = SQLITE_OK;
  Checkpoint();
  bool ok = attempt(code);
  if (!ok && IsFull(code)) {
    // Pressure: the log truncated and the reserve given up, then once more.
    Checkpoint();
    ::unlink((path_ + ".reserve").c_str());
    ok = attempt(code);
  }
  if (!ok) {
    if (IsFull(code))
      DiskFull("cannot write the queue: " + why);
    else
      DatabaseError("cannot write the queue: " + why);
    return false;
  }
  Checkpoint();
  databaseError_.clear();
  if (retryAt_) {
    retryAt_.reset();
    MakeReserve();
    report_(Note::Recovered, "MQTT outbox " + path_ + ": the disk takes the queue again; " +
                                 std::to_string(rows.size()) + " messages written");
  }
  for (const QueuedMessage* m : rows) {
    ++databaseRows_;
    ++databaseUnsent_;
    databaseBytes_ += Bytes(*m);
  }
  return true;
}

bool Outbox::SpillMemory(bool alarmsOnly) {
  if (!db_ || memory_.empty()) return db_ != nullptr;
  std::vector<const QueuedMessage*> rows;
  uint64_t need = 0;
  for (const QueuedMessage& m : memory_)
    if (!alarmsOnly || m.kind == MessageKind::Alarm) {
      rows.push_back(&m);
      need += RowBytes(m);
    }
  if (rows.empty()) return true;
  if (!MakeRoom(need)) return false;
  if (!Insert(rows)) return false;
  if (!alarmsOnly) {
    memory_.clear();
    memoryBytes_ = 0;
    return true;
  }
  for (auto it = memory_.begin(); it != memory_.end();) {
    if (it->kind == MessageKind::Alarm) {
      memoryBytes_ -= Bytes(*it);
      it = memory_.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

bool Outbox::Keep(const std::vector<QueuedMessage>& unacknowledged) {
  if (!db_) return false;
  std::vector<const QueuedMessage*> rows;
  uint64_t need = 0;
  for (const QueuedMessage& m : unacknowledged)
    if (!m.stored) {
      rows.push_back(&m);
      need += RowBytes(m);
    }
  for (const QueuedMessage& m : memory_) {
    rows.push_back(&m);
    need += RowBytes(m);
  }
  if (rows.empty()) return true;
  // A stop makes room as a spill does; what cannot fit even then stays out
  // (and is reported lost by the caller).
  if (!MakeRoom(need) || !Insert(rows)) return false;
  memory_.clear();
  memoryBytes_ = 0;
  return true;
}

bool Outbox::DropOldestMemory(MessageKind kind) {
  for (auto it = memory_.begin(); it != memory_.end(); ++it) {
    if (it->kind != kind) continue;
    QueuedMessage dropped = std::move(*it);
    memory_.erase(it);
    memoryBytes_ -= Bytes(dropped);
    if (kind == MessageKind::Document)
      NoteDrop(dropped);
    else
      NoteLost(dropped);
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
    if (rc != SQLITE_DONE)
      DatabaseError(std::string("cannot drop a document") + ": " + sqlite3_errmsg(db_));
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
    DatabaseError(std::string("cannot drop a document") + ": " + sqlite3_errmsg(db_));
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
  const auto now = now_();
  // The first drop is reported at once, later ones in a summary.
  if (dropped_ > 1 && now - lastDropReport_ < kDropReportEvery) return;
  std::string text = "MQTT queue full (" + std::to_string(bounds_.memoryMessages) +
                     " messages or " + std::to_string(bounds_.memoryBytes) + " bytes in memory";
  if (db_) text += ", " + std::to_string(bounds_.outboxBytes) + " bytes in " + path_;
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

void Outbox::NoteLost(const QueuedMessage& lost) {
  ++lostAlarms_;
  // Each one: alarms are few, and every one lost matters.
  report_(
      Note::Lost,
      "MQTT queue full of alarms (" + std::to_string(bounds_.memoryMessages) + " messages or " +
          std::to_string(bounds_.memoryBytes) + " bytes in memory" +
          (db_ ? ", and the outbox " + path_ + " cannot take them" : std::string(", no outbox")) +
          "): the alarm of device " + std::to_string(lost.dataId) + " round " + lost.roundTime +
          " is lost (" + std::to_string(lostAlarms_) + " in all)");
}

void Outbox::ReportDrops() {
  if (droppedUnreported_ == 0) return;
  report_(Note::Dropped, "MQTT queue: dropped " + std::to_string(droppedUnreported_) +
                             " more oldest documents (" + std::to_string(dropped_) +
                             " in all; alarms are kept)");
  droppedUnreported_ = 0;
  lastDropReport_ = now_();
}

void Outbox::Maintain() {
  if (!db_) return;
  const auto now = now_();
  if (retryAt_ && now >= *retryAt_) {
    // After a full disk: the log first, then what memory holds (Insert
    // says the recovery), or, with nothing to write, the reserve again.
    Checkpoint();
    if (!memory_.empty()) {
      if (!SpillMemory(false) && retryAt_ && now_() >= *retryAt_) retryAt_ = now + kRetryEvery;
    } else {
      MakeReserve();
      if (FileSize(path_ + ".reserve") >= kReserveBytes) {
        retryAt_.reset();
        report_(Note::Recovered, "MQTT outbox " + path_ + ": the disk takes the queue again");
      } else {
        retryAt_ = now + kRetryEvery;
      }
    }
  }
  if (shrinkDue_ || now >= nextMaintain_) {
    if (!retryAt_) Shrink();
    nextMaintain_ = now + kMaintainEvery;
  }
}

bool Outbox::LoadNextRow() {
  sqlite3_reset(next_);
  sqlite3_bind_int64(next_, 1, static_cast<sqlite3_int64>(cursor_));
  const int rc = sqlite3_step(next_);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(next_);
    if (rc != SQLITE_DONE)
      DatabaseError(std::string("cannot read the queue") + ": " + sqlite3_errmsg(db_));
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
  // The oldest of the two parts: alarms written alone (a full outbox, a
  // full disk) may be newer than documents still in memory.
  const QueuedMessage* stored = nullptr;
  if (db_ && databaseUnsent_ > 0) {
    if (!storedHead_ && !LoadNextRow()) return nullptr;  // unreadable for now: all waits, in order
    stored = &*storedHead_;
  }
  const QueuedMessage* memory = memory_.empty() ? nullptr : &memory_.front();
  if (stored && memory) return stored->seq < memory->seq ? stored : memory;
  return stored ? stored : memory;
}

QueuedMessage Outbox::Take() {
  const QueuedMessage* next = Peek();
  if (next == nullptr) return QueuedMessage{};
  if (storedHead_ && next == &*storedHead_) {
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
    DatabaseError(std::string("cannot remove a delivered message") + ": " + sqlite3_errmsg(db_));
  } else {
    --databaseRows_;
    databaseBytes_ -= Bytes(message);
    // An outbox delivered to its end gives its space back at once.
    if (databaseRows_ == 0) shrinkDue_ = true;
  }
  sqlite3_reset(delete_);
}

void Outbox::CountMemory(uint64_t& documents, uint64_t& alarms) const {
  documents = alarms = 0;
  for (const QueuedMessage& m : memory_) (m.kind == MessageKind::Alarm ? alarms : documents)++;
}

}  // namespace korvane::mqtt
