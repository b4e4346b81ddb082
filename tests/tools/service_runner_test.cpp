// korvane-host as the packaged service runs it, on the built-in simulated
// meter: the history's period and commit window seen from outside (what a
// SIGKILL inside a window leaves, what a clean stop commits, which records
// a period keeps), and the event log and console of --service.
#include "host/history_store.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

namespace fs = std::filesystem;

const fs::path kMode1 =
    fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples" / "mode1";

class ServiceRunner : public ::testing::Test {
 protected:
  // A site of one simulated mode-1 meter (alarm bits reported), its events
  // on the pipe; `history` and `events` are the sections, `scenario` the
  // meter's.
  std::string Site(const std::string& history, const std::string& events = "/dev/fd/3",
                   const char* scenario = "normal") {
    const std::string path = dir.File("site.yaml");
    dir.Write("site.yaml", "interval: 0\nhistory: " + history + "\nevents: " + events +
                               "\nlines:\n  - port: simulator\n    scenario: " + scenario +
                               "\n    devices:\n      - {data_id: 1, slave: 1, config: " +
                               (kMode1 / "device.json").string() + ", workdir: " + kMode1.string() +
                               "}\n");
    return path;
  }
  std::unique_ptr<ChildProcess> Host(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(BuiltProgram("korvane-host"), args, true);
  }
  // Rows of device 1 as another connection sees them, after checking the file.
  size_t Rows() const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::string integrity;
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] ? values[0] : "";
          return 0;
        },
        &integrity, nullptr);
    EXPECT_EQ(integrity, "ok");
    sqlite3_close(db);
    std::string error;
    auto store = host::HistoryStore::Open(database, host::HistoryStore::Access::ReadOnly, error);
    EXPECT_TRUE(store) << error;
    size_t n = 0;
    host::HistoryQuery query;
    query.dataId = 1;
    if (store)
      store->Visit(
          query, [&](const host::HistoryEntry&) { return ++n; }, error);
    return n;
  }
  static size_t Stored(const ChildProcess& host) {
    size_t n = 0;
    for (const Json::Value& h : host.EventsNamed("history")) n += h["stored"].asBool();
    return n;
  }

  TempDir dir;
  const std::string database = dir.File("h.db");
};

// Saves of an open window are in no other connection's view: a SIGKILL
// loses them and nothing committed before; a clean stop commits them.
TEST_F(ServiceRunner, AKilledRunnerLosesTheOpenWindowAndACleanStopNothing) {
  const std::string site = Site("{path: h.db, commit_every_s: 3600}");
  size_t committed = 0;
  for (const int signal : {SIGTERM, SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    auto host = Host({"--site", site});
    while (Stored(*host) < 5) ASSERT_TRUE(host->WaitFor("history")) << host->Stderr();
    // The newest committed row went back into the device at start-up.
    const auto reload = host->EventsNamed("cache_reload");
    if (committed > 0) {
      ASSERT_EQ(reload.size(), 1u);
      EXPECT_EQ(reload[0]["id"].asUInt64(), committed);
    }
    host->Signal(signal);
    host->Drain();
    host->Wait();
    if (signal == SIGTERM) committed += Stored(*host);
    EXPECT_EQ(Rows(), committed);
  }
}

// With a period of an hour, a run keeps the first record and each record
// whose alarms changed: the rounds with an `alarm` event before their
// `history` event.
TEST_F(ServiceRunner, APeriodKeepsTheFirstRecordAndEveryAlarmChange) {
  auto host = Host(
      {"--site", Site("{path: h.db, every_s: 3600}", "/dev/fd/3", "alarms"), "--rounds", "12"});
  ASSERT_TRUE(host->WaitFor("stats")) << host->Stderr();
  host->Drain();
  EXPECT_EQ(host->Wait(), 0) << host->Stderr();
  size_t rounds = 0, kept = 0, skipped = 0;
  bool alarmChanged = false;
  for (const Json::Value& e : host->events()) {
    const std::string name = e["event"].asString();
    if (name == "alarm") alarmChanged = true;
    if (name != "history") continue;
    SCOPED_TRACE("round " + std::to_string(rounds + 1));
    const bool expected = rounds++ == 0 || alarmChanged;
    EXPECT_EQ(e["stored"].asBool(), expected);
    EXPECT_EQ(e.isMember("skipped"), !expected);
    (expected ? kept : skipped) += 1;
    alarmChanged = false;
  }
  EXPECT_EQ(rounds, 12u);
  EXPECT_GT(kept, 2u) << "the scenario changed no alarm";
  EXPECT_GT(skipped, 0u) << "the scenario changed the alarms every round";
  EXPECT_EQ(Rows(), kept);
  EXPECT_NE(host->Stdout().find("history " + std::to_string(kept) + " saved, 0 failed attempts"),
            std::string::npos)
      << host->Stdout();
}

// --service: the event log holds the changes of state, not the rounds
// (unless the site asks for every round), and the console no round lines.
TEST_F(ServiceRunner, ServiceModeKeepsChangesOfStateAndTheSummary) {
  // `document` too, but only --dump writes it, which --service refuses.
  const std::set<std::string> perRound = {"round", "publish",   "history",
                                          "batch", "threshold", "threshold_bool"};
  for (const bool everyRound : {false, true}) {
    SCOPED_TRACE(everyRound ? "every_round: true" : "changes only");
    const std::string events =
        everyRound ? "{path: /dev/fd/3, every_round: true}" : std::string("/dev/fd/3");
    auto host = Host({"--site", Site("h.db", events, "alarms"), "--service", "--rounds", "4"});
    ASSERT_TRUE(host->WaitFor("stats")) << host->Stderr();
    host->Drain();
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
    std::set<std::string> names;
    for (const Json::Value& e : host->events()) names.insert(e["event"].asString());
    for (const char* wanted : {"online", "alarm", "stats"}) EXPECT_EQ(names.count(wanted), 1u);
    for (const std::string& name : perRound)
      EXPECT_EQ(names.count(name), everyRound ? 1u : 0u) << name;
    EXPECT_EQ(host->events().back()["event"].asString(), "stats");

    const std::string out = host->Stdout();
    EXPECT_EQ(out.find("[round "), std::string::npos) << out;
    EXPECT_NE(out.find("[meter] online"), std::string::npos) << out;
    EXPECT_NE(out.find("[alarm] raised "), std::string::npos) << out;
    EXPECT_NE(out.find("korvane-host: 4 rounds, 4 completed"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace korvane::test
