// korvane-host restarted on the history its last run wrote: that run raised
// the alarms of the saved record, so the next one says them restored and
// raises none of them again before it has seen it clear.
#include "tests/tools/child_process.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#include "tools/sim/pty.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::test {
namespace {

const char kPhaseAOvervoltage[] = "A面进线报警状态A相过压";
const char kSlave3Alarm[] = "从机3通讯报警";

class RestoredAlarms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("site/ini/korvane.yaml", std::string("ALARM:\n  ") + kPhaseAOvervoltage +
                                           ": AL0101001\n  " + kSlave3Alarm + ": AL0303001\n");
  }

  // Three rounds of the built-in meter's alarm scenario into `db`: the last
  // one saves a record with both alarms raised.
  void WriteHistory(const std::string& db) {
    ChildProcess first(BuiltProgram("korvane-host"),
                       {"--rounds", "3", "--interval", "0", "--scenario", "alarms", "--data-id",
                        "5", "--workdir", site, "--history", db});
    ASSERT_EQ(first.Wait(), 0) << first.Stderr();
  }

  TempDir dir;
  const std::string site = dir.File("site");
};

TEST_F(RestoredAlarms, AreRaisedAgainOnlyAfterTheyCleared) {
  // The simulated meter raises its alarms in its rounds 3 and 4 and clears
  // them in round 5; the restarted runner polls it for three rounds.
  struct Case {
    const char* name;
    int meterRounds;  // rounds the meter has been through before the restart
    std::vector<std::string> alarms;
  };
  const Case cases[] = {
      {"the meter still in alarm", 2, {"cleared AL0101001", "cleared AL0303001"}},
      {"the meter clear again",
       0,
       {"cleared AL0101001", "cleared AL0303001", "raised AL0101001", "raised AL0303001"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir.File(std::to_string(c.meterRounds) + ".db");
    WriteHistory(db);

    sim::Pty pty;
    sim::MeterModel model(sim::Scenario::Alarms);
    std::vector<uint16_t> words;
    for (int i = 0; i < c.meterRounds; ++i) ASSERT_TRUE(model.Read(256, 1, words));
    sim::MeterServer server(model, sim::ServerSettings{}, pty.master());
    server.Start();
    ChildProcess second(BuiltProgram("korvane-host"),
                        {"--port", pty.slavePath(), "--rounds", "3", "--interval", "0", "--data-id",
                         "5", "--workdir", site, "--history", db, "--events", "/dev/fd/3"},
                        true);
    second.Drain();
    EXPECT_EQ(second.Wait(), 0) << second.Stderr();
    server.Stop();

    std::vector<std::string> order, alarms;
    for (const Json::Value& e : second.events()) {
      const std::string name = e["event"].asString();
      if (name == "cache_reload" || name == "alarms_restored" || name == "round")
        order.push_back(name);
      if (name == "alarm") alarms.push_back(e["state"].asString() + " " + e["id"].asString());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"cache_reload", "alarms_restored", "round", "round",
                                               "round"}));
    const auto restored = second.EventsNamed("alarms_restored");
    ASSERT_EQ(restored.size(), 1u);
    ASSERT_EQ(restored[0]["alarms"].size(), 2u);
    EXPECT_EQ(restored[0]["alarms"][0]["id"], "AL0101001");
    EXPECT_EQ(restored[0]["alarms"][1]["id"], "AL0303001");
    EXPECT_EQ(alarms, c.alarms);
  }
}

}  // namespace
}  // namespace korvane::test
