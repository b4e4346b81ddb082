// What the live page and the metrics show: the site's lines and devices as
// the runner last saw them. The runner's line threads write it after each
// round; the HTTP server's threads only read it.
//
// A write is cheap and never waits for a reader: the device's new state is
// built outside the lock and swapped in under it as one shared pointer, and
// a reader takes a copy of that pointer and works on it unlocked. Parsing
// the document text, which costs far more than the round's own work, happens
// on the server's threads the first time a request needs it, once per
// document.
#pragma once

#include "outputs/http/document_view.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::http {

enum class OnlineState : uint8_t { Unknown, Online, Offline };
const char* OnlineStateName(OnlineState state);  // "unknown", "online", "offline"

// Communication figures of one device since the runner started.
struct CommFigures {
  uint64_t requests = 0;
  uint64_t timeouts = 0;
  uint64_t crc = 0;
  uint64_t exceptions = 0;  // exception responses, all codes
  uint64_t wrongLength = 0;
  uint64_t portErrors = 0;
  uint64_t roundsCompleted = 0;
  uint64_t roundsAbandoned = 0;
  double lastRoundMs = -1.0;  // the last completed round; negative before the first
};

struct LineInfo {
  std::string name;  // as the site names it, e.g. "line 1"
  std::string port;  // "/dev/ttyUSB0", "simulator", ...
};

// One device as the runner hands it over.
struct DeviceState {
  uint32_t dataId = 0;
  int slave = 0;
  std::string line;  // the LineInfo::name of its line
  OnlineState online = OnlineState::Unknown;
  // Wall time at which the last completed round ended; epoch = none yet.
  std::chrono::system_clock::time_point lastRound{};
  CommFigures figures;
  // The signal document as control code 801 gives it (JSON text; non-ASCII
  // may be \u-escaped). Empty: the document handed over before stays.
  std::string document;
};

// A device as the server sees it: the state and its document, immutable.
struct DeviceEntry {
  DeviceState state;                             // .document is always empty here
  std::shared_ptr<const DocumentView> document;  // null before the first one
  uint64_t documentVersion = 0;                  // increases with each new document
};

class SiteSnapshot {
 public:
  // The lines, in the order the site file gives them.
  void SetLines(std::vector<LineInfo> lines);

  // Adds the device or replaces its state, keyed by data id. Devices are
  // listed in the order they were first set.
  void Update(DeviceState state);

  // True when a request read a document (page, document API, site, metrics)
  // within `window`: the runner may skip fetching documents nobody reads.
  bool DocumentWanted(std::chrono::steady_clock::duration window) const;

  // Reader side.
  std::vector<LineInfo> Lines() const;
  std::vector<std::shared_ptr<const DeviceEntry>> Devices() const;
  std::shared_ptr<const DeviceEntry> Device(uint32_t dataId) const;
  // Marks a document as read now (see DocumentWanted).
  void NoteDocumentRead() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LineInfo> lines_;
  std::vector<std::shared_ptr<const DeviceEntry>> devices_;
  mutable std::chrono::steady_clock::time_point lastRead_{};
  mutable bool read_ = false;
};

}  // namespace korvane::http
