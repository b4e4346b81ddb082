/*
 * Checks one device by running its InitSetting in a temporary copy of the rule folder and then
 * explaining, as findings, what the configuration leads to. Run drives it: load the JSON, copy
 * ini/, initialise a device, then hold the configuration against the mode the device really ended
 * up in. The steps share report_, config_ and configValue_, so LoadConfig has to succeed before
 * the later checks may use them. Trouble that makes a run pointless ends it early and leaves the
 * report's mode empty.
 */
#include "tools/check/device_check_parts.h"

#include "base/nearest_name.h"
#include "tools/common/cli.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace korvane::check::detail {

std::string DeviceCheck::ShortPath(const std::string& path) const {
  return in_.shortPaths ? PathFromHere(path) : path;
}

// Turns a path written relative to the device's working directory into one the user recognises.
// The leading "./" is dropped before joining, so workdir "/srv/a" and "./ini/" give "/srv/a/ini/"
// and not "/srv/a/./ini/".
std::string DeviceCheck::Display(const std::string& pluginPath) const {
  std::string relative = pluginPath.rfind("./", 0) == 0 ? pluginPath.substr(2) : pluginPath;
  return in_.workdir.empty() ? relative : ShortPath((fs::path(in_.workdir) / relative).string());
}

// On true, config_ is set and configValue_ is a JSON object, which the member lookups later rely
// on. On false a finding says why.
bool DeviceCheck::LoadConfig() {
  if (in_.config.empty()) {
    config_ = std::make_unique<ConfigFile>("(no configuration)", "{}");
    configValue_ = Json::Value(Json::objectValue);
    return true;
  }
  const std::string display = ShortPath(in_.config);
  std::string text, why;
  if (!cli::ReadConfigFile(in_.config, text, why)) {
    // config_ is still null here, so AddConfig, which dereferences it, cannot be used.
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
    // Keeps the second line of the parser's text, or the first if there is no second, and trims it
    // so that the finding stays on one line.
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
  // Judges the text of "b_mode" first and the resulting mode second: "abc" is reported as not a
  // number, while "4" passes that test and is reported as a mode that evaluates no rule.
  const Json::Value* app =
      configValue_.find(kAppSettingKey, kAppSettingKey + std::strlen(kAppSettingKey));
  // A null "appSetting" is let through like an absent one.
  if (app != nullptr && !app->isNull() && !app->isObject()) {
    AddConfig(config_->LineOf(*app),
              "\"appSetting\" is not an object, so \"b_mode\" is not read and the "
              "device stays in mode 1");
    return;
  }
  const Json::Value* setting = app ? Member(*app, kModeKey) : nullptr;
  if (setting != nullptr) {
    // An array or object gives no text and passes silently here; Run reports that case through
    // what InitSetting threw.
    const std::optional<std::string> text = TextOf(*setting);
    if (text && !StartsWithNumber(*text)) {
      AddConfig(config_->LineOf(*setting), "\"b_mode\" " + Quoted(*text) +
                                               " is not a number: the device runs in mode 0, which "
                                               "evaluates no rule");
      // Returning here keeps the same bad value from being reported a second time as mode 0.
      return;
    }
  }
  if (mode != 1 && mode != 2 && mode != 3 && mode != 5)
    AddConfig(setting ? config_->LineOf(*setting) : 0,
              "mode " + std::to_string(mode) +
                  " evaluates no rule (modes 1, 3 and 5 do, 2 none by design)");
  CheckThresholdSettingUse(mode);
}

// The four conditions exclude one another, so at most one finding comes out. A setting the mode
// ignores is a note; one it needs but cannot use is a problem. An absent setting has no line,
// hence the 0.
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
    // Decides whether the message adds that the device stays in mode 1. With "b_mode" present, a
    // stray neighbour does not affect the mode.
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
  // Entries are looked at just where the mode reads them; CheckThresholdSettingUse has covered the
  // other cases.
  if (settings != nullptr && settings->isObject() && (mode == 3 || mode == 5))
    CheckEntryMembers(mode, *settings);
}

// Expects mode 3 or 5. A member that the other of the two modes reads is a note, since the same
// file may serve both; one that neither reads is a problem and gets a suggestion if a known name
// is close.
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

// ---- the run -------------------------------------------------------------------------

