// Test support: a misbehaving Modbus RTU slave of raw frames on a
// pseudo-terminal. Every read answer carries the serial number of the
// request it answers in each of its registers, so a published record shows,
// block by block, which request each block came from. Faults are set per
// request serial; each is carried out on the line with its own timing (the
// only waits in the tests that use it).
#pragma once

#include "tools/sim/pty.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

struct HostileFault {
  enum class Kind {
    None,
    Duplicate,     // the answer, twice back to back
    LateBusy,      // the answer after delayMs; requests meanwhile are ignored
    LateQueue,     // the answer after delayMs; requests meanwhile are answered after it
    Dribble,       // the answer one byte every delayMs
    Exception,     // an exception answer with `code`
    ByteCountOff,  // a read answer whose byte count is `code` too large (data and CRC as usual)
    Noise,         // bytes that form no frame, one every 2 ms for delayMs, no answer
    EchoRegister,  // a write echo naming the next register
    EchoValue,     // a write echo with the value + 1
    EchoFunction,  // a whole answer with another function code
  };
  Kind kind = Kind::None;
  int delayMs = 0;
  int code = 0;
};

struct HostileRequest {
  uint32_t serial = 0;
  uint8_t function = 0;
  uint16_t start = 0, count = 0;  // count: the value for function 6
  bool answered = false;
};

class HostileMeter {
 public:
  explicit HostileMeter(std::map<uint32_t, HostileFault> faults, uint8_t slave = 1);
  ~HostileMeter();
  HostileMeter(const HostileMeter&) = delete;
  HostileMeter& operator=(const HostileMeter&) = delete;

  const std::string& path() const { return pty_.slavePath(); }
  std::vector<HostileRequest> Requests() const;
  // Waits until `n` requests have come; false after `limit`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds limit);

 private:
  using Clock = std::chrono::steady_clock;
  void Serve();
  void Handle(const uint8_t* frame, size_t length, Clock::time_point now);
  void Schedule(Clock::time_point at, std::vector<uint8_t> bytes);

  sim::Pty pty_;
  std::map<uint32_t, HostileFault> faults_;
  uint8_t slave_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<HostileRequest> requests_;
  std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> out_;
  Clock::time_point busyUntil_{};
  bool queueing_ = false;
};

}  // namespace korvane::test
