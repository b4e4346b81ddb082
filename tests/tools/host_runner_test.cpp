// korvane-host as a program: the plug-in loaded with dlopen, polling the
// simulated meter over a pseudo-terminal that the test opens, with every
// host event read from its event pipe as it happens.
#include "acquisition/register_map.h"
#include "tests/tools/child_process.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#include "tools/sim/pty.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace korvane::test {
namespace {

using sim::FaultRates;
using sim::MeterModel;
using sim::MeterServer;
using sim::Pty;
using sim::Scenario;
using sim::ServerSettings;

// Signal names the document and the alarm reporting use.
const char kPhaseAVoltage[] = "A面进线A相电压";
const char kTotalActiveEnergy[] = "A面进线总有功电能";
const char kCabinetTemperature[] = "柜内温度";
const char kUpdateTime[] = "更新时间";
const char kPhaseAOvervoltage[] = "A面进线报警状态A相过压";
const char kModuleTemperatureAlarm[] = "主模块温度报警";
const char kSlave18Alarm[] = "从机18通讯报警";
const char kSlave3Alarm[] = "从机3通讯报警";

// Takes two hex digits per byte, so "2a0f" gives 0x2a and 0x0f. An odd digit at the end is dropped
// silently and std::stoi throws on a pair it cannot convert, so a caller should check the size it
// gets back.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Reads in the byte order of the machine that runs the test, through memcpy because a record
// offset need not be aligned for uint16_t. The range is not checked: offset + 2 must stay within
// the record.
uint16_t WordAt(const std::vector<uint8_t>& record, size_t offset) {
  uint16_t w;
  std::memcpy(&w, record.data() + offset, 2);
  return w;
}

// The simulated meter serves the master end of a pseudo-terminal, korvane-host opens the slave
// end, and the tests compare what the host reports with the model behind the meter. The meter has
// to be started before a host that is expected to get answers.
class HostRunner : public ::testing::Test {
 protected:
  // A test may call this again, but must stop the earlier server first: assigning model destroys
  // the model which that server was built on, before the server itself is replaced.
  void StartMeter(Scenario scenario = Scenario::Normal, bool hold = true,
                  ServerSettings settings = ServerSettings{}) {
    model = std::make_unique<MeterModel>(scenario, 1, hold);
    server = std::make_unique<MeterServer>(*model, settings, pty.master());
    server->Start();
  }
  void TearDown() override {
    // Some tests have already stopped the server by the time this runs, so Stop has to tolerate a
    // second call.
    if (server) server->Stop();
  }
  // korvane-host on the test's pseudo-terminal, events on the pipe.
  std::unique_ptr<ChildProcess> Host(std::vector<std::string> args, bool events = true,
                                     const std::string& port = "") {
    // The port goes in front of the caller's arguments. The check subcommand, whose word comes
    // first on the command line, is therefore started without this helper.
    args.insert(args.begin(), {"--port", port.empty() ? pty.slavePath() : port});
    // One flag both adds the option and asks ChildProcess for the pipe, which the host reaches as
    // descriptor 3. With the flag off, a test can name its own --events target or read the console
    // text alone.
    if (events) args.insert(args.end(), {"--events", "/dev/fd/3"});
    return std::make_unique<ChildProcess>(BuiltProgram("korvane-host"), args, events);
  }

