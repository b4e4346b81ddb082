// The per-round rules of operator modes 1 and 3 (mode 5 is the four
// threshold tables). Callers hold the document lock.
#pragma once

#include "config/rule_tables.h"
#include "host/framework.h"

#include <json/json.h>

namespace korvane {

// Mode 1: every analogue channel through the host's threshold check and the
// analogue re-report.
void EvaluateAnalogueChannels(SMDVDevice& host, Json::Value& doc, const AiChannelMap& aiChannels);

// Mode 3: the comparison rules, reported as boolean alarms.
void EvaluateComparisonRules(SMDVDevice& host, Json::Value& doc, const TextMap& signalAlarmIds,
                             TextMap& alarmTexts, TextMap& alarmNames);

}  // namespace korvane
