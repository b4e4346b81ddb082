// korvane-host --site: several meters on one line of pseudo-terminals, each
// answering with values of its own, and lines polled side by side.
#include "acquisition/register_map.h"
#include "tests/tools/child_process.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#include "tools/sim/pty.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>

namespace korvane::test {
namespace {

using sim::MeterModel;
using sim::MeterServer;
using sim::Pty;
using sim::Scenario;

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// One simulated line: a meter per answering slave address (values held,
// each from its own seed), on a pseudo-terminal of its own.
struct SimLine {
  explicit SimLine(const std::vector<int>& answering) {
    std::vector<sim::SlaveModel> slaves;
    for (int slave : answering) {
      models[slave] =
          std::make_unique<MeterModel>(Scenario::Normal, sim::SlaveSeed(7, slave), true);
      models[slave]->SetSlave(slave);
      slaves.push_back({slave, models[slave].get()});
    }
    server = std::make_unique<MeterServer>(slaves, sim::ServerSettings{}, pty.master());
    server->Start();
  }
  ~SimLine() { server->Stop(); }
  Pty pty;
  std::map<int, std::unique_ptr<MeterModel>> models;
  std::unique_ptr<MeterServer> server;
};

class SiteRunner : public ::testing::Test {
 protected:
  std::string WriteSite(const std::string& text) {
    const std::string path = dir.path() + "/site.yaml";
    std::ofstream(path) << text;
    return path;
  }
  std::unique_ptr<ChildProcess> Host(const std::string& site, const std::string& rounds) {
    return std::make_unique<ChildProcess>(
        BuiltProgram("korvane-host"), std::vector<std::string>{"--site", site, "--rounds", rounds},
        true);
  }
  static std::string Line(const SimLine& line, const std::string& devices, int timeoutMs = 150) {
    return "  - port: " + line.pty.slavePath() + "\n    timeout_ms: " + std::to_string(timeoutMs) +
           "\n    devices:\n" + devices;
  }
  TempDir dir;
};

// The record of each answering meter is its own, under its own data id; the
// silent one costs one timeout a round until it is offline, then nothing.
TEST_F(SiteRunner, ThreeMetersOnALineOneSilent) {
  SimLine line({1, 2});
  const std::string site =
      WriteSite("interval: 0\nevents: /dev/fd/3\nhistory: h.db\nlines:\n" +
                Line(line,
                     "      - {data_id: 1201, slave: 1}\n      - {data_id: 1202, slave: 2}\n"
                     "      - {data_id: 1203, slave: 3, retries: 0}\n"));
  auto host = Host(site, "5");
  ASSERT_TRUE(host->WaitFor("stats"));
  host->Drain();
  EXPECT_EQ(host->Wait(), 4) << host->Stderr();  // 1203 never completed a round

  std::map<uint32_t, int> published;
  bool differ = false;
  for (const Json::Value& p : host->EventsNamed("publish")) {
    const uint32_t dataId = p["data_id"].asUInt();
    const MeterModel& own = *line.models.at(dataId == 1201 ? 1 : 2);
    const MeterModel& other = *line.models.at(dataId == 1201 ? 2 : 1);
    const std::vector<uint8_t> record = FromHex(p["record"].asString());
    ASSERT_EQ(record.size(), 1051u);
    uint32_t inRecord;
    std::memcpy(&inRecord, record.data(), 4);
    EXPECT_EQ(inRecord, dataId);
    for (const RegisterBlock& b : kRegisterBlocks)
      for (uint16_t i = 0; i < b.count; ++i) {
        uint16_t w;
        std::memcpy(&w, record.data() + b.offset + 2u * i, 2);
        const uint16_t reg = static_cast<uint16_t>(b.start + i);
        ASSERT_EQ(w, own.Get(reg)) << "device " << dataId << " register " << reg;
        differ = differ || w != other.Get(reg);
      }
    ++published[dataId];
  }
  EXPECT_TRUE(differ) << "the two meters' records cannot be told apart";
  EXPECT_EQ(published, (std::map<uint32_t, int>{{1201, 5}, {1202, 5}}));

  // Offline after its third round; not asked again within the run.
  const auto offline = host->EventsNamed("offline");
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(offline[0]["data_id"].asUInt(), 1203u);
  EXPECT_EQ(offline[0]["line"].asUInt(), 0u);
  int silentRounds = 0;
  for (const Json::Value& r : host->EventsNamed("round"))
    if (r["data_id"].asUInt() == 1203u) {
      EXPECT_FALSE(r["completed"].asBool());
      ++silentRounds;
    }
  EXPECT_EQ(silentRounds, 3);
  // Each answering meter's records are saved under its own data id.
  std::map<uint32_t, int> saved;
  for (const Json::Value& h : host->EventsNamed("history"))
    if (h["stored"].asBool()) ++saved[h["data_id"].asUInt()];
  EXPECT_EQ(saved, published);
  const Json::Value stats = host->EventsNamed("stats").at(0);
  EXPECT_EQ(stats["history_saved"].asUInt(), 10u);
  ASSERT_EQ(stats["devices"].size(), 3u);
  for (const Json::Value& d : stats["devices"]) {
    SCOPED_TRACE(d.toStyledString());
    if (d["data_id"].asUInt() == 1203u) {
      EXPECT_EQ(d["requests"].asUInt(), 3u);  // one request, one timeout a round
      EXPECT_EQ(d["timeouts"].asUInt(), 3u);
      EXPECT_FALSE(d["online"].asBool());
    } else {
      EXPECT_EQ(d["rounds_completed"].asUInt(), 5u);
      EXPECT_EQ(d["timeouts"].asUInt(), 0u);
      EXPECT_TRUE(d["online"].asBool());
    }
  }
}

// A line with a silent meter (one long timeout a round) does not hold up
// the other line: its rounds are all done before the first timeout ends.
TEST_F(SiteRunner, LinesArePolledSideBySide) {
  SimLine slow({9}), fast({4});  // nothing answers slave 1 on `slow`
  const std::string site =
      WriteSite("interval: 0\nevents: /dev/fd/3\nlines:\n" +
                Line(slow, "      - {data_id: 11, slave: 1, retries: 0}\n", 600) +
                Line(fast, "      - {data_id: 21, slave: 4}\n"));
  auto host = Host(site, "3");
  ASSERT_TRUE(host->WaitFor("stats"));
  host->Drain();
  host->Wait();
  std::vector<std::string> order;
  for (const Json::Value& r : host->EventsNamed("round"))
    order.push_back(r["data_id"].asString() + (r["completed"].asBool() ? "+" : "-"));
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"21+", "21+", "21+"}));
  for (const Json::Value& r : host->EventsNamed("round"))
    EXPECT_EQ(r["line"].asUInt(), r["data_id"].asUInt() == 21u ? 1u : 0u);
}