  // Members are destroyed in reverse order, so the server goes before the model and the terminal
  // it was built on. Keep these two declared ahead of it.
  Pty pty;
  std::unique_ptr<MeterModel> model;
  std::unique_ptr<MeterServer> server;
  TempDir dir;
};

// Follows register values from the meter's model through the host's polling into the published
// record, then checks the order of events within a round and the closing statistics.
TEST_F(HostRunner, RoundsPublishTheMetersRegistersInTheRecord) {
  StartMeter();
  auto host = Host({"--rounds", "2", "--interval", "0", "--data-id", "1203"});
  ASSERT_TRUE(host->WaitFor("stats"));
  host->Drain();
  ASSERT_EQ(host->Wait(), 0) << host->Stderr();

  const auto publishes = host->EventsNamed("publish");
  ASSERT_EQ(publishes.size(), 2u);
  for (const Json::Value& p : publishes) {
    EXPECT_EQ(p["type"].asInt(), 5156);
    EXPECT_EQ(p["bytes"].asInt(), 1051);
    const std::vector<uint8_t> record = FromHex(p["record"].asString());
    // This has to be an ASSERT: the memcpy below, WordAt and the direct indexing all trust the
    // record to have its full length.
    ASSERT_EQ(record.size(), 1051u);
    uint32_t dataId;
    std::memcpy(&dataId, record.data(), 4);
    EXPECT_EQ(dataId, 1203u);
    // Each block sits at its own byte offset, two bytes per register, so the register at b.start +
    // 3 is read at b.offset + 6. The model is read after the host has ended, which works because
    // its values have not moved since the poll.
    for (const RegisterBlock& b : kRegisterBlocks)
      for (uint16_t i = 0; i < b.count; ++i)
        ASSERT_EQ(WordAt(record, b.offset + 2u * i), model->Get(static_cast<uint16_t>(b.start + i)))
            << "register " << b.start + i;
    // The two bytes are joined with OR so that the check fails only when both are zero.
    EXPECT_NE(record[1044] | record[1045], 0) << "the round's time stamp";
  }
  // Per round: published, then the batch check, then the history save.
  std::vector<std::string> order;
  // The "online" event is left out of the order because it comes once rather than in every round;
  // its count is checked separately below.
  for (const Json::Value& e : host->events()) {
    const std::string name = e["event"].asString();
    if (name == "publish" || name == "batch" || name == "history" || name == "round")
      order.push_back(name);
    EXPECT_TRUE(e["time"].isString());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"publish", "batch", "history", "round", "publish",
                                             "batch", "history", "round"}));
  for (const Json::Value& h : host->EventsNamed("history")) EXPECT_EQ(h["bytes"].asInt(), 1051);
  const auto rounds = host->EventsNamed("round");
  EXPECT_EQ(rounds[1]["round"].asInt(), 2);
  EXPECT_EQ(rounds[1]["data_id"].asInt(), 1203);
  EXPECT_TRUE(rounds[1]["completed"].asBool());
  EXPECT_EQ(host->EventsNamed("online").size(), 1u);
  // Relies on "stats" being the last event the host writes.
  const Json::Value stats = host->events().back();
  // Two rounds of 15 requests each. The meter's own counter must agree at the end of the test,
  // which shows that no request was repeated or lost on the way.
  EXPECT_EQ(stats["requests"].asInt(), 30);
  EXPECT_EQ(stats["rounds_completed"].asInt(), 2);
  EXPECT_EQ(stats["rounds_abandoned"].asInt(), 0);
  EXPECT_LE(stats["round_ms"]["min"].asDouble(), stats["round_ms"]["median"].asDouble());
  EXPECT_LE(stats["round_ms"]["median"].asDouble(), stats["round_ms"]["max"].asDouble());
  EXPECT_EQ(server->Counters().requests, 30u);
}

TEST_F(HostRunner, DumpPrintsTheSignalDocumentOfEachRoundAsOneLine) {
  StartMeter();
  auto host = Host({"--rounds", "2", "--interval", "0", "--dump"}, false);
  ASSERT_EQ(host->Wait(), 0) << host->Stderr();
  std::vector<Json::Value> documents;
  std::istringstream lines(host->Stdout());
  // Standard output also holds console lines here, so anything that does not start with a brace is
  // skipped. The check for an empty line must come before line[0] is looked at.
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '{') continue;
    Json::Value doc;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(line);
    ASSERT_TRUE(Json::parseFromStream(builder, in, &doc, &errors)) << errors;
    documents.push_back(doc);
  }
  ASSERT_EQ(documents.size(), 2u) << host->Stdout();
  // The second document is compared with the model, and the first serves to show that the alarm
  // text does not change between rounds.
  const Json::Value& doc = documents[1];
  EXPECT_EQ(doc.size(), 513u);
  EXPECT_EQ(doc["AlertArray"].size(), 53u);
  const sim::Quantities q = model->Current();
  EXPECT_EQ(doc[kPhaseAVoltage].asDouble(), static_cast<double>(q.voltage[0]));
  EXPECT_EQ(doc[kCabinetTemperature].asDouble(), q.temperature);
  EXPECT_EQ(doc[kTotalActiveEnergy].asInt(), q.activeEnergy[3] / 100);
  // The same alarm name is used at two levels: as text in the document itself and as a boolean
  // inside AlertArray.
  EXPECT_EQ(doc[kPhaseAOvervoltage].asString(), documents[0][kPhaseAOvervoltage].asString());
  EXPECT_FALSE(doc["AlertArray"][kPhaseAOvervoltage].asBool());
  EXPECT_TRUE(doc[kUpdateTime].isString());
}

// Every line of standard output parsed as JSON; a line that is not fails.
std::vector<Json::Value> JsonLines(const std::string& out) {
  std::vector<Json::Value> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    Json::Value v;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(line);
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The isObject test matters because a bare number or string also parses as JSON.
    EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors) && v.isObject())
        << "not a JSON object: " << line.substr(0, 200);
    // A line that failed to parse is kept too, so the list still has one entry per output line and
    // the later comparison shows where the odd one stands.
    values.push_back(v);
  }
  return values;
}

