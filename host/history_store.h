// The host's device history on disk: every record a device saves, with its
// data id, the local time of the save and the data type of the device's
// publications, in one SQLite database (write-ahead log, so a reader never
// blocks the writer that polls).
//
// On flash, what wears the card is the number of commits more than the
// bytes of the rows: each commit rewrites the log's last page, a page of the
// index and the pages of the shared-memory index beside the log. A commit
// window gathers the saves of that many seconds into one transaction; Prune
// keeps the file within an age and a size by deleting the oldest rows, so
// that new rows reuse the freed pages.
//
// One caller at a time (one thread, or under the caller's lock): Append,
// Commit, CommitIfDue, Prune and the reads share one connection. Every
// error names the database file and what SQLite said; nothing here throws.
//
// A writer writes only into a file that is its own: one it created, or a
// history database of this schema that it adopted at open, marked with
// kHistoryApplicationId in the header. A file put in its place later (or
// the file overwritten) is never written, and the write-ahead log is never
// left where another file could meet it (Changed, Detach).
//
// On a small card the log is kept small (checkpointed every 128 pages and
// cut back to 512 KiB) and a reserve file of 256 KiB beside the database is
// given up when the disk is full (Relieve), so that the log can still be
// checkpointed into the file and its space taken back.
#pragma once

#include "host/framework.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace host {

// The database header's application_id of a history database: "KVHS".
constexpr uint32_t kHistoryApplicationId = 0x4B564853;
// Its user_version: 1 has the `utc` column; 0 (or none) is the schema before it.
constexpr int kHistorySchemaVersion = 1;

struct HistoryEntry {
  int64_t id = 0;  // insertion order
  uint32_t dataId = 0;
  std::string saved;     // local time of the save, "YYYY-MM-DD HH:MM:SS"
  std::string utc;       // UTC time of the save, "YYYY-MM-DDTHH:MM:SS.mmmZ"; "" when not known
  int32_t dataType = 0;  // the device's publication type, 0 when unknown
  std::vector<uint8_t> record;
};

struct HistoryQuery {
  uint32_t dataId = 0;
  std::string since;  // "" or a stored time text: saved at or after it
  uint64_t last = 0;  // 0: every match; K: the last K matches
};

struct HistoryOptions {
  // 0: each Append is its own transaction, as the store always did
  // (synchronous=NORMAL: a killed process loses nothing, a power loss the
  // commits the kernel had not written yet). Otherwise the saves of one window are
  // one transaction, committed by the first Append or CommitIfDue once the
  // window has passed since it began, and each commit is synced
  // (synchronous=FULL): a power loss or a SIGKILL loses at most the saves of
  // the open window.
  std::chrono::milliseconds commitWindow{0};
  // The clock the window is measured on; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// What one Prune call did.
struct HistoryPruned {
  uint64_t rows = 0;       // rows deleted
  bool done = true;        // false: the budget ran out with rows still to delete
  uint64_t usedBytes = 0;  // pages in use afterwards, in bytes (free pages not counted)
};

// Why a writer's open failed.
enum class HistoryRefusal {
  None,
  Unusable,  // cannot be opened or used now (a missing folder, a lock, a full disk): try again
  Foreign,   // the file is not this history's (not a database, another application's, another
             // schema): it is never written
  Unsafe,    // a FIFO or a socket: opening it could block for ever
};

// What became of the file a writer opened.
enum class HistoryChange {
  None,
  Gone,         // no file at the path any more (deleted, or moved away)
  Replaced,     // another file at the path
  Overwritten,  // the same file, but no longer this history's database (truncated, written over)
};

class HOST_API HistoryStore {
 public:
  enum class Access {
    // Created when missing or empty (marked, schema version 1); a history
    // database of the schema before it is adopted and migrated: marked,
    // and the `utc` column added (NULL in the rows it holds).
    ReadWrite,
    ReadOnly,  // must exist and hold the history table; never changed
  };

  // Nullptr with the reason in `error` when the file cannot be opened or is
  // not a usable history database; a writer's `refusal` says which. The
  // options only matter to a writer.
  static std::unique_ptr<HistoryStore> Open(const std::string& path, Access access,
                                            std::string& error);
  static std::unique_ptr<HistoryStore> Open(const std::string& path, Access access,
                                            const HistoryOptions& options, std::string& error,
                                            HistoryRefusal* refusal = nullptr);
  // Commits the open window (a clean stop keeps every save); a file that
  // Changed meanwhile is left as Detach leaves it.
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // With a commit window, a window that is due is committed first: when that
  // fails, this record is not saved (false), and the window stays open for
  // the next try unless SQLite rolled it back, which `error` then says.
  bool Append(uint32_t dataId, const std::string& saved, int32_t dataType, const uint8_t* data,
              size_t size, std::string& error);
  // The same with the UTC time of the save ("" stores NULL).
  bool Append(uint32_t dataId, const std::string& saved, const std::string& utc, int32_t dataType,
              const uint8_t* data, size_t size, std::string& error);

  // Commits the open window, if any (a clean stop, or before handing the
  // file to someone else).
  bool Commit(std::string& error);
  // Commits the open window once it is due; cheap otherwise. Called between
  // rounds, so that the last saves of a quiet device do not wait for its
  // next one.
  bool CommitIfDue(std::string& error);
  // Saves appended since the last commit (0 without a window).
  uint64_t Uncommitted() const { return uncommitted_; }
  // Drops the open window with its saves and deletions, for a caller that
  // still holds them and writes them again later; nothing without one.
  void Rollback();

