// korvane-host --history and korvane-host history as programs: one runner
// process writes the database, the next one reloads from it, and the
// history command decodes it into the documents the runner printed live.
#include "acquisition/record.h"
#include "host/history_store.h"
#include "tests/tools/child_process.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#include "tools/sim/pty.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane::test {
namespace {

const char kUpdateTime[] = "更新时间";
const char kPhaseAVoltage[] = "A面进线A相电压";
const char kPhaseAOvervoltage[] = "A面进线报警状态A相过压";
const char kSlave3Alarm[] = "从机3通讯报警";

Json::Value Parse(const std::string& line) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(line);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors << "\n" << line;
  return v;
}

// The JSON lines of a program's standard output (the plug-in's own lines
// stand between them).
std::vector<Json::Value> JsonLines(const std::string& out) {
  std::vector<Json::Value> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] == '{') lines.push_back(Parse(line));
  return lines;
}

std::vector<std::string> TextLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int64_t Rows(const std::string& path, const std::string& where = "1") {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    const std::string sql = "SELECT count(*) FROM history WHERE " + where;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

void Exec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

class History : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Host(std::vector<std::string> args, bool events = false) {
    if (events) args.insert(args.end(), {"--events", "/dev/fd/3"});
    return std::make_unique<ChildProcess>(BuiltProgram("korvane-host"), args, events);
  }
  // korvane-host history DB ...: its exit code, standard output and error.
  struct Decoded {
    int exitCode;
    std::string out, err;
  };
  Decoded Decode(std::vector<std::string> args) {
    args.insert(args.begin(), {"history", db});
    auto p = Host(args);
    const int rc = p->Wait();
    return {rc, p->Stdout(), p->Stderr()};
  }

  TempDir dir;
  const std::string db = dir.File("history.db");
};

