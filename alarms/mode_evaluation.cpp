#include "alarms/mode_evaluation.h"

#include "alarms/threshold_map.h"
#include "alarms/value_text.h"
#include "base/diagnostics.h"
#include "config/number_text.h"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace korvane {
namespace {

const char* KindName(const Json::Value& v) {
  switch (v.type()) {
    case Json::stringValue:
      return "text";
    case Json::arrayValue:
      return "an array";
    case Json::objectValue:
      return "an object";
    default:
      return "not numeric";
  }
}

// Lookups with the effect of operator[] (an entry missing is inserted,
// default-valued) that search first: inserting costs a copy of the key
// even when the entry exists.
template <class Map>
typename Map::mapped_type& Entry(Map& map, const std::string& key) {
  const auto it = map.find(key);
  return it != map.end() ? it->second : map[key];
}

const Json::Value& Member(Json::Value& doc, std::string_view name) {
  if (doc.isObject()) {
    const Json::Value* found = doc.find(name.data(), name.data() + name.size());
    if (found != nullptr) return *found;
  }
  return doc[std::string(name)];
}

// Replaces `out` with the pieces joined: one resize and a copy each, where
// appending piece by piece calls into the string library for every piece.
void Join(std::string& out, std::initializer_list<std::string_view> pieces) {
  size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  out.resize(size);
  char* p = out.data();
  for (const std::string_view piece : pieces) {
    if (!piece.empty()) std::memcpy(p, piece.data(), piece.size());
    p += piece.size();
  }
}

// The JSON library's comparison: values of different types rank by type,
// so only a real member compares numerically with the real threshold.
// False for a word that is not one of the four.
bool Compare(std::string_view word, const Json::Value& member, const Json::Value& threshold,
             bool& result) {
  if (word == kComparisonWords[kUpper]) {
    result = member > threshold;
  } else if (word == kComparisonWords[kLower]) {
    result = member < threshold;
  } else if (word == kComparisonWords[kEqual]) {
    result = member == threshold;
  } else if (word == kComparisonWords[kNotEqual]) {
    result = member != threshold;
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool DeriveAnalogueAlarmId(const std::string& alarmId, std::string& derived) {
  if (alarmId.size() < kAnalogueAlarmIdMinLength) return false;
  derived.assign(alarmId);
  derived[kAnalogueIdTypeIndex] = kAnalogueIdType;
  derived[kAnalogueIdLevelIndex] = kAnalogueIdLevel;
  return true;
}

void EvaluateAnalogueChannels(SMDVDevice& host, Json::Value& doc, const AiChannelMap& aiChannels) {
  std::string derived;
  for (const auto& [signal, channel] : aiChannels) {
    const std::string& alarmId = channel.first;
    const std::string& name = channel.second;
    if (!DeriveAnalogueAlarmId(alarmId, derived)) {
      LogLine("AI channel " + signal + " skipped: alarm id \"" + alarmId +
              "\" is shorter than 9 characters");
      continue;
    }

    // Inserting lookup: a signal the document lacks is left there as null.
    const Json::Value& member = Member(doc, signal);
    if (member.isNull()) continue;
    // Text, arrays and objects have no number; reading one would throw and
    // end the round before its history is saved.
    if (!member.isNumeric() && !member.isBool()) {
      LogLine("AI channel " + signal + " skipped: document value is " + KindName(member) +
              ", not a number");
      continue;
    }
    const float value = member.asFloat();
    host.CheckThreshold(derived, name, value, 1);
    CheckAOReport(host, derived, alarmId, member.asFloat());
  }
}

void EvaluateComparisonRules(SMDVDevice& host, Json::Value& doc, const TextMap& signalAlarmIds,
                             TextMap& alarmTexts, TextMap& alarmNames) {
  if (signalAlarmIds.empty()) return;
  std::string alarmId, memberText, line, message;
  for (const auto& [key, rule] : signalAlarmIds) {
    const std::string_view dataName = std::string_view(key).substr(0, key.find('_'));
    const size_t comma = rule.find(',');
    alarmId.assign(rule, 0, comma);
    const std::string_view alarmComp = comma == std::string::npos
                                           ? std::string_view(rule)
                                           : std::string_view(rule).substr(comma + 1);

    // Inserting lookups throughout: unknown ids gain level 0, value 0.0 and
    // empty texts, a missing signal a null member.
    const int level = Entry(host.alarmLevels, alarmId);
    const float compareValue = Entry(host.alarmValues, alarmId);
    const Json::Value& member = Member(doc, dataName);
    // The same text goes into the line and the message: the JSON library's
    // stream output of the member.
    memberText.clear();
    AppendJsonStreamText(memberText, member);

    char levelText[16];
    const char* levelEnd = std::to_chars(levelText, levelText + sizeof levelText, level).ptr;
    char compareText[kFloatTextMax];
    const char* compareEnd = WriteFloatText(compareText, compareValue);
    using std::string_view_literals::operator""sv;
    Join(line, {"dataName:"sv,
                dataName,
                " alarmId:"sv,
                alarmId,
                " alarmComp:"sv,
                alarmComp,
                " level:"sv,
                {levelText, static_cast<size_t>(levelEnd - levelText)},
                " realvalue:"sv,
                memberText,
                " vs "sv,
                {compareText, static_cast<size_t>(compareEnd - compareText)}});
    LogLine(line);

    if (level == 0) continue;
    message.assign(Entry(alarmTexts, alarmId));
    message += memberText;
    const Json::Value threshold(static_cast<double>(compareValue));
    bool state = false;
    if (!Compare(alarmComp, member, threshold, state)) continue;
    host.CheckThresholdBool(level, alarmId, alarmId, Entry(alarmNames, alarmId), message, state, 1);
  }
}

}  // namespace korvane
