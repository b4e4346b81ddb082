// The runner's history database writer: the records the devices save go
// into a bounded queue and from there into the database, in order.
//
// A database that cannot be used is reported and the run goes on: the
// records wait in the queue (at most kHistoryQueue, the oldest dropped
// beyond that) and the open is tried again with growing waits. A database
// file deleted or replaced under the runner is noticed, and a new one is
// opened at the same path. Thread-safe: the line threads save side by side.
#pragma once

#include "host/history_store.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::runner {

// Records kept while the history database cannot take them (about 270 KB):
// four minutes of rounds at one a second.
constexpr size_t kHistoryQueue = 256;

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

  struct Figures {
    uint64_t saved = 0;   // records in the database
    uint64_t failed = 0;  // attempts to append that failed
    uint64_t lost = 0;    // records dropped from a full queue or left at the end
  };

  // `path` as given; Open() makes it absolute.
  HistoryWriter(std::string path, Report report,
                std::function<Clock::time_point()> now = Clock::now);

  // Opens the database, before any working directory takes effect, so that
  // the reopens later find the same file.
  void Open();
  // Whether the database is open now.
  bool isOpen() const;
  const std::string& path() const { return path_; }

  // Queues a record saved now and writes what the database takes. Returns
  // the records still waiting (0: this one is stored).
  size_t Save(uint32_t dataId, int32_t type, const std::vector<uint8_t>& bytes);

  // The device's last saved record (none when there is none); false when
  // the database is not open or cannot say (reported as a failure).
  bool Last(uint32_t dataId, std::optional<host::HistoryEntry>& last);

  // At the end of the run: one more attempt at once, and what is still
  // queued then is lost and said so.
  void Finish();

  Figures figures() const;

 private:
  struct PendingRecord {
    uint32_t dataId;
    std::string saved;
    int32_t type;
    std::vector<uint8_t> bytes;
  };

  // Writes the queued records in order while the database takes them;
  // reopens it (and notices a deleted or replaced file) at the retry time,
  // or at once when `final`. Called with mutex_ held.
  void Flush(bool final);
  bool Reopen();
  void Failed(const std::string& error);
  void RetryLater();

  std::string path_;
  Report report_;
  std::function<Clock::time_point()> now_;

  mutable std::mutex mutex_;  // everything below
  std::unique_ptr<host::HistoryStore> store_;
  std::string error_;  // the last failure said, "" while saves work
  // Records not yet in the database, oldest first; at most kHistoryQueue.
  std::deque<PendingRecord> queue_;
  Clock::time_point retry_{};
  int waitMs_ = 0;
  Figures figures_;
};

}  // namespace korvane::runner
