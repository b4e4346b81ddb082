// korvane-host check: broken configurations and rule files, each with the
// findings it must give (file, line, what), and correct ones that give none.
#include "tools/check/rule_check.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

namespace korvane::test {
namespace {

// One expected line of the report, compared by its position in the output. Both texts go through
// Fill first; then the line must begin with `where` plus ": " and contain `says` somewhere, so the
// table can quote just the telling part of a long message.
struct Expected {
  std::string where;  // "{cfg}:4", "{ini}/korvane.yaml:3", "{ini}/": placeholders for the paths
  std::string says;   // a part of the message; "note: ..." for a note, which is not counted
  // rfind with position 0 can match at the start alone, so this is a prefix test. "note: section
  // [AI] is ignored in mode 3" is a note; a message with the word further in is not. Notes still
  // have to appear in the output, but they raise neither the exit code nor the number in the
  // summary.
  bool Note() const { return says.rfind("note: ", 0) == 0; }
};

// One run of the check in a directory of its own. The table fills the members by position, so a
// new member belongs at the end with a default, or every entry has to change.
struct Case {
  const char* name;
  std::string config;
  std::map<std::string, std::string> files;  // under the working directory
  std::vector<Expected> findings;            // in output order; none: a clean run
  // The default shows up in expected text: the case without a rule file names {ini}/1.yaml and
  // {ini}/1.ini as candidates. Another default would break that case.
  uint32_t dataId = 1;
  const char* saidBefore = nullptr;  // a line that comes before the first finding
};

// The mode is text here and a number in kMode3Config; the cases below rely on both forms being
// accepted. The site and subcommand tests use this configuration too.
const char kMode1[] = "{\"appSetting\": {\"b_mode\": \"1\"}}";
// AL01 and AL02 are the only ids with a threshold entry. The broken mode 3 rules depend on that:
// "AL09" and the unsplit "AL01upper" are reported because neither is found here.
const char kMode3Config[] = R"({
  "appSetting": {"b_mode": 3},
  "thresholdSetting": {
    "AL01": {"SignalName": "cabinet hot", "NMAlarmID": "n1", "ID": "i1", "SignalNumber": "1"},
    "AL02": {"SignalName": "energy", "NMAlarmID": "n2", "ID": "i2", "SignalNumber": "2"}
  }
})";

