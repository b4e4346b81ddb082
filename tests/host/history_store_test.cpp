// The history database on its own: what goes in comes back per device, in
// order, filtered by time and count; files that are not a usable history
// are refused with the file's name and SQLite's reason; saves gathered in a
// commit window, and pruning by age and size, checked on the file itself.
#include "host/history_store.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

using host::HistoryEntry;
using host::HistoryQuery;
using host::HistoryStore;

// Drives a HistoryStore through its open, append, visit, commit and prune calls and checks the
// result by two routes: the store's own queries, and a separate SQLite connection that sees
// committed rows only. Small helpers open stores, collect ids and build aged files whose row ids
// follow insertion order, so expected ids can be counted by hand. Time is passed in: a hand-moved
// steady clock decides when a window is due, and a fixed calendar time decides which rows are too
// old. Files live in a TempDir local to the test, so no rows pass from one test to the next.
std::vector<uint8_t> Bytes(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

// A failed open is recorded with EXPECT, because ASSERT cannot be used in a function that returns
// a value. The caller then gets null and has to assert the pointer before using it.
std::unique_ptr<HistoryStore> OpenOrFail(const std::string& path, HistoryStore::Access access) {
  std::string error;
  auto store = HistoryStore::Open(path, access, error);
  EXPECT_TRUE(store) << error;
  return store;
}

// Gathers ids in the order Visit delivers them, which is how the tests check ordering as well as
// filtering. If the query fails, the failure is recorded and the ids gathered so far are returned.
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
    // The writer lives in this inner block so that it is closed before the read-only connection
    // opens the file.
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
    // Each row gets its own fill byte, so a record can be told from its neighbours: device 8 has
    // the second row, hence the 1051 bytes of value 2 expected further down.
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
  // Ids are counted over all devices: device 8 took id 2, which leaves 1, 3, 4 and 5 to device 7.
  EXPECT_EQ(Ids(*store, q), (std::vector<int64_t>{1, 3, 4, 5}));
  q.since = "2024-03-05 07:04:10";
  // The lower bound is inclusive, and both rows saved at 07:04:10 pass it.
  EXPECT_EQ(Ids(*store, q), (std::vector<int64_t>{3, 4, 5}));
  q.last = 2;
  EXPECT_EQ(Ids(*store, q), (std::vector<int64_t>{4, 5}));  // the last two, oldest first
  q.since.clear();
  // A count larger than the four rows there are gives all of them and is no error.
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
  // A save of no bytes is still a row. The data pointer of an empty vector may be null, and SQLite
  // binds a null blob pointer as NULL, which a NOT NULL record column would reject.
  EXPECT_TRUE(last->record.empty());
  ASSERT_TRUE(store->Last(8, last, error)) << error;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->dataId, 8u);
  EXPECT_EQ(last->record, Bytes(1051, 2));
  ASSERT_TRUE(store->Last(9, last, error)) << error;
  // Finding no row is a success with an empty result. The optional still held device 8's entry
  // from the call before, so Last has to clear it.
  EXPECT_FALSE(last);

  // A visitor that has seen enough stops the query.
  int seen = 0;
  q = HistoryQuery{};
  q.dataId = 7;
  ASSERT_TRUE(store->Visit(
      q, [&](const HistoryEntry&) { return ++seen < 2; }, error));
  // The visitor returned false at the second of four rows; Visit stops there and still reports
  // success.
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
  // The append happens inside the visitor, while the reader's SELECT is still open. With a
  // rollback journal the reader's shared lock would keep the writer from committing at this point.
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
  // The row appended meanwhile belongs to the same device, yet the running query does not meet it:
  // a WAL reader keeps the snapshot it started with. The next query starts a new one and finds
  // both rows.
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(Ids(*reader, q).size(), 2u);

  // The WAL setting is stored in the database file, so a plain connection that sets nothing itself
  // can read it back.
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
    // A sound SQLite database without a history table, to tell that refusal apart from the one for
    // a file that is not a database.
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
  // A missing file is tried read-only, since a read-write open creates it. With the folder missing
  // too, even the writer has nowhere to create it.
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
  // Both a writer and a reader were tried on this file by now; neither may have changed it.
  std::ifstream in(dir.File("text.db"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "these are not the bytes of a database\n");
}

