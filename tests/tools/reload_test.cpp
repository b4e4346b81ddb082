// korvane-host --site and SIGHUP: the site file read again while the lines
// poll. An untouched line keeps its rounds at its interval through every
// reload; a changed, added or removed line is stopped and started; a file
// with problems is refused and the site goes on as it was.
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

constexpr double kInterval = 0.2;  // seconds

// "2026-12-21T21:09:46.164+00:00" as seconds in the day.
double SecondsOf(const Json::Value& event) {
  const std::string t = event["time"].asString();
  return std::atoi(t.substr(11, 2).c_str()) * 3600.0 + std::atoi(t.substr(14, 2).c_str()) * 60.0 +
         std::atof(t.substr(17, 6).c_str());
}

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("device.json", "{\"appSetting\": {\"b_mode\": \"1\"}}");
    dir.Write("ini/korvane.yaml", "ALARM:\n  从机1通讯报警: AL0301001\n");
  }
  // A simulated line with one device; its timeout well beyond the simulated
  // meter's answer, so that a loaded machine fails no round of its own.
  std::string Line(int dataId, int timeoutMs = 1000, const char* scenario = "normal") const {
    return "  - port: simulator\n    timeout_ms: " + std::to_string(timeoutMs) +
           "\n    scenario: " + scenario +
           "\n    devices:\n      - {data_id: " + std::to_string(dataId) +
           ", slave: 1, config: " + dir.File("device.json") + ", workdir: " + dir.path() + "}\n";
  }
  void WriteSite(const std::string& lines) const {
    std::ofstream(dir.File("site.yaml"))
        << "interval: " << kInterval << "\nevents: /dev/fd/3\nhistory: h.db\nlines:\n"
        << lines;
  }
  TempDir dir;
};

TEST_F(Reload, UntouchedLinesKeepTheirRoundsThroughEveryReload) {
  if (!Emulator().empty())
    GTEST_SKIP()
        << "the runner starts its own check, which an emulated build cannot without binfmt";
  WriteSite(Line(1) + Line(2));
  ChildProcess host(BuiltProgram("korvane-host"), {"--site", dir.File("site.yaml")}, true);
  ASSERT_TRUE(host.WaitFor("online"));
  struct Step {
    const char* what;
    std::string lines;  // the site's lines; empty: a file with an error
    const char* result;
    int kept, changed, added, removed;
  };
  const Step steps[] = {
      {"unchanged", Line(1) + Line(2), "applied", 2, 0, 0, 0},
      {"a line's timeout", Line(1) + Line(2, 1200), "applied", 1, 1, 0, 0},
      {"a device's scenario", Line(1) + Line(2, 1200, "alarms"), "applied", 1, 1, 0, 0},
      {"broken", "", "refused", 0, 0, 0, 0},
      {"a line added", Line(1) + Line(2, 1200, "alarms") + Line(3), "applied", 2, 0, 1, 0},
      {"a line removed", Line(1) + Line(3), "applied", 2, 0, 0, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.lines.empty())
      std::ofstream(dir.File("site.yaml"), std::ios::app) << "  - port: [\n";
    else
      WriteSite(step.lines);
    host.Signal(SIGHUP);
    const std::optional<Json::Value> reload = host.WaitFor("reload");
    ASSERT_TRUE(reload);
    EXPECT_EQ((*reload)["result"].asString(), step.result);
    if (std::string(step.result) != "applied") continue;
    EXPECT_EQ((*reload)["kept"].asInt(), step.kept);
    EXPECT_EQ((*reload)["changed"].asInt(), step.changed);
    EXPECT_EQ((*reload)["added"].asInt(), step.added);
    EXPECT_EQ((*reload)["removed"].asInt(), step.removed);
    EXPECT_EQ((*reload)["outputs"].asString(), "kept");
    // A round of each line of the new site before the next step.
    for (int seen = 0; seen < 3;)
      if (const auto round = host.WaitFor("round"); round && (*round)["completed"].asBool())
        ++seen;
      else
        ASSERT_TRUE(round);
  }
  host.Signal(SIGTERM);
  const std::optional<Json::Value> stats = host.WaitFor("stats");
  ASSERT_EQ(host.Wait(), 0) << host.Stderr();
  ASSERT_TRUE(stats);

  // Line 0 was never touched: its rounds follow each other at the interval
  // and none is lost.
  std::vector<Json::Value> rounds;
  for (const Json::Value& e : host.EventsNamed("round"))
    if (e["data_id"].asInt() == 1) rounds.push_back(e);
  ASSERT_GE(rounds.size(), 6u);
  for (size_t i = 1; i < rounds.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rounds[i]["round"].asUInt64(), rounds[i - 1]["round"].asUInt64() + 1);
    double gap = SecondsOf(rounds[i]) - SecondsOf(rounds[i - 1]);
    if (gap < 0) gap += 86400;
    // Round numbers in a row say no round was lost; the gap says the line
    // did not wait for the reload (a check in its child takes longer than
    // this), with room for a loaded machine's scheduling.
    EXPECT_LT(gap, kInterval + 0.6);
    // The last may be the round the stop ended.
    if (i + 1 < rounds.size()) {
      EXPECT_TRUE(rounds[i]["completed"].asBool());
    }
  }
  // The history stayed open; the removed line's device is in the figures.
  EXPECT_GT((*stats)["history_saved"].asUInt64(), 0u);
  EXPECT_EQ((*stats)["history_failed"].asUInt64(), 0u);
  std::vector<int> devices;
  for (const Json::Value& d : (*stats)["devices"]) devices.push_back(d["data_id"].asInt());
  EXPECT_NE(std::find(devices.begin(), devices.end(), 2), devices.end());
  const std::string said = host.Stderr();
  EXPECT_NE(said.find("korvane-host: reload: " + dir.File("site.yaml") +
                      ": 1 line kept, 1 changed, 0 added, 0 removed; outputs kept"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("korvane-host: reload: " + dir.File("site.yaml") +
                      ": refused; the site goes on as it was"),
            std::string::npos);
  EXPECT_NE(said.find("korvane-host: reload: " + dir.File("site.yaml") + ":"), std::string::npos);
}

// The one-meter command line has nothing to read again: said, and the run
// goes on.
TEST_F(Reload, WithoutASiteFileTheRunGoesOn) {
  ChildProcess host(BuiltProgram("korvane-host"), {"--events", "/dev/fd/3", "--interval", "0.1"},
                    true);
  ASSERT_TRUE(host.WaitFor("online"));
  host.Signal(SIGHUP);
  const std::optional<Json::Value> reload = host.WaitFor("reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ((*reload)["result"].asString(), "no site file");
  ASSERT_TRUE(host.WaitFor("round"));
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0);
  EXPECT_NE(host.Stderr().find("korvane-host: reload: no site file to read again"),
            std::string::npos)
      << host.Stderr();
}

}  // namespace
}  // namespace korvane::test
