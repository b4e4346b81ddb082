/*
 * Checks a device's configuration and rule file by initialising the plug-in on them and comparing
 * what it stored with what the files say. Check::Run loads the JSON, copies ini/ to a temporary
 * folder and runs InitSetting there with standard output captured; the captured lines tell which
 * rule file was chosen. A separate text index of that file supplies line numbers for the findings.
 * Findings gather in one list that is sorted and printed at the end, and its being empty decides
 * the exit code. The working directory and standard output are switched for the whole process, so
 * these steps can't run in parallel.
 */
#include "tools/rule_check.h"

#include "acquisition/alarm_bits.h"
#include "config/number_text.h"
#include "config/rule_files.h"
#include "host/service_controller.h"
#include "plugin/korvane.h"
#include "signals/signal_table.h"
#include "tools/cli.h"

#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

namespace korvane::check {

namespace fs = std::filesystem;

const char kCheckUsage[] =
    "usage: korvane-host check --config FILE [--workdir DIR] [--data-id N]\n"
    "Runs the device's InitSetting on a copy of DIR/ini/ (the current directory's\n"
    "without --workdir) and reports, one line each, what the plug-in accepts but\n"
    "cannot use: rule keys naming signals the document lacks, AI channels on text\n"
    "signals or with alarm ids under nine characters, unknown mode-3 comparison\n"
    "words, mode-5 recover values on the wrong side of their threshold, ALARM keys\n"
    "that are not alarm-bit signals, parse errors with their line, and which rule\n"
    "file was found among the candidates.\n"
    "  --config FILE        the device's JSON configuration\n"
    "  --workdir DIR        the folder whose ini/ holds the rule files (.)\n"
    "  --data-id N          data id of the device (1)\n"
    "Exit codes: 0 nothing wrong, 1 findings (or the check could not run).\n";

namespace {

// ---- what was found ---------------------------------------------------------------

enum class Place { Config, RuleFile, Other };

struct Finding {
  Place place;
  std::string file;
  int line = 0;  // 0: the file gives none
  std::string message;
};

class Findings {
 public:
  void Add(Place place, const std::string& file, int line, const std::string& message) {
    items_.push_back({place, file, line, message});
  }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  void Print(std::ostream& out) {
    std::stable_sort(items_.begin(), items_.end(), [](const Finding& a, const Finding& b) {
      if (a.place != b.place) return a.place < b.place;
      return a.line < b.line;
    });
    for (const Finding& f : items_) {
      out << f.file;
      if (f.line > 0) out << ":" << f.line;
      out << ": " << f.message << "\n";
    }
  }

 private:
  std::vector<Finding> items_;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// ---- the process around the device --------------------------------------------------

class TempDir {
 public:
  // mkdtemp overwrites the X's in place, so it needs a writable, zero-terminated copy of the
  // pattern. On failure path_ stays empty; Run tests for that, and the destructor then removes
  // nothing.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvane-check-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Standard output into a temporary file between construction and Text():
// the plug-in's diagnostic lines, which say which candidates were probed.
class CapturedStdout {
 public:
  // The redirection works on descriptor 1 itself, so it catches text from both std::cout and
  // stdio. Both are flushed first; otherwise text buffered before the capture would end up in the
  // temporary file instead of on the real output.
  CapturedStdout() {
    std::cout.flush();
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(1);
    if (file_ != nullptr && saved_ >= 0) ::dup2(::fileno(file_), 1);
  }
  ~CapturedStdout() { Text(); }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  // The first call ends the capture, and later calls, the destructor's included, just return the
  // stored text. The flush must come before descriptor 1 is restored, or the tail of the captured
  // output would appear on the real output.
  std::string Text() {
    if (saved_ >= 0) {
      std::cout.flush();
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
    }
    if (file_ != nullptr) {
      // The duplicated descriptor shares its file offset with file_, which therefore stands at the
      // end of what was written; reading has to start over from the beginning.
      std::rewind(file_);
      char chunk[4096];
      size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) text_.append(chunk, n);
      std::fclose(file_);
      file_ = nullptr;
    }
    return text_;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

// The plug-in names its rule files relative to the current directory (./ini/...), so changing
// directory is what chooses the folder it sees. The destructor goes back only if the change
// succeeded.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    std::error_code ec;
    previous_ = fs::current_path(ec);
    ok_ = !ec && ::chdir(dir.c_str()) == 0;
  }
  ~ScopedChdir() {
    if (ok_) {
      std::error_code ec;
      fs::current_path(previous_, ec);
    }
  }
  bool ok() const { return ok_; }

