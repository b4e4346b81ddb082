// The clock the runner reports: the time service's synchronisation from its
// flag file, and steps of the wall clock between rounds, in a real run of
// two simulated lines whose wall clock jumps an hour.
#include "host/clock_sync.h"
#include "tools/runner/round_observer.h"
#include "tools/runner/runner.h"

#include "tests/support/rule_tables.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using host::ClockSync;

// The three states build on one another in the file system: no folder gives Unknown, a folder
// without the flag gives No, and folder and flag together give Yes. The order of the steps
// therefore matters.
TEST(ClockSync, FromTheTimeServicesFlagFile) {
  TempDir dir;
  const std::string folder = dir.File("timesync");
  const std::string flag = folder + "/synchronized";
  EXPECT_EQ(host::ReadClockSync(flag), ClockSync::Unknown) << "no time service";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_EQ(host::ReadClockSync(flag), ClockSync::No) << "it runs, not synchronised yet";
  // Opening the stream creates the file and nothing is written to it, so its presence alone must
  // be enough for Yes.
  std::ofstream(flag).flush();
  EXPECT_EQ(host::ReadClockSync(flag), ClockSync::Yes);
  EXPECT_EQ(host::ReadClockSync("synchronized"), ClockSync::Unknown) << "no folder named";
}

// A step is the wall clock moving otherwise than the monotonic one, beyond
// a second and a slewing service's 500 ppm; each key compares with its own
// last check, and only the first check after a step reports it.
TEST(ClockStepWatch, StepsBeyondTheToleranceOnceForAllKeys) {
  auto wall = std::chrono::system_clock::time_point(1000h);
  auto steady = std::chrono::steady_clock::time_point(5h);
  // Both lambdas capture by reference, so each later += on wall or steady is what the watch reads
  // at its next Take.
  host::ClockStepWatch watch([&] { return wall; }, [&] { return steady; });
  // The cases run in sequence on one key, so each row's moves are measured from the previous row's
  // check. stepMs is wallMoves minus steadyMoves: an hour back is -3599000 - 1000 = -3600000. The
  // slewed row is 1500 ms off, yet within 1000 ms plus 500 ppm of an hour (1800 ms), so it is no
  // step.
  const struct {
    const char* what;
    std::chrono::milliseconds wallMoves, steadyMoves;
    bool stepped;
    int64_t stepMs;
  } kCases[] = {
      {"in step", 1000ms, 1000ms, false, 0},
      {"0.9 s off", 1900ms, 1000ms, false, 0},
      {"2 s forward", 3000ms, 1000ms, true, 2000},
      {"an hour back", -3599000ms, 1000ms, true, -3600000},
      {"slewed 1.5 s in an hour", 3601500ms, 3600000ms, false, 0},
      {"the clock stood still", 0ms, 5000ms, true, -5000},
  };
  EXPECT_FALSE(watch.Take(1).stepped) << "a first check has nothing to compare";
  uint64_t steps = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    wall += c.wallMoves;
    steady += c.steadyMoves;
    const auto check = watch.Take(1);
    EXPECT_EQ(check.stepped, c.stepped);
    EXPECT_EQ(check.report, c.stepped);
    if (c.stepped) {
      EXPECT_EQ(check.stepMs, c.stepMs);
    }
    steps += c.stepped;
  }
  EXPECT_EQ(watch.steps(), steps);

  // Gives key 2 its baseline before the jump; without it, its next check would be a first one and
  // could not show a step.
  watch.Take(2);
  wall += 10s;
  // The declarators are initialised left to right, so key 1 checks first and takes the report,
  // leaving key 2 only the mark.
  const auto first = watch.Take(1), second = watch.Take(2);
  EXPECT_TRUE(first.stepped && first.report);
  EXPECT_TRUE(second.stepped) << "its round is marked too";
  EXPECT_FALSE(second.report) << "reported once";
  EXPECT_EQ(watch.steps(), steps + 1);
}

