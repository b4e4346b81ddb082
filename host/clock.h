// Wall clocks of the host. `Clock` reads the system's; a `SettableClock`
// belongs to one controller, which hands its time to the devices it serves:
// tests and the history decoder set it to a fixed time without touching
// any other controller in the process.
#pragma once

#include "host/framework.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <ctime>
#include <mutex>

namespace host {

class HOST_API Clock {
 public:
  // Local wall-clock time, microsecond resolution.
  static boost::posix_time::ptime LocalTime();
  // Seconds since the epoch, as time() returns them.
  static std::time_t EpochSeconds();
};

// The system clock until it is set; thread-safe.
class HOST_API SettableClock {
 public:
  boost::posix_time::ptime LocalTime() const;
  std::time_t EpochSeconds() const;

  // Freezes the clock at a local time and an epoch value.
  void Set(const boost::posix_time::ptime& local, std::time_t epoch);
  // Moves a frozen clock forward by whole seconds (both readings).
  void Advance(long seconds);
  // Back to the system clock.
  void UseSystem();
  bool IsFrozen() const;

 private:
  mutable std::mutex mutex_;
  bool frozen_ = false;
  boost::posix_time::ptime local_;
  std::time_t epoch_ = 0;
};

}  // namespace host
