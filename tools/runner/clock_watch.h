// The runner's view of the wall clock: whether the system's time service
// says it is synchronised, and its steps between a device's rounds
// (host/clock_sync.h). Both sources can be replaced before the run, so a
// test can step the wall clock and point the flag file elsewhere.
#pragma once

#include "host/clock_sync.h"

#include <memory>
#include <string>

namespace korvane::runner {

class ClockWatch {
 public:
  struct Sources {
    host::ClockStepWatch::Wall wall;      // the system clock when null
    host::ClockStepWatch::Steady steady;  // the monotonic clock when null
    std::string flagFile = host::kTimesyncFlag;
  };

  ClockWatch() { Use(Sources{}); }
  // Before the line threads start.
  void Use(Sources sources) {
    flagFile_ = std::move(sources.flagFile);
    steps_ =
        std::make_unique<host::ClockStepWatch>(std::move(sources.wall), std::move(sources.steady));
  }

  // Read afresh at each call: a stat() of the flag file and its folder.
  host::ClockSync Sync() const { return host::ReadClockSync(flagFile_); }
  // At the start of a device's round.
  host::ClockStepWatch::Check RoundStarts(uint32_t dataId) { return steps_->Take(dataId); }
  uint64_t steps() const { return steps_->steps(); }

 private:
  std::string flagFile_;
  std::unique_ptr<host::ClockStepWatch> steps_;
};

// "synchronised", "not synchronised", "synchronisation unknown".
inline const char* ClockSyncWords(host::ClockSync sync) {
  switch (sync) {
    case host::ClockSync::Yes:
      return "synchronised";
    case host::ClockSync::No:
      return "not synchronised";
    case host::ClockSync::Unknown:
      break;
  }
  return "synchronisation unknown";
}

}  // namespace korvane::runner