// With JSON on standard output, the device's own lines, the round lines and
// the summary all go to standard error; standard output is JSON only.
TEST_F(HostRunner, StandardOutputCarriesJsonOnlyWhileAPersonStillSeesTheRounds) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> kinds;  // "event" of each line, "" for a bare document
  };
  // The two event cases fix the order exactly: "online" follows the first completed round, and
  // with --dump a "document" event closes each round. Without --events the documents stand bare,
  // one per round, which gives the two empty kinds.
  const Case cases[] = {
      {{"--events", "-"},
       {"publish", "batch", "history", "round", "online", "publish", "batch", "history", "round",
        "stats"}},
      {{"--dump"}, {"", ""}},
      {{"--dump", "raw"}, {"", ""}},
      {{"--dump", "--events", "-"},
       {"publish", "batch", "history", "round", "online", "document", "publish", "batch", "history",
        "round", "document", "stats"}},
  };
  StartMeter();
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--rounds", "2", "--interval", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    // No event pipe is asked for, because in these cases the events go to standard output or are
    // not requested.
    auto host = Host(args, false);
    ASSERT_EQ(host->Wait(), 0) << host->Stderr();
    const std::vector<Json::Value> lines = JsonLines(host->Stdout());
    std::vector<std::string> kinds;
    for (const Json::Value& v : lines) kinds.push_back(v.get("event", "").asString());
    EXPECT_EQ(kinds, c.kinds);
    for (const Json::Value& v : lines) {
      if (v.isMember("event")) {
        // Checking the full length catches a time written without its offset, which would come out
        // shorter.
        EXPECT_EQ(v["time"].asString().size(), 29u) << "with its offset: " << v["time"];
        if (v["event"] == "document") {
          EXPECT_EQ(v["document"].size(), 513u);
        }
      } else {
        EXPECT_EQ(v.size(), 513u);
        EXPECT_TRUE(v[kPhaseAVoltage].isDouble());
      }
    }
    const std::string err = host->Stderr();
    // These texts are looked for in every case, so neither choice of JSON output may silence them.
    for (const char* person : {"rvSize is 0", "[round 1] ", "[round 2] ", "[meter] online",
                               "korvane-host: 2 rounds, 2 completed"})
      EXPECT_NE(err.find(person), std::string::npos) << person << " in " << err;
  }
}

TEST_F(HostRunner, DumpFormsKeepTheDocumentAndRawIsTheDevicesOwnText) {
  StartMeter();
  auto utf8 = Host({"--rounds", "1", "--dump"}, false);
  ASSERT_EQ(utf8->Wait(), 0) << utf8->Stderr();
  const std::string line = utf8->Stdout();
  EXPECT_NE(line.find(kPhaseAVoltage), std::string::npos) << "names in UTF-8";
  // The console form must hold no escape sequence at all, while the raw form below must hold at
  // least one.
  EXPECT_EQ(line.find("\\u"), std::string::npos);
  // A single newline proves that the document fills one line and that nothing else was printed
  // beside it.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);

  auto raw = Host({"--rounds", "1", "--dump", "raw"}, false);
  ASSERT_EQ(raw->Wait(), 0) << raw->Stderr();
  EXPECT_NE(raw->Stdout().find("\\u"), std::string::npos) << "the device escapes its names";

  auto pretty = Host({"--rounds", "1", "--dump", "--pretty"}, false);
  ASSERT_EQ(pretty->Wait(), 0) << pretty->Stderr();
  const std::string text = pretty->Stdout();
  // With 513 members at the top level, one to a line, the indented text has to pass 500 line
  // breaks.
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 500);
  Json::Value a, b;
  std::string errors;
  Json::CharReaderBuilder builder;
  std::istringstream in1(text), in2(line);
  ASSERT_TRUE(Json::parseFromStream(builder, in1, &a, &errors)) << errors;
  ASSERT_TRUE(Json::parseFromStream(builder, in2, &b, &errors)) << errors;
  // JsonCpp hands member names back sorted, so this compares which names exist and says nothing
  // about their order. The order is checked on the raw text below.
  EXPECT_EQ(a.getMemberNames(), b.getMemberNames());
  // Members in the order the device writes them.
  EXPECT_LT(text.find("\"AlertArray\""), text.find(kPhaseAVoltage));
}