// Built on the first call and kept until the program ends, so the reference stays valid for the
// caller's loop.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // ---- correct ones -------------------------------------------------------------
      {"mode 1, YAML",
       kMode1,
       {{"ini/korvane.yaml",
         "AI:\n  柜内温度: AL0403001,柜内温度传感器\n  A面进线总有功电能: AL0405001\n"
         "ALARM:\n  A面进线报警状态A相过压: AL0101001,over\n  从机3通讯报警: AL0303001\n"}},
       {}},
      {"mode 1, INI",
       kMode1,
       {{"ini/corvala/1203.ini",
         "; cabinet 3\n[AI]\n柜内湿度 = AL0404001,humidity\n\n[ALARM]\n"
         "主模块温度报警 = AL0201001\n"}},
       {},
       1203},
      {"mode 3, INI",
       kMode3Config,
       {{"ini/pandry/korvane.ini", "[ALARM]\n柜内温度_1 = AL01,upper\n柜内温度_2 = AL01,lower\n"}},
       {}},
      {"mode 5, thresholds in the configuration",
       R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {
            "t": {"ID": "AL07", "SignalName": "柜内温度", "UpValue": 90, "UpReconverValue": 85,
                  "UpAlarmLevel": 2, "LowValue": "5", "LowReconverValue": "8", "LowAlarmLevel": "1"}}})",
       {},
       {}},
      {"mode 2 reads no rules", "{\"appSetting\": {\"b_mode\": 2}}", {}, {}},

      // ---- broken ones ----------------------------------------------------------------
      {"mode 1, YAML: names, ids and sections taken without a word",
       kMode1,
       {{"ini/korvane.yaml",
         "AI:\n"                                       // 1
         "  柜内温度: AL0403001,ok\n"                  // 2
         "  柜内湿度: AL04,short\n"                    // 3
         "  A面进线报警状态A相缺相: AL0403002,text\n"  // 4
         "  柜内温度X: AL0403003,missing\n"            // 5
         "ALARM:\n"                                    // 6
         "  A面进线报警状态A相缺相: AL0101001\n"       // 7
         "  柜内温度: AL0101002\n"                     // 8
         "  从机21通讯报警: AL0101003\n"               // 9
         "  A面进线报警状态B相缺相:\n"                 // 10
         "  A面进线报警状态A相缺相: AL0101009\n"       // 11
         "Alarm:\n"                                    // 12
         "  从机1通讯报警: AL0301001\n"                // 13
         "ALARM:\n"                                    // 14
         "  从机2通讯报警: AL0302001\n"}},             // 15
       {{"{ini}/korvane.yaml:3",
         "alarm id \"AL04\" has 4 characters; an AI channel needs at least 9"},
        {"{ini}/korvane.yaml:4", "the signal is text"},
        {"{ini}/korvane.yaml:5", "no signal of that name: the channel is never checked"},
        {"{ini}/korvane.yaml:8", "柜内温度: the signal is not one of the meter's alarm bits"},
        {"{ini}/korvane.yaml:9", "从机21通讯报警: the signal document has no signal of that name"},
        {"{ini}/korvane.yaml:10", "no value: the alarm id is the text \"null\""},
        {"{ini}/korvane.yaml:11", "repeated (first at line 7); this later value is the one used"},
        {"{ini}/korvane.yaml:12",
         "section \"Alarm\" is never read: section names are case-sensitive"},
        {"{ini}/korvane.yaml:14", "section ALARM repeated: only the first, at line 6, is read"}}},
      {"mode 1, INI: entries by their lines",
       kMode1,
       {{"ini/korvane.ini",
         "[AI]\n# channels\n更新时间 = AL0403001,time\n A面进线A相电压 = AL1,short\n"
         "[ALARM]\n柜内湿度 = AL0101001\nA面进线报警状态A相过压 =\n"}},
       {{"{ini}/korvane.ini:3", "更新时间: the signal is text"},
        {"{ini}/korvane.ini:4", "alarm id \"AL1\" has 3 characters"},
        {"{ini}/korvane.ini:6", "柜内湿度: the signal is not one of the meter's alarm bits"},
        {"{ini}/korvane.ini:7", "empty alarm id: the bit is never reported"}}},
      {"mode 3: comparison rules that never fire or always do",
       kMode3Config,
       {{"ini/pandry/korvane.ini",
         "[AI]\n"                              // 1
         "柜内温度 = AL0403001\n"              // 2
         "[ALARM]\n"                           // 3
         "柜内温度_1 = AL01,above\n"           // 4
         "柜内温度_2 = AL01upper\n"            // 5
         "柜内温度X_1 = AL01,upper\n"          // 6
         "A面进线总有功电能_1 = AL02,equal\n"  // 7
         "从机1通讯报警_1 = AL01,notequal\n"   // 8
         "柜内湿度_1 = AL09,upper\n"}},        // 9
       {{"{ini}/pandry/korvane.ini:1", "note: section [AI] is ignored in mode 3"},
        {"{ini}/pandry/korvane.ini:4",
         "comparison \"above\" is not upper, lower, equal or notequal"},
        {"{ini}/pandry/korvane.ini:5", "value \"AL01upper\" has no \",\" before a comparison word"},
        {"{ini}/pandry/korvane.ini:5", "alarm id \"AL01upper\" has no \"thresholdSetting\" entry"},
        {"{ini}/pandry/korvane.ini:6",
         "no signal \"柜内温度X\" (the text before the first \"_\"): the rule reads a "
         "null member, which the JSON comparison ranks below every real threshold "
         "whatever the numbers, so \"upper\" is always false"},
        {"{ini}/pandry/korvane.ini:7",
         "is a JSON integer (an energy or a DI/DO state), which the JSON comparison "
         "ranks below every real threshold whatever the numbers, so \"equal\" is "
         "always false"},
        {"{ini}/pandry/korvane.ini:8",
         "is text, which the JSON comparison ranks above every real threshold "
         "whatever the numbers, so \"notequal\" is always true"},
        {"{ini}/pandry/korvane.ini:9", "alarm id \"AL09\" has no \"thresholdSetting\" entry"}}},
      {"mode 3: YAML without ALARM",
       kMode3Config,
       {{"ini/pandry/korvane.yaml", "AI:\n  柜内温度: AL0403001\n"}},
       {{"{ini}/pandry/korvane.yaml",
         "no ALARM section: mode 3 takes its comparison rules from it"},
        {"{ini}/pandry/korvane.yaml:1", "note: section AI is ignored in mode 3"}}},
      {"mode 5: thresholds that flap, are not loaded or never checked",
       R"({"appSetting": {"b_mode": "5"},
  "thresholdSetting": {
    "a": {"ID": "AL07", "SignalName": "柜内温度", "UpValue": 90,
          "UpReconverValue": 95, "UpAlarmLevel": 2},
    "b": {"ID": "AL08", "SignalName": "柜内湿度", "LowValue": 20,
          "LowReconverValue": 15, "LowAlarmLevel": 2,
          "Up2Value": 80, "Up2AlarmLevel": 2},
    "c": {"ID": "AL09", "SignalName": "A面进线A相电压", "Low2Value": 180,
          "Low2ReconverValue": 180, "Low2AlarmLevel": 1,
          "UpValue": "high", "UpReconverValue": 240, "UpAlarmLevel": 1},
    "d": {"ID": "AL10", "SignalName": "A面进线报警状态A相缺相", "UpValue": 1, "UpReconverValue": 0, "UpAlarmLevel": 2},
    "e": {"ID": "AL11", "SignalName": "电压", "UpValue": 1, "UpReconverValue": 0, "UpAlarmLevel": 2},
    "f": {"ID": "", "SignalName": "柜内温度", "UpValue": 1, "UpReconverValue": 0, "UpAlarmLevel": 2},
    "x1": {"ID": "AL13", "SignalName": "A面进线B相电压", "UpValue": 250, "UpReconverValue": 245, "UpAlarmLevel": 1},
    "x2": {"ID": "AL14", "SignalName": "A面进线B相电压", "UpValue": 260, "UpReconverValue": 255, "UpAlarmLevel": 1}
  }
})",
       {},
       {{"{cfg}:4",
         "\"a\": UpReconverValue 95 and UpValue 90: the recover value of an upper limit must be "
         "below "
         "the threshold; the alarm flaps every round"},
        {"{cfg}:5", "\"b\": Up2 rule without Up2ReconverValue: it is not loaded"},
        {"{cfg}:6",
         "\"b\": LowReconverValue 15 and LowValue 20: the recover value of a lower limit must be "
         "above"},
        {"{cfg}:9", "\"c\": Low2ReconverValue 180 and Low2Value 180 are equal: no hysteresis"},
        {"{cfg}:10", "\"c\": UpValue \"high\" is not a number: it is loaded as 0"},
        {"{cfg}:10",
         "\"c\": UpReconverValue 240 and UpValue 0: the recover value of an upper limit must be "
         "below"},
        {"{cfg}:11",
         "\"d\": \"A面进线报警状态A相缺相\" is text, not a number: its thresholds are never "
         "checked"},
        {"{cfg}:12", "\"e\": the signal document has no signal \"电压\""},
        {"{cfg}:13", "\"f\": no \"ID\" (or an empty one): the entry is skipped"},
        {"{cfg}:15", "\"x2\": Up rule of \"A面进线B相电压\" replaces the one of entry \"x1\""}}},
      {"mode 3 without \"thresholdSetting\"",
       "{\"appSetting\": {\"b_mode\": 3}}",
       {{"ini/pandry/korvane.yaml", "ALARM:\n  柜内温度_1: AL01,upper\n"}},
       {{"{cfg}",
         "no \"thresholdSetting\": mode-3 reports carry no alarm names and no message texts"}}},
      {"mode 5 without \"thresholdSetting\"",
       "{\"appSetting\": {\"b_mode\": 5}}",
       {},
       {{"{cfg}",
         "no \"thresholdSetting\": mode 5 takes its thresholds from it, so nothing is evaluated"}}},
      {"YAML that does not parse",
       kMode1,
       {{"ini/korvane.yaml", "AI:\n  柜内温度: AL0403001\nALARM: [unclosed\n"}},
       {{"{ini}/korvane.yaml:4",
         "YAML: end of sequence flow not found; InitSetting fails with it"}}},
      {"INI that does not parse, in a mode that reads nothing of it",
       "{\"appSetting\": {\"b_mode\": 2}}",
       {{"ini/mistrel/korvane.ini", "[AI]\n柜内温度 = AL0403001\n[ALARM\n"}},
       {{"{ini}/mistrel/korvane.ini:3", "INI: unmatched '['; InitSetting fails with it"}}},
      {"INI with a repeated key",
       kMode1,
       {{"ini/korvane.ini",
         "[AI]\n柜内温度 = AL0403001\n[ALARM]\n从机1通讯报警 = A\n从机1通讯报警 = B\n"}},
       {{"{ini}/korvane.ini:5", "INI: duplicate key name"}}},
      {"mode 1 INI whose AI section is empty",
       kMode1,
       {{"ini/korvane.ini", "[AI]\n[ALARM]\n从机1通讯报警 = AL0301001\n"}},
       {{"{ini}/korvane.ini",
         "section [AI] is missing (a section without entries counts as missing); mode 1 "
         "needs it"}}},
      {"no rule file in mode 1",
       kMode1,
       {{"ini/other/korvane.yaml", "ALARM: {}\n"}},
       {{"{ini}/", "no rule file: none of {ini}/1.yaml, {ini}/1.ini, {ini}/korvane.yaml"}}},
      {"configuration that is not JSON",
       "{\"appSetting\": {\"b_mode\": 1},\n \"thresholdSetting\": [1 2]\n}",
       {},
       {{"{cfg}:2", "not valid JSON"}}},
      {"operator mode that is not a number",
       "{\n \"appSetting\": {\"b_mode\": \"five\"}\n}",
       {},
       {{"{cfg}:2", "\"b_mode\" \"five\" is not a number: the device runs in mode 0"}}},
      {"operator mode of no rules, thresholds it does not read",
       "{\"appSetting\": {\"b_mode\": 4},\n \"thresholdSetting\": {}}",
       {},
       {{"{cfg}:1", "mode 4 evaluates no rule"},
        {"{cfg}:2", "note: \"thresholdSetting\" is not read in mode 4"}}},
      {"operator mode the plug-in cannot read",
       "{\"appSetting\": {\"b_mode\": {\"x\": 1}}}",
       {},
       {{"{cfg}", "InitSetting fails: \"b_mode\" of \"appSetting\" is an object"}}},

      // ---- ordinary typos ---------------------------------------------------------------
      {"a YAML section misspelt beside AI",
       kMode1,
       {{"ini/korvane.yaml", "AI:\n  柜内温度: AL0403001,t\nALRAM:\n  从机1通讯报警: AL0301001\n"}},
       {{"{ini}/korvane.yaml:3",
         "section \"ALRAM\" is never read (the device reads AI, ALARM); did you mean ALARM?"}}},
      {"an INI section misspelt: the missing one and the misspelt one",
       kMode1,
       {{"ini/korvane.ini", "[AI]\n柜内温度 = AL0403001,t\n[ALRAM]\n从机1通讯报警 = AL0301001\n"}},
       {{"{ini}/korvane.ini", "section [ALARM] is missing"},
        {"{ini}/korvane.ini:3",
         "section [ALRAM] is never read (the device reads AI, ALARM); did you mean [ALARM]?"}}},
      {"an operator mode under a misspelt name",
       "{\"appSetting\":{\"bmode\":\"3\"}}",
       {{"ini/korvane.yaml", "ALARM:\n  从机1通讯报警: AL0301001\n"}},
       {{"{cfg}:1",
         "\"appSetting\" member \"bmode\" is not read; did you mean \"b_mode\"? Without "
         "\"b_mode\" the device stays in mode 1"}}},
      {"misspelt members of the root and of a threshold entry; another mode's member",
       "{\"appSetting\": {\"b_mode\": 5},\n"
       " \"thresholdSettings\": {},\n"
       " \"thresholdSetting\": {\"t\": {\"ID\": \"AL07\", \"SignalName\": \"柜内温度\",\n"
       "   \"UpValeu\": 90, \"UpReconverValue\": 85, \"UpAlarmLevel\": 2,\n"
       "   \"NMAlarmID\": \"n\", \"colour\": \"red\"}}}",
       {},
       {{"{cfg}:2", "unknown member \"thresholdSettings\"; did you mean \"thresholdSetting\"?"},
        {"{cfg}:3", "\"t\": Up rule without UpValue: it is not loaded"},
        {"{cfg}:4", "\"t\": unknown member \"UpValeu\"; did you mean \"UpValue\"?"},
        {"{cfg}:5", "note: \"thresholdSetting\" entry \"t\": \"NMAlarmID\" is not read in mode 5"},
        {"{cfg}:5", "\"t\": unknown member \"colour\" (mode 5 reads SignalName, ID, UpValue"}}},
      {"mode 5: empty sections of a rule file it does not read are notes",
       "{\"appSetting\": {\"b_mode\": 5}, \"thresholdSetting\": {}}",
       {{"ini/korvane.yaml", "AI:\nALARM:\nALRAM:\n"}},
       {{"{ini}/korvane.yaml:1", "note: section AI is empty, not a mapping: it gives no entry"},
        {"{ini}/korvane.yaml:2", "note: section ALARM is empty, not a mapping: it gives no entry"},
        {"{ini}/korvane.yaml:3", "note: section \"ALRAM\" is never read"}},
       1,
       "mode 5 takes nothing from the rule file"},
  };
  return cases;
}

