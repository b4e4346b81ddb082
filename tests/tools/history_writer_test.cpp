// The runner's history writer on its own, with its clock in the test's
// hands: the queue while the database is away (the oldest dropped beyond
// kHistoryQueue), the growing waits between attempts, the line when saving
// works again, and a database file deleted under it.
#include "tools/runner/history_writer.h"

#include "tests/tools/child_process.h"

#include "host/clock.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace korvane::test {
namespace {

using runner::HistoryWriter;
using runner::kHistoryQueue;
using namespace std::chrono_literals;

class HistoryWriterTest : public ::testing::Test {
 protected:
  // The writer on `path`, its failures and lines kept, its clock `now`.
  std::unique_ptr<HistoryWriter> Writer(const std::string& path) {
    HistoryWriter::Report report;
    report.failure = [this](const std::string& detail) { failures.push_back(detail); };
    report.line = [this](const std::string& text) { lines.push_back(text); };
    auto writer = std::make_unique<HistoryWriter>(path, report, [this] { return now; });
    writer->Open();
    return writer;
  }
  // The data types of the records in the database, in their order.
  static std::vector<int32_t> Stored(const std::string& path) {
    std::string error;
    auto store = host::HistoryStore::Open(path, host::HistoryStore::Access::ReadOnly, error);
    EXPECT_TRUE(store) << error;
    std::vector<int32_t> types;
    if (!store) return types;
    host::HistoryQuery query;
    query.dataId = 7;
    EXPECT_TRUE(store->Visit(
        query,
        [&](const host::HistoryEntry& e) {
          types.push_back(e.dataType);
          return true;
        },
        error))
        << error;
    return types;
  }
  size_t Failed(const std::string& text) const {
    size_t n = 0;
    for (const std::string& f : failures) n += f.find(text) != std::string::npos;
    return n;
  }

  TempDir dir;
  // A database in a folder that does not exist yet cannot be opened.
  const std::string away = dir.File("later/history.db");
  const std::vector<uint8_t> record = std::vector<uint8_t>(16, 0xa5);
  HistoryWriter::Clock::time_point now = HistoryWriter::Clock::time_point{} + 1h;
  std::vector<std::string> failures, lines;
};

TEST_F(HistoryWriterTest, QueueDropsTheOldestWhileTheDatabaseIsAwayAndSaysWhenItIsBack) {
  auto writer = Writer(away);
  ASSERT_FALSE(writer->isOpen());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("records are queued and the open is tried again"), std::string::npos)
      << lines[0];
  // One more record than the queue holds, within the first wait.
  for (int32_t type = 0; type <= static_cast<int32_t>(kHistoryQueue); ++type)
    EXPECT_EQ(writer->Save(7, type, record), std::min<size_t>(type + 1, kHistoryQueue));
  EXPECT_EQ(writer->figures().lost, 1u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "korvane-host: history " + away + ": " + std::to_string(kHistoryQueue) +
                          " records wait for the database; the oldest are dropped");

  // The next save drops one more, then finds the database there.
  std::filesystem::create_directory(dir.File("later"));
  now += 10s;
  EXPECT_EQ(writer->Save(7, 1000, record), 0u);
  EXPECT_TRUE(writer->isOpen());
  EXPECT_EQ(Failed(" records wait for the database; the oldest are dropped"), 2u);
  const HistoryWriter::Figures f = writer->figures();
  EXPECT_EQ(f.saved, kHistoryQueue);
  EXPECT_EQ(f.lost, 2u);
  EXPECT_EQ(f.failed, 0u) << "no append failed: the open did";
  ASSERT_EQ(lines.size(), 3u) << "the drops are said once";
  EXPECT_EQ(lines[2], "korvane-host: history " + away + ": saving again, 2 records lost meanwhile");

  // In the order of their saves, without the two oldest.
  std::vector<int32_t> expected;
  for (int32_t type = 2; type <= static_cast<int32_t>(kHistoryQueue); ++type)
    expected.push_back(type);
  expected.push_back(1000);
  EXPECT_EQ(Stored(away), expected);
}

