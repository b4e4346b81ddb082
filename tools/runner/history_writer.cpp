#include "tools/runner/history_writer.h"

#include "host/clock.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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
// How often the log is checkpointed and cut to nothing on a quiet spell,
// and a missing reserve is made again.
constexpr std::chrono::minutes kCheckpointEvery{5};
constexpr std::chrono::minutes kReserveEvery{1};
// Names beside the configured one: history-2.db up to history-99.db.
constexpr int kBesideNames = 99;

// Nothing of a database at `path`: neither the file nor its log or index.
bool Free(const std::string& path) {
  struct stat st {};
  for (const char* suffix : {"", "-wal", "-shm"})
    if (::lstat((path + suffix).c_str(), &st) == 0 || errno != ENOENT) return false;
  return true;
}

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
  current_ = path_;
  {
    std::lock_guard<std::mutex> state(mutex_);
    shown_ = current_;
  }
  std::string error;
  if (OpenStore(error)) return;
  Failed(error + "; records are queued and the open is tried again");
  RetryLater();
}

std::string HistoryWriter::Beside(const std::string& path, int n) {
  if (n <= 1) return path;
  const std::filesystem::path p(path);
  std::filesystem::path name = p.stem();
  name += "-" + std::to_string(n);
  name += p.extension();
  return (p.parent_path() / name).string();
}

std::string HistoryWriter::path() const {
  std::lock_guard<std::mutex> lock(storeMutex_);
  return current_;
}

