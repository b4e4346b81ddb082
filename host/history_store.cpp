#include "host/history_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace host {
namespace {

// Version 1; a database of version 0 gets `utc` with ALTER TABLE, so that
// both have the columns in this order.
constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY,"
    " data_id INTEGER NOT NULL,"
    " time TEXT NOT NULL,"
    " data_type INTEGER NOT NULL,"
    " record BLOB NOT NULL,"
    " utc TEXT);"
    "CREATE INDEX IF NOT EXISTS history_by_device ON history(data_id, id);";

constexpr const char kColumns[] = "id, data_id, time, data_type, record, utc";
// A reader of a database not yet migrated.
constexpr const char kColumnsBeforeUtc[] = "id, data_id, time, data_type, record, NULL AS utc";

// The log is checkpointed into the file every this many pages (SQLite's
// default is 1000: 4 MB, more than a small card has to spare; 64 pages
// would write 18 % more a day for the packaged site, 128 pages 8 %), and
// cut back to this size when a checkpoint leaves it larger.
constexpr int kCheckpointPages = 128;
constexpr int64_t kLogLimitBytes = 512 * 1024;
// Given up on a full disk, so that the log can still be checkpointed.
constexpr off_t kReserveBytes = 256 * 1024;

// A writer waits this long for another writer's lock before the save fails;
// polling must not stall behind a stuck reader of the file.
constexpr int kWriterBusyMs = 200;  // the runner retries later with growing waits
constexpr int kReaderBusyMs = 2000;

// Prune looks at the file's size again after this many deletions.
constexpr uint32_t kPruneChunk = 16;
// Rows go in batches: every step that deletes rewrites the first pages of
// the table and of the index and the free-page list, however few rows it
// takes. So age pruning waits until this many rows are old, and size
// pruning, once over the bound, goes on to the slack below it.
constexpr uint32_t kPruneRows = 64;
constexpr uint64_t kSizeSlack = 256 * 1024;  // at most an eighth of the bound

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

HistoryEntry ReadRow(sqlite3_stmt* s) {
  HistoryEntry e;
  e.id = sqlite3_column_int64(s, 0);
  e.dataId = static_cast<uint32_t>(sqlite3_column_int64(s, 1));
  if (const unsigned char* t = sqlite3_column_text(s, 2))
    e.saved = reinterpret_cast<const char*>(t);
  e.dataType = static_cast<int32_t>(sqlite3_column_int64(s, 3));
  if (const unsigned char* t = sqlite3_column_text(s, 5)) e.utc = reinterpret_cast<const char*>(t);
  // A record stored as another type still reads as its bytes.
  const void* blob = sqlite3_column_blob(s, 4);
  const int n = sqlite3_column_bytes(s, 4);
  if (blob != nullptr && n > 0) {
    const auto* bytes = static_cast<const uint8_t*>(blob);
    e.record.assign(bytes, bytes + n);
  }
  return e;
}

bool Digits(const std::string& text, size_t at, size_t n, int& value) {
  if (at + n > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// The file's device and inode, or 0 when there is none.
uint64_t InodeOf(const std::string& path, uint64_t* device = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (device) *device = static_cast<uint64_t>(st.st_dev);
  return static_cast<uint64_t>(st.st_ino);
}

// Removes `path` when it is still the file `inode` on `device`.
void RemoveIfSame(const std::string& path, uint64_t device, uint64_t inode) {
  uint64_t dev = 0;
  if (inode != 0 && InodeOf(path, &dev) == inode && dev == device) ::unlink(path.c_str());
}

// The first 100 bytes of the file SQLite has open, read through its own
// handle: a second descriptor of our own on that file, closed, would drop
// the POSIX locks SQLite holds on it.
bool HeaderIsOurs(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr)
    return false;
  unsigned char header[100] = {};
  if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK) return false;
  const uint32_t id = static_cast<uint32_t>(header[68]) << 24 |
                      static_cast<uint32_t>(header[69]) << 16 |
                      static_cast<uint32_t>(header[70]) << 8 | header[71];
  return std::memcmp(header, "SQLite format 3", 16) == 0 && id == kHistoryApplicationId;
}

// One integer a pragma or a query answers; false when it fails.
bool QueryInt(sqlite3* db, const char* sql, int64_t& value) {
  Statement s(db, sql);
  if (s.get() == nullptr || sqlite3_step(s.get()) != SQLITE_ROW) return false;
  value = sqlite3_column_int64(s.get(), 0);
  return true;
}

std::set<std::string> Names(sqlite3* db, const char* sql) {
  std::set<std::string> names;
  Statement s(db, sql);
  while (s.get() != nullptr && sqlite3_step(s.get()) == SQLITE_ROW)
    if (const unsigned char* t = sqlite3_column_text(s.get(), 0))
      names.insert(reinterpret_cast<const char*>(t));
  return names;
}

}  // namespace

