/*
 * Builds an index of sections and entries with their line numbers from the text of a rule file,
 * with one reader for YAML and one for INI. Both only collect and never report: odd input is
 * skipped or noted in the index, and the checks decide what it means.
 */
#include "tools/check/rule_index.h"

#include "config/rule_files.h"

#include <yaml-cpp/yaml.h>

#include <sstream>

namespace korvane::check {
namespace {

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

// yaml-cpp counts lines from 0, the messages from 1.
int LineOf(const YAML::Node& n) { return static_cast<int>(n.Mark().line) + 1; }

// The scalar entries of a read section; the device refuses the others itself.
void IndexYamlSection(const std::string& section, const YAML::Node& body, RuleIndex& index) {
  if (!body.IsMap()) {
    index.sectionShape[section] = YamlKind(body);
    return;
  }
  for (auto e = body.begin(); e != body.end(); ++e) {
    // A null key or value is kept as the text "null", because the checks later look entries up by
    // key in the device's tables; valueNull preserves the difference from a written "null".
    const bool scalarKey = e->first.IsScalar() || e->first.IsNull();
    const bool scalarValue = e->second.IsScalar() || e->second.IsNull();
    if (!scalarKey || !scalarValue) continue;
    RuleEntry entry;
    entry.section = section;
    entry.line = LineOf(e->first);
    entry.key = e->first.IsNull() ? "null" : e->first.Scalar();
    entry.valueNull = e->second.IsNull();
    entry.value = entry.valueNull ? "null" : e->second.Scalar();
    index.entries.push_back(entry);
  }
}

// The set includes "\r", so files with CRLF line ends give clean names and values. Text of white
// space alone becomes empty.
std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

}  // namespace

bool IsReadSection(const std::string& name) {
  return name == kAnalogueSection || name == kAlarmSection;
}

RuleIndex IndexYaml(const std::string& text) {
  RuleIndex index;
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const std::exception&) {
    return index;
  }
  // An empty document also ends here, with the root problem "empty".
  if (!root.IsMap()) {
    index.rootProblem = YamlKind(root);
    return index;
  }
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string section = it->first.Scalar();
    // Each occurrence adds its line, whether or not the section is read, so that unknown and
    // repeated sections can be reported later.
    std::vector<int>& lines = index.sections[section];
    lines.push_back(LineOf(it->first));
    // Only the first of a repeated section is read.
    if (IsReadSection(section) && lines.size() == 1) IndexYamlSection(section, it->second, index);
  }
  return index;
}

// Lines of the INI file as the reader sees them: sections, entries and the
// line each stands on.
RuleIndex IndexIni(const std::string& text) {
  RuleIndex index;
  std::istringstream in(text);
  std::string section;
  int n = 0;
  for (std::string raw; std::getline(in, raw);) {
    // Counted before anything is skipped, so blank lines and comments keep the numbers true to the
    // file.
    ++n;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      if (close == std::string::npos) continue;
      section = Trim(line.substr(1, close - 1));
      index.sections[section].push_back(n);
      continue;
    }
    // Split at the first "=": "a = b=c" gives key "a" and value "b=c". Entries ahead of the first
    // section header are dropped. Those of unknown sections are kept, so callers must filter by
    // section name.
    const size_t eq = line.find('=');
    if (eq == std::string::npos || section.empty()) continue;
    index.entries.push_back(
        {section, Trim(line.substr(0, eq)), Trim(line.substr(eq + 1)), n, false});
  }
  return index;
}

}  // namespace korvane::check