TEST_F(History, DecodingGivesTheDocumentsTheRunnerPrintedLive) {
  // Rounds more than a second apart: the device rebuilds its document only
  // when the round time moves on by a whole second, so a live document of
  // rounds within one second is the earlier round's.
  auto run = Host({"--rounds", "3", "--interval", "1.1", "--scenario", "alarms", "--data-id", "7",
                   "--dump", "--history", db});
  ASSERT_EQ(run->Wait(), 0) << run->Stderr();
  const std::vector<Json::Value> live = JsonLines(run->Stdout());
  ASSERT_EQ(live.size(), 3u) << run->Stdout();

  const Decoded all = Decode({"--data-id", "7"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  const std::vector<Json::Value> decoded = JsonLines(all.out);
  ASSERT_EQ(decoded.size(), 3u) << all.out;
  for (size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(decoded[i]["document"], live[i]);
    EXPECT_EQ(decoded[i]["data_id"].asUInt(), 7u);
    EXPECT_EQ(decoded[i]["data_type"].asInt(), 5156);
    EXPECT_EQ(decoded[i]["id"].asInt(), static_cast<int>(i) + 1);
    EXPECT_FALSE(host::HistoryTime(decoded[i]["saved"].asString()).is_special());
    // The UTC time of the same save, in the local time of `saved`.
    const std::string utc = decoded[i]["utc"].asString();
    std::tm t{};
    int ms = -1;
    ASSERT_EQ(std::sscanf(utc.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &t.tm_year, &t.tm_mon,
                          &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, &ms),
              7)
        << utc;
    EXPECT_EQ(utc.size(), 24u) << utc;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    const std::time_t epoch = ::timegm(&t);
    std::tm local{};
    ASSERT_TRUE(::localtime_r(&epoch, &local));
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(decoded[i]["saved"].asString(), text) << utc;
  }
  // Round 3 of the scenario raises its alarms.
  EXPECT_EQ(decoded[0]["document"]["AlertArray"][kPhaseAOvervoltage], false);
  EXPECT_EQ(decoded[2]["document"]["AlertArray"][kPhaseAOvervoltage], true);

  // Records of the same whole second still give their own documents, and
  // the update time they show is their own.
  {
    std::string error;
    auto store = host::HistoryStore::Open(db, host::HistoryStore::Access::ReadWrite, error);
    ASSERT_TRUE(store) << error;
    host::HistoryQuery q;
    q.dataId = 7;
    std::vector<host::HistoryEntry> entries;
    ASSERT_TRUE(store->Visit(
        q,
        [&](const host::HistoryEntry& e) {
          entries.push_back(e);
          return true;
        },
        error));
    const RecordTime sameSecond{2024, 3, 5, 7, 4, 9};
    for (size_t i : {size_t{0}, size_t{2}}) {
      std::vector<uint8_t> record = entries[i].record;
      std::memcpy(record.data() + offsetof(KORVANE_Data_t, roundTime), &sameSecond,
                  sizeof sameSecond);
      ASSERT_TRUE(
          store->Append(8, "2024-03-05 07:04:09", 5156, record.data(), record.size(), error));
    }
  }
  const std::vector<Json::Value> same = JsonLines(Decode({"--data-id", "8"}).out);
  ASSERT_EQ(same.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Json::Value expected = live[2 * i];
    expected[kUpdateTime] = "2024-3-5 7:4:9";
    EXPECT_EQ(same[i]["document"], expected);
  }

  const Decoded last = Decode({"--data-id", "7", "--last", "2"});
  ASSERT_EQ(last.exitCode, 0) << last.err;
  const std::vector<Json::Value> lastTwo = JsonLines(last.out);
  ASSERT_EQ(lastTwo.size(), 2u);
  EXPECT_EQ(lastTwo[0]["document"], live[1]);
  EXPECT_EQ(lastTwo[1]["document"], live[2]);
  EXPECT_TRUE(JsonLines(Decode({"--data-id", "7", "--since", "2999-01-01"}).out).empty());
  EXPECT_EQ(
      JsonLines(Decode({"--data-id", "7", "--since", decoded[1]["saved"].asString()}).out).size(),
      2u);
  EXPECT_TRUE(JsonLines(Decode({"--data-id", "9"}).out).empty());

  // Chosen signals as columns, the same values.
  const Decoded csv =
      Decode({"--data-id", "7", "--csv",
              std::string(kPhaseAVoltage) + "," + kPhaseAOvervoltage + "," + kUpdateTime});
  ASSERT_EQ(csv.exitCode, 0) << csv.err;
  const std::vector<std::string> rows = TextLines(csv.out);
  ASSERT_EQ(rows.size(), 4u) << csv.out;
  EXPECT_EQ(rows[0],
            std::string("saved,") + kPhaseAVoltage + "," + kPhaseAOvervoltage + "," + kUpdateTime);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i + 1]);
    std::vector<std::string> cells;
    std::istringstream in(rows[i + 1]);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[0], decoded[i]["saved"].asString());
    EXPECT_EQ(static_cast<float>(std::stod(cells[1])), live[i][kPhaseAVoltage].asFloat());
    EXPECT_EQ(cells[2], live[i][kPhaseAOvervoltage].asString());
    EXPECT_EQ(cells[3], live[i][kUpdateTime].asString());
  }
  const Decoded unknown = Decode({"--data-id", "7", "--csv", "no such signal"});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_NE(unknown.err.find("no signal named \"no such signal\""), std::string::npos)
      << unknown.err;
  EXPECT_TRUE(unknown.out.empty());
}

TEST_F(History, RecordsOfTheWrongSizeAreReportedNotDecoded) {
  {
    std::string error;
    auto store = host::HistoryStore::Open(db, host::HistoryStore::Access::ReadWrite, error);
    ASSERT_TRUE(store) << error;
    const std::vector<uint8_t> whole(sizeof(KORVANE_Data_t), 0), shorter(1050, 0), longer(1052, 0);
    ASSERT_TRUE(store->Append(3, "2024-03-05 07:04:09", 5156, whole.data(), whole.size(), error));
    ASSERT_TRUE(
        store->Append(3, "2024-03-05 07:04:10", 5156, shorter.data(), shorter.size(), error));
    ASSERT_TRUE(store->Append(3, "2024-03-05 07:04:11", 5156, longer.data(), longer.size(), error));
    ASSERT_TRUE(store->Append(3, "2024-03-05 07:04:12", 5156, nullptr, 0, error));
  }
  const Decoded d = Decode({"--data-id", "3"});
  EXPECT_EQ(d.exitCode, 3);
  const std::vector<Json::Value> lines = JsonLines(d.out);
  ASSERT_EQ(lines.size(), 4u) << d.out;
  ASSERT_TRUE(lines[0]["document"].isObject());
  EXPECT_EQ(lines[0]["document"].size(), 513u);
  // A record without a valid time of its own shows the time it was saved.
  EXPECT_EQ(lines[0]["document"][kUpdateTime].asString(), "2024-3-5 7:4:9");
  const int sizes[] = {1050, 1052, 0};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(sizes[i]);
    const Json::Value& line = lines[static_cast<size_t>(i) + 1];
    EXPECT_FALSE(line.isMember("document"));
    EXPECT_EQ(line["bytes"].asInt(), sizes[i]);
    EXPECT_NE(
        line["error"].asString().find(std::to_string(sizes[i]) + " bytes where a record has 1051"),
        std::string::npos);
    EXPECT_NE(d.err.find("record " + std::to_string(i + 2) + " of device 3"), std::string::npos)
        << d.err;
  }
}