// A meter that stops answering goes offline and comes back online.
TEST_F(SiteRunner, AMeterComesBackOnline) {
  SimLine line({1});
  line.server->SetSilent(true);
  const std::string site = WriteSite("interval: 0\nevents: /dev/fd/3\nlines:\n" +
                                     Line(line, "      - {data_id: 31, slave: 1}\n", 50));
  auto host = Host(site, "0");
  const auto offline = host->WaitFor("offline");
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["data_id"].asUInt(), 31u);
  line.server->SetSilent(false);
  const auto online = host->WaitFor("online");
  ASSERT_TRUE(online);
  EXPECT_EQ((*online)["data_id"].asUInt(), 31u);
  host->Signal(SIGTERM);
  EXPECT_EQ(host->Wait(), 0) << host->Stderr();
}

// What is wrong in a site file is reported by the runner with the file and
// line, and nothing is polled.
TEST_F(SiteRunner, SiteFileErrorsNameFileAndLine) {
  struct Case {
    const char* devices;
    const char* says;
  };
  const Case cases[] = {
      {"      - {data_id: 1, slave: 1, colour: red}\n", "site.yaml:5:"},
      {"      - {data_id: 1, slave: 1}\n      - {data_id: 1, slave: 2}\n", "site.yaml:6:"},
      {"      - {data_id: 1, slave: 1, config: missing.json}\n", "site.yaml:5:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    const std::string site = WriteSite("interval: 0\nlines:\n  - port: /dev/null\n    devices:\n" +
                                       std::string(c.devices));
    auto host = Host(site, "1");
    EXPECT_EQ(host->Wait(), 1);
    EXPECT_NE(host->Stderr().find(dir.path() + "/" + c.says), std::string::npos) << host->Stderr();
    EXPECT_TRUE(host->EventsNamed("round").empty());
  }
}

}  // namespace
}  // namespace korvane::test
