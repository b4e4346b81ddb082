#include "alarms/alarm_bit_reporting.h"

#include "acquisition/alarm_bits.h"

#include <array>
#include <cstdint>
#include <string>

namespace korvane {
namespace {

// The row names as std::string, built once: the host's check and the map
// lookup both take const std::string&, so no round builds a name.
const std::array<std::string, kAlarmBitCount>& AlarmBitNames() {
  static const std::array<std::string, kAlarmBitCount> names = [] {
    std::array<std::string, kAlarmBitCount> built;
    for (size_t i = 0; i < kAlarmBitCount; ++i) built[i] = kAlarmBits[i].name;
    return built;
  }();
  return names;
}

constexpr int kAlarmBitLevel = 2;

}  // namespace

void ReportAlarmBits(SMDVDevice& host, const KORVANE_Data_t& record,
                     const TextMap& signalAlarmIds) {
  if (signalAlarmIds.empty()) return;
  const auto& names = AlarmBitNames();
  for (size_t i = 0; i < kAlarmBitCount; ++i) {
    const std::string& name = names[i];
    // find, not operator[]: an unconfigured bit must not gain an entry.
    const auto it = signalAlarmIds.find(name);
    if (it == signalAlarmIds.end() || it->second.empty()) continue;
    const std::string& alarmId = it->second;
    const bool state = AlarmBitSet(record, kAlarmBits[i]);
    const uint16_t sequence = host.reportSeq;
    host.reportSeq = static_cast<uint16_t>(sequence + 1);
    host.CheckThresholdBool(kAlarmBitLevel, alarmId, alarmId, name, name, state, sequence);
  }
}

}  // namespace korvane
