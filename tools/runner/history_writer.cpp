#include "tools/runner/history_writer.h"

#include "host/clock.h"

#include <algorithm>
#include <filesystem>

namespace korvane::runner {

namespace {

// How often the writer's thread looks at the window and the pruning.
constexpr std::chrono::seconds kTick{1};
// Without a window, how often the old rows are looked at (a step that
// finds fewer than a batch of them writes nothing).
constexpr std::chrono::seconds kPruneEvery{60};
// Rows deleted at most in one step: about a millisecond of work each 200.
constexpr uint32_t kPruneBudget = 256;

}  // namespace

HistoryWriter::HistoryWriter(std::string path, Report report,
                             std::function<Clock::time_point()> now, Keeping keeping)
    : path_(std::move(path)), report_(std::move(report)), now_(std::move(now)), keeping_(keeping) {}

HistoryWriter::~HistoryWriter() { Stop(); }

void HistoryWriter::Open() {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path_, ec);
  if (!ec) path_ = absolute.string();
  std::lock_guard<std::mutex> lock(storeMutex_);
  std::string error;
  if (OpenStore(error)) return;
  Failed(error + "; records are queued and the open is tried again");
  RetryLater();
}

bool HistoryWriter::OpenStore(std::string& error) {
  host::HistoryOptions options;
  options.commitWindow = std::chrono::duration_cast<std::chrono::milliseconds>(keeping_.window);
  options.now = now_;
  store_ = host::HistoryStore::Open(path_, host::HistoryStore::Access::ReadWrite, options, error);
  return store_ != nullptr;
}

void HistoryWriter::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, kTick, [this] { return stopping_ || full_; });
      if (stopping_) break;
      full_ = false;
      lock.unlock();
      Maintain();
      lock.lock();
    }
  });
}

void HistoryWriter::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool HistoryWriter::isOpen() const {
  std::lock_guard<std::mutex> lock(storeMutex_);
  return store_ != nullptr;
}

// One line per kind of failure, not one per round; the event every time.
void HistoryWriter::Say(const std::string& error) {
  if (report_.failure) report_.failure(error);
  if (error != error_ && report_.line) report_.line("korvane-host: " + error);
  error_ = error;
}

void HistoryWriter::Failed(const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Say(error);
}

void HistoryWriter::RetryLater() {
  waitMs_ = waitMs_ == 0 ? 250 : std::min(10000, waitMs_ * 2);
  retry_ = now_() + std::chrono::milliseconds(waitMs_);
}

bool HistoryWriter::Reopen() {
  if (store_) {
    const std::string moved = store_->Moved();
    if (moved.empty()) return true;
    Failed(moved + "; a new database is opened at the same path");
    store_.reset();
  }
  std::string error;
  if (OpenStore(error)) return true;
  Failed(error);
  RetryLater();
  return false;
}

// After records went in: the waits start again from the shortest, and the
// return to working is said once.
void HistoryWriter::Saved() {
  waitMs_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_.empty()) return;
  if (report_.line)
    report_.line("korvane-host: history " + path_ + ": saving again, " +
                 std::to_string(figures_.lost) + " records lost meanwhile");
  error_.clear();
}

void HistoryWriter::Flush(bool final) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty() && store_) return;
  }
  if (!final && now_() < retry_) return;
  if (!Reopen()) return;
  if (windowed())
    FlushWindow();
  else
    FlushEach();
}

// Each record its own transaction, as it is appended.
void HistoryWriter::FlushEach() {
  std::string error;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!queue_.empty()) {
      const PendingRecord& r = queue_.front();
      if (!store_->Append(r.dataId, r.saved, r.type, r.bytes.data(), r.bytes.size(), error)) {
        ++figures_.failed;
        Say(error);
        RetryLater();
        return;
      }
      ++figures_.saved;
      queue_.pop_front();
    }
  }
  Saved();
}

// The queued records, a due prune step and the commit as one transaction;
// the records stay queued until it is committed. The line threads go on
// queueing meanwhile.
void HistoryWriter::FlushWindow() {
  std::deque<PendingRecord> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(queue_);
  }
  if (pruning()) PruneStep(std::max<uint32_t>(kPruneBudget, 2 * batch.size()));
  std::string error;
  bool ok = true;
  for (const PendingRecord& r : batch)
    if (!(ok = store_->Append(r.dataId, r.saved, r.type, r.bytes.data(), r.bytes.size(), error)))
      break;
  ok = ok && store_->Commit(error);
  if (ok) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      figures_.saved += batch.size();
    }
    Saved();
    return;
  }
  store_->Rollback();
  RetryLater();
  std::lock_guard<std::mutex> lock(mutex_);
  ++figures_.failed;
  Say(error);
  // Back in front of what came meanwhile, the oldest dropped beyond the bound.
  for (PendingRecord& r : queue_) batch.push_back(std::move(r));
  queue_.swap(batch);
  if (queue_.size() <= kHistoryQueue) return;
  figures_.lost += queue_.size() - kHistoryQueue;
  queue_.erase(queue_.begin(), queue_.end() - kHistoryQueue);
  Say("history " + path_ + ": " + std::to_string(kHistoryQueue) +
      " records wait for the database; the oldest are dropped");
}

