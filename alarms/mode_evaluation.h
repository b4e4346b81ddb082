// The per-round rules of operator modes 1 and 3 (mode 5 is the four
// threshold tables). Callers hold the document lock.
#pragma once

#include "config/rule_tables.h"
#include "host/framework.h"

#include <json/json.h>

namespace korvane {

// Mode 1: every analogue channel through the host's threshold check and the
// analogue re-report. A channel whose alarm id is too short for the derived
// id, or whose document value is text, an array or an object, is skipped
// with one diagnostic line; the others are still checked.
void EvaluateAnalogueChannels(SMDVDevice& host, Json::Value& doc, const AiChannelMap& aiChannels);

// Mode 3: the comparison rules, each logged, reported as boolean alarms
// when their level is not 0.
void EvaluateComparisonRules(SMDVDevice& host, Json::Value& doc, const TextMap& signalAlarmIds,
                             TextMap& alarmTexts, TextMap& alarmNames);

}  // namespace korvane
