// Where things stand in a rule file: its sections and entries with their
// lines, read independently of the device's own reader.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace korvane::check {

struct RuleEntry {
  std::string section;
  std::string key;
  std::string value;
  int line = 0;
  bool valueNull = false;  // YAML: left empty, ~ or null
};

struct RuleIndex {
  std::vector<RuleEntry> entries;  // of the sections the device reads, in file order
  std::map<std::string, std::vector<int>> sections;  // name -> line of each occurrence
  std::string rootProblem;                           // YAML root that is not a mapping
  std::map<std::string, std::string> sectionShape;   // YAML section that is not a mapping -> kind
};

// An unparsable YAML text gives an empty index (the device's error says where).
RuleIndex IndexYaml(const std::string& text);
RuleIndex IndexIni(const std::string& text);

bool IsReadSection(const std::string& name);

}  // namespace korvane::check
