/*
 * Sets the text of a device's rule file against what the device loaded from it, and reports
 * entries that cannot work as written. CheckRuleFile drives the rest: it repeats the device's
 * search for the file, indexes the text, then checks sections, repeated keys and, depending on the
 * mode, the single entries. The index supplies line numbers, the device's tables the values in
 * force, and the reference document the kind of each signal. Results gather in report_, either as
 * plain lines or as findings.
 */
#include "tools/check/device_check_parts.h"

#include "acquisition/alarm_bits.h"
#include "alarms/mode_evaluation.h"
#include "base/nearest_name.h"
#include "signals/signal_table.h"

#include <cctype>
#include <map>

namespace korvane::check::detail {

// ---- the rule file -------------------------------------------------------------------

void DeviceCheck::SayWhichRuleFile(const std::string& sandbox, const RuleFileSearch& search,
                                   int32_t mode) {
  // Needs a search that found a file, because search.found is used as an index here. With the
  // second of three candidates found, the line reads "(candidate 2 of 3; not found before it:
  // ...)"; the bracket is closed only when the line is stored.
  std::vector<std::string> shown;
  for (const std::string& p : search.candidates) shown.push_back(Display(p));
  std::string line = "rule file: " + shown[search.found] + " (candidate " +
                     std::to_string(search.found + 1) + " of " +
                     std::to_string(search.candidates.size());
  if (search.found > 0)
    line += "; not found before it: " +
            Listed(std::vector<std::string>(shown.begin(), shown.begin() + search.found));
  report_.lines.push_back(line + ")");
  // A later candidate that also exists is worth a line, since somebody may be editing that one and
  // see no effect. The error_code overload turns a failed lookup into "not there" instead of an
  // exception.
  for (size_t i = search.found + 1; i < search.candidates.size(); ++i) {
    std::error_code ec;
    if (fs::exists(fs::path(sandbox) / search.candidates[i], ec))
      report_.lines.push_back("also present, never read (candidate " + std::to_string(i + 1) +
                              "): " + shown[i]);
  }
  if (!ReadsRuleFile(mode))
    report_.lines.push_back("mode " + std::to_string(mode) + " takes nothing from the rule file");
}

// The mode comes from the tables of the finished run, so the checks follow the mode the device
// really took.
void DeviceCheck::CheckRuleFile(const std::string& sandbox, const SetUpDevice& run) {
  const int32_t mode = run.Tables().mode;
  const RuleFileSearch search = SearchRuleFile(sandbox, *run.device, mode);
  if (!search.Found()) {
    std::vector<std::string> shown;
    for (const std::string& p : search.candidates) shown.push_back(Display(p));
    const std::string text = "no rule file: none of " + Listed(shown) + " exists";
    // A missing file is a finding only where the mode depends on it; in other modes it is just a
    // line of information.
    if (ReadsRuleFile(mode))
      report_.findings.Add(Place::Other, Display("./ini/"), 0,
                           text + "; mode " + std::to_string(mode) + " takes its " +
                               (mode == 1 ? "alarm ids and AI channels" : "comparison rules") +
                               " from it, so this device reports no such alarm");
    else
      report_.lines.push_back(text);
    return;
  }
  const std::string& path = search.candidates[search.found];
  ruleDisplay_ = Display(path);
  SayWhichRuleFile(sandbox, search, mode);

  std::string text;
  if (!ReadFile((fs::path(sandbox) / path).string(), text)) return;  // the device said why
  const bool yaml = EndsWith(path, ".yaml");
  const RuleIndex index = yaml ? IndexYaml(text) : IndexIni(text);
  // How far the checks go depends on how far the device got. After a parse error the index cannot
  // be relied on: IndexYaml returns an empty one, and every section would look missing. After
  // another exception from this file the shape is still checked, but not the entries, because
  // those are looked up in tables that may be only partly filled.
  const bool thrown = run.thrown.any && run.thrown.place == Place::RuleFile;
  if (thrown && run.thrown.parseError) return;
  CheckRuleFileShape(index, mode, yaml);
  if (thrown) return;
  CheckRepeatedKeys(index, mode);
  if (mode == 1) CheckModeOne(index, run.Tables());
  if (mode == 3) CheckModeThree(index, run.Tables());
}

void DeviceCheck::CheckRuleFileShape(const RuleIndex& index, int32_t mode, bool yaml) {
  if (!index.rootProblem.empty())
    RuleFinding(
        ReadsRuleFile(mode), 0,
        "the document is " + index.rootProblem + ", not a mapping of sections: nothing is read");
  // The AI section counts as read in mode 1 only, ALARM in each mode that uses the rule file. The
  // lookup with at() cannot fail, because IndexYaml records a section's line before it records its
  // shape.
  for (const auto& [section, shape] : index.sectionShape) {
    const bool read = (mode == 1 && section == kAnalogueSection) ||
                      (ReadsRuleFile(mode) && section == kAlarmSection);
    RuleFinding(read, index.sections.at(section).front(),
                "section " + section + " is " + shape + ", not a mapping: it gives no entry");
  }
  for (const auto& [section, lines] : index.sections) CheckSection(section, lines, mode, yaml);
  if (yaml) CheckMissingSections(index, mode);  // the INI reader fails on them itself
}

void DeviceCheck::CheckSection(const std::string& section, const std::vector<int>& lines,
                               int32_t mode, bool yaml) {
  const std::string shown = yaml ? section : "[" + section + "]";
  const bool reading = ReadsRuleFile(mode);
  if (IsReadSection(section)) {
    if (mode == 3 && section == kAnalogueSection)
      NoteRule(lines[0],
               "section " + shown + " is ignored in mode 3 (AI channels are read in mode 1 only)");
    for (size_t i = 1; i < lines.size(); ++i)
      RuleFinding(reading, lines[i],
                  "section " + shown + " repeated: only the first, at line " +
                      std::to_string(lines[0]) + ", is read");
    return;
  }
  const char* const known[] = {kAnalogueSection, kAlarmSection};
  // Wrong case is tested before spelling, so "alarm" gets the precise reason and not a guess at a
  // similar name. The cast to unsigned char matters: toupper is undefined for negative char
  // values, which UTF-8 bytes can be.
  std::string upper = section;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string message = "section " + (yaml ? Quoted(section) : shown) + " is never read";
  if (IsReadSection(upper))
    message += ": section names are case-sensitive (" + upper + ")";
  else if (const char* nearest = NearestName(section, known))
    message += " (the device reads " + Listed(known) + "); did you mean " +
               (yaml ? std::string(nearest) : "[" + std::string(nearest) + "]") + "?";
  else
    message += " (the device reads " + Listed(known) + ")";
  RuleFinding(reading, lines[0], message);
}

void DeviceCheck::CheckMissingSections(const RuleIndex& index, int32_t mode) {
  // A root that is no mapping has been reported already, and calling its sections missing would
  // only repeat that. In mode 1 either section alone is enough, so only the lack of both is
  // reported.
  if (!index.rootProblem.empty()) return;
  const bool alarm = index.sections.count(kAlarmSection) > 0;
  const bool ai = index.sections.count(kAnalogueSection) > 0;
  if (mode == 3 && !alarm)
    AddRule(0,
            "no ALARM section: mode 3 takes its comparison rules from it, so no rule is evaluated");
  if (mode == 1 && !alarm && !ai)
    AddRule(0, "neither an AI nor an ALARM section: the rule file gives nothing");
}

// Keys repeated within a YAML section: the later value is the one kept.
void DeviceCheck::CheckRepeatedKeys(const RuleIndex& index, int32_t mode) {
  std::map<std::pair<std::string, std::string>, int> first;
  for (const RuleEntry& e : index.entries) {
    auto [it, inserted] = first.emplace(std::make_pair(e.section, e.key), e.line);
    const bool read = e.section == kAlarmSection || (e.section == kAnalogueSection && mode == 1);
    if (!inserted && read && ReadsRuleFile(mode))
      AddRule(e.line, "[" + e.section + "] " + e.key + ": repeated (first at line " +
                          std::to_string(it->second) + "); this later value is the one used");
  }
}

// ---- mode 1 --------------------------------------------------------------------------

void DeviceCheck::CheckModeOne(const RuleIndex& index, const RuleTables& tables) {
  // The values checked are those the device stored, not the text in the index. An entry whose key
  // is not in the device's table is passed over.
  for (const RuleEntry& e : index.entries) {
    if (e.section == kAnalogueSection) {
      auto stored = tables.aiChannels.find(e.key);
      if (stored != tables.aiChannels.end()) CheckAnalogueChannel(e, stored->second.first);
    } else if (e.section == kAlarmSection) {
      auto stored = tables.signalAlarmIds.find(e.key);
      if (stored != tables.signalAlarmIds.end()) CheckAlarmBit(e, stored->second);
    }
  }
}

// Signal and alarm id are checked independently, so one channel can give two findings.
void DeviceCheck::CheckAnalogueChannel(const RuleEntry& e, const std::string& alarmId) {
  const std::string where = "[" + e.section + "] " + e.key + ": ";
  const Kind kind = KindOf(reference_, e.key);
  if (kind == Kind::Missing || kind == Kind::Other)
    AddRule(e.line, where +
                        "the signal document has no signal of that name: the channel is never "
                        "checked, and each round leaves a null member " +
                        Quoted(e.key) + " in the document");
  else if (kind == Kind::Text)
    AddRule(e.line, where + "the signal is text (" + kAlarmClearText + "/" + kAlarmActiveText +
                        " or the update time), not a number: the channel is skipped every round");
  // Only the return value counts here; the derived id is dropped. Asking the derivation itself
  // keeps this check in step with the rule for the minimum length.
  std::string derived;
  if (!DeriveAnalogueAlarmId(alarmId, derived))
    AddRule(e.line,
            where + "alarm id " + Quoted(alarmId) + " has " + std::to_string(alarmId.size()) +
                " characters; an AI channel needs at least " +
                std::to_string(kAnalogueAlarmIdMinLength) + " (its " +
                Ordinal(kAnalogueIdTypeIndex + 1) + " and " + Ordinal(kAnalogueIdLevelIndex + 1) +
                " are replaced) and is skipped every round");
}

void DeviceCheck::CheckAlarmBit(const RuleEntry& e, const std::string& alarmId) {
  const std::string where = "[" + e.section + "] " + e.key + ": ";
  // The name comes first, because the id of a signal that is not an alarm bit has no effect
  // whatever it holds. A null value is tested before an empty one, since it is stored as the four
  // letters "null" and would pass as an ordinary id.
  if (!IsAlarmBitName(e.key)) {
    const bool missing = KindOf(reference_, e.key) == Kind::Missing;
    AddRule(e.line, where +
                        (missing ? "the signal document has no signal of that name"
                                 : "the signal is not one of the meter's alarm bits") +
                        ": only the " + std::to_string(std::size(kAlarmBits)) +
                        " alarm-bit signals are reported, so this alarm id is never raised");
  } else if (e.valueNull) {
    AddRule(e.line, where + "no value: the alarm id is the text \"null\"");
  } else if (alarmId.empty()) {
    AddRule(e.line, where + "empty alarm id: the bit is never reported");
  }
}

// ---- mode 3 --------------------------------------------------------------------------

void DeviceCheck::CheckModeThree(const RuleIndex& index, const RuleTables& tables) {
  const Json::Value* settings = Member(configValue_, kThresholdSettingKey);
  for (const RuleEntry& e : index.entries) {
    if (e.section != kAlarmSection) continue;
    auto stored = tables.signalAlarmIds.find(e.key);
    if (stored == tables.signalAlarmIds.end()) continue;
    // A rule has the form "id,word": "1001,upper" splits at the first comma into id 1001 and word
    // upper. Without a comma, substr(0, npos) yields the whole value, which then serves as both id
    // and word.
    const std::string& rule = stored->second;
    const size_t comma = rule.find(',');
    const std::string alarmId = rule.substr(0, comma);
    CheckComparisonWord(e, rule);
    CheckComparedSignal(e, comma == std::string::npos ? rule : rule.substr(comma + 1));
    // Compared only when the settings are an object, because JsonCpp's isMember needs an object or
    // null.
    if (settings != nullptr && settings->isObject() && !settings->isMember(alarmId))
      AddRule(e.line, "[ALARM] " + e.key + ": alarm id " + Quoted(alarmId) +
                          " has no \"thresholdSetting\" entry: its "
                          "reports carry no name and no message text");
  }
}

namespace {

// The match is exact, so "Upper" or " upper" is not a known word.
bool KnownComparison(const std::string& word) {
  return std::any_of(std::begin(kComparisonWords), std::end(kComparisonWords),
                     [&](const char* w) { return word == w; });
}

}  // namespace

void DeviceCheck::CheckComparisonWord(const RuleEntry& e, const std::string& rule) {
  const std::string where = "[ALARM] " + e.key + ": ";
  const std::string words = Listed(kComparisonWords);
  const size_t comma = rule.find(',');
  if (comma == std::string::npos)
    AddRule(e.line, where + "value " + Quoted(rule) + " has no \",\" before a comparison word (" +
                        words + "): the rule is never reported");
  else if (!KnownComparison(rule.substr(comma + 1)))
    AddRule(e.line, where + "comparison " + Quoted(rule.substr(comma + 1)) +
                        " is not upper, lower, equal or notequal: the rule is never reported");
}

// The JSON comparison ranks values of different types by type: only a real
// signal compares by its number.
void DeviceCheck::CheckComparedSignal(const RuleEntry& e, const std::string& word) {
  // Keys such as Ua_1 and Ua_2 both compare the signal Ua. A key without "_" is the signal name as
  // a whole, because find then returns npos.
  const std::string dataName = e.key.substr(0, e.key.find('_'));
  const Kind kind = KindOf(reference_, dataName);
  std::string what;
  bool below = true;  // ranks below every real threshold
  if (kind == Kind::Missing || kind == Kind::Other) {
    what = "the signal document has no signal " + Quoted(dataName) +
           " (the text before the first \"_\"): the rule reads a null member, which";
  } else if (kind == Kind::Integer) {
    what = Quoted(dataName) + " is a JSON integer (an energy or a DI/DO state), which";
  } else if (kind == Kind::Text) {
    what = Quoted(dataName) + " is text, which";
    below = false;
  } else {
    // A real signal compares by its number, so there is nothing to report.
    return;
  }
  std::string outcome;
  // Ranking by type fixes the result in advance. A null or integer value ranks below a real
  // threshold, so lower and notequal hold while upper and equal fail; text ranks above, so upper
  // and notequal hold. An integer 500 is thus still "lower" than a threshold of 1.5. An unknown
  // word gets no outcome, as there is no comparison to predict.
  if (KnownComparison(word)) {
    const bool result = word == kComparisonWords[kNotEqual] ||
                        (word == kComparisonWords[kLower] && below) ||
                        (word == kComparisonWords[kUpper] && !below);
    outcome = ", so " + Quoted(word) + " is always " + (result ? "true" : "false");
  }
  AddRule(e.line, "[ALARM] " + e.key + ": " + what + " the JSON comparison ranks " +
                      (below ? "below" : "above") + " every real threshold whatever the numbers" +
                      outcome);
}

}  // namespace korvane::check::detail
