/*
 * Turns a device's JSON configuration and its rule file into the tables its alarm evaluation uses.
 * ApplySettings reads the operator mode first, because the mode selects the rule-file folder, the
 * sections stored from that file and the JSON loader that follows. RuleTables is passed by value
 * but consists of references, so each step writes into the device itself and later steps see the
 * new mode. An exception from a step ends the sequence and leaves what was stored before it in
 * place.
 */
#include "config/settings.h"

#include "base/diagnostics.h"
#include "config/json_member.h"
#include "config/number_text.h"
#include "config/rule_files.h"

#include <cstring>
#include <iterator>
#include <string>

namespace korvane {
namespace {

// A member's text is JsonCpp's string form: a string's content, a number's
// decimal form (90 gives "90", 85.5 gives "85.5"). Objects and arrays have
// none; JsonCpp's own error for them does not say which member it was, so
// the same error type is thrown naming the member `key` of `owner`.
std::string Text(const Json::Value& value, const char* key, const std::string& owner) {
  if (value.isArray() || value.isObject())
    throw Json::LogicError("\"" + std::string(key) + "\" of " + owner + " is " +
                           (value.isArray() ? "an array" : "an object") +
                           ", not a string or a number");
  // Booleans pass as "true" or "false", which the number readers then turn into 0. Callers obtain
  // values through Member, so null does not arrive here.
  return value.asString();
}

std::string EntryName(const std::string& name) {
  return "\"thresholdSetting\" entry \"" + name + "\"";
}

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  // The length test comes first because the unsigned subtraction would wrap for a text shorter
  // than the suffix.
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

void ReadOperatorMode(const std::string& id, const Json::Value& config, int32_t& mode) {
  const Json::Value* app = Member(config, kAppSettingKey);
  if (app == nullptr || !app->isObject()) return;
  const Json::Value* setting = Member(*app, kModeKey);
  if (setting == nullptr) return;
  // A missing or null mode leaves the previous one in force, but a text without a leading number
  // sets 0: "3x" gives 3, "x3" gives 0. An array or object throws before the mode is changed.
  mode = LeadingInt32(Text(*setting, kModeKey, "\"appSetting\""));
  LogLine("InitSetting " + id + " b_mode_:" + std::to_string(mode));
}

void LoadRuleFile(SMDVDevice& host, RuleTables tables) {
  const std::string id = std::to_string(host.DataId());
  const std::string path = FindRuleFile(host.DataId(), host.DeviceType(), tables.mode);
  LogLine("parse ini/yaml filename:" + path);
  // Having no rule file is not an error; the tables keep their contents and ApplySettings goes on
  // to the JSON settings.
  if (path.empty()) return;
  // The candidate paths end in one of these two extensions, so a found file reaches one of the
  // loaders. They assign by key without clearing, so a repeated load replaces matching entries and
  // keeps the others.
  if (EndsWith(path, ".yaml")) {
    LoadYamlRules(path, tables);
  } else if (EndsWith(path, ".ini")) {
    LoadIniRules(path, tables);
  }
  LogLine("AI " + id);
  for (const auto& [signal, channel] : tables.aiChannels)
    LogLine("first:" + signal + " second:" + channel.first + " name:" + channel.second);
}

// Mode 3: alarm names and message prefixes keyed by alarm id.
void LoadAlarmTexts(SMDVDevice& host, RuleTables tables, const Json::Value& config) {
  const std::string id = std::to_string(host.DataId());
  LogLine("here 1");
  const Json::Value* settings = Member(config, kThresholdSettingKey);
  if (settings == nullptr) return;
  LogLine("here 2");
  if (!settings->isObject()) {
    // Entries are keyed by alarm id, which an array or a scalar lacks.
    LogLine(id + " thresholdSetting is not an object, no alarm texts loaded");
    return;
  }
  // Entries merge into the existing maps: an alarm id absent from this configuration keeps its
  // earlier name and text.
  for (auto it = settings->begin(); it != settings->end(); ++it) {
    const std::string alarmId = it.name();
    const Json::Value& entry = *it;
    LogLine("here " + alarmId);
    if (!entry.isObject()) continue;
    const std::string owner = EntryName(alarmId);
    if (const Json::Value* name = Member(entry, kEntrySignalNameKey))
      tables.alarmNames[alarmId] = Text(*name, kEntrySignalNameKey, owner);
    std::string text;
    // A missing part still contributes its semicolon, so later parts keep their position. With
    // three parts "a", missing and "c", the text is "a;;c;".
    for (const char* part : kAlarmTextParts) {
      if (const Json::Value* value = Member(entry, part)) {
        text += Text(*value, part, owner);
      } else {
        LogLine(id + " " + part + " is missing");
      }
      text += ";";
    }
    // Inserting lookups: an alarm id the host does not know gets (0, 0.0).
    const int level = host.alarmLevels[alarmId];
    const float value = host.alarmValues[alarmId];
    LogLine("pandry:" + alarmId + ":" + text + " level:" + std::to_string(level) +
            " value:" + FloatText(value));
    tables.alarmTexts[alarmId] = text;
  }
}

// Non-empty text of a member, or "" when it is missing, null or empty.
std::string NonEmptyText(const Json::Value& entry, const char* key, const std::string& owner) {
  // Absent and empty members both come back as "", so callers need a single test. An array or
  // object still throws.
  const Json::Value* value = Member(entry, key);
  return value != nullptr ? Text(*value, key, owner) : std::string();
}

// Mode 5: the four threshold tables, rebuilt from scratch.
void LoadThresholds(RuleTables tables, const Json::Value& config) {
  // Cleared before the configuration is examined, so a missing or malformed section leaves no old
  // rules behind. This also discards the active state of the earlier rules.
  for (size_t level = 0; level < std::size(kThresholdLevels); ++level)
    ThresholdTableOf(tables, level).clear();
  const Json::Value* settings = Member(config, kThresholdSettingKey);
  if (settings == nullptr || !settings->isObject()) return;
  for (auto it = settings->begin(); it != settings->end(); ++it) {
    const Json::Value& entry = *it;
    if (!entry.isObject()) continue;
    const std::string owner = EntryName(it.name());
    const std::string id = NonEmptyText(entry, kEntryIdKey, owner);
    // A rule needs both the id, from which its alarm id is built, and the signal name, which is
    // its table key. An entry lacking either is skipped without affecting the rest.
    if (id.empty()) continue;
    const std::string name = NonEmptyText(entry, kEntrySignalNameKey, owner);
    if (name.empty()) continue;
    // Levels are read independently, so an entry may supply an upper threshold and no lower one.
    // If two entries name the same signal, the later one wins at each level it fills.
    for (size_t level = 0; level < std::size(kThresholdLevels); ++level) {
      const ThresholdLevelKeys& k = kThresholdLevels[level];
      ReadThresholdRule(entry, name, id, k.valueKey, k.recoverKey, k.levelKey, k.suffix,
                        ThresholdTableOf(tables, level));
    }
  }
}

}  // namespace

ThresholdTable& ThresholdTableOf(const RuleTables& tables, size_t level) {
  // The order must match kThresholdLevels; the assertion compares the lengths, not the order. The
  // level is not range-checked, so callers must keep it below that length. The result refers to
  // the device's own table and stays valid after the local array is gone.
  ThresholdTable* const byLevel[] = {&tables.upThresholds, &tables.up2Thresholds,
                                     &tables.lowThresholds, &tables.low2Thresholds};
  static_assert(std::size(byLevel) == std::size(kThresholdLevels));
  return *byLevel[level];
}

void ApplySettings(SMDVDevice& host, RuleTables tables, const Json::Value& config) {
  ReadOperatorMode(std::to_string(host.DataId()), config, tables.mode);
  LoadRuleFile(host, tables);
  if (tables.mode == 3) LoadAlarmTexts(host, tables, config);
  if (tables.mode == 5) LoadThresholds(tables, config);
}

void ReadThresholdRule(const Json::Value& entry, const std::string& signalName,
                       const std::string& alarmIdBase, const char* valueKey, const char* recoverKey,
                       const char* levelKey, const char* suffix, ThresholdTable& table) {
  const Json::Value* value = Member(entry, valueKey);
  const Json::Value* recover = Member(entry, recoverKey);
  const Json::Value* level = Member(entry, levelKey);
  // A rule is stored complete or not at all: if one of the three members is missing, null or
  // empty, the table stays unchanged.
  if (value == nullptr || recover == nullptr || level == nullptr) return;
  const std::string owner = "the \"thresholdSetting\" entry with ID \"" + alarmIdBase + "\"";
  const std::string valueText = Text(*value, valueKey, owner);
  const std::string recoverText = Text(*recover, recoverKey, owner);
  const std::string levelText = Text(*level, levelKey, owner);
  if (valueText.empty() || recoverText.empty() || levelText.empty()) return;
  // With base "AL5000000", suffix "001" and texts "240", "235" and "2", the rule gets alarm id
  // AL5000000001, threshold 240, recovery 235 and level 2. Non-empty text without a leading number
  // is accepted as 0.
  ThresholdRule rule;
  rule.alarmId = alarmIdBase + suffix;
  rule.threshold = LeadingFloat(valueText);
  rule.recoverValue = LeadingFloat(recoverText);
  rule.active = false;
  rule.level = LeadingInt32(levelText);
  table[signalName] = rule;
}

}  // namespace korvane