 private:
  fs::path previous_;
  bool ok_ = false;
};

// Returns the rest of each line that starts with the prefix, in log order. With prefix "test
// ini/yaml:" the line "test ini/yaml:./ini/a.yaml" gives "./ini/a.yaml". CheckRuleFile relies on
// the order and the count to work out a candidate's position.
std::vector<std::string> LinesAfter(const std::string& log, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  return found;
}

// On failure only `why` is set and `text` keeps its old value. An empty file is a success with
// empty text: inserting nothing marks the string stream as failed, not `in`, and only `in` is
// tested.
bool ReadFile(const std::string& path, std::string& text, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    why = std::strerror(errno);
    return false;
  }
  text = s.str();
  return true;
}

// ---- what InitSetting made of it ------------------------------------------------------

struct Thrown {
  bool any = false;
  Place place = Place::Other;
  int line = 0;
  std::string message;
};

// The device is kept even when InitSetting threw, because the callers still read b_mode_ and
// whatever tables were filled before the failure.
struct SetUpDevice {
  std::unique_ptr<KORVANE> device;
  std::shared_ptr<host::ServiceController> controller;
  std::string log;  // the plug-in's lines
  Thrown thrown;
};

// The plug-in puts the rule file's path in front of the parser's message;
// a finding names the file already.
std::string WithoutRuleFilePath(const std::string& msg) {
  // For example, "./ini/a.yaml: bad indentation" becomes "bad indentation". A message that doesn't
  // start with "./ini/", or has no ": ", comes back unchanged.
  const size_t colon = msg.find(": ");
  return msg.rfind("./ini/", 0) == 0 && colon != std::string::npos ? msg.substr(colon + 2) : msg;
}

// InitSetting of a fresh device in `dir`, as the host runs it.
SetUpDevice InitialiseIn(const std::string& dir, uint32_t dataId, const Json::Value& config) {
  SetUpDevice s;
  s.controller = std::make_shared<host::ServiceController>();
  s.device = std::make_unique<KORVANE>();
  ScopedChdir here(dir);
  CapturedStdout capture;
  // Exceptions are turned into a Thrown so that the check can go on and report them with a place
  // and line. The specific types derive from std::exception, so the general handler has to stay
  // last or it would take them all.
  try {
    s.device->Init(s.controller, dataId, config);
    s.device->InitSetting(config);
  } catch (const YAML::Exception& e) {
    // yaml-cpp counts lines from zero, hence the 1 added; a null mark gives 0, which
    // Findings::Print leaves out.
    s.thrown = {true, Place::RuleFile, e.mark.is_null() ? 0 : e.mark.line + 1,
                "YAML: " + WithoutRuleFilePath(e.msg) + "; InitSetting fails with it"};
  } catch (const boost::property_tree::file_parser_error& e) {
    s.thrown = {true, Place::RuleFile, static_cast<int>(e.line()),
                "INI: " + e.message() + "; InitSetting fails with it"};
  } catch (const boost::property_tree::ptree_bad_path& e) {
    const std::string section = e.path<boost::property_tree::ptree::path_type>().dump();
    s.thrown = {true, Place::RuleFile, 0,
                "section [" + section +
                    "] is missing (a section without entries counts as missing); "
                    "mode " +
                    std::to_string(s.device->b_mode_) + " needs it, and InitSetting fails"};
  } catch (const Json::Exception& e) {
    s.thrown = {true, Place::Config, 0, std::string("InitSetting fails: ") + e.what()};
  } catch (const std::exception& e) {
    s.thrown = {true, Place::Other, 0, std::string("InitSetting fails: ") + e.what()};
  }
  // The log has to be taken here, while the capture still exists; its destructor restores the
  // output but drops the text.
  s.log = capture.Text();
  return s;
}

// The document a round builds, for the names and kinds of its signals.
Json::Value ReferenceDocument() {
  // KindOf is what reads this document, and it looks only at which members exist and at their JSON
  // types. The date and the values of this fresh device therefore don't affect the findings. The
  // capture keeps anything GenJsonData prints off the real output.
  KORVANE device;
  device.lastRoundTime = boost::posix_time::ptime(boost::gregorian::date(2000, 1, 1));
  CapturedStdout quiet;
  device.GenJsonData();
  return device.signalDoc;
}

enum class Kind { Missing, Real, Integer, Text, Other };

// find is used so that an absent member (Missing) stays distinct from a member holding null
// (Other). The alert array is part of the document but is no signal, so it counts as Other before
// the lookup.
Kind KindOf(const Json::Value& doc, const std::string& name) {
  if (name == kAlertArrayName) return Kind::Other;
  const Json::Value* v = doc.find(name.data(), name.data() + name.size());
  if (v == nullptr) return Kind::Missing;
  switch (v->type()) {
    case Json::realValue:
      return Kind::Real;
    case Json::intValue:
    case Json::uintValue:
      return Kind::Integer;
    case Json::stringValue:
      return Kind::Text;
    default:
      return Kind::Other;
  }
}

bool IsAlarmBitName(const std::string& name) {
  for (const AlarmBit& row : kAlarmBits)
    if (name == row.name) return true;
  return false;
}

// ---- where things are in the rule file ------------------------------------------------

struct RuleEntry {
  std::string section;
  std::string key;
  std::string value;
  int line = 0;
  bool valueNull = false;  // YAML: left empty, ~ or null
};

// The index knows positions and spelling in the file, while the device's own tables say what was
// loaded. The checks look an entry up in those tables by its key and use the index for the line
// number.
struct RuleIndex {
  std::vector<RuleEntry> entries;                    // in file order
  std::map<std::string, std::vector<int>> sections;  // name -> line of each occurrence
  std::string rootProblem;                           // YAML root that is not a mapping
  std::map<std::string, std::string> sectionShape;   // YAML section that is not a mapping -> kind
};

const char* YamlKind(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
      return "empty";
    case YAML::NodeType::Scalar:
      return "a plain value";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "undefined";
  }
}

// Walks the top-level mapping and collects entries only from the first AI and the first ALARM
// section. A text that doesn't parse gives an empty index.
RuleIndex IndexYaml(const std::string& text) {
  RuleIndex index;
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception&) {
    return index;  // the device's own error says where
  }
  if (!root.IsMap()) {
    index.rootProblem = YamlKind(root);
    return index;
  }
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string section = it->first.Scalar();
    // The line is recorded before the skips below, so repeated sections and those with other names
    // still reach `sections`, where CheckRuleFile looks for repeats and wrong letter case.
    index.sections[section].push_back(static_cast<int>(it->first.Mark().line) + 1);
    if (section != "AI" && section != "ALARM") continue;
    if (index.sections[section].size() > 1) continue;  // only the first is read
    const YAML::Node body = it->second;
    if (!body.IsMap()) {
      index.sectionShape[section] = YamlKind(body);
      continue;
    }
    for (auto e = body.begin(); e != body.end(); ++e) {
      RuleEntry entry;
      entry.section = section;
      entry.line = static_cast<int>(e->first.Mark().line) + 1;
      if (!(e->first.IsScalar() || e->first.IsNull()) ||
          !(e->second.IsScalar() || e->second.IsNull()))
        continue;  // the device refuses these itself
      // A null is written out as "null" so the key can be looked up in the device's tables.
      // valueNull keeps a real null apart from a quoted "null", which gives the same text.
      entry.key = e->first.IsNull() ? "null" : e->first.Scalar();
      entry.valueNull = e->second.IsNull();
      entry.value = entry.valueNull ? "null" : e->second.Scalar();
      index.entries.push_back(entry);
    }
  }
  return index;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Lines of the INI file as the reader sees them: sections, entries and the
