/*
 * Plays a Modbus meter on a pseudo-terminal that misbehaves at chosen requests, counted from 1.
 * One thread runs Serve, which cuts the incoming bytes into frames and passes them to Handle;
 * Handle logs the request, builds the answer with its fault and queues it through Schedule, and
 * Serve writes it when due. The request log is shared with the test's thread under the mutex,
 * while the output queue and the busy state belong to the serving thread.
 */
#include "tests/tools/hostile_meter.h"

#include "base/words.h"

#include "host/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

namespace korvane::test {
namespace {

void Put16(std::vector<uint8_t>& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v >> 8));
  f.push_back(static_cast<uint8_t>(v));
}
std::vector<uint8_t> WithCrc(std::vector<uint8_t> f) {
  // The checksum goes out low byte first, unlike the register words, which go high byte first.
  const uint16_t crc = ModbusCrc16(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

}  // namespace

HostileMeter::HostileMeter(std::map<uint32_t, HostileFault> faults, uint8_t slave)
    : faults_(std::move(faults)), slave_(slave) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
  // Started last, because Serve uses the pipe at once.
  thread_ = std::thread([this] { Serve(); });
}

HostileMeter::~HostileMeter() {
  const char byte = 1;
  // The byte wakes poll, so the thread returns and can be joined. The descriptors are closed after
  // that, when nobody polls them any more.
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
  thread_.join();
  for (int fd : wake_) ::close(fd);
}

std::vector<HostileRequest> HostileMeter::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

// Counts requests that went unanswered too, and returns false if the limit passes first.
bool HostileMeter::WaitForRequests(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

void HostileMeter::Schedule(Clock::time_point at, std::vector<uint8_t> bytes) {
  // Output goes out in order: nothing overtakes what is scheduled before it.
  if (!out_.empty()) at = std::max(at, out_.back().first);
  out_.emplace_back(at, std::move(bytes));
}

void HostileMeter::Serve() {
  std::vector<uint8_t> in;
  for (;;) {
    // With nothing queued, poll waits without limit. Otherwise the wait is rounded up to whole
    // milliseconds, as rounding 0.4 ms down to 0 would make the loop spin.
    int timeout = -1;
    const Clock::time_point now = Clock::now();
    if (!out_.empty())
      timeout = static_cast<int>(std::max<int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(out_.front().first - now).count()));
    pollfd fds[2] = {{pty_.master(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0) continue;
    if (fds[1].revents) return;
    while (!out_.empty() && out_.front().first <= Clock::now()) {
      const std::vector<uint8_t>& b = out_.front().second;
      [[maybe_unused]] ssize_t n = ::write(pty_.master(), b.data(), b.size());
      out_.pop_front();
    }
    if (fds[0].revents & POLLIN) {
      uint8_t buf[512];
      const ssize_t n = ::read(pty_.master(), buf, sizeof buf);
      if (n > 0) in.insert(in.end(), buf, buf + n);
    }
    // Whole request frames, resynchronising on a byte that starts none.
    while (in.size() >= 8) {
      // Function 0x10 carries its data length in byte 6: one register means 2 data bytes and 9 + 2
      // = 11 in all.
      const size_t length = in[1] == 0x10 ? 9u + in[6] : 8u;
      if (in.size() < length) break;
      if (ModbusCrc16(in.data(), length - 2) == (in[length - 2] | (in[length - 1] << 8))) {
        Handle(in.data(), length, Clock::now());
        in.erase(in.begin(), in.begin() + static_cast<long>(length));
      } else {
        in.erase(in.begin());
      }
    }
  }
}

void HostileMeter::Handle(const uint8_t* req, size_t, Clock::time_point now) {
  if (req[0] != slave_) return;
  HostileRequest r;
  const uint8_t function = req[1];
  r.function = function;
  r.start = Be16(req + 2);
  r.count = Be16(req + 4);
  HostileFault fault;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    r.serial = static_cast<uint32_t>(requests_.size() + 1);
    auto it = faults_.find(r.serial);
    if (it != faults_.end()) fault = it->second;
    const bool busy = now < busyUntil_;
    r.answered = !(busy && !queueing_);
    // Logged even when the meter is busy, so a test can see what was sent too early.
    requests_.push_back(r);
  }
  arrived_.notify_all();
  if (!r.answered) return;  // a busy meter does not hear it
  using Kind = HostileFault::Kind;
  std::vector<uint8_t> f = {slave_, function};
  if (fault.kind == Kind::Exception) {
    f[1] = static_cast<uint8_t>(function | 0x80);
    f.push_back(static_cast<uint8_t>(fault.code));
  } else if (function == 0x03) {
    const int extra = fault.kind == Kind::ByteCountOff ? fault.code : 0;
    f.push_back(static_cast<uint8_t>(2 * r.count + extra));
    // Every register holds the request's number, which shows which request an answer belongs to.
    for (uint16_t i = 0; i < r.count; ++i) Put16(f, static_cast<uint16_t>(r.serial));
  } else {
    uint16_t address = r.start, value = r.count;
    if (fault.kind == Kind::EchoRegister) ++address;
    if (fault.kind == Kind::EchoValue) ++value;
    if (fault.kind == Kind::EchoFunction) f[1] = function == 0x06 ? 0x10 : 0x06;
    Put16(f, address);
    Put16(f, value);
  }
  // The checksum is computed after the fault is put in, so the frame is intact and just its
  // content is wrong.
  std::vector<uint8_t> frame = WithCrc(std::move(f));
  const auto ms = std::chrono::milliseconds(fault.delayMs);
  switch (fault.kind) {
    case Kind::Duplicate: {
      std::vector<uint8_t> twice = frame;
      twice.insert(twice.end(), frame.begin(), frame.end());
      Schedule(now, std::move(twice));
      break;
    }
    case Kind::LateBusy:
    case Kind::LateQueue:
      busyUntil_ = now + ms;
      // When queueing, later requests are answered after the late one; otherwise they go unheard
      // until the delay is over.
      queueing_ = fault.kind == Kind::LateQueue;
      Schedule(now + ms, std::move(frame));
      break;
    case Kind::Dribble:
      for (size_t i = 0; i < frame.size(); ++i)
        Schedule(now + ms * static_cast<int>(i), {frame[i]});
      break;
    case Kind::Noise:
      // Replaces the answer with a byte every 2 ms: a delay of 10 gives five bytes, beginning
      // 0xA5, 0xA7, 0xA1.
      for (int t = 0; t < fault.delayMs; t += 2)
        Schedule(now + std::chrono::milliseconds(t), {static_cast<uint8_t>(0xA5 ^ (t & 0xFF))});
      break;
    default:
      Schedule(now, std::move(frame));
  }
}

}  // namespace korvane::test
