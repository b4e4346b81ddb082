// The meter's own alarm bits, reported every round in mode 1 under the alarm
// ids that the rule file gives their signal names.
#include "acquisition/alarm_bits.h"
#include "plugin/korvane.h"

#include <array>
#include <cstdint>
#include <string>

namespace {

// The row names as std::string, built once: the host's check and the map
// lookup both take const std::string&, so no round builds a name.
const std::array<std::string, korvane::kAlarmBitCount>& AlarmBitNames() {
  static const std::array<std::string, korvane::kAlarmBitCount> names = [] {
    std::array<std::string, korvane::kAlarmBitCount> built;
    for (size_t i = 0; i < korvane::kAlarmBitCount; ++i) built[i] = korvane::kAlarmBits[i].name;
    return built;
  }();
  return names;
}

constexpr int kAlarmBitLevel = 2;

}  // namespace

void KORVANE::RunCheckThreshold() {
  if (b_mode_ != 1 || signalAlarmIds.empty()) return;
  const auto& names = AlarmBitNames();
  for (size_t i = 0; i < korvane::kAlarmBitCount; ++i) {
    const std::string& name = names[i];
    // find, not operator[]: an unconfigured bit must not gain an entry.
    const auto it = signalAlarmIds.find(name);
    if (it == signalAlarmIds.end() || it->second.empty()) continue;
    const std::string& alarmId = it->second;
    const bool state = korvane::AlarmBitSet(record, korvane::kAlarmBits[i]);
    const uint16_t sequence = reportSeq;
    reportSeq = static_cast<uint16_t>(sequence + 1);
    CheckThresholdBool(kAlarmBitLevel, alarmId, alarmId, name, name, state, sequence);
  }
}
