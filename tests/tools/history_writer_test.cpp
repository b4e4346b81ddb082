// The runner's history writer on its own, with its clock in the test's
// hands: the queue while the database is away (the oldest dropped beyond
// kHistoryQueue), the growing waits between attempts, the line when saving
// works again, and a database file deleted under it.
#include "tools/runner/history_writer.h"

#include "tests/tools/child_process.h"

#include <gtest/gtest.h>

#include <filesystem>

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
  // The open's own reason, said once more after the first one that had the
  // queue's note.
  EXPECT_EQ(lines.size(), 2u);
  writer->Finish();
  EXPECT_EQ(failures.size(), 6u) << "the end tries at once";
  EXPECT_EQ(writer->figures().lost, 8u);
  ASSERT_EQ(lines.size(), 3u);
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
  EXPECT_EQ(Failed("; a new database is opened at the same path"), 1u);
  EXPECT_EQ(Stored(path), std::vector<int32_t>{2});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "korvane-host: history " + path + ": saving again, 0 records lost meanwhile");
}

}  // namespace
}  // namespace korvane::test
