#include "host/clock.h"

#include <atomic>
#include <mutex>

namespace host {
namespace {

std::mutex g_mutex;
bool g_frozen = false;
boost::posix_time::ptime g_local;
std::time_t g_epoch = 0;

}  // namespace

boost::posix_time::ptime Clock::LocalTime() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_frozen) return g_local;
  }
  return boost::posix_time::microsec_clock::local_time();
}

std::time_t Clock::EpochSeconds() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_frozen) return g_epoch;
  }
  return std::time(nullptr);
}

void Clock::Set(const boost::posix_time::ptime& local, std::time_t epoch) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_frozen = true;
  g_local = local;
  g_epoch = epoch;
}

void Clock::Advance(long seconds) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_local += boost::posix_time::seconds(seconds);
  g_epoch += seconds;
}

void Clock::UseSystem() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_frozen = false;
}

bool Clock::IsFrozen() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_frozen;
}

}  // namespace host