// Puts the real paths of a run in place of the placeholders; `text` is taken by value and serves
// as the working copy. With ini "/tmp/x/ini", "{ini}/korvane.yaml:3" becomes
// "/tmp/x/ini/korvane.yaml:3". {cfg} and {site} both take `cfg`, since a run is given either a
// configuration or a site file.
std::string Fill(std::string text, const std::string& ini, const std::string& cfg) {
  // A message can name a placeholder several times, as the list of missing rule files does, so
  // each key is replaced until none is left. The search starts from the beginning every time; a
  // value must therefore not contain its own key, or the loop would not end.
  for (auto [key, value] :
       {std::pair<std::string, std::string>{"{ini}", ini}, {"{cfg}", cfg}, {"{site}", cfg}})
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  return text;
}

// getline drops the line ends and gives no empty line after a final one: "a\nb\n" makes two lines,
// not three. The tests rely on this when they take back() as the summary.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Calls the check in this process, with a string stream in place of the terminal, and holds the
// exit code, the findings in their order and the summary against the table.
TEST(RuleCheck, FindsWhatThePluginAcceptsWithoutAWord) {
  // The current directory belongs to the whole process. If a check changed it and did not put it
  // back, the cases and tests after it would run somewhere else, so it is compared after each
  // case.
  const std::string before = std::filesystem::current_path().string();
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that a rule file of one case cannot turn up among the candidates
    // of the next.
    TempDir dir;
    dir.Write("cfg.json", c.config);
    for (const auto& [path, content] : c.files) dir.Write(path, content);
    check::CheckOptions options;
    options.config = dir.File("cfg.json");
    options.workdir = dir.path();
    options.dataId = c.dataId;
    std::ostringstream out;
    const int rc = check::RunCheck(options, out);
    const std::string text = out.str();
    // Notes are left out here but not in the comparison of findings below. The broken mode 3 rules
    // give 8 findings, one of them a note: the exit code is 1 and the summary "7 problems". The
    // last case of the table has nothing but notes, so it must end with 0 and "no problems found".
    const size_t problems = static_cast<size_t>(std::count_if(
        c.findings.begin(), c.findings.end(), [](const Expected& e) { return !e.Note(); }));
    // The exit code says whether there were problems, not how many: seven still give 1.
    EXPECT_EQ(rc, problems == 0 ? 0 : 1) << text;

    // No slash at the end, because the table writes it itself, as in "{ini}/korvane.yaml".
    const std::string ini = dir.path() + "/ini";
    // A finding begins with the path it is about, and every path of this run lies under the
    // temporary directory. Lines such as "rule file: ..." have a path further in and are passed
    // over, as is the summary.
    std::vector<std::string> findings;
    for (const std::string& line : Lines(text))
      if (line.rfind(dir.path(), 0) == 0) findings.push_back(line);
    // The loop below indexes both lists with one counter, so their sizes have to agree first. A
    // mismatch ends the whole test, not just this case; the cases after it are not run.
    ASSERT_EQ(findings.size(), c.findings.size()) << text;
    for (size_t i = 0; i < findings.size(); ++i) {
      const std::string where = Fill(c.findings[i].where, ini, options.config) + ": ";
      // Messages hold paths too, as in "none of {ini}/1.yaml", so they need the same filling as
      // the place.
      const std::string says = Fill(c.findings[i].says, ini, options.config);
      EXPECT_EQ(findings[i].rfind(where, 0), 0u) << "expected at " << where << "\n" << text;
      EXPECT_NE(findings[i].find(says), std::string::npos) << "expected " << says << "\n" << text;
    }
    const std::string summary = Lines(text).back();
    // One problem is written in the singular, and none has a sentence of its own instead of "0
    // problems".
    EXPECT_EQ(summary, problems == 0
                           ? "no problems found"
                           : std::to_string(problems) + (problems == 1 ? " problem" : " problems"));
    // Without a finding there is nothing to come before. The added line end makes the text reach
    // the end of its line. If it is not in the output at all, find gives npos, the largest size_t,
    // and the comparison fails, so this one check covers both presence and order.
    if (c.saidBefore != nullptr && !findings.empty()) {
      const size_t said = text.find(std::string(c.saidBefore) + "\n");
      EXPECT_LT(said, text.find(findings[0])) << text;
    }
    EXPECT_EQ(std::filesystem::current_path().string(), before);
  }
}

