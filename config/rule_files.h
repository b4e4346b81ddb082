// Finding and reading the device's rule file (YAML or INI).
#pragma once

#include "config/rule_tables.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// The largest rule file read, in bytes. A rule file holds a few hundred
// entries; the limit keeps a wrong path (a log, an image) from filling the
// memory of the controller. The same limit suits any configuration file.
constexpr std::uintmax_t kMaxRuleFileBytes = std::uintmax_t{4} * 1024 * 1024;

// Why the file at `path` may not be read as a rule file: "" when it is a
// regular file of at most kMaxRuleFileBytes; otherwise the system's reason
// ("No such file or directory", "Is a directory"), "not a regular file", or
// its size against the limit.
std::string RuleFileRefusal(const std::string& path);

// The two sections of a rule file (names are case-sensitive): the analogue
// channels (mode 1) and the alarm ids or comparison rules (modes 1 and 3).
inline constexpr char kAnalogueSection[] = "AI";
inline constexpr char kAlarmSection[] = "ALARM";

// Operator keyword of a mode: the rule-file folder under ./ini/.
const char* OperatorKeyword(int32_t mode);

// The rule-file paths a device tries, in order: ./ini/ID and ./ini/TYPE,
// then the same in the mode's folder, each as .yaml before .ini.
std::vector<std::string> RuleFileCandidates(uint32_t dataId, const std::string& deviceType,
                                            int32_t mode);

// Probes the candidate paths in order, logging each; returns the first that
// exists, or "" (logged as not found).
std::string FindRuleFile(uint32_t dataId, const std::string& deviceType, int32_t mode);

// Both readers refuse a file that RuleFileRefusal refuses, before reading it
// (YAML::BadFile, boost::property_tree::ini_parser_error, both naming the
// path and the reason). Both fill aiChannels (mode 1) and signalAlarmIds (modes 1 and 3)
// by indexed assignment; other modes parse the file and store nothing.
// Library errors propagate; entries stored before an error stay.
void LoadYamlRules(const std::string& path, RuleTables tables);
void LoadIniRules(const std::string& path, RuleTables tables);

}  // namespace korvane