TEST_F(HistoryWriterTest, OpenIsTriedAgainAfterGrowingWaitsAndOnceMoreAtTheEnd) {
  auto writer = Writer(away);
  ASSERT_EQ(failures.size(), 1u);
  // The waits: 250 ms, then twice as long each time.
  for (const auto wait : {250ms, 500ms, 1000ms, 2000ms}) {
    SCOPED_TRACE(std::to_string(wait.count()) + " ms");
    const size_t before = failures.size();
    now += wait - 1ms;
    writer->Save(7, 1, record);
    EXPECT_EQ(failures.size(), before) << "tried again before the wait was over";
    now += 1ms;
    writer->Save(7, 1, record);
    EXPECT_EQ(failures.size(), before + 1) << "not tried again when the wait was over";
  }
  // Each failure is an event; the failing spell is said once.
  EXPECT_EQ(lines.size(), 1u);
  writer->Finish();
  EXPECT_EQ(failures.size(), 6u) << "the end tries at once";
  EXPECT_EQ(writer->figures().lost, 8u);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back(), "korvane-host: history " + away +
                              ": 8 records could not be saved before the end: lost");
}

TEST_F(HistoryWriterTest, ADeletedDatabaseIsReplacedByANewOneAtTheSamePath) {
  const std::string path = dir.File("history.db");
  auto writer = Writer(path);
  ASSERT_TRUE(writer->isOpen());
  EXPECT_EQ(writer->Save(7, 1, record), 0u);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  EXPECT_EQ(writer->Save(7, 2, record), 0u);
  EXPECT_EQ(Failed("; the history goes on in a new database at the same path"), 1u);
  EXPECT_EQ(Stored(path), std::vector<int32_t>{2});
  ASSERT_EQ(lines.size(), 1u) << "said in one line";
  EXPECT_EQ(lines[0], "korvane-host: history " + path +
                          ": the database file was deleted or moved away (No such file or "
                          "directory); the history goes on in a new database at the same path");
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One number a statement gives on a connection of its own; -1 when it fails.
int64_t Query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  int64_t value = -1;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    value = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return value;
}