// Two rule files fit this device, and the first candidate present wins. The order can be read from
// the expected text: the files directly in ini come before those in the mode's folder, the
// device's own number before the general name, and YAML before INI. So pandry/1203.ini is the
// sixth, and pandry/korvane.yaml, the seventh, is present but unused.
TEST(RuleCheck, SaysWhichRuleFileWasFoundAmongTheCandidates) {
  TempDir dir;
  dir.Write("cfg.json", "{\"appSetting\": {\"b_mode\": 3}}");
  dir.Write("ini/pandry/1203.ini", "[ALARM]\n柜内温度_1 = AL01,upper\n");
  dir.Write("ini/pandry/korvane.yaml", "ALARM:\n  柜内温度_1: AL01,lower\n");
  check::CheckOptions options;
  options.config = dir.File("cfg.json");
  options.workdir = dir.path();
  options.dataId = 1203;
  std::ostringstream out;
  // The return value is left unchecked: this configuration has no "thresholdSetting", which is a
  // finding in mode 3, and this test is about the lines on the rule file alone.
  check::RunCheck(options, out);
  const std::string ini = dir.path() + "/ini/";
  const std::string text = out.str();
  EXPECT_NE(text.find("device 1203, mode 3 (rule folder pandry)"), std::string::npos) << text;
  // Written out up to the line end, so a candidate missing from the list, added to it or out of
  // order fails the test.
  EXPECT_NE(text.find("rule file: " + ini +
                      "pandry/1203.ini (candidate 6 of 8; not found before it: " + ini +
                      "1203.yaml, " + ini + "1203.ini, " + ini + "korvane.yaml, " + ini +
                      "korvane.ini, " + ini + "pandry/1203.yaml)\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("also present, never read (candidate 7): " + ini + "pandry/korvane.yaml\n"),
            std::string::npos)
      << text;
  // The check ran on a copy: the working directory is as it was.
  std::vector<std::string> left;
  // Directories are listed as well as files, so a leftover folder would show. Names are made
  // relative because the temporary path differs from run to run.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    left.push_back(std::filesystem::relative(e.path(), dir.path()).string());
  // The iterator promises no order, and the comparison below needs one.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"cfg.json", "ini", "ini/pandry", "ini/pandry/1203.ini",
                                            "ini/pandry/korvane.yaml"}));
}

