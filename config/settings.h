// Turning the device's JSON configuration into its operator mode and rule
// tables.
#pragma once

#include "config/rule_tables.h"
#include "host/framework.h"

#include <json/json.h>

#include <cstddef>
#include <string>

namespace korvane {

// The configuration keys the device reads.
inline constexpr char kAppSettingKey[] = "appSetting";
inline constexpr char kModeKey[] = "b_mode";
inline constexpr char kThresholdSettingKey[] = "thresholdSetting";
inline constexpr char kEntryIdKey[] = "ID";
inline constexpr char kEntrySignalNameKey[] = "SignalName";
// Mode 3: the parts of an alarm text, in order, each followed by ';'.
inline constexpr const char* kAlarmTextParts[] = {"NMAlarmID", "ID", "SignalNumber"};

// Mode 5: the four threshold levels of a "thresholdSetting" entry, the keys
// of each, the suffix its alarm id gets and whether it is an upper limit.
struct ThresholdLevelKeys {
  const char* label;
  const char* valueKey;
  const char* recoverKey;
  const char* levelKey;
  const char* suffix;
  bool upper;
};
inline constexpr ThresholdLevelKeys kThresholdLevels[] = {
    {"Up", "UpValue", "UpReconverValue", "UpAlarmLevel", "001", true},
    {"Up2", "Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", true},
    {"Low", "LowValue", "LowReconverValue", "LowAlarmLevel", "003", false},
    {"Low2", "Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004", false},
};
// The table of level i (in kThresholdLevels order).
ThresholdTable& ThresholdTableOf(const RuleTables& tables, size_t level);

// Reads the operator mode, the rule file and the "thresholdSetting" rules
// into the tables. Parser errors propagate; what was stored before stays.
void ApplySettings(SMDVDevice& host, RuleTables tables, const Json::Value& config);

// Stores one threshold rule when the value, recover and level settings are
// all present and non-empty.
void ReadThresholdRule(const Json::Value& entry, const std::string& signalName,
                       const std::string& alarmIdBase, const char* valueKey, const char* recoverKey,
                       const char* levelKey, const char* suffix, ThresholdTable& table);

}  // namespace korvane