std::unique_ptr<HistoryStore> HistoryStore::Open(const std::string& path, Access access,
                                                 std::string& error) {
  return Open(path, access, HistoryOptions{}, error);
}

std::unique_ptr<HistoryStore> HistoryStore::Open(const std::string& path, Access access,
                                                 const HistoryOptions& options, std::string& error,
                                                 HistoryRefusal* refusal) {
  HistoryRefusal ignored;
  HistoryRefusal& why = refusal ? *refusal : ignored;
  why = HistoryRefusal::Unusable;
  std::unique_ptr<HistoryStore> store(new HistoryStore());
  store->path_ = path;
  store->options_ = options;
  // SQLite opens a FIFO for reading and writing, which does not block, and
  // then waits for ever in its first read.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
    error = "history " + path + ": is a " + (S_ISFIFO(st.st_mode) ? "FIFO" : "socket") +
            "; the history must be a regular file";
    why = HistoryRefusal::Unsafe;
    return nullptr;
  }
  const int flags = access == Access::ReadOnly ? SQLITE_OPEN_READONLY
                                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &store->db_, flags, nullptr) != SQLITE_OK) {
    error = store->Error("cannot open");
    return nullptr;
  }
  sqlite3_extended_result_codes(store->db_, 1);
  sqlite3_busy_timeout(store->db_, access == Access::ReadOnly ? kReaderBusyMs : kWriterBusyMs);

  if (access == Access::ReadWrite) {
    if (!store->OpenWriter(why, error)) return nullptr;
  } else {
    int rc;
    {
      Statement probe(store->db_, "SELECT id, data_id, time, data_type, record FROM history LIMIT 0");
      rc = probe.get() ? sqlite3_step(probe.get()) : SQLITE_ERROR;
    }
    if (rc != SQLITE_DONE) {
      error = store->Error("not a readable history database");
      return nullptr;
    }
    store->hasUtc_ = Names(store->db_, "SELECT name FROM pragma_table_info('history')").count("utc");
  }
  // The file as it is now (the schema made it exist), to notice a deletion
  // or a replacement later.
  if (::stat(path.c_str(), &st) == 0) {
    store->device_ = static_cast<uint64_t>(st.st_dev);
    store->inode_ = static_cast<uint64_t>(st.st_ino);
    store->regular_ = S_ISREG(st.st_mode);
  }
  if (access == Access::ReadWrite) {
    store->walIno_ = InodeOf(path + "-wal");
    store->shmIno_ = InodeOf(path + "-shm");
    store->diskMarked_ = HeaderIsOurs(store->db_);
    store->KeepReserve();
  }
  why = HistoryRefusal::None;
  return store;
}