  // One bounded step of keeping the file small: deletes, oldest first (id
  // order) and at most `budget` rows, the rows saved before `now` less
  // `keepDays` days (0: no age limit; `time` compared as text, and the walk
  // stops at the first younger row), then, while the pages in use exceed
  // `maxBytes` (0: no size limit), the oldest rows. The newest row of each
  // device is never deleted: the runner reloads it at start-up. Freed pages
  // are reused by later saves, so the file stops growing at about
  // `maxBytes`; it never shrinks. The deletions join the open window (or are
  // a transaction of their own without one). Same connection and thread as
  // Append, between rounds: a second connection would wait for the window's
  // write lock.
  bool Prune(uint32_t keepDays, uint64_t maxBytes, uint32_t budget,
             const boost::posix_time::ptime& now, HistoryPruned& pruned, std::string& error);

  // Reads on a writer see its own uncommitted saves (they are in the same
  // transaction); other connections see only what was committed.

  // The last record saved for the device: true with `entry` empty when there
  // is none, false with `error` when the database cannot be read.
  bool Last(uint32_t dataId, std::optional<HistoryEntry>& entry, std::string& error);

  // Calls `visit` for each match, oldest first, until it returns false.
  // False with `error` when the database cannot be read; the entries
  // visited before the error stay visited.
  bool Visit(const HistoryQuery& query, const std::function<bool(const HistoryEntry&)>& visit,
             std::string& error);

  const std::string& path() const { return path_; }

  // What became of the file (a stat and a read of its header: cheap
  // enough for every write), with `why` in words when something did.
  HistoryChange Changed(std::string& why) const;
  // Closes the database without writing anything to what is at the path
  // now: the open window is dropped; unless the file itself was
  // overwritten, the log is first checkpointed into the file that was
  // opened (through its descriptor: a moved file gets its last commits);
  // then the log, its index and the reserve are removed from beside the
  // path while they are still the ones this store made, so that SQLite
  // never applies them to another file. Only the destructor may follow.
  void Detach(HistoryChange change);

  // Checkpoints the log into the file and cuts it to 0 bytes; false (the
  // log as it was) while a reader holds it or the disk cannot take it.
  bool Checkpoint(std::string& error);
  // After a full disk: the reserve file is given up and the log
  // checkpointed, so that the next try has the space of both.
  void Relieve();
  // Whether the last failed statement found the disk full.
  bool full() const { return full_; }
  // Makes the reserve file when it is missing and the disk has room
  // (after a Relieve, once saves work again); whether it is there (always
  // true for a file that is not a regular one, which has none).
  bool KeepReserve();
  bool hasReserve() const { return reserveIno_ != 0; }
  // Whether the disk has room for the reserve (when it is missing) and a
  // log of its usual size besides: a full disk has room again.
  bool HasRoom() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  HistoryStore() = default;
  std::string Error(const char* what) const;
  bool OpenWriter(HistoryRefusal& refusal, std::string& error);
  bool Adopt(bool created, HistoryRefusal& refusal, std::string& error);
  bool Exec(const char* sql);
  void CloseStatements();
  TimePoint Now() const;
  bool Begin(std::string& error);
  bool Failed(const std::string& what, std::string& error);
  bool UsedBytes(uint64_t& bytes);
  bool AgeCutoff(uint32_t keepDays, const boost::posix_time::ptime& now, std::string& cutoff,
                 std::string& error);
  bool CollectPrunable(int64_t& after, const std::string& cutoff, bool over, uint32_t limit,
                       std::vector<int64_t>& ids, std::string& error);
  bool DeleteRows(const std::vector<int64_t>& ids, std::string& error);

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  uint64_t device_ = 0, inode_ = 0;  // of the file opened
  uint64_t walIno_ = 0, shmIno_ = 0, reserveIno_ = 0;  // beside it, as this store made them
  bool hasUtc_ = true;  // the schema has the utc column (a reader of an older file: no)
  bool regular_ = false;             // a regular file: its header is compared
  mutable bool diskMarked_ = false;  // the file's own header carries the mark
  bool full_ = false;
  HistoryOptions options_;
  bool open_ = false;  // a window's transaction is open
  TimePoint began_{};
  uint64_t uncommitted_ = 0;
  bool pruneUnfinished_ = false;  // the last Prune ran out of budget
};

// The UTC column's form of an instant, milliseconds: 2024-03-04T23:04:09.120Z.
HOST_API std::string HistoryUtcText(std::chrono::system_clock::time_point t);
// A save's two times from one reading of the clock: the local time in the
// stored form of `time` and the UTC text.
struct HistoryStamp {
  std::string local, utc;
};
HOST_API HistoryStamp HistoryStampOf(std::chrono::system_clock::time_point t);

// The stored form of a local time, whole seconds: 2024-03-05 07:04:09.
HOST_API std::string HistoryTimeText(const boost::posix_time::ptime& t);

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" (a "T" may
// stand for the space) into the stored form; false when it is not a valid
// local time of that shape.
HOST_API bool ParseHistoryTime(const std::string& text, std::string& stored);

// The stored form back as a time; not-a-date-time when it is not one.
HOST_API boost::posix_time::ptime HistoryTime(const std::string& stored);

}  // namespace host
