// The line loop: each line on a thread of its own polls its devices in
// rounds, waits for the next round, keeps each meter's online state and
// health, and
// carries out control calls between two exchanges, never during one.
// Exchange() is the one place where a device meets the line.
#pragma once

#include "host/modbus_driver.h"
#include "tools/runner/clock_watch.h"
#include "tools/runner/console.h"
#include "tools/runner/history_writer.h"
#include "tools/runner/round_observer.h"
#include "tools/runner/runner_options.h"
#include "tools/runner/site_file.h"
#include "tools/runner/site_lines.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace korvane::runner {

class LineLoop {
 public:
  LineLoop(const RunnerOptions& options, const site::Site& site, Console& console,
           const std::vector<RoundObserver*>& observers, const std::atomic<bool>& stop,
           ClockWatch& clock)
      : options_(options),
        site_(site),
        console_(console),
        observers_(observers),
        stop_(stop),
        clock_(clock) {}

  // One line's rounds on the calling thread, until they are done, a stop
  // comes or the line is retired.
  void RunLine(Line& line) { Loop(line); }

  // Counts a try of the line's current device; a failed one is reported as
  // an "error" event, and ends the device's round when it is the last.
  void OnExchange(Line& line, const host::Exchange& exchange);

  // Before the first round: the device's last saved record goes back in
  // through LoadFromCache, as the controller does after a restart.
  void ReloadFromHistory(Line& line, Device& d, HistoryWriter& history);

 private:
  using Clock = std::chrono::steady_clock;

  void Loop(Line& line);
  bool WaitForNextRound(Line& line, Clock::time_point start);
  bool RunRound(Line& line, Device& d);
  bool Exchange(Line& line, Device& d);
  // A call into the plug-in; one that throws is counted, reported, and
  // ends the round.
  bool Guarded(Device& d, const char* what, const std::function<void()>& call);

  void ReportRound(Line& line, Device& d, uint64_t round, bool completed, double ms);
  void SayRound(Line& line, const Device& d, uint64_t round, bool completed, double ms);
  void TellObservers(Line& line, Device& d, bool completed, double ms);
  void ReportOnline(Line& line, Device& d, bool completed);
  void ReportHealth(Line& line, Device& d, bool completed);
  void ReportDeviceStats(Line& line, Device& d);
  void NoteNoAnswer(Line& line, Device& d);
  void CheckClock(Line& line, Device& d);
  void NoteSlowRound(Line& line, Clock::time_point start);

  // The calls into a device between rounds (device_calls.cpp).
  void DumpDocument(Line& line, Device& d);
  void WriteRegister(Line& line, Device& d);
  int32_t WriteStatus(Line& line, Device& d);
  void ReportWrite(Line& line, const Device& d, int32_t status);

  const RunnerOptions& options_;
  const site::Site& site_;
  Console& console_;
  const std::vector<RoundObserver*>& observers_;
  const std::atomic<bool>& stop_;
  ClockWatch& clock_;
};

}  // namespace korvane::runner