TEST_F(History, NoRecordsOfTheDeviceIsSaidAndIsNoError) {
  {
    std::string error;
    auto store = host::HistoryStore::Open(db, host::HistoryStore::Access::ReadWrite, error);
    ASSERT_TRUE(store) << error;
    const std::vector<uint8_t> whole(sizeof(KORVANE_Data_t), 0);
    ASSERT_TRUE(store->Append(3, "2024-03-05 07:04:09", 5156, whole.data(), whole.size(), error));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--data-id", "99"}, {"--data-id", "3", "--since", "2025-01-01"}}) {
    SCOPED_TRACE(args[1]);
    const Decoded d = Decode(args);
    EXPECT_EQ(d.exitCode, 0);
    EXPECT_EQ(d.out, "");
    EXPECT_NE(d.err.find(": no records of device " + args[1]), std::string::npos) << d.err;
  }
}

TEST_F(History, TheNextRunnerHasTheDocumentAndAlarmsBeforeItsFirstRound) {
  std::ostringstream rules;
  rules << "ALARM:\n"
        << "  " << kPhaseAOvervoltage << ": AL0101001\n"
        << "  " << kSlave3Alarm << ": AL0303001\n";
  dir.Write("site/ini/korvane.yaml", rules.str());
  const std::string site = dir.File("site");
  // Three rounds of the alarm scenario: the last one has the alarms raised.
  auto first = Host({"--rounds", "3", "--interval", "0", "--scenario", "alarms", "--data-id",
                     "1203", "--workdir", site, "--dump", "--history", db});
  ASSERT_EQ(first->Wait(), 0) << first->Stderr();
  const std::vector<Json::Value> live = JsonLines(first->Stdout());
  ASSERT_EQ(live.size(), 3u);
  ASSERT_EQ(Rows(db), 3);

  // The next process, on a meter that does not answer: whatever it shows
  // comes from the database.
  sim::Pty pty;
  sim::MeterModel model;
  sim::MeterServer server(model, sim::ServerSettings{}, pty.master());
  server.SetSilent(true);
  server.Start();
  auto second = Host({"--port", pty.slavePath(), "--rounds", "1", "--timeout", "50", "--data-id",
                      "1203", "--workdir", site, "--dump", "--history", db},
                     true);
  second->Drain();
  EXPECT_EQ(second->Wait(), 4) << "no round completed: " << second->Stderr();
  server.Stop();

  // The record's alarms were raised by the first process: the second one
  // says them restored, and raises nothing.
  std::vector<std::string> order;
  for (const Json::Value& e : second->events()) {
    const std::string name = e["event"].asString();
    if (name == "cache_reload" || name == "round" || name == "alarm" || name == "history" ||
        name == "alarms_restored")
      order.push_back(name == "alarm" ? "alarm " + e["state"].asString() + " " + e["id"].asString()
                                      : name);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"history", "cache_reload", "alarms_restored", "round"}));
  const auto reload = second->EventsNamed("cache_reload");
  ASSERT_EQ(reload.size(), 1u);
  EXPECT_TRUE(reload[0]["taken"].asBool());
  EXPECT_EQ(reload[0]["id"].asInt(), 3);
  EXPECT_EQ(reload[0]["bytes"].asInt(), 1051);
  EXPECT_FALSE(second->EventsNamed("history")[0]["stored"].asBool());
  const auto restored = second->EventsNamed("alarms_restored");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["data_id"].asUInt(), 1203u);
  EXPECT_EQ(restored[0]["saved"], reload[0]["saved"]);
  Json::Value alarms(Json::arrayValue);
  for (const auto& [id, name] :
       {std::pair<const char*, const char*>{"AL0101001", kPhaseAOvervoltage},
        {"AL0303001", kSlave3Alarm}}) {
    Json::Value a;
    a["id"] = id;
    a["name"] = name;
    alarms.append(a);
  }
  EXPECT_EQ(restored[0]["alarms"], alarms);
  const std::string said = "[cache] 2 alarms restored from the record of device 1203 saved " +
                           reload[0]["saved"].asString() + ": AL0101001 " + kPhaseAOvervoltage +
                           ", AL0303001 " + kSlave3Alarm + "\n";
  EXPECT_NE(second->Stderr().find(said), std::string::npos) << second->Stderr();
  EXPECT_EQ(second->Stderr().find("[alarm]"), std::string::npos) << second->Stderr();

  // The document before the first round is that of the last saved round;
  // only its update time is the reload's.
  const std::vector<Json::Value> shown = JsonLines(second->Stdout());
  ASSERT_EQ(shown.size(), 1u) << second->Stdout();
  const std::vector<Json::Value> saved =
      JsonLines(Decode({"--data-id", "1203", "--last", "1"}).out);
  ASSERT_EQ(saved.size(), 1u);
  Json::Value expected = saved[0]["document"], got = shown[0];
  EXPECT_EQ(got["AlertArray"][kPhaseAOvervoltage], true);
  EXPECT_TRUE(got[kUpdateTime].isString());
  expected.removeMember(kUpdateTime);
  got.removeMember(kUpdateTime);
  EXPECT_EQ(got, expected);
  // The reload put nothing into the history: the record is there already.
  EXPECT_EQ(Rows(db), 3);
}

