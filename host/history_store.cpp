#include "host/history_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {
namespace {

constexpr const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY,"
    " data_id INTEGER NOT NULL,"
    " time TEXT NOT NULL,"
    " data_type INTEGER NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_by_device ON history(data_id, id);";

constexpr const char kColumns[] = "id, data_id, time, data_type, record";

// A writer waits this long for another writer's lock before the save fails;
// polling must not stall behind a stuck reader of the file.
constexpr int kWriterBusyMs = 200;  // the runner retries later with growing waits
constexpr int kReaderBusyMs = 2000;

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

}  // namespace

std::unique_ptr<HistoryStore> HistoryStore::Open(const std::string& path, Access access,
                                                 std::string& error) {
  std::unique_ptr<HistoryStore> store(new HistoryStore());
  store->path_ = path;
  const int flags = access == Access::ReadOnly ? SQLITE_OPEN_READONLY
                                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &store->db_, flags, nullptr) != SQLITE_OK) {
    error = store->Error("cannot open");
    return nullptr;
  }
  sqlite3_extended_result_codes(store->db_, 1);
  sqlite3_busy_timeout(store->db_, access == Access::ReadOnly ? kReaderBusyMs : kWriterBusyMs);

  if (access == Access::ReadWrite) {
    // journal_mode answers with the mode in force: a file that is not a
    // database fails here, before anything is written to it.
    int rc;
    {
      Statement wal(store->db_, "PRAGMA journal_mode=WAL");
      rc = wal.get() ? sqlite3_step(wal.get()) : SQLITE_ERROR;
    }
    if (rc != SQLITE_ROW) {
      error = store->Error("cannot use");
      return nullptr;
    }
    if (sqlite3_exec(store->db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) !=
            SQLITE_OK ||
        sqlite3_exec(store->db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      error = store->Error("cannot use");
      return nullptr;
    }
    if (sqlite3_prepare_v2(
            store->db_,
            "INSERT INTO history (data_id, time, data_type, record) VALUES (?, ?, ?, ?)", -1,
            &store->insert_, nullptr) != SQLITE_OK) {
      error = store->Error("cannot use");
      return nullptr;
    }
  } else {
    int rc;
    {
      Statement probe(store->db_, std::string("SELECT ") + kColumns + " FROM history LIMIT 0");
      rc = probe.get() ? sqlite3_step(probe.get()) : SQLITE_ERROR;
    }
    if (rc != SQLITE_DONE) {
      error = store->Error("not a readable history database");
      return nullptr;
    }
  }
  // The file as it is now (the schema made it exist), to notice a deletion
  // or a replacement later.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    store->device_ = static_cast<uint64_t>(st.st_dev);
    store->inode_ = static_cast<uint64_t>(st.st_ino);
  }
  return store;
}

HistoryStore::~HistoryStore() {
  sqlite3_finalize(insert_);
  sqlite3_close(db_);  // the last connection checkpoints the log into the file
}

std::string HistoryStore::Moved() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0)
    return "history " + path_ + ": the database file was deleted (" + std::strerror(errno) + ")";
  if (static_cast<uint64_t>(st.st_dev) != device_ || static_cast<uint64_t>(st.st_ino) != inode_)
    return "history " + path_ + ": the database file was replaced by another file";
  return {};
}

std::string HistoryStore::Error(const char* what) const {
  return "history " + path_ + ": " + what + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
}

bool HistoryStore::Append(uint32_t dataId, const std::string& saved, int32_t dataType,
                          const uint8_t* data, size_t size, std::string& error) {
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
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) {
    error = "history " + path_ + ": cannot save the record of device " + std::to_string(dataId) +
            ": " + sqlite3_errmsg(db_);
    return false;
  }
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
  std::string sql = std::string("SELECT ") + kColumns + " FROM history WHERE data_id = ?1";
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
