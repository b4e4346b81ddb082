// Turning the device's JSON configuration into its operator mode and rule
// tables.
#pragma once

#include "config/rule_tables.h"
#include "host/framework.h"

#include <json/json.h>

#include <string>

namespace korvane {

// Reads the operator mode, the rule file and the "thresholdSetting" rules
// into the tables. Parser errors propagate; what was stored before stays.
void ApplySettings(SMDVDevice& host, RuleTables tables, const Json::Value& config);

// Stores one threshold rule when the value, recover and level settings are
// all present and non-empty.
void ReadThresholdRule(const Json::Value& entry, const std::string& signalName,
                       const std::string& alarmIdBase, const char* valueKey, const char* recoverKey,
                       const char* levelKey, const char* suffix, ThresholdTable& table);

}  // namespace korvane
