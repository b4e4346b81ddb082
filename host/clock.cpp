/*
 * Reads wall time from the system or from a stored pair of readings, which one mutex guards
 * together with the flag that chooses between them. The lock is released before the system is
 * asked.
 */
#include "host/clock.h"

namespace host {

boost::posix_time::ptime Clock::LocalTime() {
  return boost::posix_time::microsec_clock::local_time();
}

std::time_t Clock::EpochSeconds() { return std::time(nullptr); }

boost::posix_time::ptime SettableClock::LocalTime() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frozen_) return local_;
  }
  return Clock::LocalTime();
}

std::time_t SettableClock::EpochSeconds() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frozen_) return epoch_;
  }
  return Clock::EpochSeconds();
}

void SettableClock::Set(const boost::posix_time::ptime& local, std::time_t epoch) {
  std::lock_guard<std::mutex> lock(mutex_);
  frozen_ = true;
  local_ = local;
  epoch_ = epoch;
}

// On a clock that is not frozen the shift shows in no reading, and the next Set overwrites it.
void SettableClock::Advance(long seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  local_ += boost::posix_time::seconds(seconds);
  epoch_ += seconds;
}

void SettableClock::UseSystem() {
  std::lock_guard<std::mutex> lock(mutex_);
  frozen_ = false;
}

bool SettableClock::IsFrozen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frozen_;
}

}  // namespace host