bool HistoryStore::Exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool HistoryStore::OpenWriter(HistoryRefusal& refusal, std::string& error) {
  // Whose file it is, decided by reading only: nothing is written to a
  // file that is not this history's.
  int64_t applicationId = 0, version = 0;
  if (!QueryInt(db_, "PRAGMA application_id", applicationId) ||
      !QueryInt(db_, "PRAGMA user_version", version)) {
    const int rc = sqlite3_extended_errcode(db_) & 0xff;
    if (rc == SQLITE_NOTADB) refusal = HistoryRefusal::Foreign;
    error = Error(rc == SQLITE_NOTADB ? "not a history database, left as it is" : "cannot use");
    return false;
  }
  const auto fail = [&](const std::string& why) {
    error = "history " + path_ + ": not a history database, left as it is: " + why;
    refusal = HistoryRefusal::Foreign;
    return false;
  };
  if (applicationId != 0 && applicationId != kHistoryApplicationId) {
    char id[24];
    std::snprintf(id, sizeof id, "0x%08llX", static_cast<unsigned long long>(applicationId));
    return fail(std::string("the database of another application (application_id ") + id + ")");
  }
  if (version > kHistorySchemaVersion)
    return fail("schema version " + std::to_string(version) + " of a newer korvane-host");
  const std::set<std::string> tables =
      Names(db_, "SELECT name FROM sqlite_master WHERE type = 'table'");
  bool created = false;
  if (tables.count("history") == 0) {
    // Nothing of another application's, at most the MQTT queue an earlier
    // runner kept in the same file.
    for (const std::string& t : tables)
      if (t != "mqtt_outbox" && t.rfind("sqlite_", 0) != 0)
        return fail("it holds tables of its own (" + t + ") and no history table");
    created = true;
  } else {
    std::set<std::string> columns = Names(db_, "SELECT name FROM pragma_table_info('history')");
    columns.erase("utc");
    if (columns != std::set<std::string>{"id", "data_id", "time", "data_type", "record"})
      return fail("its history table has other columns");
  }
  return Adopt(created, refusal, error);
}

// Write-ahead log, the mark and the schema; a database of version 0
// migrated in the same transaction.
bool HistoryStore::Adopt(bool created, HistoryRefusal& refusal, std::string& error) {
  int rc;
  {
    Statement wal(db_, "PRAGMA journal_mode=WAL");
    rc = wal.get() ? sqlite3_step(wal.get()) : SQLITE_ERROR;
  }
  if (rc != SQLITE_ROW) {
    error = Error("cannot use");
    return false;
  }
  // A window's commit is the only sync it costs, so it is synced: what a
  // power loss takes is then the open window and nothing older. Per-save
  // commits stay unsynced, as they always were; a sync each would wear the
  // card more. secure_delete=FAST: the build's default (on) zeroes every
  // freed page, which doubles what pruning writes.
  const char* sync =
      options_.commitWindow.count() > 0 ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL";
  sqlite3_wal_autocheckpoint(db_, kCheckpointPages);
  const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(kLogLimitBytes);
  if (!Exec(sync) || !Exec("PRAGMA secure_delete=FAST") || !Exec(limit.c_str())) {
    error = Error("cannot use");
    return false;
  }
  const bool hadUtc =
      !created && Names(db_, "SELECT name FROM pragma_table_info('history')").count("utc") > 0;
  std::string migrate = "BEGIN IMMEDIATE;";
  if (!created && !hadUtc) migrate += "ALTER TABLE history ADD COLUMN utc TEXT;";
  migrate += kSchema;
  migrate += "PRAGMA application_id=" + std::to_string(kHistoryApplicationId) + ";";
  migrate += "PRAGMA user_version=" + std::to_string(kHistorySchemaVersion) + ";COMMIT;";
  if (!Exec(migrate.c_str())) {
    error = Error(created ? "cannot create" : "cannot migrate");
    if (sqlite3_get_autocommit(db_) == 0) Exec("ROLLBACK");
    return false;
  }
  // The mark in the file itself, not only in the log: Changed reads it there.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (sqlite3_prepare_v2(
          db_,
          "INSERT INTO history (data_id, time, data_type, record, utc) VALUES (?, ?, ?, ?, ?)", -1,
          &insert_, nullptr) != SQLITE_OK) {
    error = Error("cannot use");
    return false;
  }
  refusal = HistoryRefusal::None;
  return true;
}

void HistoryStore::CloseStatements() {
  sqlite3_finalize(insert_);
  insert_ = nullptr;
}