// line each stands on.
RuleIndex IndexIni(const std::string& text) {
  RuleIndex index;
  std::istringstream in(text);
  std::string section;
  int n = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++n;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) continue;
      // The length close - 1 leaves out both brackets: in "[ AI ]" the closing one is at index 5,
      // so four characters, " AI ", are taken and trimmed to "AI".
      section = Trim(line.substr(1, close - 1));
      index.sections[section].push_back(n);
      continue;
    }
    const size_t eq = line.find('=');
    // Entries ahead of the first section are dropped. The split is at the first "=", so "a=b=c"
    // gives key "a" and value "b=c".
    if (eq == std::string::npos || section.empty()) continue;
    index.entries.push_back(
        {section, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), n, false});
  }
  return index;
}

// ---- the configuration ---------------------------------------------------------------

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

// A member that is null counts as absent, and a value that isn't an object has no members. The
// type test has to come first because find accepts only objects and null.
const Json::Value* Member(const Json::Value& object, const char* key) {
  if (!object.isObject()) return nullptr;
  const Json::Value* found = object.find(key, key + std::strlen(key));
  return found != nullptr && !found->isNull() ? found : nullptr;
}

// A member's text as the device reads it; nullopt for objects and arrays.
std::optional<std::string> TextOf(const Json::Value& v) {
  // asString throws for objects and arrays, so they are sorted out beforehand. Numbers and
  // booleans do convert: 5 gives "5" and true gives "true".
  if (v.isObject() || v.isArray()) return std::nullopt;
  return v.asString();
}

