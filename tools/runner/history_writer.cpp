#include "tools/runner/history_writer.h"

#include "host/clock.h"

#include <algorithm>
#include <filesystem>

namespace korvane::runner {

HistoryWriter::HistoryWriter(std::string path, Report report,
                             std::function<Clock::time_point()> now)
    : path_(std::move(path)), report_(std::move(report)), now_(std::move(now)) {}

void HistoryWriter::Open() {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path_, ec);
  if (!ec) path_ = absolute.string();
  std::lock_guard<std::mutex> lock(mutex_);
  std::string error;
  store_ = host::HistoryStore::Open(path_, host::HistoryStore::Access::ReadWrite, error);
  if (!store_) {
    Failed(error + "; records are queued and the open is tried again");
    RetryLater();
  }
}

bool HistoryWriter::isOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_ != nullptr;
}

// One line per kind of failure, not one per round; the event every time.
void HistoryWriter::Failed(const std::string& error) {
  if (report_.failure) report_.failure(error);
  if (error != error_ && report_.line) report_.line("korvane-host: " + error);
  error_ = error;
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
  store_ = host::HistoryStore::Open(path_, host::HistoryStore::Access::ReadWrite, error);
  if (store_) return true;
  Failed(error);
  RetryLater();
  return false;
}

void HistoryWriter::Flush(bool final) {
  if (queue_.empty() && store_) return;
  if (!final && now_() < retry_) return;
  if (!Reopen()) return;
  std::string error;
  while (!queue_.empty()) {
    const PendingRecord& r = queue_.front();
    if (!store_->Append(r.dataId, r.saved, r.type, r.bytes.data(), r.bytes.size(), error)) {
      ++figures_.failed;
      Failed(error);
      RetryLater();
      return;
    }
    ++figures_.saved;
    queue_.pop_front();
  }
  waitMs_ = 0;
  if (!error_.empty()) {
    if (report_.line)
      report_.line("korvane-host: history " + path_ + ": saving again, " +
                   std::to_string(figures_.lost) + " records lost meanwhile");
    error_.clear();
  }
}

size_t HistoryWriter::Save(uint32_t dataId, int32_t type, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.size() >= kHistoryQueue) {
    ++figures_.lost;
    queue_.pop_front();
    Failed("history " + path_ + ": " + std::to_string(kHistoryQueue) +
           " records wait for the database; the oldest are dropped");
  }
  queue_.push_back({dataId, host::HistoryTimeText(host::Clock::LocalTime()), type, bytes});
  Flush(false);
  return queue_.size();
}

bool HistoryWriter::Last(uint32_t dataId, std::optional<host::HistoryEntry>& last) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!store_) return false;
  std::string error;
  if (store_->Last(dataId, last, error)) return true;
  Failed(error + "; nothing reloaded");
  return false;
}

void HistoryWriter::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  Flush(true);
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
