// Bytes the history database makes the block device write, per record and
// per meter and day, saved the way the runner saves: one round a second, a
// record every `every` rounds, commits after a window, a prune step between
// rounds once the file is at its size bound. Simulated time, run fast.
//
// The figure is the process's write_bytes less cancelled_write_bytes from
// /proc/self/io. The kernel counts a page there when it turns from clean to
// dirty, so a page written again while still dirty counts once: run fast,
// the log's last page and the shared-memory index would stay dirty across
// many commits and the figure would come out too low. So every 30 simulated
// seconds the database, its log and its -shm file are written back
// (fdatasync), as the kernel's flusher does with dirty_expire_centisecs=3000;
// SQLite's own syncs happen as they would. Not counted: the filesystem's
// journal (written by a kernel thread) and the card's own amplification.
//
// usage: korvane_history_write_bytes DIR   (DIR on the disk, not a tmpfs)
#include "host/history_store.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr size_t kRecordBytes = 1051;
constexpr uint32_t kDataId = 1;
constexpr int32_t kDataType = 5156;
constexpr long kWritebackSeconds = 30;
constexpr uint32_t kKeepDays = 30;
constexpr uint32_t kPruneBudget = 200;
constexpr long kTmpfsMagic = 0x01021994;

SteadyTime g_now;  // the simulated steady clock the commit window runs on
const ptime kStart(boost::gregorian::date(2026, 1, 1), boost::posix_time::hours(0));

struct IoCount {
  uint64_t written = 0;  // write_bytes less cancelled_write_bytes
};

IoCount ReadIo() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0, write = 0, cancelled = 0;
  while (in >> key >> value) {
    if (key == "write_bytes:") write = value;
    if (key == "cancelled_write_bytes:") cancelled = value;
  }
  return {write - std::min(write, cancelled)};
}

// The kernel's writeback of the database's three files, on demand.
class Writeback {
 public:
  explicit Writeback(const std::string& path) : path_(path) {}
  ~Writeback() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  Writeback(const Writeback&) = delete;
  Writeback& operator=(const Writeback&) = delete;
  void Flush() {
    static const char* const kSuffix[] = {"", "-wal", "-shm"};
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] < 0) fds_[i] = ::open((path_ + kSuffix[i]).c_str(), O_RDONLY | O_CLOEXEC);
      if (fds_[i] >= 0) ::fdatasync(fds_[i]);
    }
  }

 private:
  std::string path_;
  std::array<int, 3> fds_{{-1, -1, -1}};
};

struct Case {
  const char* name;
  long every;         // a record every `every` rounds (the site's every_s)
  long window;        // commit window, seconds (0: each save commits)
  long hours;         // simulated time
  uint64_t boundMb;   // 0: no size bound; else prefilled to it and pruned to it
  uint32_t keepDays;  // 0: no pruning by age; else prefilled with that many days of records
};

struct Figures {
  uint64_t records = 0;
  uint64_t written = 0;
  uint64_t fileBytes = 0;
};

std::string Fresh(const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name + ".db";
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  return path;
}

std::unique_ptr<host::HistoryStore> OpenStore(const std::string& path, long window) {
  host::HistoryOptions options;
  options.commitWindow = std::chrono::seconds(window);
  options.now = [] { return g_now; };
  std::string error;
  auto store =
      host::HistoryStore::Open(path, host::HistoryStore::Access::ReadWrite, options, error);
  if (!store) std::fprintf(stderr, "%s\n", error.c_str());
  return store;
}

bool Save(host::HistoryStore& store, const ptime& at) {
  static const std::vector<uint8_t> record = [] {
    std::vector<uint8_t> r(kRecordBytes);
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 131 + 7);
    return r;
  }();
  std::string error;
  if (store.Append(kDataId, host::HistoryTimeText(at), kDataType, record.data(), record.size(),
                   error))
    return true;
  std::fprintf(stderr, "%s\n", error.c_str());
  return false;
}

// Records from `from` on, `every` seconds apart, until `count` of them or
// until the pages in use reach `bytes`, in one transaction: the file as a
// runner that has been at its bound a while leaves it.
bool Prefill(const std::string& path, const ptime& from, long every, uint64_t count,
             uint64_t bytes) {
  auto store = OpenStore(path, 24 * 3600);
  if (!store) return false;
  host::HistoryPruned size;  // a step of no rows: only the size
  std::string error;
  for (uint64_t i = 0; i < count && (bytes == 0 || size.usedBytes < bytes); ++i) {
    if (!Save(*store, from + seconds(static_cast<long>(i) * every))) return false;
    if (i % 64 == 0 && !store->Prune(0, 0, 0, from, size, error)) return false;
  }
  return store->Commit(error);
}

bool PrefillFor(const std::string& path, const Case& c) {
  if (c.boundMb > 0)
    return Prefill(path, kStart - boost::posix_time::hours(24), 1, UINT64_MAX, c.boundMb << 20);
  if (c.keepDays > 0)
    return Prefill(path, kStart - boost::gregorian::days(c.keepDays), c.every,
                   static_cast<uint64_t>(c.keepDays * 86400 / c.every), 0);
  return true;
}