// Skips white space, one sign and one decimal point, then wants a digit. " -.5" passes, and so
// does "12abc" because nothing after the first digit is looked at; "abc", "-" and empty text fail.
bool StartsWithNumber(const std::string& text) {
  size_t i = text.find_first_not_of(" \t\r\n\f\v");
  if (i == std::string::npos) return false;
  if (text[i] == '+' || text[i] == '-') ++i;
  if (i < text.size() && text[i] == '.') ++i;
  return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

// One row describes one of the four limits of a thresholdSetting entry, so CheckThresholds can run
// the same loop over all of them. `table` is a pointer to member that picks the device's matching
// table. `suffix` is appended to the entry's ID to form the alarm id: ID "T1" gives "T1003" for
// Low.
struct Level {
  const char* label;
  const char* value;
  const char* recover;
  const char* level;
  const char* suffix;
  bool upper;
  ThresholdTable KORVANE::*table;
};
// The key names are looked up in the configuration letter for letter, so their spelling,
// "Reconver" included, must stay as it is.
const Level kLevels[] = {
    {"Up", "UpValue", "UpReconverValue", "UpAlarmLevel", "001", true, &KORVANE::upThresholds},
    {"Up2", "Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", true, &KORVANE::up2Thresholds},
    {"Low", "LowValue", "LowReconverValue", "LowAlarmLevel", "003", false, &KORVANE::lowThresholds},
    {"Low2", "Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004", false,
     &KORVANE::low2Thresholds},
};

// The classic locale keeps the decimal point a "." whatever the global locale is. The stream's
// default of six significant digits hides float rounding, so 0.1f prints as 0.1.
std::string NumberText(float v) {
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << v;
  return s.str();
}

// ---- the check ----------------------------------------------------------------------

class Check {
 public:
  Check(const CheckOptions& o, std::ostream& out) : o_(o), out_(out) {}
  int Run();

 private:
  bool LoadConfig();
  std::string Display(const std::string& pluginPath) const;
  void CheckMode(int32_t mode);
  void CheckRuleFile(const std::string& sandbox, const SetUpDevice& run);
  void CheckModeOne(const RuleIndex& index, const KORVANE& device);
  void CheckModeThree(const RuleIndex& index, const KORVANE& device);
  void CheckThresholds(const KORVANE& device);
  // Needs ruleDisplay_, which CheckRuleFile sets once it knows which file was chosen.
  void AddRule(int line, const std::string& message) {
    findings_.Add(Place::RuleFile, ruleDisplay_, line, message);
  }
  // Needs config_, which LoadConfig creates only after the file was read. That is why a read
  // failure is added to findings_ directly.
  void AddConfig(int line, const std::string& message) {
    findings_.Add(Place::Config, config_->display(), line, message);
  }

  const CheckOptions& o_;
  std::ostream& out_;
  Findings findings_;
  std::unique_ptr<ConfigFile> config_;
  Json::Value configValue_;
  Json::Value reference_;
  std::string ruleDisplay_;
};

// Returns true only when configValue_ holds a JSON object, and the later checks rely on that. On
// failure one finding has been added.
bool Check::LoadConfig() {
  std::string text, why;
  if (!cli::ReadConfigFile(o_.config, text, why)) {
    findings_.Add(Place::Config, o_.config, 0, "cannot read the configuration: " + why);
    return false;
  }
  config_ = std::make_unique<ConfigFile>(o_.config, text);
  std::string errors;
  if (!cli::ParseJson(text, configValue_, errors)) {
    // "* Line 3, Column 5\n  Syntax error: ..." -> the line and the words.
    int line = 0;
    const size_t at = errors.find("Line ");
    if (at != std::string::npos) line = std::atoi(errors.c_str() + at + 5);
    // Keeps only the first error: the text after the first line break, up to the next one. If
    // there is no line break, the whole text is used.
    std::string words =
        errors.substr(errors.find('\n') == std::string::npos ? 0 : errors.find('\n') + 1);
    words = Trim(words.substr(0, words.find('\n')));
    AddConfig(line, "not valid JSON: " + words);
    return false;
  }
  if (!configValue_.isObject()) {
    AddConfig(1, "the configuration is not a JSON object");
    return false;
  }
  return true;
}

// Turns a plug-in path into one the user knows: with workdir "dev", "./ini/a.yaml" becomes
// "dev/ini/a.yaml", and without one "ini/a.yaml". Plug-in paths are relative, so the temporary
// folder doesn't show up in them.
std::string Check::Display(const std::string& pluginPath) const {
  std::string relative = pluginPath.rfind("./", 0) == 0 ? pluginPath.substr(2) : pluginPath;
  return o_.workdir.empty() ? relative : (fs::path(o_.workdir) / relative).string();
}

// `mode` is the value the device ended up with, not the configured text. The two early returns
// keep one mistake in appSetting from drawing further findings about the mode it led to.
void Check::CheckMode(int32_t mode) {
  static const char kApp[] = "appSetting";
  const Json::Value* app = configValue_.find(kApp, kApp + sizeof kApp - 1);
  if (app != nullptr && !app->isNull() && !app->isObject()) {
    AddConfig(config_->LineOf(*app),
              "\"appSetting\" is not an object, so \"b_mode\" is not read and the "
              "device stays in mode 1");
    return;
  }
  // A null appSetting passes the test above, and Member then finds nothing in it, so a missing,
  // null or empty appSetting all leave `setting` null.
  const Json::Value* setting = app ? Member(*app, "b_mode") : nullptr;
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
  // Member treats a null thresholdSetting as absent. The tests that follow exclude one another, so
  // at most one finding comes from them.
  const Json::Value* settings = Member(configValue_, "thresholdSetting");
  if (settings != nullptr && mode != 3 && mode != 5)
    AddConfig(config_->LineOf(*settings), "\"thresholdSetting\" is not read in mode " +
                                              std::to_string(mode) +
                                              " (only modes 3 and 5 read it)");
  if (settings != nullptr && (mode == 3 || mode == 5) && !settings->isObject())
    AddConfig(config_->LineOf(*settings),
              "\"thresholdSetting\" is not an object: no entry of it is read");
  if (settings == nullptr && mode == 3)
    AddConfig(0,
              "no \"thresholdSetting\": mode-3 reports carry no alarm names and no message texts");
  if (settings == nullptr && mode == 5)
    AddConfig(
        0, "no \"thresholdSetting\": mode 5 takes its thresholds from it, so nothing is evaluated");
}

// Goes through the entries in file order but takes the ids from the device's tables, so it judges
// what the device really uses. The signal's kind and the length of its id are tested separately,
// and one AI entry can get a finding for each.
void Check::CheckModeOne(const RuleIndex& index, const KORVANE& device) {
  for (const RuleEntry& e : index.entries) {
    const std::string where = "[" + e.section + "] " + e.key + ": ";
    if (e.section == "AI") {
      auto stored = device.aiChannels.find(e.key);
      if (stored == device.aiChannels.end()) continue;  // the load stopped before it
      const Kind kind = KindOf(reference_, e.key);
      if (kind == Kind::Missing || kind == Kind::Other)
        AddRule(e.line, where +
                            "the signal document has no signal of that name: the channel is never "
                            "checked, and each round leaves a null member " +
                            Quoted(e.key) + " in the document");
      else if (kind == Kind::Text)
        AddRule(e.line,
                where + "the signal is text (" + kAlarmClearText + "/" + kAlarmActiveText +
                    " or the update time), not a number: the channel is skipped every round");
      const std::string& id = stored->second.first;
      // Nine is the shortest length that has a 9th character to replace.
      if (id.size() < 9)
        AddRule(e.line, where + "alarm id " + Quoted(id) + " has " + std::to_string(id.size()) +
                            " characters; an AI channel needs at least 9 (its 4th and 9th are "
                            "replaced) and is skipped every round");
    } else if (e.section == "ALARM") {
      auto stored = device.signalAlarmIds.find(e.key);
      if (stored == device.signalAlarmIds.end()) continue;
      // The name is tested first, because for a signal that isn't an alarm bit the id makes no
      // difference. Null comes before empty since its stored text is "null" and so would pass the
      // emptiness test.
      if (!IsAlarmBitName(e.key)) {
        const Kind kind = KindOf(reference_, e.key);
        AddRule(
            e.line,
            where +
                (kind == Kind::Missing
                     ? std::string("the signal document has no signal of that name")
                     : std::string("the signal is not one of the meter's alarm bits")) +
                ": only the 53 alarm-bit signals are reported, so this alarm id is never raised");
      } else if (e.valueNull) {
        AddRule(e.line, where + "no value: the alarm id is the text \"null\"");
      } else if (stored->second.empty()) {
        AddRule(e.line, where + "empty alarm id: the bit is never reported");
      }
    }
  }
}

void Check::CheckModeThree(const RuleIndex& index, const KORVANE& device) {
  const Json::Value* settings = Member(configValue_, "thresholdSetting");
  for (const RuleEntry& e : index.entries) {
    if (e.section != "ALARM") continue;
    auto stored = device.signalAlarmIds.find(e.key);
    if (stored == device.signalAlarmIds.end()) continue;
    const std::string where = "[ALARM] " + e.key + ": ";
    const std::string& rule = stored->second;
    // The signal is the key up to its first "_": "Ua_1" reads "Ua". This lets several keys watch
    // one signal. Without a "_", find returns npos and substr takes the whole key.
    const std::string dataName = e.key.substr(0, e.key.find('_'));
    // "ID7,upper" splits into alarm id "ID7" and word "upper". The split is at the first comma and
    // nothing is trimmed, so "ID7, upper" leaves " upper", which is reported as unknown. Without a
    // comma both parts are the whole text.
    const size_t comma = rule.find(',');
    const std::string alarmId = rule.substr(0, comma);
    const std::string word = comma == std::string::npos ? rule : rule.substr(comma + 1);
    const bool known = word == "upper" || word == "lower" || word == "equal" || word == "notequal";
    if (comma == std::string::npos)
      AddRule(e.line, where + "value " + Quoted(rule) +
                          " has no \",\" before a comparison word "
                          "(upper, lower, equal, notequal): the rule is never reported");
    else if (!known)
      AddRule(e.line, where + "comparison " + Quoted(word) +
                          " is not upper, lower, equal or notequal: "
                          "the rule is never reported");
    const Kind kind = KindOf(reference_, dataName);
    std::string what;
    // jsoncpp orders values of different types by type alone: null, integers, reals, then strings.
    // Against a real threshold an integer 500 is thus "lower" even when the threshold is 10.0, and
    // text is "upper" whatever it says. Values of different types are never equal, so "equal" is
    // always false and "notequal" always true. A real signal leaves `what` empty and gets no
    // finding.
    bool below = true;  // ranks below every real threshold
    if (kind == Kind::Missing || kind == Kind::Other) {
      what = "the signal document has no signal " + Quoted(dataName) +
             " (the text before the first \"_\"): the rule reads a null member, which";
    } else if (kind == Kind::Integer) {
      what = Quoted(dataName) + " is a JSON integer (an energy or a DI/DO state), which";
    } else if (kind == Kind::Text) {
      what = Quoted(dataName) + " is text, which";
      below = false;
    }
    if (!what.empty()) {
      std::string outcome;
      if (known) {
        const bool result =
            word == "notequal" || (word == "lower" && below) || (word == "upper" && !below);
        outcome = ", so " + Quoted(word) + " is always " + (result ? "true" : "false");
      }
      AddRule(e.line, where + what + " the JSON comparison ranks " + (below ? "below" : "above") +
                          " every real threshold whatever the numbers" + outcome);
    }
    // In mode 3 the alarm id is looked up as a member name of thresholdSetting, not through an
    // entry's "ID" as CheckThresholds does for mode 5.
    if (settings != nullptr && settings->isObject() && !settings->isMember(alarmId))
      AddRule(e.line, where + "alarm id " + Quoted(alarmId) +
                          " has no \"thresholdSetting\" entry: its "
                          "reports carry no name and no message text");
  }
}

// Works in two steps: first it collects the entries that have both an ID and a SignalName, then
// for each of the four limits it checks their values against the device's tables. The device must
// come from an InitSetting that didn't throw.
void Check::CheckThresholds(const KORVANE& device) {
  const Json::Value* settings = Member(configValue_, "thresholdSetting");
  if (settings == nullptr || !settings->isObject()) return;
  // `entry` points into configValue_, which must not change while the list is in use.
  struct Usable {
    std::string member, id, signal;
    const Json::Value* entry;
  };
  std::vector<Usable> usable;
  for (auto it = settings->begin(); it != settings->end(); ++it) {
    const std::string member = it.name();
    const Json::Value& entry = *it;
    const int line = config_->LineOf(entry);
    const std::string where = "\"thresholdSetting\" entry " + Quoted(member) + ": ";
    if (!entry.isObject()) {
      AddConfig(line, where + "not an object; skipped");
      continue;
    }
    std::optional<std::string> id, signal;
    if (const Json::Value* v = Member(entry, "ID")) id = TextOf(*v);
    if (const Json::Value* v = Member(entry, "SignalName")) signal = TextOf(*v);
    if (!id || id->empty()) {
      AddConfig(line, where + "no \"ID\" (or an empty one): the entry is skipped");
      continue;
    }
    if (!signal || signal->empty()) {
      AddConfig(line, where + "no \"SignalName\" (or an empty one): the entry is skipped");
      continue;
    }
    const Kind kind = KindOf(reference_, *signal);
    if (kind == Kind::Missing || kind == Kind::Other)
      AddConfig(line, where + "the signal document has no signal " + Quoted(*signal) +
                          ": its thresholds are never checked");
    else if (kind == Kind::Text)
      AddConfig(line, where + Quoted(*signal) +
                          " is text, not a number: its thresholds are never checked");
    // An entry whose signal is missing or text still goes on the list, so mistakes in its limits
    // are reported in the same run.
    usable.push_back({member, *id, *signal, &entry});
  }

  for (const Level& level : kLevels) {
    // The entry visited last wins its signal's rule.
    std::map<std::string, std::string> winner;
    for (const Usable& u : usable) {
      // Counts how many of the limit's three members have text. None means the limit isn't used
      // and gives no finding; one or two are reported as incomplete; only three go on to the
      // number and duplicate tests. An empty string counts as missing.
      int present = 0;
      std::vector<std::string> missing;
      for (const char* key : {level.value, level.recover, level.level}) {
        const Json::Value* v = Member(*u.entry, key);
        const std::optional<std::string> text = v ? TextOf(*v) : std::nullopt;
        if (text && !text->empty())
          ++present;
        else
          missing.push_back(key);
      }
      const int line = config_->LineOf(*u.entry);
      const std::string where = "\"thresholdSetting\" entry " + Quoted(u.member) + ": ";
      if (present == 0) continue;
      if (present < 3) {
        std::string names;
        for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
        AddConfig(line, where + level.label + " rule without " + names + ": it is not loaded");
        continue;
      }
      for (const char* key : {level.value, level.recover, level.level}) {
        // The dereferences need no test here, because `present` reached 3 only if each of the
        // three members exists and has text.
        const std::string text = *TextOf(*Member(*u.entry, key));
        if (!StartsWithNumber(text))
          AddConfig(config_->LineOf(*Member(*u.entry, key)),
                    where + key + " " + Quoted(text) + " is not a number: it is loaded as 0");
      }
      auto previous = winner.find(u.signal);
      if (previous != winner.end())
        AddConfig(line, where + level.label + " rule of " + Quoted(u.signal) +
                            " replaces the one of entry " + Quoted(previous->second) +
                            " (the same SignalName)");
      winner[u.signal] = u.member;
    }
    // A second pass, because the winners are known only after all entries were seen. An entry that
    // lost its signal is skipped, since the table holds another entry's numbers.
    for (const Usable& u : usable) {
      auto w = winner.find(u.signal);
      if (w == winner.end() || w->second != u.member) continue;
      const ThresholdTable& table = device.*level.table;
      auto rule = table.find(u.signal);
      // Comparing the alarm id confirms that the stored rule came from this entry: ID "T1" must
      // appear as "T1002" in the Up2 table.
      if (rule == table.end() || rule->second.alarmId != u.id + level.suffix) continue;
      const float threshold = rule->second.threshold;
      const float recover = rule->second.recoverValue;
      // For an upper limit of 250 a recover value of 240 is right and 255 is wrong; for a lower
      // limit of 200, 210 is right and 190 is wrong. The negated form also counts NaN as wrong,
      // since every comparison with it is false.
      const bool wrong = level.upper ? !(recover < threshold) : !(recover > threshold);
      if (!wrong) continue;
      const std::string where = "\"thresholdSetting\" entry " + Quoted(u.member) + ": ";
      const std::string pair = std::string(level.recover) + " " + NumberText(recover) + " and " +
                               level.value + " " + NumberText(threshold);
      if (recover == threshold)
        AddConfig(config_->LineOf(*Member(*u.entry, level.recover)),
                  where + pair +
                      " are equal: no hysteresis, the alarm flaps every round while the "
                      "value sits at the threshold");
      else
        AddConfig(
            config_->LineOf(*Member(*u.entry, level.recover)),
            where + pair + ": the recover value of " + (level.upper ? "an upper" : "a lower") +
                " limit must be " + (level.upper ? "below" : "above") +
                " the threshold; the alarm flaps every round while the value is between them");
    }
  }
}

// Works out from the captured log which file the device chose, then checks that file's text
// together with the tables. Remarks written straight to out_ are information only; just those
// added to findings_ affect the exit code.
void Check::CheckRuleFile(const std::string& sandbox, const SetUpDevice& run) {
  const int32_t mode = run.device->b_mode_;
  const std::vector<std::string> tried = LinesAfter(run.log, "test ini/yaml:");
  const std::vector<std::string> parsed = LinesAfter(run.log, "parse ini/yaml filename:");
  const std::string path = parsed.empty() ? std::string() : parsed.back();
  if (tried.empty()) return;  // InitSetting stopped before it looked

  // Every candidate, as the device lists them when none exists.
  std::vector<std::string> candidates;
  {
    // The order of these three matters: they are undone in reverse, so output is restored and the
    // process leaves the temporary folder before that folder is removed.
    TempDir none;
    ScopedChdir here(none.path());
    CapturedStdout capture;
    FindRuleFile(run.device->DataId(), run.device->DeviceType(), mode);
    candidates = LinesAfter(capture.Text(), "test ini/yaml:");
  }
  auto list = [&](const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& p : paths) text += (text.empty() ? "" : ", ") + Display(p);
    return text;
  };

  // Without a rule file, modes 1 and 3 lose their rules, so that is a finding. For the other modes
  // it is only a remark, and the exit code can still be 0.
  if (path.empty()) {
    const std::string text = "no rule file: none of " + list(candidates) + " exists";
    if (mode == 1 || mode == 3)
      findings_.Add(Place::Other, Display("./ini/"), 0,
                    text + "; mode " + std::to_string(mode) + " takes its " +
                        (mode == 1 ? "alarm ids and AI channels" : "comparison rules") +
                        " from it, so this device reports no such alarm");
    else
      out_ << text << "\n";
    return;
  }
  ruleDisplay_ = Display(path);
  // The last path tried is the one that was found, so everything before it was missing, and the
  // number of paths tried is also the chosen file's position.
  std::vector<std::string> before(tried.begin(), tried.end() - (tried.empty() ? 0 : 1));
  out_ << "rule file: " << ruleDisplay_ << " (candidate " << tried.size() << " of "
       << candidates.size();
  if (!before.empty()) out_ << "; not found before it: " << list(before);
  out_ << ")\n";
  // tried.size() is the zero-based index of the first candidate the device didn't reach. With 2
  // tried out of 4, indexes 2 and 3 are looked at and shown as candidates 3 and 4.
  for (size_t i = tried.size(); i < candidates.size(); ++i) {
    std::error_code ec;
    if (fs::exists(fs::path(sandbox) / candidates[i], ec))
      out_ << "also present, never read (candidate " << i + 1 << "): " << Display(candidates[i])
           << "\n";
  }
  if (mode != 1 && mode != 3) out_ << "mode " << mode << " takes nothing from the rule file\n";

  std::string text, why;
  if (!ReadFile((fs::path(sandbox) / path).string(), text, why)) return;  // the device said why
  // Only a name ending in exactly ".yaml" is indexed as YAML; anything else is read as INI. The
  // size test keeps size() - 5 from wrapping around on short paths.
  const bool yaml = path.size() >= 5 && path.compare(path.size() - 5, 5, ".yaml") == 0;
  const RuleIndex index = yaml ? IndexYaml(text) : IndexIni(text);
  // If the device failed on this file, Run already reports that error. The tables may then be half
  // filled, and comparing entries with them would give misleading findings.
  if (run.thrown.any && run.thrown.place == Place::RuleFile) return;

  if (yaml) {
    if (!index.rootProblem.empty())
      AddRule(0, "the document is " + index.rootProblem +
                     ", not a mapping of sections: nothing is read");
    for (const auto& [section, shape] : index.sectionShape)
      AddRule(index.sections.at(section).front(),
              "section " + section + " is " + shape + ", not a mapping: it gives no entry");
  }
  // Exact section names are checked for repeats and leave the loop body at `continue`, so the
  // letter-case test below sees only other spellings, such as "Alarm".
  for (const auto& [section, lines] : index.sections) {
    if (section == "AI" || section == "ALARM") {
      for (size_t i = 1; i < lines.size(); ++i)
        AddRule(lines[i], "section " + section + " repeated: only the first, at line " +
                              std::to_string(lines[0]) + ", is read");
      continue;
    }
    std::string upper = section;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "AI" || upper == "ALARM")
      AddRule(lines[0], "section " + Quoted(section) +
                            " is never read: section names are case-sensitive (" + upper + ")");
  }
  // rootProblem is part of the tests below because a document that isn't a mapping has no
  // sections, and that cause was already reported above.
  if (mode == 3 && index.sections.count("AI"))
    AddRule(index.sections.at("AI").front(),
            "section AI is ignored in mode 3 (AI channels are read in mode 1 only)");
  if (mode == 3 && !index.sections.count("ALARM") && index.rootProblem.empty())
    AddRule(0,
            "no ALARM section: mode 3 takes its comparison rules from it, so no rule is evaluated");
  if (mode == 1 && !index.sections.count("ALARM") && !index.sections.count("AI") &&
      index.rootProblem.empty())
    AddRule(0, "neither an AI nor an ALARM section: the rule file gives nothing");

  // Keys repeated within a YAML section: the later value is the one kept.
  std::map<std::pair<std::string, std::string>, int> first;
  for (const RuleEntry& e : index.entries) {
    // emplace leaves an existing entry alone, so it->second stays the line of the first
    // occurrence, and a third repeat still refers to that one. AI entries count only in mode 1,
    // where they are read.
    auto [it, inserted] = first.emplace(std::make_pair(e.section, e.key), e.line);
    if (!inserted && (e.section == "ALARM" || (e.section == "AI" && mode == 1)) &&
        (mode == 1 || mode == 3))
      AddRule(e.line, "[" + e.section + "] " + e.key + ": repeated (first at line " +
                          std::to_string(it->second) + "); this later value is the one used");
  }
  if (mode == 1) CheckModeOne(index, *run.device);
  if (mode == 3) CheckModeThree(index, *run.device);
}

