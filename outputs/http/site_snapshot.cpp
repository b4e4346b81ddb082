/*
 * Keeps the latest state of the lines and devices behind one mutex that writers and readers share.
 * Update replaces a device's whole entry, and a reader gets shared pointers, so an entry it holds
 * stays unchanged and alive after it has been replaced. NoteDocumentRead and DocumentWanted carry
 * word the other way, from the readers to the writer. Status runs a function supplied from
 * outside, and does so after the lock is released.
 */
#include "outputs/http/site_snapshot.h"

#include <algorithm>

namespace korvane::http {

const char* OnlineStateName(OnlineState state) {
  switch (state) {
    case OnlineState::Online:
      return "online";
    case OnlineState::Offline:
      return "offline";
    case OnlineState::Unknown:
      break;
  }
  return "unknown";
}

const char* HealthStateName(HealthState state) {
  switch (state) {
    case HealthState::Ok:
      return "ok";
    case HealthState::Degraded:
      return "degraded";
    case HealthState::Unknown:
      break;
  }
  return "unknown";
}

// Starts all figures anew; the order given here is what UpdateLine's index refers to.
void SiteSnapshot::SetLines(std::vector<LineInfo> lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  for (LineInfo& line : lines) lines_.push_back({std::move(line), {}});
}

void SiteSnapshot::UpdateLine(size_t index, const host::RtuCounters& figures) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (index < lines_.size()) lines_[index].figures = figures;
}

void SiteSnapshot::Update(DeviceState state) {
  auto entry = std::make_shared<DeviceEntry>();
  // The text and the view are taken out before the state is moved, so that the entry's own two
  // fields stay empty. clear() is needed as a moved-from string may still hold text.
  std::string text = std::move(state.document);
  state.document.clear();
  std::shared_ptr<const DocumentView> document = std::move(state.view);
  state.view.reset();
  entry->state = std::move(state);
  // Text is kept as it came: a reader reads it, on first use.
  if (!document && !text.empty()) document = std::make_shared<const DocumentView>(std::move(text));

  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t dataId = entry->state.dataId;
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [&](const auto& d) { return d->state.dataId == dataId; });
  if (it == devices_.end()) {
    entry->document = std::move(document);
    entry->documentVersion = entry->document ? 1 : 0;
    devices_.push_back(std::move(entry));
    return;
  }
  if (document) {
    entry->document = std::move(document);
    // Counts only new documents: one, then a round without any, then another give 1, 1, 2.
    entry->documentVersion = (*it)->documentVersion + 1;
  } else {
    entry->document = (*it)->document;
    entry->documentVersion = (*it)->documentVersion;
  }
  *it = std::move(entry);
}

bool SiteSnapshot::DocumentWanted(std::chrono::steady_clock::duration window) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // read_ is needed since steady_clock may count from boot, where a lastRead_ still at zero could
  // fall within the window.
  return read_ && std::chrono::steady_clock::now() - lastRead_ <= window;
}

void SiteSnapshot::NoteDocumentRead() const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  lastRead_ = now;
  read_ = true;
}

void SiteSnapshot::SetStatusSource(std::function<SiteStatus()> source) {
  // Shared so that Status can copy the pointer and call the source unlocked, even while another
  // replaces it. An empty function becomes null.
  auto shared =
      source ? std::make_shared<const std::function<SiteStatus()>>(std::move(source)) : nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  status_ = std::move(shared);
}

SiteStatus SiteSnapshot::Status() const {
  std::shared_ptr<const std::function<SiteStatus()>> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source = status_;
  }
  return source ? (*source)() : SiteStatus{};
}

std::vector<LineInfo> SiteSnapshot::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LineInfo> lines;
  for (const LineState& line : lines_) lines.push_back(line.info);
  return lines;
}

std::vector<LineState> SiteSnapshot::LineStates() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::shared_ptr<const DeviceEntry>> SiteSnapshot::Devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

std::shared_ptr<const DeviceEntry> SiteSnapshot::Device(uint32_t dataId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& d : devices_)
    if (d->state.dataId == dataId) return d;
  return nullptr;
}

}  // namespace korvane::http
