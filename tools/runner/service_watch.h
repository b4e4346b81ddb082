// The runner as a notify service: READY=1 once the lines are set up,
// STATUS= with the meters' state and the clock's whenever one changes (the
// clock's is looked at every 30 s), STOPPING=1 when a stop
// begins, RELOADING=1 and READY=1 around a reload, and WATCHDOG=1 at half
// the manager's watchdog period while every line is alive.
//
// A line is alive unless one try of an exchange has been on it for more
// than twice what a try may take: the answer timeout, the settle time
// after a failure, the pause, and 512 characters at the line speed (the
// longest request and answer). A meter that does not answer ends its try
// at the timeout; a try that goes on is a thread that hangs, and without
// the pings the service manager restarts the service.
#pragma once

#include "tools/runner/clock_watch.h"
#include "tools/runner/console.h"
#include "tools/runner/round_observer.h"
#include "tools/runner/service_notify.h"
#include "tools/runner/site_lines.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::runner {

// What one try of an exchange may take on the line.
std::chrono::milliseconds TryBudget(const Line& line);

// "4 meters: 3 online, 1 offline (1205: no answer)", "1 meter: online".
struct MeterStatus {
  MeterState state = MeterState::Unknown;
  std::string why;  // offline: what the last round ended on
};
std::string StatusText(const std::map<uint32_t, MeterStatus>& meters);
// StatusText and "; clock synchronised" (or "not synchronised",
// "synchronisation unknown").
std::string StatusText(const std::map<uint32_t, MeterStatus>& meters, host::ClockSync clock);

class ServiceWatch : public RoundObserver {
 public:
  explicit ServiceWatch(Console& console) : console_(console) {}
  ~ServiceWatch() override { Finish(); }

  bool enabled() const { return notifier_.enabled(); }

  // After set-up, before the first round: READY=1 and the first STATUS=,
  // and the watch's thread, which also says STOPPING=1 once `stopFd` is
  // readable. With `clock` (not owned), the status says its state too.
  void Start(const Lines& lines, int stopFd, const ClockWatch* clock = nullptr);
  // STOPPING=1 (once) and the thread's end.
  void Finish();

  // Around a reload of the site.
  void Reloading();
  void Reloaded();

  void OnOnline(uint32_t dataId, size_t line, bool online) override;

  // Held while the list of lines changes (a reload): the watch's thread
  // and the lines' own read it.
  std::mutex& linesMutex() { return linesMutex_; }

 private:
  void Watch(int stopFd);
  bool LinesAlive();
  void Stopping();
  void SendStatus();

  Console& console_;
  ServiceNotifier notifier_;
  const Lines* lines_ = nullptr;
  std::mutex linesMutex_;  // *lines_
  std::mutex mutex_;       // meters_ and the status sent
  std::map<uint32_t, MeterStatus> meters_;
  const ClockWatch* clock_ = nullptr;
  host::ClockSync clockSaid_ = host::ClockSync::Unknown;
  std::atomic<bool> stopping_{false};
  std::map<size_t, bool> stuckSaid_;  // the watch thread's own
  int quit_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace korvane::runner