void DeviceCheck::AddThrown(const std::string& sandbox, const SetUpDevice& run) {
  // Names the configuration unless the rule file is to blame. For the rule file the search is
  // repeated in the same sandbox, and Display maps the hit back to the user's folder, because the
  // sandbox path is gone once Run returns.
  std::string file = config_->display();
  if (run.thrown.place == Place::RuleFile) {
    const RuleFileSearch search = SearchRuleFile(sandbox, *run.device, run.Tables().mode);
    file = Display(search.Found() ? search.candidates[search.found] : "./ini/");
  }
  report_.findings.Add(run.thrown.place, file, run.thrown.line, run.thrown.message);
}

// The sandbox: a copy of ini/, where the device looks for its rule file.
bool DeviceCheck::CopyRuleFolder(const std::string& sandbox) {
  const fs::path source = in_.workdir.empty() ? fs::path(".") : fs::path(in_.workdir);
  std::error_code ec;
  // No ini/ folder is not a failure: the sandbox stays without one, and the device simply finds no
  // rule file.
  if (!fs::is_directory(source / "ini", ec)) return true;
  fs::copy(source / "ini", fs::path(sandbox) / "ini", fs::copy_options::recursive, ec);
  if (ec) report_.findings.Add(Place::Other, Display("./ini/"), 0, "cannot copy: " + ec.message());
  return !ec;
}

// Can be called once per object, since it moves report_ out.
DeviceReport DeviceCheck::Run() {
  const bool configOk = LoadConfig();
  std::error_code ec;
  // Tested even after a failed LoadConfig, so one run reports both mistakes.
  if (!in_.workdir.empty() && !fs::is_directory(in_.workdir, ec))
    report_.findings.Add(Place::Other, ShortPath(in_.workdir), 0, "--workdir: not a directory");
  if (!configOk || report_.findings.Problems() > 0) return std::move(report_);

  // Both folders vanish when Run returns, so whatever needs them has to happen before that. The
  // second one stays empty on purpose.
  TempDir sandbox, empty;
  if (sandbox.path().empty() || empty.path().empty()) {
    report_.findings.Add(Place::Other, "(temporary directory)", 0,
                         std::string("cannot make one: ") + std::strerror(errno));
    return std::move(report_);
  }
  if (!CopyRuleFolder(sandbox.path())) return std::move(report_);

  reference_ = ReferenceDocument();
  const SetUpDevice run = InitialiseIn(sandbox.path(), in_.dataId, configValue_);
  // The mode comes from the device's tables, not from the JSON, and is read even if InitSetting
  // threw; the checks below then still run.
  const int32_t mode = run.Tables().mode;
  report_.mode = "mode " + std::to_string(mode) + " (rule folder " + OperatorKeyword(mode) +
                 "), configuration " + config_->display();
  if (run.thrown.any) AddThrown(sandbox.path(), run);
  CheckMode(mode);
  CheckMembers(mode);
  // With a "b_mode" that is an array or object, InitSetting stops before it looks for a rule file,
  // so there is nothing to say about one.
  if (ModeReadable(configValue_)) CheckRuleFile(sandbox.path(), run);
  if (mode == 5) {
    // The configuration's part on its own, so that a rule file that stops
    // InitSetting does not hide it.
    SetUpDevice alone = InitialiseIn(empty.path(), in_.dataId, configValue_);
    // Tables from a run that threw may be half filled, so the thresholds are not judged against
    // them.
    if (!alone.thrown.any) CheckThresholds(alone.Tables());
  }
  return std::move(report_);
}

}  // namespace korvane::check::detail

namespace korvane::check {

namespace fs = std::filesystem;

std::string PathFromHere(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  // Purely lexical: the path need not exist and links are not resolved. From "/srv/site",
  // "/srv/site/a/x.json" becomes "a/x.json".
  const fs::path relative = fs::path(path).lexically_relative(fs::current_path(ec));
  // A result that climbs out, such as "../other/x", is dropped for the path as given. The empty
  // test must come before begin() is dereferenced; a path that was relative to start with ends up
  // there.
  if (ec || relative.empty() || *relative.begin() == "..") return path;
  return relative.string();
}

DeviceReport CheckDevice(const DeviceInput& input) { return detail::DeviceCheck(input).Run(); }

}  // namespace korvane::check