HistoryStore::~HistoryStore() {
  std::string why;  // a caller that wants to know commits first
  const HistoryChange change = insert_ != nullptr ? Changed(why) : HistoryChange::None;
  if (change != HistoryChange::None) {
    Detach(change);
    return;
  }
  Commit(why);
  CloseStatements();
  sqlite3_close(db_);  // the last connection checkpoints the log into the file
}

HistoryChange HistoryStore::Changed(std::string& why) const {
  why.clear();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    why = "history " + path_ + ": the database file was deleted or moved away (" +
          std::strerror(errno) + ")";
    return HistoryChange::Gone;
  }
  if (static_cast<uint64_t>(st.st_dev) != device_ || static_cast<uint64_t>(st.st_ino) != inode_) {
    why = "history " + path_ + ": the database file was replaced by another file";
    return HistoryChange::Replaced;
  }
  if (!regular_ || db_ == nullptr) return HistoryChange::None;
  if (!diskMarked_) {
    // The mark reaches the file with the first checkpoint: until then
    // there is nothing to compare.
    diskMarked_ = HeaderIsOurs(db_);
    return HistoryChange::None;
  }
  if (HeaderIsOurs(db_)) return HistoryChange::None;
  why = "history " + path_ + ": the database file was overwritten (" +
        (st.st_size == 0 ? std::string("now empty") : std::to_string(st.st_size) + " bytes") +
        ", no longer a history database)";
  return HistoryChange::Overwritten;
}

void HistoryStore::Detach(HistoryChange change) {
  if (db_ == nullptr) return;
  Rollback();
  // Through the descriptor SQLite holds, into the file that was opened:
  // never into what is at the path now. Not into a file written over.
  if (change != HistoryChange::Overwritten && change != HistoryChange::None)
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  // SQLite skips the checkpoint of the last close for a moved file, and
  // then leaves the log by its name for the next file there: neither.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  CloseStatements();
  sqlite3_close(db_);
  db_ = nullptr;
  RemoveIfSame(path_ + "-wal", device_, walIno_);
  RemoveIfSame(path_ + "-shm", device_, shmIno_);
  RemoveIfSame(path_ + "-reserve", device_, reserveIno_);
  walIno_ = shmIno_ = reserveIno_ = 0;
}

bool HistoryStore::Checkpoint(std::string& error) {
  if (open_) return true;  // the window's transaction first
  if (sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
      SQLITE_OK)
    return true;
  error = Error("cannot checkpoint the log");
  return false;
}

bool HistoryStore::HasRoom() const {
  struct statvfs vfs {};
  if (!regular_ || ::statvfs(path_.c_str(), &vfs) != 0) return true;
  const uint64_t room = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return room >= static_cast<uint64_t>(kLogLimitBytes) +
                     (reserveIno_ != 0 ? 0 : static_cast<uint64_t>(kReserveBytes));
}

void HistoryStore::Relieve() {
  RemoveIfSame(path_ + "-reserve", device_, reserveIno_);
  reserveIno_ = 0;
  std::string ignored;
  Checkpoint(ignored);
}

bool HistoryStore::KeepReserve() {
  if (reserveIno_ != 0 || !regular_) return true;
  const std::string path = path_ + "-reserve";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  struct stat st {};
  bool kept = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              (st.st_size >= kReserveBytes || ::posix_fallocate(fd, 0, kReserveBytes) == 0);
  ::close(fd);
  if (kept && ::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == device_)
    reserveIno_ = static_cast<uint64_t>(st.st_ino);
  else
    ::unlink(path.c_str());  // a part of it would only take space
  return reserveIno_ != 0;
}

std::string HistoryStore::Error(const char* what) const {
  return "history " + path_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
}

HistoryStore::TimePoint HistoryStore::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

bool HistoryStore::Begin(std::string& error) {
  // IMMEDIATE: the write lock is taken (or refused) here, so the saves that
  // follow in the window cannot fail for want of it.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = Error("cannot begin a transaction");
    full_ = (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_FULL;
    return false;
  }
  open_ = true;
  began_ = Now();
  uncommitted_ = 0;
  return true;
}

