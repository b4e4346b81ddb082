// Whether the wall clock can be trusted: what the system's time service
// says of its synchronisation, and steps of the wall clock against the
// monotonic one between two readings.
//
// The state comes from systemd-timesyncd's flag file, which it creates
// once the clock is synchronised and which its runtime folder holds while
// it runs. Asking the kernel (adjtimex) would need the clock system calls
// that the service's ProtectClock= takes away, and timedated over D-Bus
// would add libsystemd and the system bus to the runner for the same
// answer; so without timesyncd the state is unknown.
#pragma once

#include "host/framework.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace host {

enum class ClockSync : uint8_t { Unknown, Yes, No };
HOST_API const char* ClockSyncName(ClockSync sync);  // "unknown", "yes", "no"

inline constexpr const char kTimesyncFlag[] = "/run/systemd/timesync/synchronized";

// Yes when `flagFile` exists; no when only its folder does (the time
// service runs and has not synchronised); unknown otherwise.
HOST_API ClockSync ReadClockSync(const std::string& flagFile = kTimesyncFlag);

// Finds steps of the wall clock: between two checks of one key (a device's
// rounds) the wall clock must move as the monotonic one does, within a
// second and what a slewing time service may take (500 ppm). Thread-safe.
class HOST_API ClockStepWatch {
 public:
  using Wall = std::function<std::chrono::system_clock::time_point()>;
  using Steady = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::milliseconds kTolerance{1000};

  // The system's clocks unless others are given.
  explicit ClockStepWatch(Wall wall = nullptr, Steady steady = nullptr);

  struct Check {
    // The wall clock stepped since the key's last check, by `stepMs`
    // (positive: forward), beyond the tolerance.
    bool stepped = false;
    // The first check of any key since a step: the one that reports it, so
    // that a step is reported once however many keys see it.
    bool report = false;
    int64_t stepMs = 0;
  };
  // The first check of a key never steps.
  Check Take(uint32_t key);
  // Steps reported (Check::report) so far.
  uint64_t steps() const;

 private:
  // Wall minus steady, read now; and the steady reading.
  struct Reading {
    std::chrono::nanoseconds offset{0};
    std::chrono::steady_clock::time_point steady;
  };
  static std::optional<int64_t> StepMs(const Reading& before, const Reading& now);

  Wall wall_;
  Steady steady_;
  mutable std::mutex mutex_;
  std::map<uint32_t, Reading> last_;
  std::optional<Reading> any_;  // the last check of any key
  uint64_t steps_ = 0;
};

}  // namespace host