// At start-up the first name that is free or holds a history database;
// after a file was put in the store's place, the first free name after it
// (a new database: never a file that is there already).
bool HistoryWriter::OpenStore(std::string& error) {
  host::HistoryOptions options;
  options.commitWindow = std::chrono::duration_cast<std::chrono::milliseconds>(keeping_.window);
  options.now = now_;
  const bool running = candidate_ > 0;
  std::string refused;  // why the first name was left
  for (int n = running ? candidate_ + (moveOn_ ? 1 : 0) : 1; n <= kBesideNames; ++n) {
    const std::string path = Beside(path_, n);
    if (running && !Free(path)) continue;
    host::HistoryRefusal refusal = host::HistoryRefusal::None;
    std::string why;
    store_ = host::HistoryStore::Open(path, host::HistoryStore::Access::ReadWrite, options, why,
                                      &refusal);
    if (store_) {
      const bool moved = path != current_;
      candidate_ = n;
      moveOn_ = false;
      current_ = path;
      {
        std::lock_guard<std::mutex> state(mutex_);
        shown_ = current_;
      }
      if (moved && !refused.empty())
        Said(refused + "; the history is kept in " + current_ + " beside it");
      nextCheckpoint_ = now_() + kCheckpointEvery;
      return true;
    }
    if (refusal != host::HistoryRefusal::Foreign && refusal != host::HistoryRefusal::Unsafe) {
      error = why;  // tried again later, at the same name
      return false;
    }
    if (refused.empty()) refused = why;
  }
  error = (refused.empty() ? "history " + path_ : refused) +
          "; no free name for a database beside it (up to " + Beside(path_, kBesideNames) + ")";
  return false;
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

// The event every time; the line once, when a failing spell begins (the
// return to working is said once too, by Saved).
void HistoryWriter::Say(const std::string& error) {
  if (report_.failure) report_.failure(error);
  if (error_.empty() && report_.line) report_.line("korvane-host: " + error);
  error_ = error;
}

// Records dropped from the full queue: said once a spell.
void HistoryWriter::Dropped() {
  const std::string text = "history " + shown_ + ": " + std::to_string(kHistoryQueue) +
                           " records wait for the database; the oldest are dropped";
  if (report_.failure) report_.failure(text);
  if (!dropSaid_ && report_.line) report_.line("korvane-host: " + text);
  dropSaid_ = true;
  if (error_.empty()) error_ = text;
}

void HistoryWriter::Failed(const std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Say(error);
}

void HistoryWriter::Said(const std::string& text) {
  if (report_.failure) report_.failure(text);
  if (report_.line) report_.line("korvane-host: " + text);
}

void HistoryWriter::RetryLater() {
  waitMs_ = waitMs_ == 0 ? 250 : std::min(10000, waitMs_ * 2);
  retry_ = now_() + std::chrono::milliseconds(waitMs_);
}

// After a save or a commit failed: a full disk takes the reserve and the
// log's space back for the next try.
void HistoryWriter::AfterFailure() {
  if (store_ && store_->full()) {
    store_->Relieve();
    fullSpell_ = true;
  }
  RetryLater();
}

bool HistoryWriter::CheckFile() {
  std::string why;
  const host::HistoryChange change = store_->Changed(why);
  if (change == host::HistoryChange::None) return true;
  store_->Detach(change);
  store_.reset();
  moveOn_ = change != host::HistoryChange::Gone;
  const std::string old = current_;
  std::string error;
  if (!OpenStore(error)) {
    Failed(why + "; " + error);
    RetryLater();
    return false;
  }
  Said(why + (current_ == old ? "; the history goes on in a new database at the same path"
                              : "; it is left as it is, and the history goes on in a new "
                                "database " +
                                    current_));
  return false;
}

bool HistoryWriter::Reopen() {
  if (store_) return CheckFile() || store_ != nullptr;  // a failed reopen was said and waits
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.empty()) return;
  }
  // After a full disk, the saves that went in may have taken only the
  // space of the reserve and the log: the disk has room again once it has
  // room for both, and the reserve is back.
  if (fullSpell_ && !(store_->HasRoom() && store_->KeepReserve())) return;
  fullSpell_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (error_.empty()) return;
  if (report_.line)
    report_.line("korvane-host: history " + shown_ + ": saving again, " +
                 std::to_string(figures_.lost) + " records lost meanwhile");
  error_.clear();
  dropSaid_ = false;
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
      if (!store_->Append(r.dataId, r.saved, r.utc, r.type, r.bytes.data(), r.bytes.size(),
                          error)) {
        ++figures_.failed;
        Say(error);
        AfterFailure();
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
    if (!(ok = store_->Append(r.dataId, r.saved, r.utc, r.type, r.bytes.data(), r.bytes.size(),
                              error)))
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
  AfterFailure();
  std::lock_guard<std::mutex> lock(mutex_);
  ++figures_.failed;
  Say(error);
  // Back in front of what came meanwhile, the oldest dropped beyond the bound.
  for (PendingRecord& r : queue_) batch.push_back(std::move(r));
  queue_.swap(batch);
  if (queue_.size() <= kHistoryQueue) return;
  figures_.lost += queue_.size() - kHistoryQueue;
  queue_.erase(queue_.begin(), queue_.end() - kHistoryQueue);
  Dropped();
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
  // A file put in the database's place is noticed within a tick, before
  // anything opens it and meets the log.
  if (store_ && !CheckFile()) return;
  bool due = false, quiet = false;
  {
    std::lock_guard<std::mutex> state(mutex_);
    if (windowed()) due = WindowDue(now);
    quiet = queue_.empty() && error_.empty();
  }
  if (due) {
    Flush(false);
    return;
  }
  if (store_ && quiet && now >= nextCheckpoint_) {
    nextCheckpoint_ = now + kCheckpointEvery;
    std::string error;
    store_->Checkpoint(error);  // a reader in the way: the next time
  }
  if (store_ && quiet && !store_->hasReserve() && now >= nextReserve_) {
    nextReserve_ = now + kReserveEvery;
    store_->KeepReserve();
  }
  if (!store_ || !pruning() || (!pruneUnfinished_ && now < nextPrune_)) return;
  // A step of its own: the rest of a backlog, or the rows of quiet devices.
  std::string error;
  if (PruneStep(kPruneBudget) && windowed() && !store_->Commit(error)) {
    store_->Rollback();
    Failed(error);
    AfterFailure();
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
    Dropped();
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
    host::HistoryStamp stamp = host::HistoryStampOf(std::chrono::system_clock::now());
    Queue({dataId, std::move(stamp.local), std::move(stamp.utc), type, bytes, now});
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
    report_.line("korvane-host: history " + shown_ + ": " + std::to_string(queue_.size()) +
                 " records could not be saved before the end: lost");
  queue_.clear();
}

HistoryWriter::Figures HistoryWriter::figures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return figures_;
}

}  // namespace korvane::runner