// Steps the wall clock an hour forward once the site's rounds are under way.
class StepAfterRounds : public runner::RoundObserver {
 public:
  void OnDeviceRound(uint32_t, size_t, bool, const Json::Value*, const runner::RunStats&, double,
                     const runner::RoundFacts&) override {
    // The count is shared by both devices, and the increment yields 2 exactly once, so the flag is
    // set after the second round overall, whichever device ran it.
    if (++rounds_ == 2) stepped.store(true);
  }
  std::atomic<bool> stepped{false};

 private:
  std::atomic<int> rounds_{0};
};

TEST(ClockStep, ARunWhoseWallClockStepsWritesOneEvent) {
  TempDir dir;
  dir.Write("device.json", "{\"appSetting\": {\"b_mode\": \"1\"}}");
  dir.Write("ini/korvane.yaml", "ALARM:\n  从机1通讯报警: AL0301001\n");
  std::ostringstream site;
  site << "interval: 0.1\nevents: " << dir.File("events.jsonl") << "\nlines:\n";
  // Both devices can have slave 1 because each sits on a line of its own; data_id tells their
  // events apart.
  for (int dataId : {1, 2})
    site << "  - port: simulator\n    timeout_ms: 1000\n    devices:\n      - {data_id: " << dataId
         << ", slave: 1, config: " << dir.File("device.json") << ", workdir: " << dir.path()
         << "}\n";
  dir.Write("site.yaml", site.str());
  runner::RunnerOptions options;
  std::string error;
  ASSERT_EQ(runner::ParseRunnerOptions({"--site", dir.File("site.yaml"), "--rounds", "6"}, options,
                                       error),
            runner::ParseOutcome::Run)
      << error;
  const char* plugin = std::getenv("KORVANE_PLUGIN");
  ASSERT_NE(plugin, nullptr);
  options.plugin = plugin;

  // Declared before the runner so that it outlives it: the runner is given its address, and the
  // wall clock's lambda refers to it.
  StepAfterRounds step;
  runner::Runner runner(options, BuiltProgram("korvane-host"));
  runner.AddObserver(&step);
  runner::ClockWatch::Sources clock;
  clock.wall = [&step] { return std::chrono::system_clock::now() + (step.stepped ? 1h : 0h); };
  // This test never creates the timesync folder, so the flag does not depend on the machine's own
  // time service.
  clock.flagFile = dir.File("timesync/synchronized");
  runner.UseClock(clock);
  EXPECT_EQ(runner.Run(), 0);

  std::vector<Json::Value> steps;
  std::map<uint32_t, int> stepped, rounds;
  std::ifstream events(dir.File("events.jsonl"));
  for (std::string line; std::getline(events, line);) {
    const Json::Value e = ParseJson(line);
    if (e["event"] == "clock_step") steps.push_back(e);
    if (e["event"] != "round") continue;
    ++rounds[e["data_id"].asUInt()];
    // Adding the bool creates the device's entry even when it is false, so a device that never saw
    // the step would show as 0 in the comparison below.
    stepped[e["data_id"].asUInt()] += e["clock_stepped"].asBool();
  }
  ASSERT_EQ(steps.size(), 1u) << "one step, however many lines see it";
  // The wall clock is the real one plus an hour, so the step is 3600000 ms give or take small real
  // differences.
  EXPECT_NEAR(steps[0]["step_ms"].asDouble(), 3600000.0, 1000.0);
  // Either device may be the first to check after the step, so only the presence of these members
  // is tested, not their values.
  EXPECT_TRUE(steps[0].isMember("data_id") && steps[0].isMember("line"));
  EXPECT_EQ(rounds, (std::map<uint32_t, int>{{1, 6}, {2, 6}}));
  EXPECT_EQ(stepped, (std::map<uint32_t, int>{{1, 1}, {2, 1}}))
      << "each device's first round after the step";
}

}  // namespace
}  // namespace korvane::test
