/*
 * Hands calls from other threads to the device thread through a mutex-guarded queue. A Wake that
 * comes before WaitUntil is kept in woken_ and ends that wait at once.
 */
#include "host/control_queue.h"

namespace host {

void ControlQueue::Post(std::function<void()> call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  cv_.notify_all();
}

size_t ControlQueue::RunAll() {
  size_t ran = 0;
  for (;;) {
    std::function<void()> call;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (calls_.empty()) return ran;
      call = std::move(calls_.front());
      calls_.pop_front();
    }
    // Runs without the lock, so a call may Post another; this same loop then runs that one too.
    call();
    ++ran;
  }
}

void ControlQueue::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_until(lock, deadline, [&] { return !calls_.empty() || woken_; });
  woken_ = false;
}

void ControlQueue::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  cv_.notify_all();
}

}  // namespace host