// After a failed statement: SQLite rolls the whole transaction back on some
// errors (a full disk, an I/O error), and the window's saves with it.
bool HistoryStore::Failed(const std::string& what, std::string& error) {
  error = "history " + path_ + ": " + what + ": " + sqlite3_errmsg(db_);
  full_ = (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_FULL;
  if (open_ && sqlite3_get_autocommit(db_) != 0) {
    error += "; the " + std::to_string(uncommitted_) + " saves of the open window were lost";
    open_ = false;
    uncommitted_ = 0;
  }
  return false;
}

bool HistoryStore::Commit(std::string& error) {
  if (!open_) return true;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Failed("cannot commit " + std::to_string(uncommitted_) + " saves", error);
  open_ = false;
  uncommitted_ = 0;
  full_ = false;
  return true;
}

void HistoryStore::Rollback() {
  // SQLite may have rolled back already (after an I/O error): then there is
  // no transaction left, and ROLLBACK says so, which changes nothing.
  if (open_ && sqlite3_get_autocommit(db_) == 0)
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  open_ = false;
  uncommitted_ = 0;
}

bool HistoryStore::CommitIfDue(std::string& error) {
  if (!open_ || Now() - began_ < options_.commitWindow) return true;
  return Commit(error);
}

bool HistoryStore::Append(uint32_t dataId, const std::string& saved, int32_t dataType,
                          const uint8_t* data, size_t size, std::string& error) {
  return Append(dataId, saved, std::string(), dataType, data, size, error);
}

bool HistoryStore::Append(uint32_t dataId, const std::string& saved, const std::string& utc,
                          int32_t dataType, const uint8_t* data, size_t size, std::string& error) {
  if (insert_ == nullptr) {
    error = "history " + path_ + ": cannot save: the database is open read-only";
    return false;
  }
  if (!CommitIfDue(error)) return false;
  if (options_.commitWindow.count() > 0 && !open_ && !Begin(error)) return false;
  sqlite3_stmt* s = insert_;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  sqlite3_bind_int64(s, 1, dataId);
  sqlite3_bind_text(s, 2, saved.c_str(), static_cast<int>(saved.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 3, dataType);
  // zeroblob for an empty record: a null pointer would bind NULL.
  if (size == 0)
    sqlite3_bind_zeroblob(s, 4, 0);
  else
    sqlite3_bind_blob(s, 4, data, static_cast<int>(size), SQLITE_TRANSIENT);
  if (!utc.empty())
    sqlite3_bind_text(s, 5, utc.c_str(), static_cast<int>(utc.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE)
    return Failed("cannot save the record of device " + std::to_string(dataId), error);
  if (open_) ++uncommitted_;
  if (!open_) full_ = false;
  return true;
}

bool HistoryStore::Last(uint32_t dataId, std::optional<HistoryEntry>& entry, std::string& error) {
  entry.reset();
  HistoryQuery q;
  q.dataId = dataId;
  q.last = 1;
  return Visit(
      q,
      [&](const HistoryEntry& e) {
        entry = e;
        return false;
      },
      error);
}

bool HistoryStore::Visit(const HistoryQuery& query,
                         const std::function<bool(const HistoryEntry&)>& visit,
                         std::string& error) {
  const char* columns = hasUtc_ ? kColumns : kColumnsBeforeUtc;
  std::string sql = std::string("SELECT ") + columns + " FROM history WHERE data_id = ?1";
  if (!query.since.empty()) sql += " AND time >= ?2";
  if (query.last > 0) {
    sql = std::string("SELECT ") + kColumns + " FROM (" + sql +
          " ORDER BY id DESC LIMIT ?3) ORDER BY id";
  } else {
    sql += " ORDER BY id";
  }
  Statement s(db_, sql);
  if (s.get() == nullptr) {
    error = Error("cannot read");
    return false;
  }
  sqlite3_bind_int64(s.get(), 1, query.dataId);
  if (!query.since.empty())
    sqlite3_bind_text(s.get(), 2, query.since.c_str(), static_cast<int>(query.since.size()),
                      SQLITE_TRANSIENT);
  if (query.last > 0) {
    const uint64_t limit = std::min<uint64_t>(query.last, INT64_MAX);
    sqlite3_bind_int64(s.get(), 3, static_cast<sqlite3_int64>(limit));
  }
  for (;;) {
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return true;
    if (rc != SQLITE_ROW) {
      error = Error("cannot read");
      return false;
    }
    if (!visit(ReadRow(s.get()))) return true;
  }
}

bool HistoryStore::UsedBytes(uint64_t& bytes) {
  Statement s(db_,
              "SELECT (page_count - freelist_count) * page_size"
              " FROM pragma_page_count, pragma_freelist_count, pragma_page_size");
  if (s.get() == nullptr || sqlite3_step(s.get()) != SQLITE_ROW) return false;
  bytes = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
  return true;
}

// The next rows that may go, in id order after `after`: old ones, or any
// while the file is `over` its size, but never a device's newest row. Stops
// at the first row that must stay.
bool HistoryStore::CollectPrunable(int64_t& after, const std::string& cutoff, bool over,
                                   uint32_t limit, std::vector<int64_t>& ids, std::string& error) {
  Statement rows(db_, "SELECT id, data_id, time FROM history WHERE id > ?1 ORDER BY id");
  Statement newest(db_, "SELECT max(id) FROM history WHERE data_id = ?1");
  if (rows.get() == nullptr || newest.get() == nullptr) {
    error = Error("cannot prune");
    return false;
  }
  sqlite3_bind_int64(rows.get(), 1, after);
  while (ids.size() < limit) {
    const int rc = sqlite3_step(rows.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      error = Error("cannot prune");
      return false;
    }
    const int64_t id = sqlite3_column_int64(rows.get(), 0);
    const unsigned char* time = sqlite3_column_text(rows.get(), 2);
    const bool old =
        !cutoff.empty() && (time == nullptr || cutoff > reinterpret_cast<const char*>(time));
    if (!old && !over) break;
    sqlite3_reset(newest.get());
    sqlite3_bind_int64(newest.get(), 1, sqlite3_column_int64(rows.get(), 1));
    if (sqlite3_step(newest.get()) != SQLITE_ROW) {
      error = Error("cannot prune");
      return false;
    }
    after = id;
    if (id != sqlite3_column_int64(newest.get(), 0)) ids.push_back(id);
  }
  return true;
}

bool HistoryStore::DeleteRows(const std::vector<int64_t>& ids, std::string& error) {
  Statement del(db_, "DELETE FROM history WHERE id = ?1");
  if (del.get() == nullptr) return Failed("cannot prune", error);
  for (const int64_t id : ids) {
    sqlite3_reset(del.get());
    sqlite3_bind_int64(del.get(), 1, id);
    if (sqlite3_step(del.get()) != SQLITE_DONE) return Failed("cannot prune", error);
  }
  return true;
}

// The time before which rows are old, or "" when fewer than kPruneRows
// rows are (nothing to do by age yet) at the start of a batch.
bool HistoryStore::AgeCutoff(uint32_t keepDays, const boost::posix_time::ptime& now,
                             std::string& cutoff, std::string& error) {
  cutoff.clear();
  if (keepDays == 0) return true;
  const std::string limit = HistoryTimeText(now - boost::gregorian::days(keepDays));
  if (pruneUnfinished_) {  // the last step ran out of budget: no new batch to wait for
    cutoff = limit;
    return true;
  }
  Statement s(db_, "SELECT time FROM history ORDER BY id LIMIT 1 OFFSET ?1");
  if (s.get() == nullptr) {
    error = Error("cannot prune");
    return false;
  }
  sqlite3_bind_int64(s.get(), 1, kPruneRows - 1);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) {
    error = Error("cannot prune");
    return false;
  }
  const unsigned char* time = sqlite3_column_text(s.get(), 0);
  if (time == nullptr || limit > reinterpret_cast<const char*>(time)) cutoff = limit;
  return true;
}

bool HistoryStore::Prune(uint32_t keepDays, uint64_t maxBytes, uint32_t budget,
                         const boost::posix_time::ptime& now, HistoryPruned& pruned,
                         std::string& error) {
  pruned = HistoryPruned{};
  if (insert_ == nullptr) {
    error = "history " + path_ + ": cannot prune: the database is open read-only";
    return false;
  }
  std::string cutoff;
  uint64_t used = 0;
  if (!AgeCutoff(keepDays, now, cutoff, error)) return false;
  if (!UsedBytes(used)) {
    error = Error("cannot prune");
    return false;
  }
  const uint64_t target = maxBytes - std::min(maxBytes / 8, kSizeSlack);
  const bool bySize = maxBytes > 0 && (used > maxBytes || (pruneUnfinished_ && used > target));
  const bool own = !open_ && options_.commitWindow.count() == 0;  // no window to join
  int64_t after = 0;                                              // rows up to this id were seen
  bool ok = true;
  while (ok && pruned.rows < budget) {
    std::vector<int64_t> ids;
    const auto limit = static_cast<uint32_t>(std::min<uint64_t>(kPruneChunk, budget - pruned.rows));
    ok = CollectPrunable(after, cutoff, bySize && used > target, limit, ids, error) &&
         (ids.empty() || open_ || Begin(error)) && DeleteRows(ids, error);
    if (!ok || ids.empty()) break;
    pruned.rows += ids.size();
    if (!UsedBytes(used)) {
      error = Error("cannot prune");
      ok = false;
    }
  }
  pruned.done = ok && pruned.rows < budget;
  pruneUnfinished_ = !pruned.done;
  // What was deleted before a failure stays deleted.
  std::string commitError;
  if (own && !Commit(commitError) && ok) {
    error = commitError;
    ok = false;
  }
  if (ok && !UsedBytes(pruned.usedBytes)) {
    error = Error("cannot prune");
    ok = false;
  }
  return ok;
}

std::string HistoryUtcText(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000 - (ms.count() % 1000 < 0));
  const int milli = static_cast<int>(((ms.count() % 1000) + 1000) % 1000);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milli);
  return text;
}

