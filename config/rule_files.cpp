#include "config/rule_files.h"

namespace korvane {

const char* OperatorKeyword(int32_t mode) {
  switch (mode) {
    case 2: return "mistrel";
    case 3: return "pandry";
    default: return "corvala";
  }
}

std::string FindRuleFile(uint32_t, const std::string&, int32_t) { return {}; }

void LoadYamlRules(const std::string&, RuleTables) {}
void LoadIniRules(const std::string&, RuleTables) {}

}  // namespace korvane
