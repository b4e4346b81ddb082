#include "config/rule_files.h"

#include "base/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace korvane {
namespace {

// An "AI" value "alarm id,name": split at the first comma, so the name keeps
// any later ones. Without a comma both parts are the whole value.
std::pair<std::string, std::string> SplitAiValue(const std::string& value) {
  const size_t comma = value.find(',');
  if (comma == std::string::npos) return {value, value};
  return {value.substr(0, comma), value.substr(comma + 1)};
}

// A mode-1 "ALARM" value: the alarm id before an optional ",...".
std::string AlarmIdOf(const std::string& value) { return value.substr(0, value.find(',')); }

// Scalar text as written; yaml-cpp reads a null key or value as "null".
// Anything that is not a scalar fails at its place in the file (yaml-cpp's
// own error would only say "bad conversion").
std::string YamlText(const YAML::Node& node) {
  if (node.IsSequence() || node.IsMap())
    throw YAML::RepresentationException(node.Mark(),
                                        std::string("expected a scalar key or value, found a ") +
                                            (node.IsSequence() ? "sequence" : "mapping"));
  return node.as<std::string>();
}

// A section the mode reads. A sequence fails at its place (iterating it as
// a mapping would fail with yaml-cpp's "invalid node"); a scalar or empty
// section yields no entries.
const YAML::Node& Section(const YAML::Node& section, const char* name) {
  if (section.IsSequence())
    throw YAML::RepresentationException(
        section.Mark(), std::string("section \"") + name + "\" is a sequence, expected a mapping");
  return section;
}

// What reading a rule file gave: its text, or why there is none.
struct FileText {
  enum class Status { Read, Refused, CannotOpen, ReadFailed };
  Status status = Status::Read;
  std::string text;
  std::string reason;  // Refused, ReadFailed: why
};

// The whole file, read here for both formats rather than by the parsers:
// one that is not a regular file or is larger than the limit is refused
// before a byte is read (a FIFO or /dev/zero would never end), a file that
// grows past the limit while it is read is refused too, and yaml-cpp's
// parser leaks its read buffer when a read fails under it.
FileText ReadRuleFile(const std::string& path) {
  FileText file;
  file.reason = RuleFileRefusal(path);
  if (!file.reason.empty()) {
    file.status = FileText::Status::Refused;
    return file;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    file.status = FileText::Status::CannotOpen;
    file.reason = std::strerror(errno);
    return file;
  }
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    file.text.append(chunk, static_cast<size_t>(in.gcount()));
    if (file.text.size() > kMaxRuleFileBytes) {
      file.status = FileText::Status::Refused;
      file.reason =
          "more than the " + std::to_string(kMaxRuleFileBytes) + " bytes a rule file may have";
      file.text.clear();
      return file;
    }
  }
  if (in.bad()) {
    file.status = FileText::Status::ReadFailed;
    file.reason = std::strerror(errno);
    file.text.clear();
  }
  return file;
}

// A rule file that cannot be read fails as yaml-cpp's BadFile, with the
// path and the reason.
std::string ReadYamlFile(const std::string& path) {
  FileText file = ReadRuleFile(path);
  if (file.status != FileText::Status::Read) throw YAML::BadFile(path + ": " + file.reason);
  return std::move(file.text);
}

// ... and as the INI reader's own error, worded as read_ini words it for a
// file it cannot open.
std::string ReadIniFile(const std::string& path) {
  using boost::property_tree::ini_parser_error;
  FileText file = ReadRuleFile(path);
  switch (file.status) {
    case FileText::Status::Read:
      return std::move(file.text);
    case FileText::Status::CannotOpen:
      boost::throw_exception(ini_parser_error("cannot open file", path, 0));
    case FileText::Status::Refused:
    case FileText::Status::ReadFailed:
      break;
  }
  boost::throw_exception(ini_parser_error(file.reason, path, 0));
}

void FillFromYaml(const std::string& path, RuleTables& tables);
void FillFromIni(const std::string& path, RuleTables& tables);

// yaml-cpp's exceptions fix their what() text when they are made, and some
// of them (DeepRecursion) cannot be made outside the library. A copy of the
// very exception with a new message keeps its type, its place in the file
// and whatever else it carries; the text before the message ("yaml-cpp:
// error at line L, column C: ") is kept as the library wrote it.
template <class E>
E WithMessage(const E& e, const std::string& message) {
  const std::string what = e.what();
  const std::string head =
      what.size() >= e.msg.size() ? what.substr(0, what.size() - e.msg.size()) : std::string();
  E copy(e);
  static_cast<std::runtime_error&>(copy) = std::runtime_error(head + message);
  copy.msg = message;
  return copy;
}

YAML::Node ParseYaml(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp words its nesting limit as "bad file"; say what it is.
    throw WithMessage(
        e, "nested " + std::to_string(e.depth()) + " levels deep, more than the parser allows");
  }
}

// Rethrows `e` with the rule file's path in front of its message when its
// type is exactly one of `Types`; returns otherwise.
template <class... Types>
void RethrowNamingFile(const YAML::Exception& e, const std::string& path) {
  const auto rethrow = [&](auto* typed) {
    using E = std::remove_pointer_t<decltype(typed)>;
    if (typeid(e) == typeid(E)) throw WithMessage(static_cast<const E&>(e), path + ": " + e.msg);
  };
  (rethrow(static_cast<Types*>(nullptr)), ...);
}

}  // namespace

std::string RuleFileRefusal(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxRuleFileBytes)
    return std::to_string(st.st_size) + " bytes, more than the " +
           std::to_string(kMaxRuleFileBytes) + " a rule file may have";
  return {};
}

