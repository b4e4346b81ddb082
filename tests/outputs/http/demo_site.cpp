/*
 * Feeds a SiteSnapshot from five simulated meters on two lines. The constructor publishes a state
 * for each meter before any poll; after that Round polls them all and passes each returned state
 * to the snapshot. Poll itself changes only the counters and texts kept here, so a caller can hold
 * back its result.
 */
#include "tests/outputs/http/demo_site.h"

#include <string>

namespace korvane::test {

namespace {

struct Meter {
  uint32_t dataId;
  int slave;
  const char* line;
  sim::Scenario scenario;
};

constexpr Meter kMeters[] = {
    {1203, 1, "line 1", sim::Scenario::Alarms},    {1204, 2, "line 1", sim::Scenario::Normal},
    {1205, 3, "line 1", sim::Scenario::PhaseLoss}, {2101, 1, "line 2", sim::Scenario::Normal},
    {2102, 2, "line 2", sim::Scenario::Normal},
};

}  // namespace

DemoSite::DemoSite(http::SiteSnapshot& snapshot) : snapshot_(snapshot) {
  snapshot_.SetLines({{"line 1", "/dev/ttyUSB0"}, {"line 2", "/dev/ttyUSB1"}});
  for (const Meter& m : kMeters) {
    http::DeviceState s;
    s.dataId = m.dataId;
    s.slave = m.slave;
    s.line = m.line;
    states_[m.dataId] = s;
    // The silent meter gets a state but no entry in meters_, which is how Poll recognises it.
    if (m.dataId != kSilentMeter)
      meters_[m.dataId] = std::make_unique<MeterDocuments>(m.dataId, m.scenario, m.dataId);
    snapshot_.Update(s);
  }
}

void DemoSite::SetClock(const boost::posix_time::ptime& local, std::time_t epoch) {
  for (auto& [id, meter] : meters_) meter->clock().Set(local, epoch);
  // From here on Round steps the clocks itself; a caller of Poll must do so with AdvanceClock.
  frozen_ = true;
}

void DemoSite::AdvanceClock(long seconds) {
  for (auto& [id, meter] : meters_) meter->clock().Advance(seconds);
}

void DemoSite::Round() {
  // The device rebuilds its document for a new round time, to the second.
  if (frozen_) AdvanceClock(1);
  for (const auto& entry : states_) snapshot_.Update(Poll(entry.first));
}

http::DeviceState DemoSite::Poll(uint32_t dataId) {
  // An unknown id throws std::out_of_range.
  http::DeviceState& state = states_.at(dataId);
  http::CommFigures& f = state.figures;
  auto meter = meters_.find(dataId);
  if (meter == meters_.end()) {
    // Its round ends at the first request without an answer.
    ++f.requests;
    ++f.timeouts;
    ++f.roundsAbandoned;
    // Offline from the third failed poll on; the fourth reads "4 of the last 4 rounds failed".
    if (f.roundsAbandoned >= 3) state.online = http::OnlineState::Offline;
    state.health = http::HealthState::Degraded;
    state.healthReason = std::to_string(f.roundsAbandoned) + " of the last " +
                         std::to_string(f.roundsAbandoned) + " rounds failed";
    return state;
  }
  documents_[dataId] = meter->second->NextRound();
  f.requests += 15;
  ++f.roundsCompleted;
  // Varies by meter: 1204 gives 59.5, 1203 gives 61.3.
  f.lastRoundMs = 59.5 + static_cast<double>(dataId % 7) * 0.3;
  state.online = http::OnlineState::Online;
  state.health = http::HealthState::Ok;
  state.lastRound = std::chrono::system_clock::now();
  // The text goes into the copy only, so states_ never holds a document.
  http::DeviceState update = state;
  update.document = documents_[dataId];
  return update;
}

}  // namespace korvane::test