bool HistoryWriter::PruneStep(uint32_t budget) {
  host::HistoryPruned pruned;
  std::string error;
  nextPrune_ = now_() + kPruneEvery;
  const bool ok = store_->Prune(keeping_.keepDays, keeping_.maxBytes, budget,
                                host::Clock::LocalTime(), pruned, error);
  pruneUnfinished_ = ok && !pruned.done;
  std::lock_guard<std::mutex> lock(mutex_);
  figures_.pruned += pruned.rows;
  if (ok) {
    pruneError_.clear();
    return true;
  }
  // Not a failed save: said apart, once per kind, and tried again later.
  if (report_.failure) report_.failure(error);
  if (error != pruneError_ && report_.line) report_.line("korvane-host: " + error);
  pruneError_ = error;
  return false;
}

bool HistoryWriter::WindowDue(Clock::time_point now) const {
  return !queue_.empty() &&
         (queue_.size() >= kWindowRecords || now - queue_.front().queued >= keeping_.window);
}

void HistoryWriter::Maintain() {
  std::lock_guard<std::mutex> lock(storeMutex_);
  const Clock::time_point now = now_();
  bool due = false;
  if (windowed()) {
    std::lock_guard<std::mutex> state(mutex_);
    due = WindowDue(now);
  }
  if (due) {
    Flush(false);
    return;
  }
  if (!store_ || !pruning() || (!pruneUnfinished_ && now < nextPrune_)) return;
  // A step of its own: the rest of a backlog, or the rows of quiet devices.
  std::string error;
  if (PruneStep(kPruneBudget) && windowed() && !store_->Commit(error)) {
    store_->Rollback();
    Failed(error);
  }
}

bool HistoryWriter::Keep(uint32_t dataId, const std::vector<std::string>& alarms,
                         Clock::time_point now) {
  if (keeping_.every.count() == 0) return true;
  const auto [at, first] = kept_.try_emplace(dataId);
  Kept& k = at->second;
  const bool due = first || now >= k.next;
  if (!due && alarms == k.alarms) return false;
  // One a period on the period's own steps, so that a round that comes a
  // little late does not move the next one; after a gap, from now.
  if (due)
    k.next =
        first || now - k.next >= keeping_.every ? now + keeping_.every : k.next + keeping_.every;
  k.alarms = alarms;
  return true;
}

void HistoryWriter::Queue(PendingRecord record) {
  if (queue_.size() >= kHistoryQueue) {
    ++figures_.lost;
    queue_.pop_front();
    Say("history " + path_ + ": " + std::to_string(kHistoryQueue) +
        " records wait for the database; the oldest are dropped");
  }
  queue_.push_back(std::move(record));
}

size_t HistoryWriter::Save(uint32_t dataId, int32_t type, const std::vector<uint8_t>& bytes,
                           const std::vector<std::string>& alarms) {
  // Without a window the record is written here and now.
  std::unique_lock<std::mutex> store(storeMutex_, std::defer_lock);
  if (!windowed()) store.lock();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = now_();
    if (!Keep(dataId, alarms, now)) {
      ++figures_.skipped;
      return kSkipped;
    }
    Queue({dataId, host::HistoryTimeText(host::Clock::LocalTime()), type, bytes, now});
    if (windowed()) {
      if (queue_.size() >= kWindowRecords && !full_) {
        full_ = true;
        wake_.notify_all();
      }
      return error_.empty() ? 0 : queue_.size();
    }
  }
  Flush(false);
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

bool HistoryWriter::Last(uint32_t dataId, std::optional<host::HistoryEntry>& last) {
  std::lock_guard<std::mutex> lock(storeMutex_);
  if (!store_) return false;
  std::string error;
  if (store_->Last(dataId, last, error)) return true;
  Failed(error + "; nothing reloaded");
  return false;
}

void HistoryWriter::Finish() {
  Stop();
  std::lock_guard<std::mutex> store(storeMutex_);
  Flush(true);
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.empty()) return;
  figures_.lost += queue_.size();
  if (report_.line)
    report_.line("korvane-host: history " + path_ + ": " + std::to_string(queue_.size()) +
                 " records could not be saved before the end: lost");
  queue_.clear();
}

HistoryWriter::Figures HistoryWriter::figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_;
}

}  // namespace korvane::runner
