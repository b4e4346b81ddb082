/*
 * Runs the YAML and INI rule loaders against small files and checks what reaches the rule tables,
 * what is printed and how a load fails. A case's text is written to a scratch working directory,
 * loaded under a relative name through a view of local tables, and the parser's exception is
 * reduced to one enum value that can be compared. Further tests load twice into the same tables,
 * load files that do not exist, and follow the candidate order and operator keyword used to find a
 * rule file.
 */
#include "config/rule_files.h"

#include "tests/support/device_fixture.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>
#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {
namespace {

using Lines = std::vector<std::string>;

// A device's rule tables without the device.
struct Tables {
  int32_t mode = 1;
  TextMap alarmTexts, alarmNames, signalAlarmIds;
  ThresholdTable up, up2, low, low2;
  AiChannelMap aiChannels;
  // The initialiser is positional. Three of the members are TextMap and four are ThresholdTable,
  // so two swapped names would still compile and send rules to the wrong table. Writes made
  // through the view have to land in this object, because the tests inspect it after the load, so
  // it must outlive the view.
  RuleTables View() {
    return {mode, alarmTexts, alarmNames, signalAlarmIds, up, up2, low, low2, aiChannels};
  }
};

// The INI side has two values because a file that parses but lacks a needed section fails at a
// later point than one the parser rejects.
enum class Fails { No, Yaml, IniSyntax, IniMissingSection };

struct RuleFileCase {
  const char* name;
  int32_t mode;
  const char* file;  // extension picks the reader
  const char* content;
  AiChannelMap ai;
  // Expected content of signalAlarmIds after the load, including after one that failed.
  TextMap alarmIds;
  // The complete output in order. It is empty for the INI cases, since that loader prints nothing.
  Lines log;
  Fails fails;
};

// What a YAML load prints when no line is added for single entries. Mode 3 prints just this even
// when it stores ALARM entries; the "parse alarm" lines belong to mode 1. It must stay above
// kCases, which copies it during initialisation.
const Lines kYamlFrame = {"before load", "after load", "before parse alarm", "after parse alarm"};

// In mode 1 an AI value splits at its first comma, so "AL0403002,name,with,commas" gives the id
// AL0403002 and the name "name,with,commas", and a value without a comma serves as both. An ALARM
// value keeps just the part before the comma in mode 1 and the whole text in mode 3. A YAML key
// given twice is logged twice and the later value stays, while INI rejects the repetition. Where a
// load fails midway, the tables hold what was stored before that point.
const RuleFileCase kCases[] = {
    {"yaml mode 1: split at the first comma, null, 0123, later key wins",
     1,
     "r.yaml",
     "AI:\n"
     "  柜内温度: AL0403001,柜内温度传感器\n"
     "  humidity: AL0403002,name,with,commas\n"
     "  bare: AL0403003\n"
     "ALARM:\n"
     "  A面进线报警状态A相缺相: AL0101001,extra,text\n"
     "  empty:\n"
     "  tilde: ~\n"
     "  octal: 0123\n"
     "  twice: AL0101002\n"
     "  twice: AL0101003\n",
     {{"柜内温度", {"AL0403001", "柜内温度传感器"}},
      {"humidity", {"AL0403002", "name,with,commas"}},
      {"bare", {"AL0403003", "AL0403003"}}},
     {{"A面进线报警状态A相缺相", "AL0101001"},
      {"empty", "null"},
      {"tilde", "null"},
      {"octal", "0123"},
      {"twice", "AL0101003"}},
     {"before load", "after load", "before parse alarm",
      "parse alarm:A面进线报警状态A相缺相 >> AL0101001", "parse alarm:empty >> null",
      "parse alarm:tilde >> null", "parse alarm:octal >> 0123", "parse alarm:twice >> AL0101002",
      "parse alarm:twice >> AL0101003", "after parse alarm"},
     Fails::No},
    {"yaml mode 1: only ALARM",
     1,
     "r.yaml",
     "ALARM:\n  a: AL0101001\n",
     {},
     {{"a", "AL0101001"}},
     {"before load", "after load", "before parse alarm", "parse alarm:a >> AL0101001",
      "after parse alarm"},
     Fails::No},
    {"yaml mode 1: scalar and empty sections yield nothing",
     1,
     "r.yaml",
     "AI: text\nALARM:\n",
     {},
     {},
     kYamlFrame,
     Fails::No},
    {"yaml mode 3: AI ignored, ALARM value whole",
     3,
     "r.yaml",
     "AI:\n  柜内温度: AL0403001,x\nALARM:\n  柜内温度_1: AL0403001,upper\n  k: ~\n",
     {},
     {{"柜内温度_1", "AL0403001,upper"}, {"k", "null"}},
     kYamlFrame,
     Fails::No},
    {"yaml mode 5: parsed, nothing stored",
     5,
     "r.yaml",
     "AI:\n  a: AL0403001,x\nALARM:\n  b: AL0101001\n",
     {},
     {},
     kYamlFrame,
     Fails::No},
    {"yaml mode 3: a sequence ALARM fails",
     3,
     "r.yaml",
     "ALARM:\n  - a\n",
     {},
     {},
     {"before load", "after load", "before parse alarm"},
     Fails::Yaml},
    {"yaml mode 1: entries before a non-scalar value stay",
     1,
     "r.yaml",
     "AI:\n  a: AL0403001,x\n  b: [1, 2]\n  c: AL0403003,z\n",
     {{"a", {"AL0403001", "x"}}},
     {},
     {"before load", "after load"},
     Fails::Yaml},
    {"yaml mode 5: a scalar root fails in every mode",
     5,
     "r.yaml",
     "just text\n",
     {},
     {},
     {"before load", "after load", "before parse alarm"},
     Fails::Yaml},
    {"yaml mode 2: a malformed file fails",
     2,
     "r.yaml",
     "AI: [unclosed\n",
     {},
     {},
     {"before load"},
     Fails::Yaml},

    {"ini mode 1: both sections, split, comments and spaces",
     1,
     "r.ini",
     "; comment\n"
     "# comment\n"
     "\n"
     "[ AI ] trailing\n"
     "  柜内温度 =  AL0403001,柜内温度传感器  \n"
     "humidity=AL0403002,name,with,commas\n"
     "bare=AL0403003\n"
     "[ALARM]\n"
     "A面进线报警状态A相缺相=AL0101001,extra\n"
     "plain=AL0101002\n"
     "[OTHER]\n"
     "x=y\n",
     {{"柜内温度", {"AL0403001", "柜内温度传感器"}},
      {"humidity", {"AL0403002", "name,with,commas"}},
      {"bare", {"AL0403003", "AL0403003"}}},
     {{"A面进线报警状态A相缺相", "AL0101001"}, {"plain", "AL0101002"}},
     {},
     Fails::No},
    {"ini mode 1: only ALARM fails before any table is written",
     1,
     "r.ini",
     "[ALARM]\na=AL0101001\n",
     {},
     {},
     {},
     Fails::IniMissingSection},
    {"ini mode 1: an empty AI section counts as missing",
     1,
     "r.ini",
     "[AI]\n[ALARM]\na=AL0101001\n",
     {},
     {},
     {},
     Fails::IniMissingSection},
    {"ini mode 1: a missing ALARM comes after AI is stored",
     1,
     "r.ini",
     "[AI]\na=AL0403001,x\n",
     {{"a", {"AL0403001", "x"}}},
     {},
     {},
     Fails::IniMissingSection},
    {"ini mode 1: a top-level AI entry makes an AI with no entries",
     1,
     "r.ini",
     "AI=x\n[ALARM]\na=AL0101001,y\n",
     {},
     {{"a", "AL0101001"}},
     {},
     Fails::No},
    {"ini mode 1: a repeated key is an error",
     1,
     "r.ini",
     "[AI]\na=AL0403001,x\na=AL0403002,y\n[ALARM]\nb=AL0101001\n",
     {},
     {},
     {},
     Fails::IniSyntax},
    {"ini mode 3: ALARM value whole, AI ignored",
     3,
     "r.ini",
     "[AI]\na=AL0403001,x\n[ALARM]\n柜内温度_1=AL0403001,upper\n",
     {},
     {{"柜内温度_1", "AL0403001,upper"}},
     {},
     Fails::No},
    {"ini mode 3: ALARM missing",
     3,
     "r.ini",
     "[AI]\na=AL0403001,x\n",
     {},
     {},
     {},
     Fails::IniMissingSection},
    {"ini mode 5: no section needed, nothing stored",
     5,
     "r.ini",
     "[AI]\na=AL0403001,x\n",
     {},
     {},
     {},
     Fails::No},
    {"ini mode 2: a malformed file fails", 2, "r.ini", "[AI\na=b\n", {}, {}, {}, Fails::IniSyntax},
    {"ini mode 3: a repeated section is an error",
     3,
     "r.ini",
     "[ALARM]\na=1\n[ALARM]\nb=2\n",
     {},
     {},
     {},
     Fails::IniSyntax},
};

Fails Load(const std::string& path, RuleTables tables) {
  // The length test comes first so that size() - 5 cannot wrap around. For "r.yaml", six
  // characters, the comparison starts at position 1.
  const bool yaml = path.size() > 5 && path.compare(path.size() - 5, 5, ".yaml") == 0;
  try {
    if (yaml) {
      LoadYamlRules(path, tables);
    } else {
      LoadIniRules(path, tables);
    }
  } catch (const YAML::Exception&) {
    // yaml-cpp reports a file it cannot open with a class derived from YAML::Exception, so a
    // missing file ends here along with syntax and conversion errors.
    return Fails::Yaml;
  } catch (const boost::property_tree::ptree_bad_path&) {
    // Boost throws this when a requested section is absent from a tree that parsed. It and
    // ini_parser_error are siblings under ptree_error, so neither handler hides the other.
    return Fails::IniMissingSection;
  } catch (const boost::property_tree::ini_parser::ini_parser_error&) {
    // Covers an INI file that cannot be opened as well as one that does not parse. Exceptions of
    // other types pass through and fail the test.
    return Fails::IniSyntax;
  }
  return Fails::No;
}

TEST(RuleFiles, ReadEachFormatByMode) {
  for (const RuleFileCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new directory and new tables for each case keep one case's file and entries from showing
    // up in the next.
    test::ScopedWorkDir dir;
    dir.Write(c.file, c.content);
    Tables tables;
    tables.mode = c.mode;
    // Capturing starts before the load and is read after it, also when the load failed, so the log
    // shows how far a failing load came.
    test::CapturedOutput out;
    const Fails fails = Load(c.file, tables.View());
    EXPECT_EQ(out.Lines(), c.log);
    EXPECT_EQ(fails, c.fails);
    EXPECT_EQ(tables.aiChannels, c.ai);
    EXPECT_EQ(tables.signalAlarmIds, c.alarmIds);
    // The loaders fill just the AI channels and the signal alarm ids. An entry in one of these six
    // tables would point to a mix-up in View().
    EXPECT_TRUE(tables.alarmTexts.empty() && tables.alarmNames.empty() && tables.up.empty() &&
                tables.up2.empty() && tables.low.empty() && tables.low2.empty());
  }
}

// The key "both" goes from AL0403002/old to AL0403009/new, while "keep" and "x" survive although
// the second file does not mention them. The second file can do without ALARM because it is YAML;
// as INI in mode 1 it would throw.
TEST(RuleFiles, LoadingAgainOverwritesAndAddsButRemovesNothing) {
  test::ScopedWorkDir dir;
  dir.Write("a.ini", "[AI]\nkeep=AL0403001,k\nboth=AL0403002,old\n[ALARM]\nx=AL0101001\n");
  dir.Write("b.yaml", "AI:\n  both: AL0403009,new\n  added: AL0403003,a\n");
  Tables tables;
  test::CapturedOutput out;
  LoadIniRules("a.ini", tables.View());
  LoadYamlRules("b.yaml", tables.View());
  const AiChannelMap expected = {
      {"added", {"AL0403003", "a"}}, {"both", {"AL0403009", "new"}}, {"keep", {"AL0403001", "k"}}};
  EXPECT_EQ(tables.aiChannels, expected);
  EXPECT_EQ(tables.signalAlarmIds, (TextMap{{"x", "AL0101001"}}));
}

TEST(RuleFiles, AFileThatCannotBeOpenedFails) {
  test::ScopedWorkDir dir;
  Tables tables;
  test::CapturedOutput out;
  EXPECT_EQ(Load("missing.yaml", tables.View()), Fails::Yaml);
  EXPECT_EQ(Load("missing.ini", tables.View()), Fails::IniSyntax);
}

// The directory is empty, so every candidate is probed and printed. The data id comes before the
// model, .yaml before .ini, and the plain folder before the operator's folder, here "mistrel" for
// mode 2.
TEST(FindRuleFile, ProbesTheEightCandidatesInOrder) {
  test::ScopedWorkDir dir;
  test::CapturedOutput out;
  EXPECT_EQ(FindRuleFile(1203, "korvane", 2), "");
  const Lines expected = {
      "test ini/yaml:./ini/1203.yaml",
      "test ini/yaml:./ini/1203.ini",
      "test ini/yaml:./ini/korvane.yaml",
      "test ini/yaml:./ini/korvane.ini",
      "test ini/yaml:./ini/mistrel/1203.yaml",
      "test ini/yaml:./ini/mistrel/1203.ini",
      "test ini/yaml:./ini/mistrel/korvane.yaml",
      "test ini/yaml:./ini/mistrel/korvane.ini",
      "data_id:1203 model:korvane b ini not found",
  };
  EXPECT_EQ(out.Lines(), expected);
}

// Modes 2 and 3 have keywords of their own; the other listed values, zero and negative ones
// included, fall back to the keyword of mode 1.
TEST(FindRuleFile, OperatorKeywordByMode) {
  const struct {
    int32_t mode;
    const char* keyword;
  } cases[] = {{1, "corvala"}, {2, "mistrel"},  {3, "pandry"}, {5, "corvala"},
               {0, "corvala"}, {-3, "corvala"}, {4, "corvala"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The keyword is a C string, so the text must be compared; EXPECT_EQ would compare addresses.
    EXPECT_STREQ(OperatorKeyword(c.mode), c.keyword);
  }
}

}  // namespace
}  // namespace korvane
