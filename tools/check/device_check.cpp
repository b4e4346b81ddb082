#include "tools/check/device_check.h"

#include "acquisition/alarm_bits.h"
#include "alarms/mode_evaluation.h"
#include "base/nearest_name.h"
#include "config/json_member.h"
#include "config/number_text.h"
#include "config/rule_files.h"
#include "config/settings.h"
#include "plugin/korvane.h"
#include "signals/signal_table.h"
#include "tools/check/device_run.h"
#include "tools/check/rule_index.h"
#include "tools/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

namespace korvane::check {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Ordinal(size_t n) {
  const char* suffix = n % 10 == 1 && n % 100 != 11   ? "st"
                       : n % 10 == 2 && n % 100 != 12 ? "nd"
                       : n % 10 == 3 && n % 100 != 13 ? "rd"
                                                      : "th";
  return std::to_string(n) + suffix;
}

template <class Range>
std::string Listed(const Range& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + std::string(name);
  return text;
}

// The members of the configuration's root: the device's two and the two
// the host's Modbus base reads (their names live in the host, not here).
const char* const kRootMembers[] = {"slave", "baudRate", kAppSettingKey, kThresholdSettingKey};
const char* const kAppMembers[] = {kModeKey};

// What a "thresholdSetting" entry holds in mode 3 (names and texts) and in
// mode 5 (limits).
std::vector<const char*> EntryMembers(int32_t mode) {
  std::vector<const char*> keys = {kEntrySignalNameKey};
  if (mode == 3) keys.insert(keys.end(), std::begin(kAlarmTextParts), std::end(kAlarmTextParts));
  if (mode == 5) {
    keys.push_back(kEntryIdKey);
    for (const ThresholdLevelKeys& k : kThresholdLevels)
      keys.insert(keys.end(), {k.valueKey, k.recoverKey, k.levelKey});
  }
  return keys;
}

bool Contains(const std::vector<const char*>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// A member's text as the device reads it; nullopt for objects and arrays.
std::optional<std::string> TextOf(const Json::Value& v) {
  if (v.isObject() || v.isArray()) return std::nullopt;
  return v.asString();
}

bool StartsWithNumber(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\r\n\f\v");
  if (i == std::string::npos) return false;
  if (text[i] == '+' || text[i] == '-') ++i;
  if (i < text.size() && text[i] == '.') ++i;
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether InitSetting gets as far as the rule file: reading the mode fails
// first on a "b_mode" that is an array or an object.
bool ModeReadable(const Json::Value& config) {
  const Json::Value* app = Member(config, kAppSettingKey);
  const Json::Value* setting = app != nullptr ? Member(*app, kModeKey) : nullptr;
  return setting == nullptr || !(setting->isArray() || setting->isObject());
}

// The candidates the device tries, and which of them it reads: the first
// that exists, as it looks.
struct RuleFileSearch {
  std::vector<std::string> candidates;
  size_t found = 0;  // candidates.size(): none
  bool Found() const { return found < candidates.size(); }
};

RuleFileSearch SearchRuleFile(const std::string& sandbox, const KORVANE& device, int32_t mode) {
  RuleFileSearch s;
  s.candidates = RuleFileCandidates(device.DataId(), device.DeviceType(), mode);
  s.found = s.candidates.size();
  for (size_t i = 0; i < s.candidates.size() && !s.Found(); ++i)
    if (::access((fs::path(sandbox) / s.candidates[i]).c_str(), F_OK) == 0) s.found = i;
  return s;
}

class ConfigFile {
 public:
  ConfigFile(std::string display, std::string text)
      : display_(std::move(display)), text_(std::move(text)) {}
  const std::string& display() const { return display_; }
  int LineOf(const Json::Value& v) const {
    const ptrdiff_t at = v.getOffsetStart();
    if (at < 0 || static_cast<size_t>(at) > text_.size()) return 0;
    return 1 + static_cast<int>(std::count(text_.begin(), text_.begin() + at, '\n'));
  }

 private:
  std::string display_;
  std::string text_;
};

// A "thresholdSetting" entry that mode 5 loads: an object with an ID and a
// SignalName.
struct Usable {
  std::string member, id, signal;
  const Json::Value* entry;
};

class DeviceCheck {
 public:
  explicit DeviceCheck(const DeviceInput& in) : in_(in) {}
  DeviceReport Run();

 private:
  bool LoadConfig();
  bool CopyRuleFolder(const std::string& sandbox);
  void AddThrown(const std::string& sandbox, const SetUpDevice& run);
  std::string Display(const std::string& pluginPath) const;
  std::string ShortPath(const std::string& path) const;

  void CheckMode(int32_t mode);
  void CheckThresholdSettingUse(int32_t mode);
  void CheckMembers(int32_t mode);
  void CheckEntryMembers(int32_t mode, const Json::Value& settings);

  void CheckRuleFile(const std::string& sandbox, const SetUpDevice& run);
  void SayWhichRuleFile(const std::string& sandbox, const RuleFileSearch& search, int32_t mode);
  void CheckRuleFileShape(const RuleIndex& index, int32_t mode, bool yaml);
  void CheckSection(const std::string& section, const std::vector<int>& lines, int32_t mode,
                    bool yaml);
  void CheckMissingSections(const RuleIndex& index, int32_t mode);
  void CheckRepeatedKeys(const RuleIndex& index, int32_t mode);

  void CheckModeOne(const RuleIndex& index, const KORVANE& device);
  void CheckAnalogueChannel(const RuleEntry& e, const std::string& alarmId);
  void CheckAlarmBit(const RuleEntry& e, const std::string& alarmId);
  void CheckModeThree(const RuleIndex& index, const KORVANE& device);
  void CheckComparisonWord(const RuleEntry& e, const std::string& rule);
  void CheckComparedSignal(const RuleEntry& e, const std::string& word);

  void CheckThresholds(KORVANE& device);
  std::vector<Usable> UsableEntries(const Json::Value& settings);
  void CheckLevel(size_t level, const std::vector<Usable>& usable, KORVANE& device);
  bool LevelComplete(const ThresholdLevelKeys& k, const Usable& u);
  void CheckRecoverSide(const ThresholdLevelKeys& k, const Usable& u, const ThresholdRule& rule);

  void AddRule(int line, const std::string& message) {
    report_.findings.Add(Place::RuleFile, ruleDisplay_, line, message);
  }
  void NoteRule(int line, const std::string& message) {
    report_.findings.Note(Place::RuleFile, ruleDisplay_, line, message);
  }
  // A problem where the mode reads the rule file, a note where it ignores it.
  void RuleFinding(bool problem, int line, const std::string& message) {
    problem ? AddRule(line, message) : NoteRule(line, message);
  }
  void AddConfig(int line, const std::string& message) {
    report_.findings.Add(Place::Config, config_->display(), line, message);
  }
  void NoteConfig(int line, const std::string& message) {
    report_.findings.Note(Place::Config, config_->display(), line, message);
  }

  const DeviceInput& in_;
  DeviceReport report_;
  std::unique_ptr<ConfigFile> config_;
  Json::Value configValue_;
  Json::Value reference_;
  std::string ruleDisplay_;
};

bool ReadsRuleFile(int32_t mode) { return mode == 1 || mode == 3; }

std::string DeviceCheck::ShortPath(const std::string& path) const {
  return in_.shortPaths ? PathFromHere(path) : path;
}

std::string DeviceCheck::Display(const std::string& pluginPath) const {
  std::string relative = pluginPath.rfind("./", 0) == 0 ? pluginPath.substr(2) : pluginPath;
  return in_.workdir.empty() ? relative : ShortPath((fs::path(in_.workdir) / relative).string());
}

bool DeviceCheck::LoadConfig() {
  if (in_.config.empty()) {
    config_ = std::make_unique<ConfigFile>("(no configuration)", "{}");
    configValue_ = Json::Value(Json::objectValue);
    return true;
  }
  const std::string display = ShortPath(in_.config);
  std::string text, why;
  if (!cli::ReadConfigFile(in_.config, text, why)) {
    report_.findings.Add(Place::Config, display, 0, "cannot read the configuration: " + why);
    return false;
  }
  config_ = std::make_unique<ConfigFile>(display, text);
  std::string errors;
  if (!cli::ParseJson(text, configValue_, errors)) {
    // "* Line 3, Column 5\n  Syntax error: ..." -> the line and the words.
    const size_t at = errors.find("Line ");
    const int line = at != std::string::npos ? std::atoi(errors.c_str() + at + 5) : 0;
    const size_t eol = errors.find('\n');
    std::string words = errors.substr(eol == std::string::npos ? 0 : eol + 1);
    words = words.substr(0, words.find('\n'));
    words.erase(0, words.find_first_not_of(" \t"));
    AddConfig(line, "not valid JSON: " + words);
    return false;
  }
  if (!configValue_.isObject()) {
    AddConfig(1, "the configuration is not a JSON object");
    return false;
  }
  return true;
}

// ---- the configuration ---------------------------------------------------------------

void DeviceCheck::CheckMode(int32_t mode) {
  const Json::Value* app =
      configValue_.find(kAppSettingKey, kAppSettingKey + std::strlen(kAppSettingKey));
  if (app != nullptr && !app->isNull() && !app->isObject()) {
    AddConfig(config_->LineOf(*app),
              "\"appSetting\" is not an object, so \"b_mode\" is not read and the "
              "device stays in mode 1");
    return;
  }
  const Json::Value* setting = app ? Member(*app, kModeKey) : nullptr;
  if (setting != nullptr) {
    const std::optional<std::string> text = TextOf(*setting);
    if (text && !StartsWithNumber(*text)) {
      AddConfig(config_->LineOf(*setting), "\"b_mode\" " + Quoted(*text) +
                                               " is not a number: the device runs in mode 0, which "
                                               "evaluates no rule");
      return;
    }
  }
  if (mode != 1 && mode != 2 && mode != 3 && mode != 5)
    AddConfig(setting ? config_->LineOf(*setting) : 0,
              "mode " + std::to_string(mode) +
                  " evaluates no rule (modes 1, 3 and 5 do, 2 none by design)");
  CheckThresholdSettingUse(mode);
}

void DeviceCheck::CheckThresholdSettingUse(int32_t mode) {
  const Json::Value* settings = Member(configValue_, kThresholdSettingKey);
  const bool read = mode == 3 || mode == 5;
  if (settings != nullptr && !read)
    NoteConfig(config_->LineOf(*settings), "\"thresholdSetting\" is not read in mode " +
                                               std::to_string(mode) +
                                               " (only modes 3 and 5 read it)");
  if (settings != nullptr && read && !settings->isObject())
    AddConfig(config_->LineOf(*settings),
              "\"thresholdSetting\" is not an object: no entry of it is read");
  if (settings == nullptr && mode == 3)
    AddConfig(0,
              "no \"thresholdSetting\": mode-3 reports carry no alarm names and no message texts");
  if (settings == nullptr && mode == 5)
    AddConfig(
        0, "no \"thresholdSetting\": mode 5 takes its thresholds from it, so nothing is evaluated");
}

// Members nobody reads, by name, with the nearest known name when close.
void DeviceCheck::CheckMembers(int32_t mode) {
  for (auto it = configValue_.begin(); it != configValue_.end(); ++it) {
    const std::string name = it.name();
    if (Contains({std::begin(kRootMembers), std::end(kRootMembers)}, name)) continue;
    const char* nearest = NearestName(name, kRootMembers);
    AddConfig(config_->LineOf(*it), "unknown member " + Quoted(name) +
                                        (nearest ? "; did you mean " + Quoted(nearest) + "?" : "") +
                                        " (the device and its host read " + Listed(kRootMembers) +
                                        ")");
  }
  const Json::Value* app = Member(configValue_, kAppSettingKey);
  if (app != nullptr && app->isObject()) {
    const bool hasMode = Member(*app, kModeKey) != nullptr;
    for (auto it = app->begin(); it != app->end(); ++it) {
      const std::string name = it.name();
      if (name == kModeKey) continue;
      const char* nearest = NearestName(name, kAppMembers);
      AddConfig(config_->LineOf(*it),
                "\"appSetting\" member " + Quoted(name) + " is not read" +
                    (nearest ? "; did you mean " + Quoted(nearest) + "?"
                             : std::string(" (only \"b_mode\" is)")) +
                    (hasMode ? ""
                             : std::string(nearest ? " Without" : "; without") +
                                   " \"b_mode\" the device stays in mode 1"));
    }
  }
  const Json::Value* settings = Member(configValue_, kThresholdSettingKey);
  if (settings != nullptr && settings->isObject() && (mode == 3 || mode == 5))
    CheckEntryMembers(mode, *settings);
}

void DeviceCheck::CheckEntryMembers(int32_t mode, const Json::Value& settings) {
  const std::vector<const char*> read = EntryMembers(mode);
  const std::vector<const char*> other = EntryMembers(mode == 3 ? 5 : 3);
  for (auto entry = settings.begin(); entry != settings.end(); ++entry) {
    if (!entry->isObject()) continue;
    const std::string where = "\"thresholdSetting\" entry " + Quoted(entry.name()) + ": ";
    for (auto it = entry->begin(); it != entry->end(); ++it) {
      const std::string name = it.name();
      if (Contains(read, name)) continue;
      const int line = config_->LineOf(*it);
      if (Contains(other, name)) {
        NoteConfig(line, where + Quoted(name) + " is not read in mode " + std::to_string(mode));
        continue;
      }
      const char* nearest = NearestName(name, read);
      AddConfig(line, where + "unknown member " + Quoted(name) +
                          (nearest ? "; did you mean " + Quoted(nearest) + "?" : "") + " (mode " +
                          std::to_string(mode) + " reads " + Listed(read) + ")");
    }
  }
}

// ---- the rule file -------------------------------------------------------------------

void DeviceCheck::SayWhichRuleFile(const std::string& sandbox, const RuleFileSearch& search,
                                   int32_t mode) {
  std::vector<std::string> shown;
  for (const std::string& p : search.candidates) shown.push_back(Display(p));
  std::string line = "rule file: " + shown[search.found] + " (candidate " +
                     std::to_string(search.found + 1) + " of " +
                     std::to_string(search.candidates.size());
  if (search.found > 0)
    line += "; not found before it: " +
            Listed(std::vector<std::string>(shown.begin(), shown.begin() + search.found));
  report_.lines.push_back(line + ")");
  for (size_t i = search.found + 1; i < search.candidates.size(); ++i) {
    std::error_code ec;
    if (fs::exists(fs::path(sandbox) / search.candidates[i], ec))
      report_.lines.push_back("also present, never read (candidate " + std::to_string(i + 1) +
                              "): " + shown[i]);
  }
  if (!ReadsRuleFile(mode))
    report_.lines.push_back("mode " + std::to_string(mode) + " takes nothing from the rule file");
}

void DeviceCheck::CheckRuleFile(const std::string& sandbox, const SetUpDevice& run) {
  const int32_t mode = run.device->b_mode_;
  const RuleFileSearch search = SearchRuleFile(sandbox, *run.device, mode);
  if (!search.Found()) {
    std::vector<std::string> shown;
    for (const std::string& p : search.candidates) shown.push_back(Display(p));
    const std::string text = "no rule file: none of " + Listed(shown) + " exists";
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
  const bool thrown = run.thrown.any && run.thrown.place == Place::RuleFile;
  if (thrown && run.thrown.parseError) return;
  CheckRuleFileShape(index, mode, yaml);
  if (thrown) return;
  CheckRepeatedKeys(index, mode);
  if (mode == 1) CheckModeOne(index, *run.device);
  if (mode == 3) CheckModeThree(index, *run.device);
}

void DeviceCheck::CheckRuleFileShape(const RuleIndex& index, int32_t mode, bool yaml) {
  if (!index.rootProblem.empty())
    RuleFinding(
        ReadsRuleFile(mode), 0,
        "the document is " + index.rootProblem + ", not a mapping of sections: nothing is read");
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

void DeviceCheck::CheckModeOne(const RuleIndex& index, const KORVANE& device) {
  for (const RuleEntry& e : index.entries) {
    if (e.section == kAnalogueSection) {
      auto stored = device.aiChannels.find(e.key);
      if (stored != device.aiChannels.end()) CheckAnalogueChannel(e, stored->second.first);
    } else if (e.section == kAlarmSection) {
      auto stored = device.signalAlarmIds.find(e.key);
      if (stored != device.signalAlarmIds.end()) CheckAlarmBit(e, stored->second);
    }
  }
}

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

void DeviceCheck::CheckModeThree(const RuleIndex& index, const KORVANE& device) {
  const Json::Value* settings = Member(configValue_, kThresholdSettingKey);
  for (const RuleEntry& e : index.entries) {
    if (e.section != kAlarmSection) continue;
    auto stored = device.signalAlarmIds.find(e.key);
    if (stored == device.signalAlarmIds.end()) continue;
    const std::string& rule = stored->second;
    const size_t comma = rule.find(',');
    const std::string alarmId = rule.substr(0, comma);
    CheckComparisonWord(e, rule);
    CheckComparedSignal(e, comma == std::string::npos ? rule : rule.substr(comma + 1));
    if (settings != nullptr && settings->isObject() && !settings->isMember(alarmId))
      AddRule(e.line, "[ALARM] " + e.key + ": alarm id " + Quoted(alarmId) +
                          " has no \"thresholdSetting\" entry: its "
                          "reports carry no name and no message text");
  }
}

bool KnownComparison(const std::string& word) {
  return std::any_of(std::begin(kComparisonWords), std::end(kComparisonWords),
                     [&](const char* w) { return word == w; });
}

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
    return;
  }
  std::string outcome;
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
  if (k.upper ? recover < threshold : recover > threshold) return;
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

void DeviceCheck::CheckLevel(size_t level, const std::vector<Usable>& usable, KORVANE& device) {
  const ThresholdLevelKeys& k = kThresholdLevels[level];
  // The entry visited last wins its signal's rule.
  std::map<std::string, std::string> winner;
  for (const Usable& u : usable) {
    if (!LevelComplete(k, u)) continue;
    auto previous = winner.find(u.signal);
    if (previous != winner.end())
      AddConfig(config_->LineOf(*u.entry), "\"thresholdSetting\" entry " + Quoted(u.member) + ": " +
                                               k.label + " rule of " + Quoted(u.signal) +
                                               " replaces the one of entry " +
                                               Quoted(previous->second) + " (the same SignalName)");
    winner[u.signal] = u.member;
  }
  const ThresholdTable& table = ThresholdTableOf(device.Tables(), level);
  for (const Usable& u : usable) {
    auto w = winner.find(u.signal);
    if (w == winner.end() || w->second != u.member) continue;
    auto rule = table.find(u.signal);
    if (rule != table.end() && rule->second.alarmId == u.id + k.suffix)
      CheckRecoverSide(k, u, rule->second);
  }
}

void DeviceCheck::CheckThresholds(KORVANE& device) {
  const Json::Value* settings = Member(configValue_, kThresholdSettingKey);
  if (settings == nullptr || !settings->isObject()) return;
  const std::vector<Usable> usable = UsableEntries(*settings);
  for (size_t level = 0; level < std::size(kThresholdLevels); ++level)
    CheckLevel(level, usable, device);
}

// ---- the run -------------------------------------------------------------------------

void DeviceCheck::AddThrown(const std::string& sandbox, const SetUpDevice& run) {
  std::string file = config_->display();
  if (run.thrown.place == Place::RuleFile) {
    const RuleFileSearch search = SearchRuleFile(sandbox, *run.device, run.device->b_mode_);
    file = Display(search.Found() ? search.candidates[search.found] : "./ini/");
  }
  report_.findings.Add(run.thrown.place, file, run.thrown.line, run.thrown.message);
}

// The sandbox: a copy of ini/, where the device looks for its rule file.
bool DeviceCheck::CopyRuleFolder(const std::string& sandbox) {
  const fs::path source = in_.workdir.empty() ? fs::path(".") : fs::path(in_.workdir);
  std::error_code ec;
  if (!fs::is_directory(source / "ini", ec)) return true;
  fs::copy(source / "ini", fs::path(sandbox) / "ini", fs::copy_options::recursive, ec);
  if (ec) report_.findings.Add(Place::Other, Display("./ini/"), 0, "cannot copy: " + ec.message());
  return !ec;
}

DeviceReport DeviceCheck::Run() {
  const bool configOk = LoadConfig();
  std::error_code ec;
  if (!in_.workdir.empty() && !fs::is_directory(in_.workdir, ec))
    report_.findings.Add(Place::Other, ShortPath(in_.workdir), 0, "--workdir: not a directory");
  if (!configOk || report_.findings.Problems() > 0) return std::move(report_);

  TempDir sandbox, empty;
  if (sandbox.path().empty() || empty.path().empty()) {
    report_.findings.Add(Place::Other, "(temporary directory)", 0,
                         std::string("cannot make one: ") + std::strerror(errno));
    return std::move(report_);
  }
  if (!CopyRuleFolder(sandbox.path())) return std::move(report_);

  reference_ = ReferenceDocument();
  const SetUpDevice run = InitialiseIn(sandbox.path(), in_.dataId, configValue_);
  const int32_t mode = run.device->b_mode_;
  report_.mode = "mode " + std::to_string(mode) + " (rule folder " + OperatorKeyword(mode) +
                 "), configuration " + config_->display();
  if (run.thrown.any) AddThrown(sandbox.path(), run);
  CheckMode(mode);
  CheckMembers(mode);
  if (ModeReadable(configValue_)) CheckRuleFile(sandbox.path(), run);
  if (mode == 5) {
    // The configuration's part on its own, so that a rule file that stops
    // InitSetting does not hide it.
    SetUpDevice alone = InitialiseIn(empty.path(), in_.dataId, configValue_);
    if (!alone.thrown.any) CheckThresholds(*alone.device);
  }
  return std::move(report_);
}

}  // namespace

std::string PathFromHere(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const fs::path relative = fs::path(path).lexically_relative(fs::current_path(ec));
  if (ec || relative.empty() || *relative.begin() == "..") return path;
  return relative.string();
}

DeviceReport CheckDevice(const DeviceInput& input) { return DeviceCheck(input).Run(); }

}  // namespace korvane::check
