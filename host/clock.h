// The host's one clock. Production reads the system clock; tests set it.
#pragma once

#include "host/framework.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdint>
#include <ctime>

namespace host {

class HOST_API Clock {
 public:
  // Local wall-clock time, microsecond resolution.
  static boost::posix_time::ptime LocalTime();
  // Seconds since the epoch, as time() returns them.
  static std::time_t EpochSeconds();

  // Test control: freeze the clock at a local time and an epoch value.
  static void Set(const boost::posix_time::ptime& local, std::time_t epoch);
  // Moves a frozen clock forward by whole seconds (both readings).
  static void Advance(long seconds);
  // Back to the system clock.
  static void UseSystem();
  static bool IsFrozen();
};

}  // namespace host