TEST_F(History, AFailedSaveIsReportedAndPollingGoesOn) {
  {
    std::string error;
    ASSERT_TRUE(host::HistoryStore::Open(db, host::HistoryStore::Access::ReadWrite, error))
        << error;
  }
  Exec(db,
       "CREATE TABLE refuse(on_ INTEGER); INSERT INTO refuse VALUES (1);"
       "CREATE TRIGGER refusing BEFORE INSERT ON history WHEN (SELECT on_ FROM refuse) "
       "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END;");
  auto host = Host({"--interval", "0.02", "--history", db}, true);
  // Two rounds whose saves fail; polling goes on.
  for (int failed = 0; failed < 2;) {
    const auto e = host->WaitFor("error");
    ASSERT_TRUE(e);
    if ((*e)["kind"] == "history") {
      EXPECT_NE((*e)["detail"].asString().find("the disk is full"), std::string::npos);
      ++failed;
    }
  }
  Exec(db, "UPDATE refuse SET on_ = 0");
  for (;;) {
    const auto saved = host->WaitFor("history");
    ASSERT_TRUE(saved);
    if ((*saved)["stored"].asBool()) break;
  }
  host->Signal(SIGTERM);
  const auto stats = host->WaitFor("stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(host->Wait(), 0) << host->Stderr();
  const uint64_t failed = (*stats)["history_failed"].asUInt64();
  const uint64_t saved = (*stats)["history_saved"].asUInt64();
  EXPECT_GE(failed, 2u);
  // The records of the failed saves waited in the queue: none is lost, all
  // are in the database, in the order of their rounds.
  EXPECT_EQ(saved, (*stats)["rounds_completed"].asUInt64());
  EXPECT_EQ((*stats)["history_lost"].asUInt64(), 0u);
  EXPECT_EQ(Rows(db), static_cast<int64_t>(saved));
  // The stop ends the polling at once: a round it interrupts is abandoned.
  EXPECT_LE((*stats)["rounds_abandoned"].asInt(), 1);
  // One line for the failure, one when saving works again.
  const std::string err = host->Stderr();
  EXPECT_EQ(err.find("the disk is full"), err.rfind("the disk is full")) << err;
  EXPECT_NE(err.find("saving again, 0 records lost"), std::string::npos) << err;
}

TEST_F(History, ADatabaseLockedAtStartUpLosesNothing) {
  {
    std::string error;
    ASSERT_TRUE(host::HistoryStore::Open(db, host::HistoryStore::Access::ReadWrite, error))
        << error;
  }
  // Another process holds the write lock while the runner starts.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto host = Host({"--rounds", "6", "--interval", "0.05", "--history", db}, true);
  const auto first = host->WaitFor("history");
  ASSERT_TRUE(first);
  EXPECT_FALSE((*first)["stored"].asBool());
  EXPECT_EQ((*first)["queued"].asInt(), 1);
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  const auto stats = host->WaitFor("stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(host->Wait(), 0) << host->Stderr();
  EXPECT_EQ((*stats)["history_saved"].asUInt64(), 6u);
  EXPECT_EQ((*stats)["history_lost"].asUInt64(), 0u);
  EXPECT_EQ(Rows(db), 6);
  // Written in the order of the rounds.
  EXPECT_EQ(Rows(db, "id > 1 AND time < (SELECT time FROM history h WHERE h.id = history.id - 1)"),
            0);
  EXPECT_NE(host->Stderr().find("saving again, 0 records lost"), std::string::npos)
      << host->Stderr();
}

// The database deleted, or a restored backup with a table of its own
// renamed over it, while the runner saves: noticed and said; a backup is
// left byte for byte as it was put there (the runner's log is never
// applied to it) and the records after go to a new database beside it.
TEST_F(History, ADatabaseDeletedOrReplacedUnderTheRunnerIsNoticed) {
  const std::string backup = dir.File("backup.db");
  Exec(backup,
       "CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, time TEXT NOT NULL,"
       " data_type INTEGER NOT NULL, record BLOB NOT NULL); CREATE TABLE mine(x);"
       " INSERT INTO mine VALUES (42); WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1"
       " FROM c WHERE i < 500) INSERT INTO history (data_id, time, data_type, record)"
       " SELECT 1, '2026-01-01 00:00:00', 5156, zeroblob(1051) FROM c");
  std::ifstream in(backup, std::ios::binary);
  const std::string restored((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    const std::string beside = replaced ? dir.File("history-2.db") : db;
    for (const std::string& p : {db, dir.File("history-2.db")})
      for (const char* suffix : {"", "-wal", "-shm", "-reserve"})
        std::filesystem::remove(p + suffix);
    auto host = Host({"--interval", "0.02", "--history", db}, true);
    for (int stored = 0; stored < 5;) {
      const auto saved = host->WaitFor("history");
      ASSERT_TRUE(saved);
      stored += (*saved)["stored"].asBool();
    }
    if (replaced) {
      std::filesystem::copy_file(backup, dir.File("restore.db"));
      std::filesystem::rename(dir.File("restore.db"), db);
    } else {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db + suffix);
    }
    for (;;) {
      const auto e = host->WaitFor("error");
      ASSERT_TRUE(e);
      if ((*e)["kind"] == "history") {
        EXPECT_NE((*e)["detail"].asString().find(replaced ? "was replaced" : "was deleted"),
                  std::string::npos)
            << (*e)["detail"].asString();
        break;
      }
    }
    // The records after that go to a new database.
    for (;;) {
      const auto saved = host->WaitFor("history");
      ASSERT_TRUE(saved);
      if ((*saved)["stored"].asBool()) break;
    }
    host->Signal(SIGTERM);
    ASSERT_TRUE(host->WaitFor("stats"));
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
    EXPECT_GE(Rows(beside), 1);
    if (replaced) {
      std::ifstream now(db, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>()),
                restored);
      EXPECT_EQ(Rows(db), 500);
      EXPECT_EQ(Rows(db, "1 AND (SELECT x FROM mine) = 42"), 500);
    }
  }
}

TEST_F(History, AnUnusableDatabaseIsReportedWithoutACrash) {
  // A database with some rounds in it, to damage.
  auto run = Host({"--rounds", "12", "--interval", "0", "--history", db});
  ASSERT_EQ(run->Wait(), 0) << run->Stderr();
  const auto size = std::filesystem::file_size(db);
  ASSERT_GT(size, 4 * 4096u);
  std::ifstream in(db, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  struct Case {
    const char* name;
    std::string bytes;
    bool foreign;  // no history database at all: left as it is, the history kept beside it
  };
  std::string garbled = good;
  for (size_t i = 2 * 4096; i < 5 * 4096 && i < garbled.size(); ++i)
    garbled[i] = static_cast<char>(i * 131);
  const Case cases[] = {
      {"truncated to its first page", good.substr(0, 4096), false},
      {"header overwritten", std::string(100, '\0') + good.substr(100), true},
      {"pages overwritten", garbled, false},
      {"not a database at all", "id,time,record\n1,2024-03-05,00\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("damaged.db");
    const std::string beside = dir.File("damaged-2.db");
    for (const std::string& p : {path, beside})
      for (const char* suffix : {"", "-wal", "-shm", "-reserve"})
        std::filesystem::remove(p + suffix);
    dir.Write("damaged.db", c.bytes);

    auto decode = Host({"history", path, "--data-id", "1"});
    const int rc = decode->Wait();
    EXPECT_EQ(rc, 1) << decode->Stderr();
    EXPECT_NE(decode->Stderr().find("history " + path + ": "), std::string::npos)
        << decode->Stderr();

    // The runner says so and polls all the same; the records it could not
    // save are lost, and the exit status says so. A file that is no
    // history database is not written: the records go beside it.
    auto poll = Host({"--rounds", "2", "--interval", "0", "--history", path}, true);
    const auto stats = poll->WaitFor("stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ(poll->Wait(), c.foreign ? 0 : 5) << poll->Stderr();
    EXPECT_EQ((*stats)["rounds_completed"].asInt(), 2);
    EXPECT_EQ((*stats)["history_saved"].asInt(), c.foreign ? 2 : 0);
    EXPECT_EQ((*stats)["history_lost"].asInt(), c.foreign ? 0 : 2);
    bool reported = false;
    for (const Json::Value& e : poll->EventsNamed("error"))
      reported = reported ||
                 (e["kind"] == "history" && e["detail"].asString().find(path) != std::string::npos);
    EXPECT_TRUE(reported);
    EXPECT_EQ(std::filesystem::exists(beside), c.foreign);
    if (c.foreign) {
      std::ifstream now(path, std::ios::binary);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>()),
                c.bytes);
      EXPECT_NE(poll->Stderr().find("the history is kept in " + beside + " beside it"),
                std::string::npos)
          << poll->Stderr();
    }
    EXPECT_TRUE(poll->EventsNamed("cache_reload").empty());
  }
}

// Writes into `path` until the disk has no room left.
void Fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  const std::string chunk(4096, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (const std::string& line : TextLines(text)) n += line.find(part) != std::string::npos;
  return n;
}

// A 2 MB card filled up under the runner and freed again: the failure is
// said once, the records wait in the queue, every one of them is written
// once there is room again, and that is said once.
TEST_F(History, AFullSmallDiskTakesTheQueueBackOnceFreed) {
  const std::string card = dir.File("card");
  std::filesystem::create_directory(card);
  if (::mount("tmpfs", card.c_str(), "tmpfs", 0, "size=2m") != 0)
    GTEST_SKIP() << "cannot mount a 2 MB tmpfs here (" << std::strerror(errno) << ")";
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{card};
  const std::string path = card + "/history.db";
  auto run = Host({"--history", path, "--interval", "0.05"}, true);
  for (int stored = 0; stored < 3;) {
    const auto e = run->WaitFor("history");
    ASSERT_TRUE(e) << run->Stderr();
    stored += (*e)["stored"].asBool();
  }
  // Filled again each time a save still went in (into the space the
  // runner gave back from its reserve and its log), until records wait.
  int fillers = 0;
  Fill(card + "/filler-" + std::to_string(fillers++));
  for (;;) {
    const auto e = run->WaitFor("history");
    ASSERT_TRUE(e) << run->Stderr();
    if ((*e)["queued"].asUInt64() >= 5) break;
    if ((*e)["stored"].asBool()) Fill(card + "/filler-" + std::to_string(fillers++));
  }
  for (int i = 0; i < fillers; ++i) std::filesystem::remove(card + "/filler-" + std::to_string(i));
  // The queue written back: saves stored at once again, and the log beside
  // the file stays small while they go on (it is checkpointed every 128
  // pages, not at SQLite's 1000: 4 MB, twice the card).
  for (int stored = 0; stored < 60;) {
    const auto e = run->WaitFor("history", std::chrono::seconds(30));
    ASSERT_TRUE(e) << "the queue was not taken back";
    stored = (*e)["stored"].asBool() ? stored + 1 : 0;
  }
  EXPECT_LE(std::filesystem::file_size(path + "-wal"), 576u * 1024);
  run->Signal(SIGTERM);
  const auto stats = run->WaitFor("stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(run->Wait(), 0) << run->Stderr();
  const int64_t completed = (*stats)["rounds_completed"].asInt64();
  EXPECT_GT((*stats)["history_failed"].asInt64(), 0);
  EXPECT_EQ((*stats)["history_lost"].asInt64(), 0);
  EXPECT_EQ((*stats)["history_saved"].asInt64(), completed);
  EXPECT_EQ(Rows(path), completed);
  EXPECT_EQ(Count(run->Stderr(), "database or disk is full"), 1u) << run->Stderr();
  EXPECT_EQ(Count(run->Stderr(), ": saving again, 0 records lost meanwhile"), 1u)
      << run->Stderr();
}

}  // namespace
}  // namespace korvane::test