int Check::Run() {
  // A bad configuration doesn't return at once: the workdir is tested too, so one run shows both
  // problems.
  const bool configOk = LoadConfig();
  fs::path source = o_.workdir.empty() ? fs::path(".") : fs::path(o_.workdir);
  std::error_code ec;
  if (!o_.workdir.empty() && !fs::is_directory(source, ec)) {
    findings_.Add(Place::Other, o_.workdir, 0, "--workdir: not a directory");
  }
  if (!configOk || !findings_.empty()) {
    findings_.Print(out_);
    out_ << findings_.size() << (findings_.size() == 1 ? " problem" : " problems") << "\n";
    return 1;
  }

  // The sandbox: a copy of ini/, where the device looks for its rule file.
  TempDir sandbox;
  // Stays without an ini/ folder, so that a second initialisation in mode 5 sees the configuration
  // alone.
  TempDir empty;
  if (sandbox.path().empty() || empty.path().empty()) {
    out_ << "cannot make a temporary directory: " << std::strerror(errno) << "\n";
    return 1;
  }
  // A missing ini/ is no error here: the sandbox then has none either, and CheckRuleFile reports
  // that no rule file was found. The device works on the copy, not on the user's folder.
  if (fs::is_directory(source / "ini", ec)) {
    fs::copy(source / "ini", fs::path(sandbox.path()) / "ini", fs::copy_options::recursive, ec);
    if (ec) {
      findings_.Add(Place::Other, Display("./ini/"), 0, "cannot copy: " + ec.message());
      findings_.Print(out_);
      out_ << "1 problem\n";
      return 1;
    }
  }

  // Has to be filled before CheckRuleFile and CheckThresholds, which judge signal names by it;
  // with an empty document every name would look missing.
  reference_ = ReferenceDocument();
  const SetUpDevice run = InitialiseIn(sandbox.path(), o_.dataId, configValue_);
  const int32_t mode = run.device->b_mode_;
  out_ << "korvane-host check: device " << o_.dataId << ", mode " << mode << " (rule folder "
       << OperatorKeyword(mode) << "), configuration " << o_.config << "\n";

  if (run.thrown.any) {
    // Failures are shown under the configuration's name unless they came from the rule file. In
    // that case the last file the device began to parse is named, or the ini/ folder if the log
    // mentions none.
    std::string file = o_.config;
    if (run.thrown.place == Place::RuleFile) {
      const std::vector<std::string> parsed = LinesAfter(run.log, "parse ini/yaml filename:");
      file = Display(parsed.empty() ? std::string("./ini/") : parsed.back());
    }
    findings_.Add(run.thrown.place, file, run.thrown.line, run.thrown.message);
  }
  CheckMode(mode);
  CheckRuleFile(sandbox.path(), run);
  if (mode == 5) {
    // The configuration's part on its own, so that a rule file that stops
    // InitSetting does not hide it.
    const SetUpDevice alone = InitialiseIn(empty.path(), o_.dataId, configValue_);
    // If InitSetting threw here as well, the threshold tables may be incomplete, so they aren't
    // judged.
    if (!alone.thrown.any) CheckThresholds(*alone.device);
  }

  findings_.Print(out_);
  if (findings_.empty()) {
    out_ << "no problems found\n";
    return 0;
  }
  out_ << findings_.size() << (findings_.size() == 1 ? " problem" : " problems") << "\n";
  return 1;
}

}  // namespace

