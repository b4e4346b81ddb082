// The parts of one device's check, shared by its three files: the
// configuration and the run (device_check.cpp), the rule file with modes 1
// and 3 (rule_file_check.cpp), the mode-5 thresholds (threshold_check.cpp).
#pragma once

#include "config/json_member.h"
#include "config/rule_files.h"
#include "config/settings.h"
#include "host/framework.h"
#include "tools/check/device_check.h"
#include "tools/check/device_run.h"
#include "tools/check/rule_index.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::check::detail {

namespace fs = std::filesystem;

inline std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

inline std::string Ordinal(size_t n) {
  const char* suffix = n % 10 == 1 && n % 100 != 11   ? "st"
                       : n % 10 == 2 && n % 100 != 12 ? "nd"
                       : n % 10 == 3 && n % 100 != 13 ? "rd"
                                                      : "th";
  return std::to_string(n) + suffix;
}

template <class Range>
inline std::string Listed(const Range& names) {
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
inline std::vector<const char*> EntryMembers(int32_t mode) {
  std::vector<const char*> keys = {kEntrySignalNameKey};
  if (mode == 3) keys.insert(keys.end(), std::begin(kAlarmTextParts), std::end(kAlarmTextParts));
  if (mode == 5) {
    keys.push_back(kEntryIdKey);
    for (const ThresholdLevelKeys& k : kThresholdLevels)
      keys.insert(keys.end(), {k.valueKey, k.recoverKey, k.levelKey});
  }
  return keys;
}

inline bool Contains(const std::vector<const char*>& names, const std::string& name) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

// A member's text as the device reads it; nullopt for objects and arrays.
inline std::optional<std::string> TextOf(const Json::Value& v) {
  if (v.isObject() || v.isArray()) return std::nullopt;
  return v.asString();
}

inline bool StartsWithNumber(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\r\n\f\v");
  if (i == std::string::npos) return false;
  if (text[i] == '+' || text[i] == '-') ++i;
  if (i < text.size() && text[i] == '.') ++i;
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

inline bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

inline bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether InitSetting gets as far as the rule file: reading the mode fails
// first on a "b_mode" that is an array or an object.
inline bool ModeReadable(const Json::Value& config) {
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

inline RuleFileSearch SearchRuleFile(const std::string& sandbox, const SMDVDevice& device,
                                     int32_t mode) {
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

  void CheckModeOne(const RuleIndex& index, const RuleTables& tables);
  void CheckAnalogueChannel(const RuleEntry& e, const std::string& alarmId);
  void CheckAlarmBit(const RuleEntry& e, const std::string& alarmId);
  void CheckModeThree(const RuleIndex& index, const RuleTables& tables);
  void CheckComparisonWord(const RuleEntry& e, const std::string& rule);
  void CheckComparedSignal(const RuleEntry& e, const std::string& word);

  void CheckThresholds(const RuleTables& tables);
  std::vector<Usable> UsableEntries(const Json::Value& settings);
  void CheckLevel(size_t level, const std::vector<Usable>& usable, const RuleTables& tables);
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

inline bool ReadsRuleFile(int32_t mode) { return mode == 1 || mode == 3; }

}  // namespace korvane::check::detail
