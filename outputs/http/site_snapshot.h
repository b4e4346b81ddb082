// What the live page and the metrics show: the site's lines and devices as
// the runner last saw them. The runner's line threads write it after each
// round; the HTTP server's threads only read it.
//
// A write is cheap and never waits for a reader: the device's new state is
// built outside the lock and swapped in under it as one shared pointer, and
// a reader takes a copy of that pointer and works on it unlocked. A document
// handed over as text is read (checked, made UTF-8, its members indexed) on
// the server's threads the first time a request needs it, once per
// document; a member's value is decoded only when a request asks for it.
#pragma once

#include "host/clock_sync.h"
#include "host/comm_figures.h"
#include "outputs/http/document_view.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvane::http {

enum class OnlineState : uint8_t { Unknown, Online, Offline };
const char* OnlineStateName(OnlineState state);  // "unknown", "online", "offline"

// How well the meter answers, beside whether it does: unknown before its
// first round.
enum class HealthState : uint8_t { Unknown, Ok, Degraded };
const char* HealthStateName(HealthState state);  // "unknown", "ok", "degraded"

// Communication figures of one device since the runner started (the rows
// of host::kDeviceFigures), and its last round time.
struct CommFigures : host::CommCounters {
  double lastRoundMs = -1.0;  // the last completed round; negative before the first
};

struct LineInfo {
  std::string name;  // as the site names it, e.g. "line 1"
  std::string port;  // "/dev/ttyUSB0", "simulator", ...
  std::string kind = "serial";  // host::LineKindName: "serial", "rtu+tcp", "tcp"
};

// The MQTT output's figures, as its publisher counts them.
struct MqttFigures {
  bool connected = false;
  uint64_t delivered = 0;  // documents and alarms the broker acknowledged
  uint64_t waiting = 0;    // queued, not yet handed to the broker
  uint64_t inflight = 0;   // handed over, not yet acknowledged
  uint64_t spilled = 0;    // of `waiting`, in the outbox
  uint64_t outbox = 0;     // rows in the outbox, handed over or not
  uint64_t outboxBytes = 0;  // the outbox file and its write-ahead log
  uint64_t dropped = 0;    // documents a full queue dropped
  uint64_t lost = 0;       // alarms neither memory nor the outbox could take
};

// What the runner says of the whole site when a request asks.
struct SiteStatus {
  host::ClockSync clock = host::ClockSync::Unknown;
  uint64_t clockSteps = 0;          // steps of the wall clock seen between rounds
  std::optional<MqttFigures> mqtt;  // none without MQTT
};

// A line and its own figures (the rows of host::kLineFigures).
struct LineState {
  LineInfo info;
  host::RtuCounters figures;
};

// One device as the runner hands it over.
struct DeviceState {
  uint32_t dataId = 0;
  int slave = 0;
  std::string line;  // the LineInfo::name of its line
  std::string lineKind = "serial";  // and its LineInfo::kind
  OnlineState online = OnlineState::Unknown;
  HealthState health = HealthState::Unknown;
  std::string healthReason;  // why, as the runner says it
  // Wall time at which the last completed round ended; epoch = none yet.
  std::chrono::system_clock::time_point lastRound{};
  CommFigures figures;
  // The signal document as control code 801 gives it (JSON text; non-ASCII
  // may be \u-escaped), read on first use. Empty: the document handed over
  // before stays, unless `view` is set.
  std::string document;
  // The document already read (DocumentView::Read), as the runner hands it
  // to all its outputs at once; when set, `document` is not used.
  std::shared_ptr<const DocumentView> view;
};

// A device as the server sees it: the state and its document, immutable.
struct DeviceEntry {
  DeviceState state;                             // .document and .view always empty here
  std::shared_ptr<const DocumentView> document;  // null before the first one
  uint64_t documentVersion = 0;                  // increases with each new document
};

class SiteSnapshot {
 public:
  // The lines, in the order the site file gives them.
  void SetLines(std::vector<LineInfo> lines);
  // The figures of the line at `index` in that order; a line not set is
  // ignored.
  void UpdateLine(size_t index, const host::RtuCounters& figures);

  // Adds the device or replaces its state, keyed by data id. Devices are
  // listed in the order they were first set.
  void Update(DeviceState state);

  // True when a request read a document (page, document API, site, metrics)
  // within `window`: the runner may skip fetching documents nobody reads.
  bool DocumentWanted(std::chrono::steady_clock::duration window) const;

  // Reader side.
  std::vector<LineInfo> Lines() const;
  std::vector<LineState> LineStates() const;
  std::vector<std::shared_ptr<const DeviceEntry>> Devices() const;
  std::shared_ptr<const DeviceEntry> Device(uint32_t dataId) const;
  // Marks a document as read now (see DocumentWanted).
  void NoteDocumentRead() const;

  // Where Status() comes from: called on the server's threads at each
  // request that shows it, so it must be thread-safe and quick. Without
  // one, the clock is unknown and there is no MQTT.
  void SetStatusSource(std::function<SiteStatus()> source);
  SiteStatus Status() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LineState> lines_;
  std::vector<std::shared_ptr<const DeviceEntry>> devices_;
  mutable std::chrono::steady_clock::time_point lastRead_{};
  mutable bool read_ = false;
  std::shared_ptr<const std::function<SiteStatus()>> status_;
};

}  // namespace korvane::http
