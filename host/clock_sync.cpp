/*
 * Answers two questions about the wall clock: whether a time service has marked it synchronised,
 * and whether it jumped. Take compares the gap between wall and steady time with the one stored
 * for the key and with the one from the last check of any key, then replaces both under one mutex.
 */
#include "host/clock_sync.h"

#include <sys/stat.h>

namespace host {

const char* ClockSyncName(ClockSync sync) {
  switch (sync) {
    case ClockSync::Yes:
      return "yes";
    case ClockSync::No:
      return "no";
    case ClockSync::Unknown:
      break;
  }
  return "unknown";
}

ClockSync ReadClockSync(const std::string& flagFile) {
  struct stat st {};
  if (::stat(flagFile.c_str(), &st) == 0) return ClockSync::Yes;
  const size_t slash = flagFile.rfind('/');
  // A bare file name, or a file directly under the root, gives no folder to judge by.
  if (slash == std::string::npos || slash == 0) return ClockSync::Unknown;
  const std::string folder = flagFile.substr(0, slash);
  if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ClockSync::No;
  return ClockSync::Unknown;
}

ClockStepWatch::ClockStepWatch(Wall wall, Steady steady)
    : wall_(wall ? std::move(wall) : Wall([] { return std::chrono::system_clock::now(); })),
      steady_(steady ? std::move(steady)
                     : Steady([] { return std::chrono::steady_clock::now(); })) {}

std::optional<int64_t> ClockStepWatch::StepMs(const Reading& before, const Reading& now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto step = now.offset - before.offset;
  const auto elapsed = now.steady - before.steady;
  // 500 ppm of the time between the two readings.
  const auto slew = duration_cast<std::chrono::nanoseconds>(elapsed) / 2000;
  const auto allowed = std::chrono::nanoseconds(kTolerance) + slew;
  // After 60 s the allowance is 1000 ms plus 30 ms, so an offset change of 1030 ms is no step and
  // 1100 ms is one.
  if (step <= allowed && step >= -allowed) return std::nullopt;
  return duration_cast<milliseconds>(step).count();
}

ClockStepWatch::Check ClockStepWatch::Take(uint32_t key) {
  Reading now;
  const auto wall = wall_();
  now.steady = steady_();
  // This difference stays put while both clocks run alike, so a change in it is the step itself.
  now.offset = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()) -
               std::chrono::duration_cast<std::chrono::nanoseconds>(now.steady.time_since_epoch());
  Check check;
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto it = last_.find(key); it != last_.end()) {
    if (const auto ms = StepMs(it->second, now)) {
      check.stepped = true;
      check.stepMs = *ms;
    }
  }
  // Every key's check moves the common reading on, so the first key to
  // check after a step is the one that reports it.
  if (const auto ms = any_ ? StepMs(*any_, now) : std::nullopt) {
    check.report = true;
    ++steps_;
    // A key's first check can still report, with stepped false; stepMs then comes from the common
    // reading.
    if (!check.stepped) check.stepMs = *ms;
  }
  any_ = now;
  last_[key] = now;
  return check;
}

uint64_t ClockStepWatch::steps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return steps_;
}

}  // namespace host