// A site: its own errors, then each device's findings after the site
// file's line that names the device.
TEST(RuleCheck, ChecksEveryDeviceOfASite) {
  // Shared by all cases of this test; only site.yaml is written again for each of them.
  TempDir dir;
  dir.Write("good.json", kMode1);
  // The right member stands beside the misspelt one, so the device does run in mode 1 and "bmode"
  // is the one thing to report.
  dir.Write("typo.json", "{\"appSetting\": {\"b_mode\": \"1\", \"bmode\": 3}}");
  dir.Write("broken.json", "{\"appSetting\": ");
  dir.Write("good/ini/korvane.yaml", "ALARM:\n  从机1通讯报警: AL0301001\n");
  // An empty section of an unknown name counts as a problem here, since mode 1 reads the rule
  // file; in mode 5 the same section gives just a note.
  dir.Write("typo/ini/korvane.yaml", "ALARM:\n  从机1通讯报警: AL0301001\nALRAM:\n");
  const std::string head = "lines:\n  - port: simulator\n    devices:\n";
  struct SiteCase {
    const char* name;
    std::string devices;             // the device entries of the one line, from line 4 on
    std::vector<Expected> findings;  // "{site}:LINE" where
  };
  const SiteCase cases[] = {
      {"clean",
       "      - {data_id: 1203, slave: 1, config: good.json, workdir: good}\n"
       "      - {data_id: 1204, slave: 2, config: good.json, workdir: good}\n",
       {}},
      {"every device's own findings",
       "      - {data_id: 1203, slave: 1, config: typo.json, workdir: good}\n"
       "      - {data_id: 1204, slave: 2, config: good.json, workdir: typo}\n"
       "      - {data_id: 1205, slave: 3, config: missing.json, workdir: good}\n"
       "      - {data_id: 1206, slave: 4, config: broken.json}\n"
       "      - {data_id: 1207, slave: 5, config: good.json, workdir: nowhere}\n",
       {{"{site}:6", "device 1205: {dir}/missing.json: cannot read the configuration"},
        {"{site}:7", "device 1206: {dir}/broken.json:1: not valid JSON"},
        {"{site}:8", "device 1207: {dir}/nowhere: the working directory does not exist"},
        {"{site}:4",
         "device 1203: {dir}/typo.json:1: \"appSetting\" member \"bmode\" is not read; "
         "did you mean \"b_mode\"?"},
        {"{site}:5",
         "device 1204: {dir}/typo/ini/korvane.yaml:3: section \"ALRAM\" is never read"}}},
      {"duplicate data ids and slave addresses",
       "      - {data_id: 1203, slave: 1, config: good.json, workdir: good}\n"
       "      - {data_id: 1203, slave: 1, config: good.json, workdir: good}\n",
       {{"{site}:5",
         "lines[0].devices[1].data_id: data id 1203 is also the data id of "
         "lines[0].devices[0] (line 4)"},
        {"{site}:5",
         "lines[0].devices[1].slave: slave address 1 is also used on this line (line 4)"}}},
  };
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write("site.yaml", head + c.devices);
    const std::string site = dir.File("site.yaml");
    check::CheckOptions options;
    options.site = site;
    std::ostringstream out;
    const int rc = check::RunCheck(options, out);
    const std::string text = out.str();
    // None of the site cases expects a note, so every finding counts as a problem and an empty
    // list alone means 0.
    EXPECT_EQ(rc, c.findings.empty() ? 0 : 1) << text;
    // Findings, not the line that says what each device is ("…: device N, mode …").
    const auto deviceHeader = [](const std::string& line) {
      // Looks at what follows the device number. "site.yaml:4: device 1203, mode 1" has a comma
      // there and is a header; "site.yaml:6: device 1205: ..." has a colon and is a finding. Both
      // begin with the site file and a line, so the prefix cannot tell them apart.
      size_t at = line.find(": device ");
      if (at == std::string::npos) return false;
      // ": device " is 9 characters long, so the search starts at the first digit of the number.
      // It gives npos if the line ends with the number, which is tested before the index is used.
      at = line.find_first_not_of("0123456789", at + 9);
      return at != std::string::npos && line[at] == ',';
    };
    std::vector<std::string> findings;
    for (const std::string& line : Lines(text))
      if (line.rfind(site + ":", 0) == 0 && !deviceHeader(line)) findings.push_back(line);
    // As above, the sizes must agree before the two lists are indexed together.
    ASSERT_EQ(findings.size(), c.findings.size()) << text;
    for (size_t i = 0; i < findings.size(); ++i) {
      // The places of this table name only {site}, so the path for {ini} can stay empty.
      const std::string where = Fill(c.findings[i].where, "", site);
      // A copy, because {dir} is not one of the placeholders Fill knows and is replaced in place
      // here; 5 is its length.
      std::string says = c.findings[i].says;
      for (size_t at; (at = says.find("{dir}")) != std::string::npos;)
        says.replace(at, 5, dir.path());
      EXPECT_EQ(findings[i].rfind(where + ":", 0), 0u) << "expected at " << where << "\n" << text;
      // The ": " in front ties the expected text to the start of a message or of a part after a
      // colon, which is stricter than the plain search in the test of single configurations.
      EXPECT_NE(findings[i].find(": " + says), std::string::npos) << "expected " << says << "\n"
                                                                  << text;
    }
    // The plural is fixed because the failing cases have five and two findings; a case with a
    // single one would need "1 problem".
    EXPECT_EQ(Lines(text).back(), c.findings.empty()
                                      ? "no problems found"
                                      : std::to_string(c.findings.size()) + " problems");
  }
}

