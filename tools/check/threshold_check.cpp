/*
 * Checks the "thresholdSetting" entries of the configuration against the threshold rules the
 * device loaded from them. CheckThresholds first filters the entries that name an id and a signal,
 * then goes through the levels; for each level, CheckLevel finds which entry supplies a signal's
 * rule and passes only that one to CheckRecoverSide. Problems of an entry as a whole are therefore
 * reported once, not once per level.
 */
#include "tools/check/device_check_parts.h"

#include "config/number_text.h"

#include <map>

namespace korvane::check::detail {

// ---- mode 5 --------------------------------------------------------------------------

std::vector<Usable> DeviceCheck::UsableEntries(const Json::Value& settings) {
  std::vector<Usable> usable;
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    const std::string member = it.name();
    const int line = config_->LineOf(*it);
    const std::string where = "\"thresholdSetting\" entry " + Quoted(member) + ": ";
    if (!it->isObject()) {
      AddConfig(line, where + "not an object; skipped");
      continue;
    }
    std::optional<std::string> id, signal;
    if (const Json::Value* v = Member(*it, kEntryIdKey)) id = TextOf(*v);
    if (const Json::Value* v = Member(*it, kEntrySignalNameKey)) signal = TextOf(*v);
    // The message names one key only, the id first, even if both are missing.
    if (!id || id->empty() || !signal || signal->empty()) {
      AddConfig(line, where + "no " +
                          Quoted(!id || id->empty() ? kEntryIdKey : kEntrySignalNameKey) +
                          " (or an empty one): the entry is skipped");
      continue;
    }
    const Kind kind = KindOf(reference_, *signal);
    if (kind == Kind::Missing || kind == Kind::Other)
      AddConfig(line, where + "the signal document has no signal " + Quoted(*signal) +
                          ": its thresholds are never checked");
    else if (kind == Kind::Text)
      AddConfig(line, where + Quoted(*signal) +
                          " is text, not a number: its thresholds are never checked");
    // Stores a pointer into the settings, so the list must not outlive the configuration value. An
    // entry with an unknown or text signal has its finding by now but stays in the list, so its
    // levels are checked as well.
    usable.push_back({member, *id, *signal, &*it});
  }
  return usable;
}

// All three keys of a level, or it is not loaded; a text that is no number
// is loaded as 0.
bool DeviceCheck::LevelComplete(const ThresholdLevelKeys& k, const Usable& u) {
  const std::string where = "\"thresholdSetting\" entry " + Quoted(u.member) + ": ";
  std::vector<const char*> missing;
  for (const char* key : {k.valueKey, k.recoverKey, k.levelKey}) {
    const Json::Value* v = Member(*u.entry, key);
    const std::optional<std::string> text = v ? TextOf(*v) : std::nullopt;
    if (!text || text->empty()) missing.push_back(key);
  }
  // None of the three keys means the level is simply not used, which is no finding. One or two
  // missing keys mean an unfinished rule, and that is reported.
  if (missing.size() == 3) return false;
  if (!missing.empty()) {
    AddConfig(config_->LineOf(*u.entry),
              where + k.label + " rule without " + Listed(missing) + ": it is not loaded");
    return false;
  }
  for (const char* key : {k.valueKey, k.recoverKey, k.levelKey}) {
    const Json::Value& v = *Member(*u.entry, key);
    if (!StartsWithNumber(*TextOf(v)))
      AddConfig(config_->LineOf(v),
                where + key + " " + Quoted(*TextOf(v)) + " is not a number: it is loaded as 0");
  }
  return true;
}

void DeviceCheck::CheckRecoverSide(const ThresholdLevelKeys& k, const Usable& u,
                                   const ThresholdRule& rule) {
  const float threshold = rule.threshold;
  const float recover = rule.recoverValue;
  // An upper limit must recover below its threshold, a lower limit above it. An upper limit of 250
  // with recover value 240 passes; with 260, a value of 255 is past the threshold and already
  // counts as recovered, so the alarm comes and goes.
  if (k.upper ? recover < threshold : recover > threshold) return;
  // The recover key is known to exist: CheckLevel calls this only for entries that LevelComplete
  // accepted.
  const int line = config_->LineOf(*Member(*u.entry, k.recoverKey));
  const std::string where = "\"thresholdSetting\" entry " + Quoted(u.member) + ": ";
  const std::string pair = std::string(k.recoverKey) + " " + FloatText(recover) + " and " +
                           k.valueKey + " " + FloatText(threshold);
  if (recover == threshold)
    AddConfig(line, where + pair +
                        " are equal: no hysteresis, the alarm flaps every round while the "
                        "value sits at the threshold");
  else
    AddConfig(line, where + pair + ": the recover value of " + (k.upper ? "an upper" : "a lower") +
                        " limit must be " + (k.upper ? "below" : "above") +
                        " the threshold; the alarm flaps every round while the value is between "
                        "them");
}

void DeviceCheck::CheckLevel(size_t level, const std::vector<Usable>& usable,
                             const RuleTables& tables) {
  const ThresholdLevelKeys& k = kThresholdLevels[level];
  // The entry visited last wins its signal's rule.
  std::map<std::string, std::string> winner;
  for (const Usable& u : usable) {
    // An incomplete level is not loaded, so it must not replace a complete one of the same signal.
    if (!LevelComplete(k, u)) continue;
    // JsonCpp keeps object members sorted by name, so "last" means by name, not by place in the
    // file: entry "9" comes after entry "10" and replaces its rule.
    auto previous = winner.find(u.signal);
    if (previous != winner.end())
      AddConfig(config_->LineOf(*u.entry), "\"thresholdSetting\" entry " + Quoted(u.member) + ": " +
                                               k.label + " rule of " + Quoted(u.signal) +
                                               " replaces the one of entry " +
                                               Quoted(previous->second) + " (the same SignalName)");
    winner[u.signal] = u.member;
  }
  // A second pass is needed because the winner is known only once all entries have been seen. The
  // alarm id, made of entry id and level suffix, confirms that the loaded rule really came from
  // this entry before its numbers are judged.
  const ThresholdTable& table = ThresholdTableOf(tables, level);
  for (const Usable& u : usable) {
    auto w = winner.find(u.signal);
    if (w == winner.end() || w->second != u.member) continue;
    auto rule = table.find(u.signal);
    if (rule != table.end() && rule->second.alarmId == u.id + k.suffix)
      CheckRecoverSide(k, u, rule->second);
  }
}

void DeviceCheck::CheckThresholds(const RuleTables& tables) {
  const Json::Value* settings = Member(configValue_, kThresholdSettingKey);
  if (settings == nullptr || !settings->isObject()) return;
  const std::vector<Usable> usable = UsableEntries(*settings);
  for (size_t level = 0; level < std::size(kThresholdLevels); ++level)
    CheckLevel(level, usable, tables);
}

}  // namespace korvane::check::detail
