// Control calls for a device, posted from any thread and carried out in
// order on the one thread that drives the device, between two of its Modbus
// exchanges. Everything that touches a device (responses, rounds, control
// codes, value queries, reads of the document whose address code 803 hands
// out) runs on that thread, so none of it races with a round in progress.
#pragma once

#include "host/framework.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>

namespace host {

class HOST_API ControlQueue {
 public:
  void Post(std::function<void()> call);

  // Posts `f` and returns a future of its result (or of its exception).
  template <class F>
  auto Call(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    Post([task] { (*task)(); });
    return result;
  }

  // Device thread: runs the calls posted so far; returns how many ran.
  size_t RunAll();
  // Device thread: returns at `deadline`, when a call is posted, or when
  // Wake() is called.
  void WaitUntil(std::chrono::steady_clock::time_point deadline);
  void Wake();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
  bool woken_ = false;
};

}  // namespace host