// What a file put at the database's path while the writer runs, or done to
// it, leaves: the file untouched and, after the writer is gone, still
// itself for SQLite (no log of the writer's applied to it); the records
// before in the old file, the records after in a new database beside it.
TEST_F(HistoryWriterTest, AFileInTheDatabasesPlaceIsNeverWrittenAndTheHistoryGoesOnBesideIt) {
  enum class Done { Backup, Text, Truncated, MovedAway };
  const struct {
    const char* name;
    Done done;
    const char* goesOn;  // the file the later records are in
  } cases[] = {
      {"a backup of a history database renamed over it", Done::Backup, "history-2.db"},
      {"a text file renamed over it", Done::Text, "history-2.db"},
      {"the file truncated", Done::Truncated, "history-2.db"},
      {"the file moved away", Done::MovedAway, "history.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    const std::string path = here.File("history.db");
    // The backup: a history database with rows and a table of its own.
    const std::string backup = here.File("backup.db");
    {
      std::string error;
      auto store = host::HistoryStore::Open(backup, host::HistoryStore::Access::ReadWrite, error);
      ASSERT_TRUE(store) << error;
      for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(store->Append(9, "2024-03-05 07:04:09", 1, record.data(), record.size(), error));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(backup.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE mine(x); INSERT INTO mine VALUES (42)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    here.Write("text.db", "a text file of the operator's\n");

    lines.clear();
    failures.clear();
    {
      auto writer = Writer(path);
      ASSERT_TRUE(writer->isOpen());
      // Rows in the log, none checkpointed yet: what a moved-in file must not meet.
      for (int32_t type = 1; type <= 5; ++type) EXPECT_EQ(writer->Save(7, type, record), 0u);
      ASSERT_GT(std::filesystem::file_size(path + "-wal"), 0u);
      std::string put;  // what is at the path afterwards, byte for byte
      switch (c.done) {
        case Done::Backup:
          put = FileBytes(backup);
          std::filesystem::rename(backup, path);
          break;
        case Done::Text:
          put = FileBytes(here.File("text.db"));
          std::filesystem::rename(here.File("text.db"), path);
          break;
        case Done::Truncated:
          std::filesystem::resize_file(path, 0);
          break;
        case Done::MovedAway:
          std::filesystem::rename(path, here.File("moved.db"));
          break;
      }
      EXPECT_EQ(writer->Save(7, 6, record), 0u);
      EXPECT_EQ(writer->path(), here.File(c.goesOn));
      writer->Maintain();
      EXPECT_EQ(writer->Save(7, 7, record), 0u);
      writer->Finish();
      writer.reset();
      if (c.done != Done::MovedAway) {
        EXPECT_EQ(FileBytes(path), put) << "the file at the path was written";
      }
    }
    ASSERT_EQ(lines.size(), 1u) << "said in one line";
    EXPECT_NE(lines[0].find(c.done == Done::MovedAway ? "at the same path"
                                                       : "it is left as it is, and the history "
                                                         "goes on in a new database " +
                                                             here.File(c.goesOn)),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(Stored(here.File(c.goesOn)), (std::vector<int32_t>{6, 7}));
    switch (c.done) {
      case Done::Backup:
        EXPECT_EQ(Query(path, "SELECT count(*) FROM history"), 500);
        EXPECT_EQ(Query(path, "SELECT x FROM mine"), 42);
        break;
      case Done::Text:
        EXPECT_EQ(Query(path, "SELECT count(*) FROM history"), -1) << "still no database";
        break;
      case Done::Truncated:
        EXPECT_EQ(std::filesystem::file_size(path), 0u);
        break;
      case Done::MovedAway:
        // The moved file got its last commits from the log.
        EXPECT_EQ(Stored(here.File("moved.db")), (std::vector<int32_t>{1, 2, 3, 4, 5}));
        break;
    }
  }
}

// The writer with what the site keeps: a period, a commit window, pruning.
class KeepingTest : public HistoryWriterTest {
 protected:
  std::unique_ptr<HistoryWriter> Writer(const runner::HistoryKeeping& keeping) {
    HistoryWriter::Report report;
    report.failure = [this](const std::string& detail) { failures.push_back(detail); };
    report.line = [this](const std::string& text) { lines.push_back(text); };
    auto writer = std::make_unique<HistoryWriter>(
        path, report, [this] { return now; }, keeping);
    writer->Open();
    return writer;
  }
  // Rows of the device as another connection sees them: committed ones.
  size_t Rows(uint32_t dataId) const {
    std::string error;
    auto store = host::HistoryStore::Open(path, host::HistoryStore::Access::ReadOnly, error);
    if (!store) return 0;  // not created yet
    size_t n = 0;
    host::HistoryQuery query;
    query.dataId = dataId;
    EXPECT_TRUE(store->Visit(
        query, [&](const host::HistoryEntry&) { return ++n; }, error))
        << error;
    return n;
  }
  const std::string path = dir.File("history.db");
};

TEST_F(KeepingTest, APeriodKeepsOneRecordEachAndEveryChangeOfTheAlarms) {
  runner::HistoryKeeping keeping;
  keeping.every = 60s;
  auto writer = Writer(keeping);
  const HistoryWriter::Clock::time_point start = now;
  struct Case {
    std::chrono::milliseconds at;
    uint32_t dataId;
    std::vector<std::string> alarms;
    bool kept;
  };
  const std::vector<Case> cases = {
      {0s, 7, {}, true},  // a device's first record
      {1s, 7, {}, false},
      {1s, 8, {"AL1"}, true},         // each device has its own period
      {30s, 7, {"AL0101001"}, true},  // raised
      {31s, 7, {"AL0101001"}, false},
      {45s, 7, {"AL0101001", "AL0201001"}, true},  // one more
      {50s, 7, {}, true},                          // cleared
      {59999ms, 7, {}, false},
      {60s, 7, {}, true},  // the period
      {61s, 8, {"AL1"}, true},
      {121s, 7, {}, true},  // a round late: the next is still due at 180 s
      {179s, 7, {}, false},
      {180s, 7, {}, true},
      {400s, 7, {}, true},  // after a gap the period starts again from here
      {459s, 7, {}, false},
      {460s, 7, {}, true},
  };
  uint64_t kept = 0, skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.at.count()) + " ms, device " + std::to_string(c.dataId));
    now = start + c.at;
    const size_t result = writer->Save(c.dataId, 1, record, c.alarms);
    EXPECT_EQ(result, c.kept ? 0u : HistoryWriter::kSkipped);
    (c.kept ? kept : skipped) += 1;
  }
  EXPECT_EQ(Rows(7) + Rows(8), kept) << "without a window each kept record is in at once";
  EXPECT_EQ(Rows(8), 2u);
  const HistoryWriter::Figures f = writer->figures();
  EXPECT_EQ(f.saved, kept);
  EXPECT_EQ(f.skipped, skipped);
  EXPECT_EQ(f.lost, 0u);
}

TEST_F(KeepingTest, AWindowIsCommittedWhenItHasPassedOrIsFullAndAtTheEnd) {
  runner::HistoryKeeping keeping;
  keeping.window = 10s;
  auto writer = Writer(keeping);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(writer->Save(7, i, record), 0u) << "a save joins the window";
    now += 1s;
  }
  writer->Maintain();
  EXPECT_EQ(Rows(7), 0u) << "committed before the window passed";
  now += 7s;  // 10 s after the first save
  writer->Maintain();
  EXPECT_EQ(Rows(7), 3u);
  EXPECT_EQ(Stored(path), (std::vector<int32_t>{0, 1, 2}));

  // A full window goes in at once.
  for (size_t i = 0; i < runner::kWindowRecords; ++i) writer->Save(7, 100, record);
  writer->Maintain();
  EXPECT_EQ(Rows(7), 3 + runner::kWindowRecords);

  // A clean stop commits the open window.
  writer->Save(7, 200, record);
  writer->Save(7, 201, record);
  EXPECT_EQ(Rows(7), 3 + runner::kWindowRecords);
  writer->Finish();
  EXPECT_EQ(Rows(7), 5 + runner::kWindowRecords);
  const HistoryWriter::Figures f = writer->figures();
  EXPECT_EQ(f.saved, 5 + runner::kWindowRecords);
  EXPECT_EQ(f.failed + f.lost, 0u);
  EXPECT_TRUE(failures.empty());
}