// Starts the built program, so that the reading of the arguments and the exit code of the process
// are tested as well, not just RunCheck.
TEST(RuleCheck, RunsAsASubcommandWithItsExitCodes) {
  TempDir dir;
  dir.Write("good.json", kMode1);
  dir.Write("ini/korvane.yaml", "ALARM:\n  从机1通讯报警: AL0301001\n");
  // The X at the end makes a name the signal document does not have, which is the one problem
  // expected when this folder is the working directory.
  dir.Write("site/ini/korvane.yaml", "ALARM:\n  从机1通讯报警X: AL0301001\n");
  // The "." stands for the directory of the site file, where the good rule file lies under ini;
  // that is why this site is expected to have no problems.
  dir.Write("site.yaml",
            "lines:\n  - port: simulator\n    devices:\n      - {data_id: 7, slave: 1, config: "
            "good.json, workdir: .}\n");
  struct Run {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  };
  // Wrong arguments and problems found both end with 1, so the exit code alone does not tell them
  // apart; the text in `says` does. A configuration that cannot be read is told in words, while a
  // missing site file is expected to be counted as one problem.
  const Run runs[] = {
      {{"check", "--config", dir.File("good.json"), "--workdir", dir.path()},
       0,
       "no problems found"},
      {{"check", "--config", dir.File("good.json"), "--workdir", dir.File("site")}, 1, "1 problem"},
      {{"check", "--config", dir.File("missing.json")}, 1, "cannot read the configuration"},
      {{"check", "--config", dir.File("good.json"), "--workdir", dir.File("nowhere")},
       1,
       "not a directory"},
      {{"check", "--workdir", dir.path()}, 1, "check needs --config FILE"},
      {{"check", "--site", dir.File("site.yaml")}, 0, "no problems found"},
      {{"check", "--site", dir.File("site.yaml"), "--data-id", "2"}, 1, "give it alone"},
      {{"check", "--site", dir.File("missing.yaml")}, 1, "1 problem"},
      {{"check", "--help"}, 0, "usage: korvane-host check"},
  };
  // The checks in this loop are EXPECTs, so a run that fails does not keep the others from being
  // tried.
  for (const Run& r : runs) {
    SCOPED_TRACE(r.args.back());
    ChildProcess p(BuiltProgram("korvane-host"), r.args);
    EXPECT_EQ(p.Wait(), r.exitCode);
    // The two streams are joined because the table does not say which of them a message goes to;
    // moving one from stdout to stderr would not fail here.
    EXPECT_NE((p.Stdout() + p.Stderr()).find(r.says), std::string::npos)
        << p.Stdout() << p.Stderr();
  }
}

}  // namespace
}  // namespace korvane::test
