// The per-round rules of operator modes 1 and 3 (mode 5 is the four
// threshold tables). Callers hold the document lock.
#pragma once

#include "config/rule_tables.h"
#include "host/framework.h"

#include <json/json.h>

#include <cstddef>
#include <string>

namespace korvane {

// The alarm id a mode-1 analogue channel is checked under: the rule file's
// id with its fourth character replaced by '6' and its ninth by '1'. An id
// shorter than nine characters has no derived id, and its channel is skipped.
constexpr size_t kAnalogueAlarmIdMinLength = 9;
constexpr size_t kAnalogueIdTypeIndex = 3;
constexpr size_t kAnalogueIdLevelIndex = 8;
constexpr char kAnalogueIdType = '6';
constexpr char kAnalogueIdLevel = '1';
static_assert(kAnalogueIdLevelIndex < kAnalogueAlarmIdMinLength);
bool DeriveAnalogueAlarmId(const std::string& alarmId, std::string& derived);

// The comparison words of a mode-3 rule ("alarm id,word"): the member above,
// below, equal to or not equal to the alarm value, in the JSON library's
// ordering. A rule with any other word is logged and never reported.
enum ComparisonWord : size_t { kUpper, kLower, kEqual, kNotEqual };
inline constexpr const char* kComparisonWords[] = {"upper", "lower", "equal", "notequal"};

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