// Size of `needle` in `text`: how often it occurs.
size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search moves on by one character, not by the needle's length, so overlapping matches
  // count: "aaa" holds "aa" twice.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST_F(HostRunner, MessagesSayWhatToCheckOnceAndCountInTheSingular) {
  struct Case {
    bool silent;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, size_t>> stderrHas;  // text and how often
    std::string stdoutHas;
  };
  // The silent meter fails three rounds yet each hint is expected once. An interval of 0.001 s is
  // 1 ms, shorter than a round, and brings one notice, whereas an interval of 0 must bring none.
  // The last case checks "1 round" without the plural.
  const Case cases[] = {
      {true,
       {"--rounds", "3", "--interval", "0", "--timeout", "30"},
       {{"no answer at all from slave 1", 1},
        {"Check the slave address (--slave)", 1},
        {"256 is the first register asked for and 84 the number of registers", 1}},
       "3 rounds, 0 completed"},
      {false,
       {"--rounds", "3", "--interval", "0.001"},
       {{"longer than the interval of 1 ms; rounds follow each other", 1}, {"no answer at all", 0}},
       "3 rounds, 3 completed"},
      {false,
       {"--rounds", "1", "--interval", "0"},
       {{"longer than the interval", 0}},
       "korvane-host: 1 round, 1 completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    StartMeter();
    server->SetSilent(c.silent);
    auto host = Host(c.args, false);
    // The exit code is left unchecked because it differs between the cases: a run in which no
    // round completes does not end with 0.
    host->Wait();
    const std::string err = host->Stderr();
    // A count of 0 makes the same check prove that a text is absent.
    for (const auto& [text, times] : c.stderrHas)
      EXPECT_EQ(Occurrences(err, text), times) << text << "\n" << err;
    EXPECT_NE(host->Stdout().find(c.stdoutHas), std::string::npos) << host->Stdout();
    // Stopped before the next pass, so that two servers never read the same terminal and the model
    // can be replaced.
    server->Stop();
  }
}

// Returns an empty string when the path is missing or is no link, which the tests below use to
// tell that a link is gone. readlink does not terminate its result, so the string is built from
// the returned length.
std::string LinkTarget(const std::string& link) {
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The simulator keeps its link to itself: a second one on the same path is
// refused, and a terminal whose path was taken over leaves the new link.
TEST(MeterSim, RefusesAnExistingLinkAndSaysWhatSigusr1Did) {
  TempDir dir;
  const std::string link = dir.File("ttyMeter");
  ChildProcess first(BuiltProgram("korvane-meter-sim"), {"--pty", link});
  // Waiting for the first line of output makes sure that the simulator has set up its link before
  // it is read.
  ASSERT_TRUE(first.NextStdoutLine()) << first.Stderr();
  const std::string target = LinkTarget(link);
  ASSERT_NE(target, "");

  ChildProcess second(BuiltProgram("korvane-meter-sim"), {"--pty", link});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("--pty " + link + ": the path exists"), std::string::npos)
      << second.Stderr();
  EXPECT_EQ(LinkTarget(link), target) << "the first simulator's link is left as it was";

  // The signal is a toggle. Reading the reply before sending it again matters, because two pending
  // signals of the same kind can merge into one.
  first.Signal(SIGUSR1);
  EXPECT_EQ(first.NextStdoutLine(), "korvane-meter-sim: SIGUSR1: not answering now");
  first.Signal(SIGUSR1);
  EXPECT_EQ(first.NextStdoutLine(), "korvane-meter-sim: SIGUSR1: answering again");
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(LinkTarget(link), "") << "its own link is removed";

  // Unlike the program's --pty option, LinkAt takes over a path that is already linked. Destroying
  // the older terminal afterwards must not remove a link that now points to the newer one.
  auto old = std::make_unique<Pty>();
  old->LinkAt(link);
  Pty replugged;
  replugged.LinkAt(link);
  old.reset();
  EXPECT_EQ(LinkTarget(link), replugged.slavePath());
}