// The writer's own thread commits a window that has passed, with no save
// or stop to prompt it (a device gone quiet, its last records waiting).
TEST_F(KeepingTest, TheWritersThreadCommitsTheWindowBetweenRounds) {
  HistoryWriter::Report report;
  runner::HistoryKeeping keeping;
  keeping.window = 1ms;
  HistoryWriter writer(path, report, HistoryWriter::Clock::now, keeping);
  writer.Open();
  writer.Start();
  EXPECT_EQ(writer.Save(7, 1, record), 0u);
  // The thread looks once a second; allow it a few.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Rows(7) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Rows(7), 1u);
  EXPECT_EQ(writer.figures().saved, 1u);
}

TEST_F(KeepingTest, AWindowThatCannotBeWrittenKeepsItsRecordsAndWritesThemOnce) {
  runner::HistoryKeeping keeping;
  keeping.window = 10s;
  auto writer = Writer(keeping);
  // Another writer holds the database's write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int32_t type = 0; type < 3; ++type) writer->Save(7, type, record);
  now += 10s;
  writer->Maintain();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("locked"), std::string::npos) << failures[0];
  EXPECT_EQ(writer->Save(7, 3, record), 4u) << "records wait while the database fails";
  EXPECT_EQ(writer->figures().failed, 1u);

  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  writer->Maintain();
  EXPECT_EQ(Rows(7), 0u) << "tried again before the wait was over";
  now += 250ms;
  writer->Maintain();
  EXPECT_EQ(Stored(path), (std::vector<int32_t>{0, 1, 2, 3})) << "each record once, in order";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "korvane-host: history " + path + ": saving again, 0 records lost meanwhile");
  EXPECT_EQ(writer->Save(7, 4, record), 0u);
}

// An aged database: rows of 40 days ago and of today, and a device whose
// rows are all old. Pruning goes in bounded steps between rounds, with and
// without a window, and keeps each device's newest row.
TEST_F(KeepingTest, RetentionDeletesOldRowsInStepsAndKeepsEachDevicesNewest) {
  const auto today = host::Clock::LocalTime();
  const std::string old = host::HistoryTimeText(today - boost::gregorian::days(40));
  const std::string recent = host::HistoryTimeText(today - boost::posix_time::hours(1));
  for (const auto window :
       {HistoryWriter::Clock::duration{0}, HistoryWriter::Clock::duration{10s}}) {
    SCOPED_TRACE(window.count() == 0 ? "each save commits" : "a commit window");
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    {
      std::string error;
      auto store = host::HistoryStore::Open(path, host::HistoryStore::Access::ReadWrite, error);
      ASSERT_TRUE(store) << error;
      auto add = [&](uint32_t dataId, const std::string& time, int n) {
        for (int i = 0; i < n; ++i)
          ASSERT_TRUE(store->Append(dataId, time, 1, record.data(), record.size(), error)) << error;
      };
      add(7, old, 300);
      add(8, old, 50);  // its newest is old too
      add(7, recent, 10);
    }
    runner::HistoryKeeping keeping;
    keeping.window = window;
    keeping.keepDays = 30;
    auto writer = Writer(keeping);
    writer->Save(7, 2, record);  // a window's pruning goes with its records
    now += 10s;
    writer->Maintain();
    EXPECT_EQ(writer->figures().pruned, 256u) << "one bounded step";
    writer->Maintain();
    EXPECT_EQ(writer->figures().pruned, 349u) << "the rest at the next step";
    EXPECT_EQ(Rows(7), 11u);
    EXPECT_EQ(Rows(8), 1u);
    writer->Finish();
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
}

}  // namespace
}  // namespace korvane::test
