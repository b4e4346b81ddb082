// The host's device history on disk: every record a device saves, with its
// data id, the local time of the save and the data type of the device's
// publications, in one SQLite database (write-ahead log, so a reader never
// blocks the writer that polls).
//
// Every error names the database file and what SQLite said; nothing here
// throws.
#pragma once

#include "host/framework.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace host {

struct HistoryEntry {
  int64_t id = 0;  // insertion order
  uint32_t dataId = 0;
  std::string saved;     // local time of the save, "YYYY-MM-DD HH:MM:SS"
  int32_t dataType = 0;  // the device's publication type, 0 when unknown
  std::vector<uint8_t> record;
};

struct HistoryQuery {
  uint32_t dataId = 0;
  std::string since;  // "" or a stored time text: saved at or after it
  uint64_t last = 0;  // 0: every match; K: the last K matches
};

class HOST_API HistoryStore {
 public:
  enum class Access {
    ReadWrite,  // created when missing, schema added when missing
    ReadOnly,   // must exist and hold the history table
  };

  // Nullptr with the reason in `error` when the file cannot be opened or is
  // not a usable history database.
  static std::unique_ptr<HistoryStore> Open(const std::string& path, Access access,
                                            std::string& error);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  bool Append(uint32_t dataId, const std::string& saved, int32_t dataType, const uint8_t* data,
              size_t size, std::string& error);

  // The last record saved for the device: true with `entry` empty when there
  // is none, false with `error` when the database cannot be read.
  bool Last(uint32_t dataId, std::optional<HistoryEntry>& entry, std::string& error);

  // Calls `visit` for each match, oldest first, until it returns false.
  // False with `error` when the database cannot be read; the entries
  // visited before the error stay visited.
  bool Visit(const HistoryQuery& query, const std::function<bool(const HistoryEntry&)>& visit,
             std::string& error);

  const std::string& path() const { return path_; }

  // "" while the path still names the file that was opened; otherwise what
  // happened to it (deleted, or replaced by another file).
  std::string Moved() const;

 private:
  HistoryStore() = default;
  std::string Error(const char* what) const;

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  uint64_t device_ = 0, inode_ = 0;  // of the file opened
};

// The stored form of a local time, whole seconds: 2024-03-05 07:04:09.
HOST_API std::string HistoryTimeText(const boost::posix_time::ptime& t);

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" (a "T" may
// stand for the space) into the stored form; false when it is not a valid
// local time of that shape.
HOST_API bool ParseHistoryTime(const std::string& text, std::string& stored);

// The stored form back as a time; not-a-date-time when it is not one.
HOST_API boost::posix_time::ptime HistoryTime(const std::string& stored);

}  // namespace host
