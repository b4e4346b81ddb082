// The history database on its own: what goes in comes back per device, in
// order, filtered by time and count; files that are not a usable history
// are refused with the file's name and SQLite's reason.
#include "host/history_store.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

using host::HistoryEntry;
using host::HistoryQuery;
using host::HistoryStore;

std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

std::unique_ptr<HistoryStore> OpenOrFail(const std::string& path, HistoryStore::Access access) {
  std::string error;
  auto store = HistoryStore::Open(path, access, error);
  EXPECT_TRUE(store) << error;
  return store;
}

std::vector<int64_t> Ids(HistoryStore& store, const HistoryQuery& q) {
  std::vector<int64_t> ids;
  std::string error;
  EXPECT_TRUE(store.Visit(
      q,
      [&](const HistoryEntry& e) {
        ids.push_back(e.id);
        return true;
      },
      error))
      << error;
  return ids;
}

TEST(HistoryStore, KeepsRecordsPerDeviceInOrderAndFiltersByTimeAndCount) {
  TempDir dir;
  const std::string path = dir.File("history.db");
  {
    auto store = OpenOrFail(path, HistoryStore::Access::ReadWrite);
    ASSERT_TRUE(store);
    const struct {
      uint32_t dataId;
      const char* saved;
      size_t size;
    } rows[] = {{7, "2024-03-05 07:04:09", 1051},
                {8, "2024-03-05 07:04:09", 1051},
                {7, "2024-03-05 07:04:10", 1051},
                {7, "2024-03-05 07:04:10", 12},
                {7, "2024-03-05 07:05:00", 0}};
    std::string error;
    uint8_t fill = 1;
    for (const auto& r : rows) {
      const auto bytes = Bytes(r.size, fill++);
      ASSERT_TRUE(store->Append(r.dataId, r.saved, 5156, bytes.data(), bytes.size(), error))
          << error;
    }
  }
  // Read back by another connection, read-only, as korvane-host history does.
  auto store = OpenOrFail(path, HistoryStore::Access::ReadOnly);
  ASSERT_TRUE(store);
  HistoryQuery q;
  q.dataId = 7;
  EXPECT_EQ(Ids(*store, q), (std::vector<int64_t>{1, 3, 4, 5}));
  q.since = "2024-03-05 07:04:10";
  EXPECT_EQ(Ids(*store, q), (std::vector<int64_t>{3, 4, 5}));
  q.last = 2;
  EXPECT_EQ(Ids(*store, q), (std::vector<int64_t>{4, 5}));  // the last two, oldest first
  q.since.clear();
  q.last = 10;
  EXPECT_EQ(Ids(*store, q), (std::vector<int64_t>{1, 3, 4, 5}));
  q.dataId = 9;
  EXPECT_TRUE(Ids(*store, q).empty());

  std::optional<HistoryEntry> last;
  std::string error;
  ASSERT_TRUE(store->Last(7, last, error)) << error;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, 5);
  EXPECT_EQ(last->saved, "2024-03-05 07:05:00");
  EXPECT_EQ(last->dataType, 5156);
  EXPECT_TRUE(last->record.empty());
  ASSERT_TRUE(store->Last(8, last, error)) << error;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->dataId, 8u);
  EXPECT_EQ(last->record, Bytes(1051, 2));
  ASSERT_TRUE(store->Last(9, last, error)) << error;
  EXPECT_FALSE(last);

  // A visitor that has seen enough stops the query.
  int seen = 0;
  q = HistoryQuery{};
  q.dataId = 7;
  ASSERT_TRUE(store->Visit(
      q, [&](const HistoryEntry&) { return ++seen < 2; }, error));
  EXPECT_EQ(seen, 2);
}

TEST(HistoryStore, WritesAheadSoAReaderNeverBlocksTheWriter) {
  TempDir dir;
  const std::string path = dir.File("history.db");
  auto writer = OpenOrFail(path, HistoryStore::Access::ReadWrite);
  ASSERT_TRUE(writer);
  std::string error;
  const auto bytes = Bytes(1051, 3);
  ASSERT_TRUE(writer->Append(1, "2024-03-05 07:04:09", 5156, bytes.data(), bytes.size(), error));
  auto reader = OpenOrFail(path, HistoryStore::Access::ReadOnly);
  ASSERT_TRUE(reader);
  HistoryQuery q;
  q.dataId = 1;
  // Writes go on while the reader is in the middle of a query.
  int seen = 0;
  ASSERT_TRUE(reader->Visit(
      q,
      [&](const HistoryEntry&) {
        ++seen;
        std::string e;
        EXPECT_TRUE(writer->Append(1, "2024-03-05 07:04:10", 5156, bytes.data(), bytes.size(), e))
            << e;
        return true;
      },
      error))
      << error;
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(Ids(*reader, q).size(), 2u);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST(HistoryStore, FilesThatAreNoHistoryAreRefusedAndLeftAsTheyAre) {
  TempDir dir;
  dir.Write("text.db", "these are not the bytes of a database\n");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.File("other.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  struct Case {
    const char* file;
    HistoryStore::Access access;
    const char* reason;
  };
  const Case cases[] = {
      {"text.db", HistoryStore::Access::ReadWrite, "file is not a database"},
      {"text.db", HistoryStore::Access::ReadOnly, "file is not a database"},
      {"missing.db", HistoryStore::Access::ReadOnly, "unable to open"},
      {"no/such/folder/h.db", HistoryStore::Access::ReadWrite, "unable to open"},
      {"other.db", HistoryStore::Access::ReadOnly, "no such table: history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string error;
    EXPECT_FALSE(HistoryStore::Open(dir.File(c.file), c.access, error));
    EXPECT_NE(error.find(dir.File(c.file)), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  std::ifstream in(dir.File("text.db"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "these are not the bytes of a database\n");
}

TEST(HistoryStore, TimesAreReadInTheStoredForm) {
  const struct {
    const char* text;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"2024-03-05", "2024-03-05 00:00:00"},
      {"2024-03-05 07:04", "2024-03-05 07:04:00"},
      {"2024-03-05 07:04:09", "2024-03-05 07:04:09"},
      {"2024-03-05T07:04:09", "2024-03-05 07:04:09"},
      {"2024-02-29 23:59:59", "2024-02-29 23:59:59"},
      {"2023-02-29", nullptr},
      {"2024-03-05 24:00", nullptr},
      {"2024-3-5", nullptr},
      {"2024-03-05 07:04:09.5", nullptr},
      {"yesterday", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string stored;
    EXPECT_EQ(host::ParseHistoryTime(c.text, stored), c.stored != nullptr);
    if (c.stored) {
      EXPECT_EQ(stored, c.stored);
    }
  }
  EXPECT_EQ(host::HistoryTimeText(host::HistoryTime("2024-03-05 07:04:09")), "2024-03-05 07:04:09");
  EXPECT_TRUE(host::HistoryTime("2024-03-05").is_special());
}

}  // namespace
}  // namespace korvane::test