// Reads the arguments from left to right and stops at the first problem, so --help wins over a
// missing --config but not over a bad option ahead of it. `o` may be partly filled when Error is
// returned. A repeated option replaces the earlier value.
runner::ParseOutcome ParseCheckOptions(const std::vector<std::string>& args, CheckOptions& o,
                                       std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return runner::ParseOutcome::Help;
    if (arg != "--config" && arg != "--workdir" && arg != "--data-id") {
      error = arg.rfind("-", 0) == 0 ? "unknown option " + arg : "unexpected argument " + arg;
      return runner::ParseOutcome::Error;
    }
    if (i + 1 >= args.size()) {
      error = arg + " needs a value";
      return runner::ParseOutcome::Error;
    }
    // The next argument is taken as the value whatever it looks like: "--config --help" names a
    // file "--help" and doesn't show the help.
    const std::string& v = args[++i];
    int64_t n = 0;
    if (arg == "--data-id") {
      // The 64-bit variable can hold the whole range up to 4294967295, and the range test ensures
      // that the cast to 32 bits loses nothing.
      if (!cli::ParseInt(v, 0, 0xFFFFFFFFll, n)) {
        error = arg + " " + v + ": expected 0-4294967295";
        return runner::ParseOutcome::Error;
      }
      o.dataId = static_cast<uint32_t>(n);
    } else if (v.empty()) {
      error = arg + ": expected a " + (arg == "--config" ? "file" : "directory");
      return runner::ParseOutcome::Error;
    } else {
      (arg == "--config" ? o.config : o.workdir) = v;
    }
  }
  if (o.config.empty()) {
    error = "check needs --config FILE";
    return runner::ParseOutcome::Error;
  }
  return runner::ParseOutcome::Run;
}

// The Check object keeps references to both arguments, which is fine because it lives only for
// this one call.
int RunCheck(const CheckOptions& options, std::ostream& out) { return Check(options, out).Run(); }

}  // namespace korvane::check
