/*
 * Chooses what a round publishes by comparing its reading with what was last marked as sent; a
 * caller that sends the document after DocumentDue() has to report it through DocumentSent(), or
 * it stays due.
 */
#include "outputs/mqtt/publish_policy.h"

namespace korvane::mqtt {

bool DevicePolicy::DocumentDue(const Reading& reading, Clock::time_point now) const {
  if (!lastDocument_ || alarmChanged_ || reading.alarms != documentAlarms_) return true;
  return now - *lastDocument_ >= settings_.documentEvery;
}

void DevicePolicy::DocumentSent(const Reading& reading, Clock::time_point now) {
  lastDocument_ = now;
  documentAlarms_ = reading.alarms;
  alarmChanged_ = false;
}

ValuesSelection DevicePolicy::TakeValues(const Reading& reading, Clock::time_point now,
                                         bool& full) {
  full = !lastFull_ || now - *lastFull_ >= settings_.valuesFullEvery;
  ValuesSelection keys;
  if (full) {
    keys = ValuesSelection::All();
    lastFull_ = now;
    sent_ = reading;
    return keys;
  }
  for (size_t i = 0; i < kValueKeys; ++i) {
    if (!kValueTable[i].band.Moved(sent_.numbers[i], reading.numbers[i])) continue;
    keys.numbers[i] = true;
    // A key that did not move keeps its old reference, so small steps add up until they pass the
    // band.
    sent_.numbers[i] = reading.numbers[i];
  }
  keys.alarms = reading.alarms ^ sent_.alarms;
  sent_.alarms = reading.alarms;
  return keys;
}

}  // namespace korvane::mqtt
