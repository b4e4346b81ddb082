// Host events as JSON lines: one object per line, each with "event" and the
// local "time", written at once so a reader sees it as it happens. A line
// that cannot be written is counted as lost and reported (OutputHealth).
// The events of every round (a round, its publication, its saved record,
// its rule reports, its document) can be left out, for a log that keeps
// only what changes: the online state, alarms, errors, reloads, writes and
// the statistics.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace korvane::runner {

// One output's failures, on standard error: the first failure after a
// working spell with its reason, and the return to working with what was
// lost meanwhile. Nothing is lost without a line.
class OutputHealth {
 public:
  explicit OutputHealth(std::string what) : what_(std::move(what)) {}
  // One item (a line, a document, a record) could not be written.
  void Lost(const std::string& reason, uint64_t items = 1);
  void Worked();
  uint64_t lost() const { return lost_; }
  bool failing() const { return failing_; }

 private:
  std::string what_;
  bool failing_ = false;
  uint64_t lost_ = 0, lostInSpell_ = 0;
};

// "a FIFO" or "a socket" when `path` is one: an output that opening could
// block on for ever (a FIFO without a reader) or that takes no file
// writes; "" otherwise, also when there is nothing at the path. Found
// with stat, never by opening. With `inheritedPipes`, a pipe the runner
// was given as a descriptor (/dev/fd/3: a pipe, not a FIFO with a name)
// is no FIFO: it is open already, like standard output.
std::string UnsafeOutputKind(const std::string& path, bool inheritedPipes = true);

// Writes all of `text` to `fd` in as few writes as it takes (a short
// write is finished); 0, or the errno of the failure.
int WriteWhole(int fd, const std::string& text);

class EventLog {
 public:
  EventLog() = default;
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // "" writes nothing, "-" writes to `stdoutFd` (standard output, kept by
  // the runner for JSON alone, a pipe too), anything else is a file
  // (appended to) or a character device such as /dev/null. False with the
  // reason in `error` when the file cannot be opened, or is a FIFO or a
  // socket (refused without blocking).
  bool Open(const std::string& target, std::string& error, int stdoutFd = 1);
  bool enabled() const { return fd_ >= 0; }
  bool onStdout() const { return enabled() && !ownsFd_; }
  // Whether the events of every round are written (they are unless set off).
  void SetEveryRound(bool everyRound) { everyRound_ = everyRound; }
  // Whether an event of this kind is written; a caller may skip building
  // its fields otherwise.
  bool Wants(const char* name) const;
  // The kinds written once per round of a device, or more often.
  static bool IsRoundEvent(const char* name);

  // Writes {"event": name, "time": ..., fields...}.
  void Emit(const char* name, const Json::Value& fields = Json::Value(Json::objectValue));

  uint64_t lost() const { return health_.lost(); }

  // One-line JSON text of a value, UTF-8 unescaped.
  static std::string Line(const Json::Value& value);
  // Local time with milliseconds and the offset from UTC (ISO 8601),
  // e.g. 2024-03-05T07:04:09.120+08:00.
  static std::string Now();

 private:
  int fd_ = -1;
  bool ownsFd_ = false;
  bool everyRound_ = true;
  OutputHealth health_{"event log"};
  std::mutex mutex_;  // Emit
};

}  // namespace korvane::runner
