#include "alarms/alarm_bit_reporting.h"

#include "acquisition/alarm_bits.h"

#include <algorithm>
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

// The rows in the map's order of their names (std::string's), built once.
const std::array<uint8_t, kAlarmBitCount>& RowsByName() {
  static const std::array<uint8_t, kAlarmBitCount> order = [] {
    std::array<uint8_t, kAlarmBitCount> sorted;
    for (size_t i = 0; i < kAlarmBitCount; ++i) sorted[i] = static_cast<uint8_t>(i);
    const auto& names = AlarmBitNames();
    std::sort(sorted.begin(), sorted.end(),
              [&names](uint8_t a, uint8_t b) { return names[a] < names[b]; });
    return sorted;
  }();
  return order;
}

constexpr int kAlarmBitLevel = 2;

}  // namespace

void ReportAlarmBits(SMDVDevice& host, const KORVANE_Data_t& record,
                     const TextMap& signalAlarmIds) {
  if (signalAlarmIds.empty()) return;
  const auto& names = AlarmBitNames();
  // The configured ids, found in one pass over the map beside the rows in
  // name order (53 searches from the root would cost three times the
  // comparisons); nothing is inserted for an unconfigured bit.
  const std::string* ids[kAlarmBitCount] = {};
  auto it = signalAlarmIds.begin();
  for (const uint8_t row : RowsByName()) {
    int order = 1;
    while (it != signalAlarmIds.end() && (order = it->first.compare(names[row])) < 0) ++it;
    if (it == signalAlarmIds.end()) break;
    if (order == 0) ids[row] = &it->second;
  }
  for (size_t i = 0; i < kAlarmBitCount; ++i) {
    const std::string& name = names[i];
    if (ids[i] == nullptr || ids[i]->empty()) continue;
    const std::string& alarmId = *ids[i];
    const bool state = AlarmBitSet(record, kAlarmBits[i]);
    const uint16_t sequence = host.reportSeq;
    host.reportSeq = static_cast<uint16_t>(sequence + 1);
    host.CheckThresholdBool(kAlarmBitLevel, alarmId, alarmId, name, name, state, sequence);
  }
}

}  // namespace korvane