TEST_F(HostRunner, WriteIsFollowedToItsOutcome) {
  // Status is what the "write" event reports, 1 for confirmed and -1 for failed. A failed write
  // also turns the exit code to 3 even though both rounds are published.
  struct Case {
    const char* write;
    FaultRates faults;
    int status;
    int exitCode;
  };
  FaultRates wrongEcho;
  // A rate of 1 makes the fault certain, so this case does not depend on chance.
  wrongEcho.wrongEcho = 1;
  const Case cases[] = {
      {"40=1234", FaultRates{}, 1, 0},  // confirmed
      {"300=1", FaultRates{}, -1, 3},   // refused: register 300 is read-only (exception 2)
      {"41=5", wrongEcho, -1, 3},       // answered with another value: not this write's echo
  };
  StartMeter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.write);
    // Set anew on every pass, so a fault from one case does not carry over to the next.
    server->SetFaults(c.faults);
    auto host = Host({"--rounds", "2", "--interval", "0", "--write", c.write});
    const auto write = host->WaitFor("write");
    ASSERT_TRUE(write);
    host->Drain();
    EXPECT_EQ(host->Wait(), c.exitCode) << host->Stderr();
    EXPECT_EQ((*write)["status"].asInt(), c.status);
    const std::string text = c.write;
    // Takes the digits before the equals sign: "300=1" gives 300.
    EXPECT_EQ((*write)["register"].asInt(), std::stoi(text.substr(0, text.find('='))));
    // The write came after the first round, and polling went on after it.
    EXPECT_EQ(host->EventsNamed("publish").size(), 2u);
    const auto errors = host->EventsNamed("error");
    if (c.faults.wrongEcho > 0) {
      // The failure shows up as a single error event, so it was not tried again and the polling
      // around it met no trouble.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["kind"].asString(), "mismatch");
      EXPECT_EQ(errors[0]["start"].asInt(), 41);
    } else if (c.status == -1) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0]["kind"].asString(), "exception");
      EXPECT_EQ(errors[0]["code"].asInt(), 2);
      EXPECT_EQ(errors[0]["start"].asInt(), 300);
    } else {
      EXPECT_TRUE(errors.empty());
    }
  }
  // Reads the meter's side, to show that the confirmed write really arrived and not merely that it
  // was reported.
  EXPECT_EQ(model->Get(40), 1234);
}

// The scenario changes the alarm bits over five rounds, and the rule file decides which of them
// are reported. The test checks both the changes and the reports made in every round.
TEST_F(HostRunner, AlarmScenarioRaisesAndClearsTheConfiguredAlarms) {
  StartMeter(Scenario::Alarms);
  std::ostringstream rules;
  rules << "AI:\n"
        << "  " << kCabinetTemperature << ": AL0403001,cabinet sensor\n"
        << "ALARM:\n"
        << "  " << kPhaseAOvervoltage << ": AL0101001\n"
        << "  " << kModuleTemperatureAlarm << ": AL0201001,cabinet\n"
        << "  " << kSlave3Alarm << ": AL0303001\n"
        << "  " << kSlave18Alarm << ": AL0318001\n";
  // The host finds the rules at ini/korvane.yaml below the folder given with --workdir.
  dir.Write("ini/korvane.yaml", rules.str());
  auto host = Host({"--rounds", "5", "--interval", "0", "--workdir", dir.path()});
  ASSERT_TRUE(host->WaitFor("stats"));
  ASSERT_EQ(host->Wait(), 0) << host->Stderr();

  // Alarm events by the round they came in.
  std::map<int, std::vector<std::string>> alarms;
  int round = 1;
  for (const Json::Value& e : host->events()) {
    // The "round" event closes its round, so events seen before it belong to the current number
    // and those after it to the next.
    if (e["event"] == "round") ++round;
    if (e["event"] == "alarm")
      alarms[round].push_back(e["state"].asString() + " " + e["id"].asString());
  }
  // Slave 18 comes before slave 3 although the rule file lists them the other way round: the order
  // is that of the signal table, not of the configuration.
  const std::vector<std::string> raised = {"raised AL0101001", "raised AL0201001",
                                           "raised AL0318001", "raised AL0303001"};
  const std::vector<std::string> cleared = {"cleared AL0101001", "cleared AL0201001",
                                            "cleared AL0318001", "cleared AL0303001"};
  // Comparing the whole map also proves that rounds 1, 2 and 4 bring no alarm event, since one
  // would add a key.
  EXPECT_EQ(alarms, (std::map<int, std::vector<std::string>>{{3, raised}, {5, cleared}}));

  // Every configured bit is reported every round, in table order.
  const auto reports = host->EventsNamed("threshold_bool");
  // Four configured bits over five rounds. Index 3 is thus the last bit of round 1, and index 8 is
  // the first bit of round 3, as 8 / 4 = 2 full rounds come before it.
  ASSERT_EQ(reports.size(), 20u);
  const Json::Value& first = reports[0];
  EXPECT_EQ(first["level"].asInt(), 2);
  EXPECT_EQ(first["seq"].asInt(), 1);
  EXPECT_EQ(first["args"][0].asString(), "AL0101001");
  EXPECT_EQ(first["args"][1].asString(), "AL0101001");
  EXPECT_EQ(first["args"][2].asString(), kPhaseAOvervoltage);
  EXPECT_EQ(first["args"][3].asString(), kPhaseAOvervoltage);
  EXPECT_EQ(reports[3]["seq"].asInt(), 4);
  EXPECT_FALSE(reports[0]["state"].asBool());
  EXPECT_TRUE(reports[8]["state"].asBool());  // round 3
  // The analogue channel's value goes to the threshold check each round.
  const auto thresholds = host->EventsNamed("threshold");
  ASSERT_EQ(thresholds.size(), 5u);
  // The rule gives AL0403001 for this channel, yet the event carries AL0603001, so the id is not
  // passed on word for word.
  EXPECT_EQ(thresholds[0]["id"].asString(), "AL0603001");
  EXPECT_EQ(thresholds[0]["name"].asString(), "cabinet sensor");
  EXPECT_EQ(thresholds[0]["level"].asInt(), 1);
  EXPECT_EQ(thresholds[0]["value"].asDouble(), 27.0);
  for (const Json::Value& b : host->EventsNamed("batch")) {
    // The four alarm bits and the one analogue channel make five results.
    EXPECT_EQ(b["results"].asInt(), 5);
    EXPECT_TRUE(b["returned"].asBool());
  }
}