HistoryStamp HistoryStampOf(std::chrono::system_clock::time_point t) {
  HistoryStamp stamp;
  stamp.utc = HistoryUtcText(t);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t seconds = static_cast<std::time_t>(ms.count() / 1000 - (ms.count() % 1000 < 0));
  std::tm local{};
  if (::localtime_r(&seconds, &local) != nullptr)
    stamp.local = HistoryTimeText(boost::posix_time::ptime_from_tm(local));
  return stamp;
}

std::string HistoryTimeText(const boost::posix_time::ptime& t) {
  if (t.is_special()) return {};
  const auto d = t.date();
  const auto tod = t.time_of_day();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(d.year()),
                static_cast<int>(d.month().as_number()), static_cast<int>(d.day()),
                static_cast<int>(tod.hours()), static_cast<int>(tod.minutes()),
                static_cast<int>(tod.seconds()));
  return text;
}

bool ParseHistoryTime(const std::string& text, std::string& stored) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d))
    return false;
  if (text.size() > 10) {
    if ((text[10] != ' ' && text[10] != 'T') || !Digits(text, 11, 2, h) || text.size() < 16 ||
        text[13] != ':' || !Digits(text, 14, 2, mi))
      return false;
    if (text.size() > 16 && (text[16] != ':' || !Digits(text, 17, 2, s) || text.size() != 19))
      return false;
  }
  if (h > 23 || mi > 59 || s > 59) return false;
  try {
    const boost::posix_time::ptime t(boost::gregorian::date(y, mo, d),
                                     boost::posix_time::time_duration(h, mi, s));
    stored = HistoryTimeText(t);
    return !stored.empty();
  } catch (const std::exception&) {
    return false;  // no such day
  }
}

boost::posix_time::ptime HistoryTime(const std::string& stored) {
  std::string normal;
  if (stored.size() != 19 || !ParseHistoryTime(stored, normal) || normal != stored)
    return boost::posix_time::ptime();
  return boost::posix_time::time_from_string(stored);
}

}  // namespace host
