// What the outputs (MQTT, HTTP) hook into: called on the line's thread,
// after the runner's own reporting. A device's document is fetched only for
// an observer that asks for it (wantsDocument).
#pragma once

#include "host/rtu_transport.h"
#include "host/service_controller.h"
#include "tools/runner/round_facts.h"
#include "tools/runner/run_stats.h"

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::runner {

class RoundObserver {
 public:
  virtual ~RoundObserver() = default;
  // Whether the device's document is fetched after its completed round.
  virtual bool wantsDocument(uint32_t /*dataId*/, const RoundFacts& /*round*/) const {
    return false;
  }
  // A device's round ended after `ms`; `document` is its signal document
  // (the device's own, by the address of code 803) when the round completed
  // and wantsDocument(), else null. It is the device's: read it during the
  // call only, and change nothing in it. `stats` are the device's figures
  // with this round counted.
  virtual void OnDeviceRound(uint32_t, size_t /*line*/, bool /*completed*/,
                             const Json::Value* /*document*/, const RunStats& /*stats*/,
                             double /*ms*/, const RoundFacts& /*round*/) {}
  // After each device round: the figures of its line (bytes discarded,
  // stray input, late answers).
  virtual void OnLineFigures(size_t /*line*/, const host::RtuCounters&) {}
  // An alarm raised or cleared while the device worked its round's last
  // answer, which came at `answered` (UTC).
  virtual void OnAlarm(uint32_t, size_t /*line*/, const std::string& /*id*/,
                       const host::AlarmState&,
                       std::chrono::system_clock::time_point /*answered*/) {}
  virtual void OnOnline(uint32_t, size_t /*line*/, bool /*online*/) {}
  // After the device's first round and whenever its health changes: ok or
  // degraded, and why.
  virtual void OnHealth(uint32_t, size_t /*line*/, bool /*degraded*/,
                        const std::string& /*reason*/) {}
  // Once a minute per device: the fields of the device in the stats event.
  virtual void OnDeviceStats(uint32_t, size_t /*line*/, const Json::Value&) {}
  // At the end of the run: the stats event's fields.
  virtual void OnStats(const Json::Value&) {}
  // After OnStats, and after a stop too: the last call.
  virtual void OnRunEnd() {}
};

}  // namespace korvane::runner