TEST_F(HostRunner, FaultsAreCountedByKind) {
  ServerSettings settings;
  // A fixed seed and a run of 40 rounds are chosen so that every kind of fault turns up; change
  // either and the checks for counts above zero may fail.
  settings.seed = 11;
  settings.faults.noAnswer = 0.02;
  settings.faults.crc = 0.03;
  settings.faults.exception = 0.03;
  settings.faults.shortFrame = 0.03;
  settings.faults.wrongSlave = 0.03;
  StartMeter(Scenario::Normal, true, settings);
  // At 115200 baud a failed try costs 23 ms of settling rather than 267.
  auto host = Host({"--rounds", "40", "--interval", "0", "--timeout", "300", "--baud", "115200"});
  const auto stats = host->WaitFor("stats");
  ASSERT_TRUE(stats);
  ASSERT_EQ(host->Wait(), 0) << host->Stderr();

  // Taken after the host has exited, so no request is still under way while the two sides are
  // compared.
  const sim::ServerCounters c = server->Counters();
  // Without these lower bounds the equalities below could hold as 0 == 0 and prove nothing.
  EXPECT_GT(c.noAnswer, 0u);
  EXPECT_GT(c.crc, 0u);
  EXPECT_GT(c.exception, 0u);
  EXPECT_GT(c.shortFrame, 0u);
  EXPECT_GT(c.wrongSlave, 0u);
  const Json::Value& s = *stats;
  EXPECT_EQ(s["requests"].asUInt64(), c.requests);
  EXPECT_EQ(s["timeouts"].asUInt64(), c.noAnswer);
  EXPECT_EQ(s["mismatch"].asUInt64(), c.wrongSlave);
  EXPECT_EQ(s["crc"].asUInt64(), c.crc);
  EXPECT_EQ(s["exceptions"]["4"].asUInt64(), c.exception);
  // Code 4 is the one exception the meter sends here, so a second key would mean that a frame was
  // misread.
  EXPECT_EQ(s["exceptions"].size(), 1u);
  EXPECT_EQ(s["wrong_length"].asUInt64(), c.shortFrame);
  EXPECT_EQ(s["port"].asUInt64(), 0u);
  EXPECT_EQ(s["rounds_completed"].asUInt64() + s["rounds_abandoned"].asUInt64(), 40u);
  EXPECT_GT(s["rounds_abandoned"].asUInt64(), 0u);

  // One error event per failed exchange, naming the request.
  const auto errors = host->EventsNamed("error");
  // The total also rules out double reporting: one failed exchange may not count under two kinds.
  EXPECT_EQ(errors.size(), c.noAnswer + c.wrongSlave + c.crc + c.exception + c.shortFrame);
  for (const Json::Value& e : errors) {
    bool known = false;
    // Start and count must match the same block, because an error names the whole request and not
    // a single register.
    for (const RegisterBlock& b : kRegisterBlocks)
      known = known || (e["start"].asInt() == b.start && e["count"].asInt() == b.count);
    EXPECT_TRUE(known) << e.toStyledString();
    EXPECT_FALSE(e["detail"].asString().empty());
  }
}