TEST(HistoryStore, TimesAreReadInTheStoredForm) {
  // Missing time parts become zeros and a T becomes a space, so all accepted forms end in one
  // fixed-width text. The time column is TEXT and compared as such, which is why unpadded input is
  // refused: "2024-3-5" would sort after "2024-12-01". The February cases check the calendar: 2024
  // is a leap year, 2023 is not.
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
  // HistoryTime takes the full stored form. A bare date, which ParseHistoryTime accepts and
  // completes, gives a special value here, so user input has to go through ParseHistoryTime first.
  EXPECT_TRUE(host::HistoryTime("2024-03-05").is_special());
}

// ---- commit window and pruning --------------------------------------------

// The steady clock a store's commit window runs on, moved by hand.
struct FakeSteadyClock {
  std::chrono::steady_clock::time_point now{};
  void Advance(long seconds) { now += std::chrono::seconds(seconds); }
  host::HistoryOptions Window(long seconds) {
    host::HistoryOptions options;
    options.commitWindow = std::chrono::seconds(seconds);
    // The lambda holds a pointer to this clock, so the clock must outlive the store. The tests
    // declare it before the store, which destroys them in the right order.
    options.now = [this] { return now; };
    return options;
  }
};

std::unique_ptr<HistoryStore> OpenWriter(const std::string& path,
                                         const host::HistoryOptions& options) {
  std::string error;
  auto store = HistoryStore::Open(path, HistoryStore::Access::ReadWrite, options, error);
  EXPECT_TRUE(store) << error;
  return store;
}

