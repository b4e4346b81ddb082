// What a meter's round publishes: the whole document on its own schedule,
// and a values message that carries only what moved.
//
// - The document goes at the first round, then once `documentEvery` has
//   passed since the last one, and at once in a round whose alarms changed
//   (an alarm raised or cleared, or an alarm bit that differs from the last
//   document's). documentEvery 0: every round.
// - The values go full (every key, retained) at the first round and once
//   `valuesFullEvery` has passed since the last full one; otherwise only the
//   keys that moved beyond their deadband since they were last sent, and
//   every alarm bit that changed (not retained; nothing when nothing moved).
//   valuesFullEvery 0: every values message is full.
//
// Times are of a steady clock; one DevicePolicy per meter, used by one
// thread at a time.
#pragma once

#include "outputs/mqtt/values.h"

#include <chrono>
#include <optional>

namespace korvane::mqtt {

struct PolicySettings {
  std::chrono::milliseconds documentEvery{300'000};
  std::chrono::milliseconds valuesFullEvery{300'000};
};

class DevicePolicy {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DevicePolicy(PolicySettings settings = {}) : settings_(settings) {}

  // An alarm of the meter was raised or cleared: its next round's document
  // is due.
  void AlarmChanged() { alarmChanged_ = true; }
  // Whether a round read now with these values publishes its document.
  bool DocumentDue(const Reading& reading, Clock::time_point now) const;
  void DocumentSent(const Reading& reading, Clock::time_point now);

  // The keys this round's values message carries (empty: none is sent);
  // `full` says whether it is a full one. The keys count as sent.
  ValuesSelection TakeValues(const Reading& reading, Clock::time_point now, bool& full);

 private:
  PolicySettings settings_;
  bool alarmChanged_ = false;
  std::optional<Clock::time_point> lastDocument_;
  std::bitset<kAlarmKeys> documentAlarms_;  // the alarm bits of the last document
  std::optional<Clock::time_point> lastFull_;
  Reading sent_;  // each key as last sent
};

}  // namespace korvane::mqtt