TEST_F(HostRunner, MeterThatStopsAnsweringGoesOfflineAndComesBack) {
  StartMeter();
  // No --rounds is given, so the host polls until the signal below ends it. Each step waits for an
  // event instead of sleeping, which keeps the test independent of the machine's speed.
  auto host = Host({"--interval", "0.02", "--timeout", "200"});
  ASSERT_TRUE(host->WaitFor("online"));
  server->SetSilent(true);
  ASSERT_TRUE(host->WaitFor("offline"));
  // Counted before the meter answers again, so these are the failures that led to "offline".
  const size_t silentErrors = host->EventsNamed("error").size();
  server->SetSilent(false);
  ASSERT_TRUE(host->WaitFor("online"));
  host->Signal(SIGTERM);
  const auto stats = host->WaitFor("stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(host->Wait(), 0) << host->Stderr();
  EXPECT_GE(silentErrors, 3u);
  for (const Json::Value& e : host->EventsNamed("error"))
    EXPECT_EQ(e["kind"].asString(), "timeout");
  EXPECT_GE((*stats)["rounds_abandoned"].asInt(), 3);
  // Each of the two "online" events needs a completed round before it.
  EXPECT_GE((*stats)["rounds_completed"].asInt(), 2);
}

TEST_F(HostRunner, PortThatGoesAwayIsReopened) {
  StartMeter();
  const std::string link = dir.File("ttyMeter");
  pty.LinkAt(link);
  // The host is given the link and not the terminal's own path, so the same name can later lead to
  // another terminal.
  auto host = Host({"--interval", "0.02", "--timeout", "200"}, true, link);
  ASSERT_TRUE(host->WaitFor("online"));

  // Unplugged, and back under the same name.
  Pty replugged;
  // Serves the same model on the new terminal. It is declared after that terminal and so is
  // destroyed before it.
  MeterServer second(*model, ServerSettings{}, replugged.master());
  second.Start();
  // The link moves before the old terminal hangs up, so a host that reopens the name straight away
  // finds the new one.
  replugged.LinkAt(link);
  server->Stop();
  pty.HangUp();

  bool portError = false;
  bool completedAfter = false;
  // Rounds completed before the port error do not count. The loop ends at the first one after it,
  // and an event stream that ends early fails the ASSERT instead of looping on.
  while (!completedAfter) {
    const auto e = host->Next();
    ASSERT_TRUE(e) << "no round completed after the port came back";
    if ((*e)["event"] == "error" && (*e)["kind"] == "port") portError = true;
    if (portError && (*e)["event"] == "round" && (*e)["completed"].asBool()) completedAfter = true;
  }
  host->Signal(SIGTERM);
  ASSERT_TRUE(host->WaitFor("stats"));
  EXPECT_EQ(host->Wait(), 0) << host->Stderr();
  // Shows that the completed round was answered through the new terminal.
  EXPECT_GT(second.Counters().requests, 0u);
}

// A service restarted after a failure must keep the events that came before.
TEST_F(HostRunner, EventFileIsAppendedToAcrossRuns) {
  StartMeter();
  const std::string events = dir.File("events.jsonl");
  for (int run = 0; run < 2; ++run) {
    auto host = Host({"--rounds", "1", "--interval", "0", "--events", events}, false);
    ASSERT_EQ(host->Wait(), 0) << host->Stderr();
  }
  std::ifstream in(events);
  std::string line;
  // Every matching line adds one, and a run writes one summary, so a file truncated by the second
  // run would give 1.
  int stats = 0;
  while (std::getline(in, line)) stats += line.find("\"event\":\"stats\"") != std::string::npos;
  EXPECT_EQ(stats, 2) << "each run's summary, the first run's kept";
}

TEST_F(HostRunner, ExitCodesNameWhatWentWrong) {
  StartMeter();
  dir.Write("bad.json", "{ \"appSetting\": ");
  dir.Write("array.json", "[1, 2]");
  // Far beyond the limit of 200 levels, though the brackets are balanced, so depth is the one
  // thing to refuse.
  dir.Write("deep.json", std::string(100000, '[') + std::string(100000, ']'));
  // Valid JSON padded with spaces to 2 bytes over 4 MiB, so size alone is the reason for refusal.
  dir.Write("big.json", "{}" + std::string(4 * 1024 * 1024, ' '));
  dir.Write("rules/ini/korvane.yaml", "ALARM: [unclosed\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  // Exit code 1 stands for wrong arguments or configuration and 2 for a plug-in that cannot be
  // loaded or used. The message must also name the path or option concerned.
  const Case cases[] = {
      {"missing configuration",
       {"--config", dir.File("none.json")},
       1,
       dir.File("none.json") + ": cannot open"},
      {"configuration not JSON", {"--config", dir.File("bad.json")}, 1, "bad.json: not valid JSON"},
      {"configuration not an object",
       {"--config", dir.File("array.json")},
       1,
       "must be a JSON object"},
      {"configuration nested too deep",
       {"--config", dir.File("deep.json")},
       1,
       "deep.json: not valid JSON: nested deeper than 200 levels"},
      {"configuration larger than the limit",
       {"--config", dir.File("big.json")},
       1,
       "big.json: larger than 4 MiB"},
      {"configuration that is a device", {"--config", "/dev/zero"}, 1, "not a regular file"},
      {"configuration that is a folder", {"--config", dir.path()}, 1, "not a regular file"},
      {"malformed rule file",
       {"--workdir", dir.File("rules")},
       1,
       "InitSetting threw: yaml-cpp: error at line 2, column 1: ./ini/korvane.yaml: "},
      {"malformed rule file, and where to look",
       {"--workdir", dir.File("rules")},
       1,
       "(korvane-host check --config FILE --workdir " + dir.File("rules") +
           " names what is wrong)"},
      {"missing working directory", {"--workdir", dir.File("nowhere")}, 1, "--workdir"},
      {"events file cannot be made", {"--events", dir.File("no/such/events")}, 1, "--events"},
      {"usage", {"--slave", "0"}, 1, "--slave 0"},
      {"plug-in missing", {"--plugin", dir.File("none.so")}, 2, "cannot load"},
      {"library without the entry point",
       {"--plugin", KORVANE_HOST_LIBRARY},
       2,
       "no entry point get_providers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = Host(c.args, false);
    EXPECT_EQ(host->Wait(), c.exitCode);
    EXPECT_NE(host->Stderr().find(c.message), std::string::npos) << host->Stderr();
  }
  // All the failures above must come before the first poll, so the meter has heard nothing yet.
  // Keep this check ahead of the runs that do poll.
  EXPECT_EQ(server->Counters().requests, 0u);
  // check reads the configuration the same way: a clear line, exit 1.
  for (const char* config : {"deep.json", "big.json"}) {
    SCOPED_TRACE(config);
    auto check = std::make_unique<ChildProcess>(
        BuiltProgram("korvane-host"),
        std::vector<std::string>{"check", "--config", dir.File(config)});
    EXPECT_EQ(check->Wait(), 1);
    // The check subcommand reports on standard output, whereas the runs above put the same
    // complaint on standard error.
    EXPECT_NE(check->Stdout().find(dir.File(config) + ": "), std::string::npos) << check->Stdout();
  }

  // A meter that never answers: the rounds run out, none completed.
  server->SetSilent(true);
  auto silent = Host({"--rounds", "2", "--interval", "0", "--timeout", "50"});
  EXPECT_EQ(silent->Wait(), 4);

  // A serial device that does not exist, or is no terminal: every round
  // fails with the reason, none completes, and the runner ends normally.
  for (const std::string& port : {dir.File("no-such-tty"), std::string("/dev/null")}) {
    SCOPED_TRACE(port);
    auto h = Host({"--rounds", "2", "--interval", "0", "--timeout", "50"}, false, port);
    // The same code as for the silent meter: 4 says that no round completed, whatever the reason.
    EXPECT_EQ(h->Wait(), 4);
    EXPECT_NE(h->Stdout().find(port + ": cannot open"), std::string::npos) << h->Stdout();
  }
}

TEST_F(HostRunner, AnEventLogThatCannotBeWrittenIsReportedAndEndsWithItsOwnExitCode) {
  StartMeter();
  // On Linux, /dev/full opens normally and fails each write for lack of space, so the error
  // appears while the host is running and not at the start.
  auto host = Host({"--rounds", "2", "--interval", "0", "--events", "/dev/full"}, false);
  // Both rounds complete, and still the lost output decides the exit code.
  EXPECT_EQ(host->Wait(), 5);
  const std::string err = host->Stderr();
  const std::string reason = "event log /dev/full: cannot write: No space left on device";
  EXPECT_NE(err.find(reason), std::string::npos) << err;
  // The first and the last match being at the same place means that there is just one.
  EXPECT_EQ(err.find(reason), err.rfind(reason)) << "once, not once per line";
  // The summary, which the event log could not carry, is on the console.
  const std::string out = host->Stdout();
  EXPECT_NE(out.find("2 rounds, 2 completed"), std::string::npos) << out;
  EXPECT_NE(out.find("output lost: "), std::string::npos) << out;
}

TEST_F(HostRunner, PersonGetsOneLinePerRoundBesideThePluginsLines) {
  StartMeter(Scenario::PhaseLoss);
  auto host = Host({"--rounds", "2", "--interval", "0"}, false);
  ASSERT_EQ(host->Wait(), 0) << host->Stderr();
  const std::string out = host->Stdout();
  EXPECT_NE(out.find("rvSize is 0"), std::string::npos) << out;
  EXPECT_NE(out.find("[round 1] "), std::string::npos) << out;
  EXPECT_NE(out.find("[round 2] "), std::string::npos) << out;
  EXPECT_NE(out.find(" 0.0 V | "), std::string::npos) << "phase C lost: " << out;
  EXPECT_NE(out.find("alarm word 0x03000001"), std::string::npos) << out;
  // 30 requests are two full rounds of 15, so the lost phase changes the values and not the
  // polling.
  EXPECT_NE(out.find("korvane-host: 2 rounds, 2 completed, 0 abandoned; 30 requests"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace korvane::test