// Read straight from the file with SQLite, apart from the store under test:
// the first column of every row of `sql`.
std::vector<int64_t> Column(const std::string& path, const std::string& sql) {
  std::vector<int64_t> values;
  sqlite3* db = nullptr;
  // A connection of its own sees what has been committed and nothing of a store's open window, so
  // a count taken here tells whether a commit has happened.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK) << sql;
  // A failed prepare leaves the statement null; the check then skips the loop, and finalizing null
  // does nothing.
  while (s != nullptr && sqlite3_step(s) == SQLITE_ROW)
    values.push_back(sqlite3_column_int64(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return values;
}

// If the query failed the column is empty, and at() throws instead of reading past the end.
int64_t Rows(const std::string& path) { return Column(path, "SELECT count(*) FROM history").at(0); }

// ASSERT leaves only this helper: a failed save marks the test as failed, but the calling test
// goes on.
void Save(HistoryStore& store, uint32_t dataId, const std::string& saved) {
  const auto bytes = Bytes(1051, static_cast<uint8_t>(dataId));
  std::string error;
  ASSERT_TRUE(store.Append(dataId, saved, 5156, bytes.data(), bytes.size(), error)) << error;
}

TEST(HistoryStore, SavesOfAWindowAreCommittedWhenDueOnCommitAndOnClose) {
  TempDir dir;
  const std::string path = dir.File("history.db");
  FakeSteadyClock clock;
  auto writer = OpenWriter(path, clock.Window(60));
  ASSERT_TRUE(writer);
  std::string error;
  // The clock also moves after the third save, so the saves fall at 0, 10 and 20 s and the loop
  // ends at 30 s.
  for (int i = 0; i < 3; ++i, clock.Advance(10))
    Save(*writer, 7, "2024-03-05 07:04:0" + std::to_string(i));
  EXPECT_EQ(Rows(path), 0);  // other connections see committed rows only
  EXPECT_EQ(writer->Uncommitted(), 3u);
  std::optional<HistoryEntry> last;
  ASSERT_TRUE(writer->Last(7, last, error)) << error;  // the writer sees its own
  ASSERT_TRUE(last);
  EXPECT_EQ(last->saved, "2024-03-05 07:04:02");

  clock.Advance(29);  // 59 s since the window began
  // True means that nothing went wrong, not that a commit took place: one second short of the
  // window the rows are still held back.
  ASSERT_TRUE(writer->CommitIfDue(error)) << error;
  EXPECT_EQ(Rows(path), 0);
  clock.Advance(1);
  // At exactly 60 s the window counts as due, so the limit is inclusive.
  ASSERT_TRUE(writer->CommitIfDue(error)) << error;
  EXPECT_EQ(Rows(path), 3);
  EXPECT_EQ(writer->Uncommitted(), 0u);

  // A due window goes in before the next save, which opens the next one.
  Save(*writer, 7, "2024-03-05 07:05:00");
  clock.Advance(60);
  Save(*writer, 7, "2024-03-05 07:06:00");
  // The three rows of the first window and the 07:05:00 row are in; the 07:06:00 row opened a new
  // window and waits there.
  EXPECT_EQ(Rows(path), 4);
  ASSERT_TRUE(writer->Commit(error)) << error;  // a clean stop
  EXPECT_EQ(Rows(path), 5);
  Save(*writer, 8, "2024-03-05 07:06:01");
  writer.reset();  // closing commits too
  EXPECT_EQ(Column(path, "SELECT data_id FROM history ORDER BY id"),
            (std::vector<int64_t>{7, 7, 7, 7, 7, 8}));
}

// A runner killed with SIGKILL in the middle of a window: the file opens,
// whole, with every window committed before it.
TEST(HistoryStore, AKilledWriterLosesAtMostTheOpenWindow) {
  TempDir dir;
  const std::string path = dir.File("history.db");
  constexpr int kSaves = 25, kWindow = 10;  // one save a second
  // fork copies whatever is still buffered for stdout; emptying it first keeps the child from
  // printing it a second time.
  std::fflush(stdout);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must end without returning from the test: destroying the store would commit the open
  // window, and a return would carry on with the test run in a second process. Hence _exit on a
  // failed save and SIGKILL at the end.
  if (child == 0) {
    FakeSteadyClock clock;
    std::string error;
    auto store =
        HistoryStore::Open(path, HistoryStore::Access::ReadWrite, clock.Window(kWindow), error);
    const auto bytes = Bytes(1051, 9);
    // If the store did not open, the loop is skipped and the child still dies by SIGKILL; the row
    // count in the parent then shows the failure.
    for (int i = 0; store && i < kSaves; ++i, clock.Advance(1))
      if (!store->Append(1, "2024-03-05 07:04:09", 5156, bytes.data(), bytes.size(), error))
        ::_exit(1);
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // An exit code of 1 would mean that a save failed, so only death by the expected signal lets the
  // checks below mean anything.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The integrity check gives a single row "ok" for a sound file and rows describing the damage
  // otherwise, so a count of 1 means that it is whole.
  EXPECT_EQ(
      Column(path, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check = 'ok'"),
      (std::vector<int64_t>{1}));
  // Windows began at saves 0, 10 and 20; the last one was open.
  EXPECT_EQ(Rows(path), 20);
  // The save at 10 s commits saves 0 to 9 and the one at 20 s commits 10 to 19; saves 20 to 24 are
  // lost. Ids start at 1, so 20 rows with a highest id of 20 also rule out gaps.
  EXPECT_EQ(Column(path, "SELECT max(id) FROM history"), (std::vector<int64_t>{20}));
  auto store = OpenOrFail(path, HistoryStore::Access::ReadWrite);
  ASSERT_TRUE(store);
  // This store was opened without a window, so the save is committed at once and the count rises
  // to 21.
  Save(*store, 1, "2024-03-05 07:05:00");
  EXPECT_EQ(Rows(path), 21);
}

// A file as an older runner left it, made here with SQLite alone: the
// documented schema, one 1051-byte record per row.
struct AgedRow {
  uint32_t dataId;
  std::string time;
};

// Rows go into an empty table in the order given and so get the ids 1, 2, 3 and on, which the
// tests rely on. The table has no utc column, so a read-write open of the file also runs the
// migration.
void MakeHistory(const std::string& path, const std::vector<AgedRow>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The BEGIN at the end of this script opens one transaction around all the inserts; without it
  // each row would be a commit of its own. The COMMIT after the loop closes it.
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
                         " time TEXT NOT NULL, data_type INTEGER NOT NULL, record BLOB NOT NULL);"
                         "CREATE INDEX history_by_device ON history(data_id, id); BEGIN",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO history (data_id, time, data_type, record)"
                               " VALUES (?, ?, 5156, zeroblob(1051))",
                               -1, &s, nullptr),
            SQLITE_OK);
  for (const AgedRow& r : rows) {
    sqlite3_bind_int64(s, 1, r.dataId);
    sqlite3_bind_text(s, 2, r.time.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    // The statement has to be reset before new values can be bound to it for the next row.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// `count` rows of one device, an hour apart from `first` on.
std::vector<AgedRow> Hourly(uint32_t dataId, const char* first, int count) {
  std::vector<AgedRow> rows;
  // `first` must be in the full stored form, since a shorter one gives a special time that the
  // hours cannot be added to.
  const auto start = host::HistoryTime(first);
  for (int i = 0; i < count; ++i)
    rows.push_back({dataId, host::HistoryTimeText(start + boost::posix_time::hours(i))});
  return rows;
}

// The order of the parts decides the ids in the file: 100 rows of device 7 followed by one of
// device 8 give the latter id 101.
std::vector<AgedRow> Joined(std::initializer_list<std::vector<AgedRow>> parts) {
  std::vector<AgedRow> rows;
  for (const auto& p : parts) rows.insert(rows.end(), p.begin(), p.end());
  return rows;
}

// Pruning gets its idea of now from the caller; a fixed value keeps the set of rows that are too
// old the same on whatever day the tests run.
const boost::posix_time::ptime kNow = host::HistoryTime("2024-06-01 12:00:00");

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A database of the schema before `utc`, as an older runner left it (with
// the MQTT queue it kept in the same file): adopted at open, its rows kept
// with a NULL `utc`, marked and at version 1, the queue's table untouched.
// A reader before the migration reads it all the same.
TEST(HistoryStore, ADatabaseOfTheSchemaBeforeUtcIsMigratedAtOpen) {
  TempDir dir;
  const std::string path = dir.File("history.db");
  MakeHistory(path, Hourly(1, "2024-03-05 07:00:00", 3));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE mqtt_outbox (seq INTEGER PRIMARY KEY, payload BLOB);"
                         "INSERT INTO mqtt_outbox (payload) VALUES (x'01'), (x'02')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  {
    // The reader comes first, while the file still has its old columns, and is closed before the
    // writer changes them.
    auto reader = OpenOrFail(path, HistoryStore::Access::ReadOnly);
    ASSERT_TRUE(reader);
    HistoryQuery q;
    q.dataId = 1;
    q.last = 2;
    EXPECT_EQ(Ids(*reader, q), (std::vector<int64_t>{2, 3}));
  }
  // Still zero: reading the file neither marked nor migrated it.
  EXPECT_EQ(Column(path, "PRAGMA application_id"), (std::vector<int64_t>{0}));

  std::string error;
  auto store = HistoryStore::Open(path, HistoryStore::Access::ReadWrite, error);
  ASSERT_TRUE(store) << error;
  const auto bytes = Bytes(1051, 1);
  ASSERT_TRUE(store->Append(1, "2024-03-05 10:00:00", "2024-03-05T02:00:00.250Z", 5156,
                            bytes.data(), bytes.size(), error))
      << error;
  std::vector<HistoryEntry> rows;
  HistoryQuery q;
  q.dataId = 1;
  ASSERT_TRUE(store->Visit(
      q,
      [&](const HistoryEntry& e) {
        rows.push_back(e);
        return true;
      },
      error));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].saved, "2024-03-05 07:00:00");
  // The old rows hold NULL in utc, which reaches the visitor as an empty string.
  EXPECT_EQ(rows[0].utc, "") << "the zone of an old save is not known";
  EXPECT_EQ(rows[3].utc, "2024-03-05T02:00:00.250Z");
  store.reset();
  EXPECT_EQ(Column(path, "PRAGMA application_id"),
            (std::vector<int64_t>{host::kHistoryApplicationId}));
  EXPECT_EQ(Column(path, "PRAGMA user_version"), (std::vector<int64_t>{1}));
  EXPECT_EQ(Column(path, "SELECT count(*) FROM history WHERE utc IS NULL"),
            (std::vector<int64_t>{3}));
  EXPECT_EQ(Column(path, "SELECT count(*) FROM mqtt_outbox"), (std::vector<int64_t>{2}));
  // A file created now has the same columns in the same order.
  const std::string fresh = dir.File("fresh.db");
  ASSERT_TRUE(OpenOrFail(fresh, HistoryStore::Access::ReadWrite));
  // Column numbers start at 0, so the five older columns take 0 to 4 and utc is 5. A column added
  // to an existing table goes to the end, so a new file has to declare it last as well for the two
  // to agree.
  EXPECT_EQ(Column(fresh, "SELECT count(*) FROM pragma_table_info('history') WHERE name = 'utc'"
                          " AND cid = 5"),
            (std::vector<int64_t>{1}));
  EXPECT_EQ(Column(path, "SELECT count(*) FROM pragma_table_info('history') WHERE name = 'utc'"
                         " AND cid = 5"),
            (std::vector<int64_t>{1}));
}

// What a writer refuses to adopt: never written, and said why; a foreign
// file (the caller starts a database beside it) apart from one to try
// again.
TEST(HistoryStore, AWriterAdoptsOnlyAHistoryDatabase) {
  TempDir dir;
  // Each case fails a different check. The newer schema has all the right columns and is refused
  // for its user_version alone; the application's file is refused for its id, 1234, which is 0x4D2
  // and appears in the message with eight hex digits.
  const struct {
    const char* name;
    const char* sql;  // nullptr: a text file
    const char* reason;
  } cases[] = {
      {"text", nullptr, "file is not a database"},
      {"another application's", "PRAGMA application_id=1234; CREATE TABLE history(x)",
       "the database of another application (application_id 0x000004D2)"},
      {"tables of its own", "CREATE TABLE readings(x); INSERT INTO readings VALUES (1)",
       "it holds tables of its own (readings) and no history table"},
      {"another history table", "CREATE TABLE history(id, value)",
       "its history table has other columns"},
      {"a newer schema",
       "CREATE TABLE history (id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, time TEXT NOT "
       "NULL, data_type INTEGER NOT NULL, record BLOB NOT NULL, utc TEXT); PRAGMA user_version=2",
       "schema version 2 of a newer korvane-host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".db");
    if (c.sql == nullptr) {
      dir.Write(std::string(c.name) + ".db", "a text file\n");
    } else {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    // Taken after SQLite has closed the file, so that a difference later can only come from the
    // attempt to open it as a history.
    const std::string before = FileText(path);
    std::string error;
    // Starts as None, so the check below passes only if Open sets the reason itself.
    host::HistoryRefusal refusal = host::HistoryRefusal::None;
    EXPECT_FALSE(HistoryStore::Open(path, HistoryStore::Access::ReadWrite, {}, error, &refusal));
    EXPECT_EQ(refusal, host::HistoryRefusal::Foreign);
    EXPECT_NE(error.find("history " + path + ": not a history database, left as it is: "),
              std::string::npos)
        << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(FileText(path), before);
  }
  std::string error;
  host::HistoryRefusal refusal = host::HistoryRefusal::None;
  EXPECT_FALSE(HistoryStore::Open(dir.File("no/folder/h.db"), HistoryStore::Access::ReadWrite, {},
                                  error, &refusal));
  // Here there is no file with foreign content, just a path that cannot be opened, so the caller
  // must be able to tell it from the cases above.
  EXPECT_EQ(refusal, host::HistoryRefusal::Unusable) << error;
}

TEST(HistoryStore, PruningByAgeDeletesOldRowsInBoundedStepsInsideTheWindow) {
  // 30 days before kNow is 2024-05-02 12:00:00.
  const struct {
    const char* name;
    int oldRows;      // of device 7, from 2024-04-01 on, before 3 of device 8 and 50 young ones
    int64_t deleted;  // by pruning to the end
  } cases[] = {
      {"a few old rows wait for more", 10, 0},
      {"many old rows go, with all but the newest of device 8", 300, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("history.db");
    MakeHistory(
        path, Joined({Hourly(7, "2024-04-01 00:00:00", c.oldRows),
                      Hourly(8, "2024-04-20 00:00:00", 3), Hourly(7, "2024-05-20 00:00:00", 50)}));
    FakeSteadyClock clock;
    auto store = OpenWriter(path, clock.Window(60));
    ASSERT_TRUE(store);
    host::HistoryPruned pruned;
    std::string error;
    int64_t deleted = 0;
    // `done` has a meaning only after a call, hence the do loop. At 100 rows a step, 302 deletions
    // need at least four calls.
    do {
      // The 0 switches the size bound off; taken as a real bound it would delete rows in the first
      // case too.
      ASSERT_TRUE(store->Prune(30, 0, 100, kNow, pruned, error)) << error;
      EXPECT_LE(pruned.rows, 100u);
      deleted += static_cast<int64_t>(pruned.rows);
    } while (!pruned.done);
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_EQ(Rows(path), c.oldRows + 53);  // the deletions wait for the window's commit
    ASSERT_TRUE(store->Commit(error)) << error;
    // In the second case the count goes from 353 to 51: the 50 young rows and device 8's last.
    EXPECT_EQ(Rows(path), c.oldRows + 53 - c.deleted);
    EXPECT_EQ(Column(path, "SELECT count(*) FROM history WHERE data_id = 8"),
              (std::vector<int64_t>{c.deleted > 0 ? 1 : 3}));
    EXPECT_EQ(Column(path, "SELECT count(*) FROM history WHERE time >= '2024-05-02 12:00:00'"),
              (std::vector<int64_t>{50}));
  }

  TempDir dir;
  MakeHistory(dir.File("history.db"), Hourly(7, "2024-04-01 00:00:00", 2));
  auto reader = OpenOrFail(dir.File("history.db"), HistoryStore::Access::ReadOnly);
  ASSERT_TRUE(reader);
  host::HistoryPruned pruned;
  std::string error;
  EXPECT_FALSE(reader->Prune(30, 0, 100, kNow, pruned, error));
  EXPECT_NE(error.find("read-only"), std::string::npos) << error;
}

// Deleted rows leave free pages inside the file, which keeps its length, so the size that pruning
// works on is the pages in use without the free list.
uint64_t UsedBytes(const std::string& path) {
  return static_cast<uint64_t>(
      Column(path,
             "SELECT (page_count - freelist_count) * page_size"
             " FROM pragma_page_count, pragma_freelist_count, pragma_page_size")
          .at(0));
}

uint64_t FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

TEST(HistoryStore, PruningBySizeKeepsTheNewestRowsAndTheFileAtItsBound) {
  constexpr uint64_t kBound = 256 * 1024;
  TempDir dir;
  const std::string path = dir.File("history.db");
  // About 830 KB: one row of device 8 among 600 young ones of device 7.
  MakeHistory(path,
              Joined({Hourly(7, "2024-05-25 00:00:00", 10), Hourly(8, "2024-05-25 10:00:00", 1),
                      Hourly(7, "2024-05-25 11:00:00", 590)}));
  ASSERT_GT(UsedBytes(path), 3 * kBound);
  auto store = OpenOrFail(path, HistoryStore::Access::ReadWrite);  // each save commits
  ASSERT_TRUE(store);
  host::HistoryPruned pruned;
  std::string error;
  do {
    // No row is older than 30 days before kNow, so whatever goes here goes because of the size
    // bound.
    ASSERT_TRUE(store->Prune(30, kBound, 50, kNow, pruned, error)) << error;
  } while (!pruned.done);
  EXPECT_LE(UsedBytes(path), kBound);
  EXPECT_EQ(pruned.usedBytes, UsedBytes(path));
  // What is left: device 8's only row and the newest of device 7, unbroken.
  const auto ids = Column(path, "SELECT id FROM history ORDER BY id");
  // A lower limit as well: 100 records are about 105 KB, so pruning must stop near the 256 KB
  // bound and not empty the table.
  ASSERT_GT(ids.size(), 100u);
  EXPECT_EQ(ids.front(), 11);
  // Device 8's row is id 11 and the other n - 1 rows must end at 601 without a gap, so the second
  // id is 603 - n. With 150 rows left that is 453, and 453 to 601 are the other 149.
  EXPECT_EQ(ids[1], 601 - static_cast<int64_t>(ids.size()) + 2);
  EXPECT_EQ(ids.back(), 601);

  // Saving on, a prune step each round: the freed pages take the new rows.
  const uint64_t fileBefore = FileBytes(path);
  for (int i = 0; i < 1000; ++i) {
    Save(*store, 7, "2024-06-01 12:00:00");
    ASSERT_TRUE(store->Prune(30, kBound, 50, kNow, pruned, error)) << error;
    // Use may rise above the bound between steps; the check allows 64 KB for that.
    ASSERT_LE(UsedBytes(path), kBound + 64 * 1024);
  }
  // The loop saved about 1 MB of records, four times the bound, so an unchanged length shows that
  // the pages freed by pruning were used again.
  EXPECT_EQ(FileBytes(path), fileBefore);
}

TEST(HistoryStore, PruningNeverDeletesTheNewestRowOfADevice) {
  const struct {
    const char* name;
    uint32_t keepDays;
    uint64_t maxBytes;
  } cases[] = {{"every row too old", 1, 0}, {"the bound below any row", 0, 1}};
  // The second case can never reach its bound, since a single page is larger than one byte. Prune
  // still has to report `done` once only protected rows are left, or the loop below would not end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("history.db");
    MakeHistory(
        path, Joined({Hourly(7, "2024-01-01 00:00:00", 100), Hourly(8, "2024-01-05 00:00:00", 1),
                      Hourly(9, "2024-01-06 00:00:00", 100), Hourly(7, "2024-01-10 00:00:00", 2)}));
    auto store = OpenOrFail(path, HistoryStore::Access::ReadWrite);
    ASSERT_TRUE(store);
    host::HistoryPruned pruned;
    std::string error;
    do {
      ASSERT_TRUE(store->Prune(c.keepDays, c.maxBytes, 1000, kNow, pruned, error)) << error;
    } while (!pruned.done);
    // Device 7 has ids 1 to 100 and 202 to 203, device 8 has 101 and device 9 has 102 to 201. The
    // last id of each is what remains.
    EXPECT_EQ(Column(path, "SELECT id FROM history ORDER BY id"),
              (std::vector<int64_t>{101, 201, 203}));
    std::optional<HistoryEntry> last;
    ASSERT_TRUE(store->Last(7, last, error)) << error;
    ASSERT_TRUE(last);
    EXPECT_EQ(last->saved, "2024-01-10 01:00:00");
  }
}

}  // namespace
}  // namespace korvane::test
