// The runner's history database writer: the records the devices save go
// into a bounded queue and from there into the database, in order.
//
// What is kept and how it is written follows the site's history settings:
// one record of a device a period plus every record whose set of active
// alarms changed (the others are skipped); the saves of a commit window
// written as one transaction when the window has passed; and old rows
// deleted in bounded steps. The window's saves wait in the queue, in
// memory, and the writer's own thread writes them, so a round never waits
// for the card and the database's write lock is held only while a window
// is written (the MQTT queue beside it writes in between). Without a
// window each save is written and committed at once, on the saving thread.
//
// A database that cannot be used is reported and the run goes on: the
// records wait in the queue (at most kHistoryQueue, the oldest dropped
// beyond that) and the open is tried again with growing waits; the failure
// is said once, and the return to working once. A full disk gives up the
// store's reserve and checkpoints the log, and the queue is written once
// there is room.
//
// The database is only ever written in a file of its own (see
// HistoryStore): a file put at its path, or the file overwritten, is left
// as it is and the history goes on in a new database beside it
// (history.db -> history-2.db, -3, ...); a deleted one is started again at
// the same path. At start-up the first of those names that is free or a
// history database is taken. Thread-safe: the line threads save side by
// side.
#pragma once

#include "host/history_store.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::runner {

// Records kept while the history database cannot take them (about 270 KB):
// four minutes of rounds at one a second.
constexpr size_t kHistoryQueue = 256;
// A commit window is written early once this many records wait in it.
constexpr size_t kWindowRecords = kHistoryQueue / 2;

// What the writer keeps, and how it writes it. All zero: every record, each
// save its own commit, nothing deleted.
struct HistoryKeeping {
  using Duration = std::chrono::steady_clock::duration;
  Duration every{0};      // one record of a device in this period
  Duration window{0};     // the saves of this long are one transaction
  uint32_t keepDays = 0;  // rows older are deleted
  uint64_t maxBytes = 0;  // the oldest rows are deleted beyond this
};

class HistoryWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Where failures go.
  struct Report {
    // Every failure, with its reason: the runner's "error" event.
    std::function<void(const std::string& detail)> failure;
    // A line on standard error: a new kind of failure, the return to
    // working, what was lost at the end.
    std::function<void(const std::string& text)> line;
  };

  using Keeping = HistoryKeeping;

  struct Figures {
    uint64_t saved = 0;    // records in the database (committed, with a window)
    uint64_t failed = 0;   // attempts to append or commit that failed
    uint64_t lost = 0;     // records dropped from a full queue or left at the end
    uint64_t skipped = 0;  // records left out by the period
    uint64_t pruned = 0;   // old rows deleted
  };

  // What Save returns for a record that the period leaves out.
  static constexpr size_t kSkipped = std::numeric_limits<size_t>::max();

  // `path` as given; Open() makes it absolute. `now` is the clock of the
  // period, the window and the waits between attempts.
  HistoryWriter(std::string path, Report report,
                std::function<Clock::time_point()> now = Clock::now, Keeping keeping = {});
  // Stops the writer's thread; what is still queued then is not written
  // (Finish writes it).
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // Opens the database, before any working directory takes effect, so that
  // the reopens later find the same file.
  void Open();
  // The names a database is tried at: n = 1 is `path` itself, then
  // "DIR/STEM-n.EXT" (history.db -> history-2.db).
  static std::string Beside(const std::string& path, int n);
  // Starts the writer's thread, which calls Maintain() about once a second
  // (and at once when a window fills up).
  void Start();
  // One step of the work between rounds: writes a window that is due (or
  // full) and deletes a bounded number of old rows when that is due.
  void Maintain();
  // Whether the database is open now.
  bool isOpen() const;
  // The database file in use (or to be opened next).
  std::string path() const;

  // Offers a record saved now, with the device's active alarms then.
  // Returns kSkipped when the period leaves it out; otherwise the records
  // waiting for a database that failed (0: this one is stored, or with a
  // window joined the window that is written within its length).
  size_t Save(uint32_t dataId, int32_t type, const std::vector<uint8_t>& bytes,
              const std::vector<std::string>& alarms = {});

  // The device's last saved record (none when there is none); false when
  // the database is not open or cannot say (reported as a failure).
  bool Last(uint32_t dataId, std::optional<host::HistoryEntry>& last);

  // At the end of the run: the thread stopped, one more attempt at once
  // (the open window committed), and what is still queued then is lost and
  // said so.
  void Finish();

  Figures figures() const;

 private:
  struct PendingRecord {
    uint32_t dataId;
    std::string saved;
    std::string utc;
    int32_t type;
    std::vector<uint8_t> bytes;
    Clock::time_point queued;  // the start of its window
  };
  // A device's last kept record: when the next one is due, and its alarms.
  struct Kept {
    Clock::time_point next;
    std::vector<std::string> alarms;
  };

  bool windowed() const { return keeping_.window.count() > 0; }
  bool pruning() const { return keeping_.keepDays > 0 || keeping_.maxBytes > 0; }

  // With mutex_ held.
  bool Keep(uint32_t dataId, const std::vector<std::string>& alarms, Clock::time_point now);
  void Queue(PendingRecord record);
  void Say(const std::string& error);
  void Dropped();
  bool WindowDue(Clock::time_point now) const;

  // With storeMutex_ held. Flush writes the queued records in order while
  // the database takes them (a window's as one transaction); it reopens the
  // database (and notices a deleted or replaced file) at the retry time, or
  // at once when `final`.
  void Flush(bool final);
  void FlushEach();
  void FlushWindow();
  bool OpenStore(std::string& error);
  bool Reopen();
  // Whether the store's file is still its own; otherwise the store is
  // detached, the next one opened and that said.
  bool CheckFile();
  void Said(const std::string& text);  // an event and a line, not a failure
  void AfterFailure();
  void RetryLater();
  void Saved();
  // One bounded step of deleting old rows; false when it failed (reported).
  bool PruneStep(uint32_t budget);
  void Failed(const std::string& error);
  void Stop();

  std::string path_;  // as configured
  Report report_;
  std::function<Clock::time_point()> now_;
  Keeping keeping_;

  // The database side; taken before mutex_ when both are.
  mutable std::mutex storeMutex_;
  std::unique_ptr<host::HistoryStore> store_;
  std::string current_;  // the file in use: path_ or one beside it
  int candidate_ = 0;    // its number for Beside; 0 before the first open
  bool moveOn_ = false;  // the current name is not to be used again
  bool fullSpell_ = false;  // the disk was full in the failing spell
  Clock::time_point retry_{};
  Clock::time_point nextCheckpoint_{}, nextReserve_{};
  int waitMs_ = 0;
  Clock::time_point nextPrune_{};
  bool pruneUnfinished_ = false;
  std::string pruneError_;  // the last pruning failure said

  mutable std::mutex mutex_;  // everything below
  std::string error_;         // the last failure, "" while saves work
  bool dropSaid_ = false;     // the drops of this failing spell were said
  std::string shown_;         // current_, for the lines said under mutex_ alone
  // Records not yet in the database, oldest first; at most kHistoryQueue.
  std::deque<PendingRecord> queue_;
  std::map<uint32_t, Kept> kept_;
  Figures figures_;
  std::condition_variable wake_;  // the thread: a full window, or the stop
  bool full_ = false, stopping_ = false;
  std::thread thread_;
};

}  // namespace korvane::runner