const char* OperatorKeyword(int32_t mode) {
  switch (mode) {
    case 2:
      return "mistrel";
    case 3:
      return "pandry";
    default:
      return "corvala";
  }
}

std::vector<std::string> RuleFileCandidates(uint32_t dataId, const std::string& deviceType,
                                            int32_t mode) {
  const std::string id = std::to_string(dataId);
  const std::string folder = std::string("./ini/") + OperatorKeyword(mode) + "/";
  return {
      "./ini/" + id + ".yaml",        "./ini/" + id + ".ini",       "./ini/" + deviceType + ".yaml",
      "./ini/" + deviceType + ".ini", folder + id + ".yaml",        folder + id + ".ini",
      folder + deviceType + ".yaml",  folder + deviceType + ".ini",
  };
}

std::string FindRuleFile(uint32_t dataId, const std::string& deviceType, int32_t mode) {
  const std::string id = std::to_string(dataId);
  for (const std::string& path : RuleFileCandidates(dataId, deviceType, mode)) {
    LogLine("test ini/yaml:" + path);
    if (::access(path.c_str(), F_OK) == 0) return path;
  }
  LogLine("data_id:" + id + " model:" + deviceType + " b ini not found");
  return {};
}

void LoadYamlRules(const std::string& path, RuleTables tables) {
  // The parser's errors name line and column but not the file; the host
  // sees them with the path in front, as the very exception types the
  // library threw. BadFile names the file already; a type not listed here
  // reaches the host unchanged, after a diagnostic line that names the file.
  try {
    FillFromYaml(path, tables);
  } catch (const YAML::BadFile&) {
    throw;
  } catch (const YAML::Exception& e) {
    RethrowNamingFile<YAML::ParserException, YAML::DeepRecursion, YAML::RepresentationException,
                      YAML::InvalidScalar, YAML::KeyNotFound, YAML::InvalidNode,
                      YAML::BadConversion, YAML::TypedBadConversion<std::string>,
                      YAML::BadDereference, YAML::BadSubscript, YAML::BadPushback, YAML::BadInsert>(
        e, path);
    LogLine("rule file " + path + ": " + e.what());
    throw;
  }
}

void LoadIniRules(const std::string& path, RuleTables tables) {
  try {
    FillFromIni(path, tables);
  } catch (const boost::wrapexcept<boost::property_tree::ptree_bad_path>& e) {
    // "No such node (AI)": a section the mode needs; say in which file. The
    // error keeps Boost's wrapper (and the place it was thrown from); only
    // its ptree_bad_path part is replaced, by one whose text has the path in
    // front. The constructor appends " (AI)" itself.
    using PathType = boost::property_tree::ptree::path_type;
    const PathType missing = e.path<PathType>();
    std::string message = e.what();
    const std::string suffix = " (" + missing.dump() + ")";
    if (message.size() >= suffix.size() &&
        message.compare(message.size() - suffix.size(), suffix.size(), suffix) == 0)
      message.erase(message.size() - suffix.size());
    boost::wrapexcept<boost::property_tree::ptree_bad_path> named(e);
    static_cast<boost::property_tree::ptree_bad_path&>(named) =
        boost::property_tree::ptree_bad_path(path + ": " + message, missing);
    throw named;
  }
}

namespace {

void FillFromYaml(const std::string& path, RuleTables& tables) {
  LogLine("before load");
  const YAML::Node root = ParseYaml(ReadYamlFile(path));
  LogLine("after load");

  if (tables.mode == 1) {
    if (const YAML::Node ai = root[kAnalogueSection]) {
      for (const auto& entry : Section(ai, kAnalogueSection))
        tables.aiChannels[YamlText(entry.first)] = SplitAiValue(YamlText(entry.second));
    }
  }

  LogLine("before parse alarm");
  // Looked up in every mode, so a root that cannot hold sections fails in
  // every mode.
  if (const YAML::Node alarm = root[kAlarmSection]) {
    if (tables.mode == 1) {
      for (const auto& entry : Section(alarm, kAlarmSection)) {
        const std::string key = YamlText(entry.first);
        const std::string alarmId = AlarmIdOf(YamlText(entry.second));
        tables.signalAlarmIds[key] = alarmId;
        LogLine("parse alarm:" + key + " >> " + alarmId);
      }
    } else if (tables.mode == 3) {
      for (const auto& entry : Section(alarm, kAlarmSection))
        tables.signalAlarmIds[YamlText(entry.first)] = YamlText(entry.second);
    }
  }
  LogLine("after parse alarm");
}

void FillFromIni(const std::string& path, RuleTables& tables) {
  boost::property_tree::ptree tree;
  {
    // As read_ini(path) does it: the stream's errors get the file's name.
    using boost::property_tree::ini_parser_error;
    std::istringstream stream(ReadIniFile(path));
    try {
      boost::property_tree::ini_parser::read_ini(stream, tree);
    } catch (const ini_parser_error& e) {
      boost::throw_exception(ini_parser_error(e.message(), path, e.line()));
    }
  }

  // get_child throws ptree_bad_path for a section the mode needs; an empty
  // section was dropped by the reader and counts as missing.
  if (tables.mode == 1) {
    for (const auto& entry : tree.get_child(kAnalogueSection))
      tables.aiChannels[entry.first] = SplitAiValue(entry.second.data());
    for (const auto& entry : tree.get_child(kAlarmSection))
      tables.signalAlarmIds[entry.first] = AlarmIdOf(entry.second.data());
  } else if (tables.mode == 3) {
    for (const auto& entry : tree.get_child(kAlarmSection))
      tables.signalAlarmIds[entry.first] = entry.second.data();
  }
}

}  // namespace

}  // namespace korvane