bool Round(host::HistoryStore& store, const Case& c, long t) {
  g_now += std::chrono::seconds(1);
  const ptime now = kStart + seconds(t);
  std::string error;
  if (t % c.every == 0 && !Save(store, now)) return false;
  bool ok = store.CommitIfDue(error);
  host::HistoryPruned pruned;
  if (ok && (c.boundMb > 0 || c.keepDays > 0))
    ok = store.Prune(c.keepDays, c.boundMb << 20, kPruneBudget, now, pruned, error);
  if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
  return ok;
}

bool Run(const std::string& dir, const Case& c, Figures& f) {
  const std::string path = Fresh(dir, "history");
  if (!PrefillFor(path, c)) return false;
  Writeback writeback(path);
  writeback.Flush();
  const off_t sizeBefore = [&] {
    std::ifstream in(path, std::ios::ate | std::ios::binary);
    return static_cast<off_t>(in.tellg());
  }();
  const IoCount before = ReadIo();
  {
    auto store = OpenStore(path, c.window);
    if (!store) return false;
    const long rounds = c.hours * 3600;
    for (long t = 0; t < rounds; ++t) {
      if (!Round(*store, c, t)) return false;
      if ((t + 1) % kWritebackSeconds == 0) writeback.Flush();
      if (t % c.every == 0) ++f.records;
    }
  }  // a clean stop: the window committed, the log checkpointed
  writeback.Flush();
  f.written = ReadIo().written - before.written;
  std::ifstream in(path, std::ios::ate | std::ios::binary);
  f.fileBytes = static_cast<uint64_t>(static_cast<off_t>(in.tellg()) - sizeBefore);
  return true;
}

void Print(const Case& c, const Figures& f) {
  const double perRecord = static_cast<double>(f.written) / static_cast<double>(f.records);
  const double perDay =
      static_cast<double>(f.written) / static_cast<double>(c.hours * 3600) * 86400.0 / 1e6;
  std::printf("%-38s %8llu %10.0f %10.1f %12.0f\n", c.name,
              static_cast<unsigned long long>(f.records), perRecord, perDay,
              static_cast<double>(f.fileBytes) / static_cast<double>(f.records));
  std::fflush(stdout);
}

// An old database far above its bound, pruned one step per round: what that
// writes per byte it frees, and how long a step holds the round.
bool Backlog(const std::string& dir) {
  constexpr uint64_t kBacklog = 48ull << 20;
  const std::string path = Fresh(dir, "backlog");
  if (!Prefill(path, kStart - boost::gregorian::days(90), 1, UINT64_MAX, kBacklog)) return false;
  auto store = OpenStore(path, 300);
  if (!store) return false;
  Writeback writeback(path);
  writeback.Flush();
  const IoCount before = ReadIo();
  host::HistoryPruned pruned;
  std::string error;
  uint64_t rows = 0, calls = 0;
  double worstMs = 0, totalMs = 0;
  do {
    g_now += std::chrono::seconds(1);
    const auto t0 = std::chrono::steady_clock::now();
    if (!store->CommitIfDue(error) ||
        !store->Prune(kKeepDays, 0, kPruneBudget, kStart, pruned, error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    worstMs = std::max(worstMs, ms);
    totalMs += ms;
    rows += pruned.rows;
    if (++calls % kWritebackSeconds == 0) writeback.Flush();
  } while (!pruned.done);
  store.reset();
  writeback.Flush();
  const uint64_t written = ReadIo().written - before.written;
  std::printf(
      "\nbacklog: %llu rows older than %u days (%.1f MB) pruned in %llu steps of %u rows:\n"
      "  %.2f bytes written per byte freed, %.1f ms a step on average, %.1f ms at most\n",
      static_cast<unsigned long long>(rows), kKeepDays, kBacklog / 1e6,
      static_cast<unsigned long long>(calls), kPruneBudget,
      static_cast<double>(written) / static_cast<double>(kBacklog - pruned.usedBytes),
      totalMs / static_cast<double>(calls), worstMs);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0 || static_cast<long>(fs.f_type) == kTmpfsMagic) {
    std::fprintf(stderr, "%s: not a directory on a disk (a tmpfs counts no writes)\n", dir.c_str());
    return 2;
  }
  const Case cases[] = {
      {"every 1 s, each save commits", 1, 0, 6, 0, 0},
      {"every 1 s, window 60 s", 1, 60, 6, 0, 0},
      {"every 60 s, each save commits", 60, 0, 48, 0, 0},
      {"every 60 s, window 60 s", 60, 60, 48, 0, 0},
      {"every 60 s, window 300 s", 60, 300, 48, 0, 0},
      {"every 60 s, window 600 s", 60, 600, 48, 0, 0},
      {"every 1 s, window 60 s, at 8 MB", 1, 60, 6, 8, 30},
      {"every 60 s, window 300 s, at 8 MB", 60, 300, 48, 8, 30},
      {"every 60 s, window 300 s, keep 30 days", 60, 300, 48, 0, 30},
      {"every 60 s, window 600 s, keep 30 days", 60, 600, 48, 0, 30},
  };
  std::printf("%-38s %8s %10s %10s %12s\n", "case", "records", "B/record", "MB/day", "file B/rec");
  for (const Case& c : cases) {
    Figures f;
    if (!Run(dir, c, f)) return 1;
    Print(c, f);
  }
  return Backlog(dir) ? 0 : 1;
}
