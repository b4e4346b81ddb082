#include "host/rtu_transport.h"

#include <modbus/modbus-rtu.h>
#include <modbus/modbus.h>

#include "host/port_lock.h"
#include "host/rtu_frame.h"

#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace host {
namespace {

using Clock = RtuTransport::Clock;

// The longest pause waited on the line alone, without watching the stop.
constexpr Clock::duration kShortPauseMax = std::chrono::milliseconds(20);

double CharacterMs(const RtuSettings& s) {
  return 1000.0 * BitsPerCharacter(s) / std::max(1, s.baud);
}

Clock::duration Ms(double ms) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

int ElapsedMs(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void NotSentStopping(TransportResult& r, const ModbusRequest& request) {
  r.error = TransportError::Stopped;
  r.detail = RequestText(request) + ": not sent, the program is stopping";
}

}  // namespace

bool IsSupportedBaud(int baud) {
  static const int kRates[] = {1200,   2400,   4800,   9600,   19200,  38400, 57600,
                               115200, 230400, 460800, 500000, 576000, 921600};
  return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

int BitsPerCharacter(int dataBits, char parity, int stopBits) {
  return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits;
}

int BitsPerCharacter(const RtuSettings& s) {
  return BitsPerCharacter(s.dataBits, s.parity, s.stopBits);
}

int SettleMs(const RtuSettings& s) {
  if (s.settleMs >= 0) return s.settleMs;
  return std::max(20, static_cast<int>(std::ceil(kRtuMaxFrame * CharacterMs(s))));
}

namespace {

int ByteTimeout(int responseTimeoutMs, int byteTimeoutMs, double charMs) {
  const int responseMs = std::max(1, responseTimeoutMs);
  if (byteTimeoutMs >= 0) return std::max(1, byteTimeoutMs);
  return std::min(responseMs, std::max(50, static_cast<int>(std::ceil(10 * charMs))));
}

int PauseMs(int pauseMs, double charMs) {
  return pauseMs >= 0 ? pauseMs : std::max(2, static_cast<int>(std::ceil(3.5 * charMs)));
}

}  // namespace

int ByteTimeoutMs(const RtuSettings& s) {
  return ByteTimeout(s.responseTimeoutMs, s.byteTimeoutMs, CharacterMs(s));
}

namespace {

int DeadlineMs(int responseTimeoutMs, double charMs, int byteTimeoutMs, int bytes) {
  return std::max(1, responseTimeoutMs) + static_cast<int>(std::ceil(bytes * charMs)) +
         byteTimeoutMs;
}

}  // namespace

int ExchangeDeadlineMs(const RtuSettings& s, int requestBytes, int answerBytes) {
  return DeadlineMs(s.responseTimeoutMs, CharacterMs(s), ByteTimeoutMs(s),
                    requestBytes + answerBytes);
}

namespace {

// "2.5 s" below ten of a unit, "42 s" from there on.
std::string InUnit(double value, const char* unit) {
  char text[32];
  const double tenths = std::round(value * 10.0) / 10.0;
  if (tenths >= 10.0 || tenths == std::floor(tenths))
    std::snprintf(text, sizeof text, "%.0f %s", std::round(value), unit);
  else
    std::snprintf(text, sizeof text, "%.1f %s", tenths, unit);
  return text;
}

std::string Count(uint64_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

std::string DurationText(std::chrono::steady_clock::duration d) {
  const double ms = std::max(0.0, std::chrono::duration<double, std::milli>(d).count());
  if (ms < 999.5) return std::to_string(std::lround(ms)) + " ms";
  if (ms < 59500.0) return InUnit(ms / 1000.0, "s");
  if (ms < 3570000.0) return InUnit(ms / 60000.0, "min");
  return InUnit(ms / 3600000.0, "h");
}

RtuTransport::RtuTransport(RtuSettings settings)
    : responseTimeoutMs_(settings.responseTimeoutMs),
      settings_(std::move(settings)),
      charMs_(CharacterMs(settings_)),
      pauseSetting_(settings_.pauseMs),
      byteTimeoutMs_(ByteTimeoutMs(settings_)),
      pauseMs_(PauseMs(settings_.pauseMs, charMs_)) {}

void RtuTransport::Retime(int responseTimeoutMs, int pauseMs) {
  responseTimeoutMs_ = responseTimeoutMs;
  pauseSetting_ = pauseMs;
  byteTimeoutMs_ = ByteTimeout(responseTimeoutMs, settings_.byteTimeoutMs, charMs_);
  pauseMs_ = pauses_ ? PauseMs(pauseMs, charMs_) : 0;
}

void RtuTransport::NoPause() {
  pauses_ = false;
  pauseMs_ = 0;
  if (settings_.settleMs < 0) settings_.settleMs = 0;
}

namespace {

// What gives access to a port that refused it: the group that owns it
// (dialout on Debian) when that group may read and write it.
std::string AccessHint(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) return "";
  if ((st.st_mode & S_IRGRP) == 0 || (st.st_mode & S_IWGRP) == 0) return "";
  std::string name = std::to_string(st.st_gid);
  std::vector<char> buffer(16384);
  group g{};
  group* found = nullptr;
  if (::getgrgid_r(st.st_gid, &g, buffer.data(), buffer.size(), &found) == 0 && found)
    name = found->gr_name;
  return "; members of the group " + name + " may use it (usermod -aG " + name +
         " USER, then log in again)";
}

}  // namespace

RtuTransport::~RtuTransport() { Close(); }

void RtuTransport::Close() {
  if (ctx_ != nullptr) {
    modbus_close(ctx_);
    modbus_free(ctx_);
    ctx_ = nullptr;
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
}

std::string RtuTransport::CannotOpen(int err) const {
  std::string text = settings_.device + ": cannot open: " + std::strerror(err);
  if (err == EACCES) text += AccessHint(settings_.device);
  return text;
}

bool RtuTransport::Connect(std::string& reason, bool& inUse) {
  if (tcp()) return ConnectTcp(reason);
  // Another master's port is refused before libmodbus sets it up: that
  // would set the holder's line speed and flush its input.
  if (const pid_t holder = PortHolder(settings_.device); holder > 0) {
    inUse = true;
    reason = PortInUseText(settings_.device, holder);
    return false;
  }
  modbus_t* ctx = modbus_new_rtu(settings_.device.c_str(), settings_.baud, settings_.parity,
                                 settings_.dataBits, settings_.stopBits);
  if (ctx == nullptr) {
    reason = CannotOpen(errno);
    return false;
  }
  if (modbus_connect(ctx) != 0) {
    const int err = errno;
    modbus_free(ctx);
    // The holder set TIOCEXCL: it may be a program that takes no flock.
    inUse = err == EBUSY;
    reason =
        inUse ? PortInUseText(settings_.device, PortHolder(settings_.device)) : CannotOpen(err);
    return false;
  }
  const int fd = modbus_get_socket(ctx);
  if (!LockPort(fd, settings_.device, reason, &inUse)) {
    modbus_close(ctx);
    modbus_free(ctx);
    return false;
  }
  // Ports without RS-485 support refuse the mode; they are used as they are.
  rs485Active_ = settings_.rs485 && modbus_rtu_set_serial_mode(ctx, MODBUS_RTU_RS485) == 0;
  ctx_ = ctx;
  fd_ = fd;
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  // Whatever waited on the line belongs to nobody.
  modbus_flush(ctx_);
  return true;
}

namespace {

// A connection that has gone away unnoticed (a gateway switched off, a
// cable pulled) fails within about half a minute: keepalive probes after
// 10 s of silence, and unacknowledged data given up after 20 s.
void KeepAlive(int fd) {
  const int on = 1, idle = 10, interval = 5, count = 3, userTimeoutMs = 20000;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

}  // namespace

bool RtuTransport::ConnectTcp(std::string& reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(settings_.tcpPort);
  const int gai = ::getaddrinfo(settings_.tcpHost.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) {
    reason = settings_.device + ": cannot resolve " + settings_.tcpHost + ": " +
             (gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(gai));
    return false;
  }
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(1, settings_.connectTimeoutMs));
  int err = ETIMEDOUT;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int s =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      err = errno;
      continue;
    }
    int rc = ::connect(s, ai->ai_addr, ai->ai_addrlen);
    err = rc == 0 ? 0 : errno;
    while (err == EINPROGRESS || err == EINTR) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (ms <= 0) {
        err = ETIMEDOUT;
        break;
      }
      pollfd fds[2] = {{s, POLLOUT, 0}, {settings_.stopFd, POLLIN, 0}};
      rc = ::poll(fds, settings_.stopFd >= 0 ? 2 : 1, static_cast<int>(ms));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) {
        err = errno;
        break;
      }
      if ((settings_.stopFd >= 0 && (fds[1].revents & POLLIN)) || StopRequested()) {
        ::close(s);
        ::freeaddrinfo(found);
        stoppedConnecting_ = true;
        reason = settings_.device + ": not connected, the program is stopping";
        return false;
      }
      if (rc == 0) continue;
      socklen_t length = sizeof err;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &length) != 0) err = errno;
    }
    if (err == 0) {
      ::freeaddrinfo(found);
      KeepAlive(s);
      fd_ = s;
      return true;
    }
    ::close(s);
    if (Clock::now() >= deadline) break;
  }
  ::freeaddrinfo(found);
  reason = settings_.device + ": cannot connect: " +
           (err == ETIMEDOUT
                ? "no connection within " + std::to_string(settings_.connectTimeoutMs) + " ms"
                : std::string(std::strerror(err)));
  return false;
}

bool RtuTransport::SendOnStream(const uint8_t* frame, int length, const ModbusRequest& request,
                                TransportResult& r) {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(1, responseTimeoutMs_));
  int done = 0;
  while (done < length) {
    // Never SIGPIPE for a connection the other end closed: it is a port failure.
    const ssize_t n = ::send(fd_, frame + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      PortFailed(r, RequestText(request) + ": send", errno);
      return false;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {settings_.stopFd, POLLIN, 0}};
    const int rc = ms > 0 ? ::poll(fds, settings_.stopFd >= 0 ? 2 : 1, static_cast<int>(ms)) : 0;
    if (settings_.stopFd >= 0 && rc > 0 && (fds[1].revents & POLLIN)) {
      NotSentStopping(r, request);
      return false;
    }
    if (rc == 0) {
      PortFailed(r, RequestText(request) + ": send", ETIMEDOUT);
      return false;
    }
  }
  return true;
}

void RtuTransport::PortFailing(Clock::time_point t, const std::string& reason, bool inUse,
                               bool report) {
  if (!port_.failing) {
    port_ = PortState{};
    port_.failing = true;
    port_.since = t;
  }
  if (reason == port_.reason) return;
  port_.reason = reason;
  port_.inUse = inUse;
  if (!report || !onPortReport) return;
  PortReport failed;
  failed.inUse = inUse;
  failed.text = reason;
  onPortReport(failed);
}

bool RtuTransport::OpenNow(Clock::time_point t, bool report) {
  ++counters_.openAttempts;
  std::string reason;
  bool inUse = false;
  stoppedConnecting_ = false;
  if (!Connect(reason, inUse)) {
    // A connect given up for the stop says nothing and waits for nothing.
    if (stoppedConnecting_) return false;
    reopenWaitMs_ = reopenWaitMs_ == 0 ? settings_.reopenFirstMs
                                       : std::min(settings_.reopenMaxMs, reopenWaitMs_ * 2);
    nextOpen_ = t + std::chrono::milliseconds(reopenWaitMs_);
    PortFailing(t, reason, inUse, report);
    ++port_.attempts;
    port_.nextAttempt = nextOpen_;
    return false;
  }
  ++opens_;
  reopenWaitMs_ = 0;
  const PortState failed = std::exchange(port_, PortState{});
  if (failed.failing && onPortReport) {
    PortReport back;
    back.worksAgain = true;
    back.attempts = failed.attempts + 1;
    back.over = t - failed.since;
    back.text = settings_.device + " works again after " + Count(back.attempts, "attempt") +
                " over " + DurationText(back.over);
    onPortReport(back);
  }
  return true;
}

bool RtuTransport::Open(std::string& error, bool& inUse) {
  inUse = false;
  if (fd_ >= 0 || OpenNow(now(), false)) return true;
  error = port_.reason;
  inUse = port_.inUse;
  return false;
}

// A port in use says just that; a port that cannot be opened says when it
// is tried again.
std::string RtuTransport::OpenFailureText(long long waitMs) const {
  if (port_.inUse) return port_.reason;
  return port_.reason + " (next attempt in " + std::to_string(waitMs) + " ms)";
}

bool RtuTransport::EnsureOpen(TransportResult& failure) {
  if (fd_ >= 0) return true;
  const Clock::time_point t = now();
  // A request a little before the wait ends is the poller's own period
  // falling just short of it: the attempt is made then, so the waits seen
  // are the growing ones (500, 1000, 2000 ms) and not their near misses.
  const auto slack = std::chrono::milliseconds(std::min(50, reopenWaitMs_ / 10));
  if (t + slack < nextOpen_) {
    failure.error = TransportError::Port;
    // The same form as the failed attempt, with the time still to wait.
    failure.detail =
        OpenFailureText(std::chrono::ceil<std::chrono::milliseconds>(nextOpen_ - t).count());
    return false;
  }
  failure.openAttempted = true;
  if (OpenNow(t, true)) return true;
  if (stoppedConnecting_) {
    failure.openAttempted = false;
    failure.error = TransportError::Stopped;
    failure.detail = settings_.device + ": not connected, the program is stopping";
    return false;
  }
  failure.error = TransportError::Port;
  failure.detail = OpenFailureText(reopenWaitMs_);
  return false;
}

void RtuTransport::PortFailed(TransportResult& result, const std::string& what, int err) {
  result.error = TransportError::Port;
  result.words.clear();
  result.detail = settings_.device + ": " + what + ": " + std::strerror(err);
  Close();
  // The first reopen is tried at the next request; backoff starts if it fails.
  reopenWaitMs_ = 0;
  nextOpen_ = now();
  PortFailing(nextOpen_, result.detail, false, true);
  port_.nextAttempt = nextOpen_;
}

bool RtuTransport::StopRequested() {
  if (settings_.stopFlag != nullptr) return settings_.stopFlag->load();
  if (settings_.stopFd < 0) return false;
  pollfd stop = {settings_.stopFd, POLLIN, 0};
  return ::poll(&stop, 1, 0) > 0 && (stop.revents & POLLIN) != 0;
}

RtuTransport::Wait RtuTransport::WaitReadable(Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    // Rounded up, so that a wait never ends just before its deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {settings_.stopFd, POLLIN, 0}};
    const int rc = ::poll(fds, settings_.stopFd >= 0 ? 2 : 1, ms > 0 ? static_cast<int>(ms) : 0);
    if (rc < 0) {
      if (errno == EINTR) {
        if (StopRequested()) return Wait::Stopped;
        continue;
      }
      return Wait::Failed;
    }
    if (settings_.stopFd >= 0 && (fds[1].revents & POLLIN)) return Wait::Stopped;
    // A hang-up comes first: a port that went away (an unplugged adapter, a
    // closed pseudo-terminal) may also report input that reads as 0 bytes
    // for ever, which would keep a wait for quiet busy without end.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      errno = fds[0].revents & POLLNVAL ? EBADF : EIO;
      // A connection's own error says what happened to it.
      int soError = 0;
      socklen_t length = sizeof soError;
      if (tcp() && ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &soError, &length) == 0 && soError)
        errno = soError;
      else if (tcp() && (fds[0].revents & POLLHUP))
        errno = ECONNRESET;
      return Wait::Failed;
    }
    if (fds[0].revents & POLLIN) return Wait::Readable;
    if (rc == 0 && Clock::now() >= deadline) return Wait::Timeout;
  }
}

long RtuTransport::Drain(int& err) {
  long total = 0;
  uint8_t buf[256];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      total += n;
      continue;
    }
    // A connection's end of stream: the other end closed it.
    if (n == 0 && tcp()) {
      err = ECONNRESET;
      return -1;
    }
    // A terminal in raw mode without a minimum reads 0 bytes when none wait.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return total;
    if (errno == EINTR) continue;
    err = errno;
    return -1;
  }
}

RtuTransport::Settled RtuTransport::Settle(Clock::time_point limit, uint64_t& discarded, int& err) {
  const Clock::duration quiet = std::chrono::milliseconds(SettleMs(settings_));
  Clock::time_point quietUntil = Clock::now() + quiet;
  for (;;) {
    if (quietUntil > limit) {
      // Not enough time left for a whole quiet spell.
      if (Clock::now() >= limit) return Settled::NotQuiet;
    }
    switch (WaitReadable(std::min(quietUntil, limit))) {
      case Wait::Readable: {
        const long n = Drain(err);
        if (n < 0) return Settled::Failed;
        discarded += static_cast<uint64_t>(n);
        counters_.discardedBytes += static_cast<uint64_t>(n);
        if (n > 0) quietUntil = Clock::now() + quiet;
        break;
      }
      case Wait::Timeout:
        if (Clock::now() >= quietUntil) return Settled::Quiet;
        if (Clock::now() >= limit) return Settled::NotQuiet;
        break;
      case Wait::Stopped:
        return Settled::Stopped;
      case Wait::Failed:
        err = errno;
        return Settled::Failed;
    }
  }
}

RtuTransport::AnswerTimes RtuTransport::Times(Clock::time_point sent, int requestBytes,
                                              int answerBytes) const {
  AnswerTimes t;
  t.firstByte = sent + Ms(std::max(1, responseTimeoutMs_) + requestBytes * charMs_);
  t.deadlineMs =
      DeadlineMs(responseTimeoutMs_, charMs_, byteTimeoutMs_, requestBytes + answerBytes);
  t.deadline = sent + std::chrono::milliseconds(t.deadlineMs);
  // A stream joins and splits frames: no gap between bytes is too long
  // short of the deadline.
  t.byteGap = tcp() ? t.deadline - sent : std::chrono::milliseconds(byteTimeoutMs_);
  return t;
}

bool RtuTransport::ReadToDeadline(uint8_t slave, const ModbusRequest& request, const AnswerTimes& t,
                                  uint8_t* b, int& have, bool& atDeadline, TransportResult& r) {
  int need = ExpectedAnswerLength(request);
  Clock::time_point lastByte{};
  for (;;) {
    const Clock::time_point until =
        have == 0 ? t.firstByte : std::min(lastByte + t.byteGap, t.deadline);
    const Wait w = WaitReadable(until);
    if (w == Wait::Stopped) {
      r.error = TransportError::Stopped;
      r.detail = RequestText(request) + ": given up, the program is stopping";
      return false;
    }
    if (w == Wait::Failed) {
      PortFailed(r, RequestText(request) + ": receive", errno);
      return false;
    }
    if (w == Wait::Timeout) {
      atDeadline = have > 0 && Clock::now() >= t.deadline;
      return true;
    }
    const ssize_t got = ::read(fd_, b + have, static_cast<size_t>(need - have));
    if (got == 0 && tcp()) {
      PortFailed(r, RequestText(request) + ": receive", ECONNRESET);
      return false;
    }
    if (got == 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      if (Clock::now() >= t.deadline) {
        atDeadline = have > 0;
        return true;
      }
      continue;
    }
    if (got < 0) {
      PortFailed(r, RequestText(request) + ": receive", errno);
      return false;
    }
    have += static_cast<int>(got);
    lastByte = Clock::now();
    // The frame's own header says how long it is.
    need = AnnouncedLength(slave, request, b, have);
    if (have >= need && have >= 2) return true;
    if (Clock::now() >= t.deadline) {
      atDeadline = true;
      return true;
    }
  }
}

TransportResult RtuTransport::Exchange(uint8_t slave, const ModbusRequest& request) {
  TransportResult r;
  uint8_t frame[kRtuMaxRequest + 2];
  const int length = EncodeRequest(slave, request, frame);
  Clock::time_point sent = Clock::now();
  if (tcp()) {
    const uint16_t crc = ModbusCrc16(frame, static_cast<size_t>(length));
    frame[length] = static_cast<uint8_t>(crc & 0xFF);
    frame[length + 1] = static_cast<uint8_t>(crc >> 8);
    if (!SendOnStream(frame, length + 2, request, r)) return r;
    // The answer timeout runs from the last byte written.
    sent = Clock::now();
  } else if (modbus_send_raw_request(ctx_, frame, length) < 0) {
    // libmodbus adds the CRC and drives the RS-485 direction where it must.
    PortFailed(r, RequestText(request) + ": send", errno);
    return r;
  }
  const AnswerTimes times = Times(sent, length + 2, ExpectedAnswerLength(request));
  uint8_t b[kRtuMaxFrame];
  int have = 0;
  AnswerEnd end;
  if (!ReadToDeadline(slave, request, times, b, have, end.atDeadline, r)) return r;
  end.deadlineMs = times.deadlineMs;
  end.timeoutMs = responseTimeoutMs_;
  return ClassifyAnswer(slave, request, b, have, end);
}

Clock::time_point RtuTransport::SettleLimit() const {
  return Clock::now() + std::chrono::milliseconds(std::max(1000, 4 * SettleMs(settings_)));
}

RtuTransport::PauseState RtuTransport::ShortPause() {
  // The time the pause between requests still needs (zero: none).
  Clock::duration left{};
  if (exchanged_)
    left =
        std::max(Clock::duration{}, lastExchangeEnd_ + std::chrono::milliseconds(pauseMs_) - now());
  PauseState p;
  // A short pause is one wait on the line alone: it wakes for less than a
  // wait on the line and the stop, and the pause is one wake-up per
  // request, most of a paced round's CPU. When it runs out with nothing
  // readable the line was quiet throughout; bytes that came end it early
  // and are read away by the discard, as before any request (the settle
  // follows). A stop is seen when it ends. A longer pause is left to
  // PauseOnLine.
  p.onLine = fd_ >= 0 && !pause && left > kShortPauseMax;
  if (p.onLine) {
    p.left = left;
  } else if (left > Clock::duration{} && pause) {
    // A pause that has passed already costs nothing.
    pause(left);
  } else if (left > Clock::duration{} && fd_ >= 0) {
    pollfd line = {fd_, POLLIN, 0};
    // Rounded up, so that the pause never ends short of its time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    p.quiet = ::poll(&line, 1, static_cast<int>(ms)) == 0;
  }
  return p;
}

bool RtuTransport::PauseOnLine(const ModbusRequest& request, PauseState& p, TransportResult& r) {
  const Clock::time_point end = Clock::now() + p.left;
  int err = 0;
  while (!p.quiet) {
    switch (WaitReadable(end)) {
      case Wait::Timeout:
        p.quiet = true;
        break;
      case Wait::Readable: {
        // Stray bytes: read away; the pause still runs to its end.
        const long n = Drain(err);
        if (n < 0) {
          PortFailed(r, RequestText(request) + ": receive", err);
          return false;
        }
        p.waiting += n;
        break;
      }
      case Wait::Stopped:
        NotSentStopping(r, request);
        return false;
      case Wait::Failed:
        PortFailed(r, RequestText(request) + ": receive", errno);
        return false;
    }
  }
  return true;
}

bool RtuTransport::DiscardWaiting(const ModbusRequest& request, const PauseState& p,
                                  TransportResult& r) {
  long waiting = p.waiting;
  // When a pause on the line ran out with nothing readable, nothing waits,
  // and the read that would find so is saved.
  if (!p.quiet) {
    int err = 0;
    const long n = Drain(err);
    if (n < 0) {
      PortFailed(r, RequestText(request) + ": receive", err);
      return false;
    }
    waiting += n;
  }
  r.discardedBytes += static_cast<uint64_t>(waiting);
  counters_.discardedBytes += static_cast<uint64_t>(waiting);
  if (waiting > 0) ++counters_.strayInputs;
  // The line must then be quiet before anything is sent.
  if (waiting == 0 && !settleNext_) return true;
  return SettleBeforeSend(request, r);
}

bool RtuTransport::SettleBeforeSend(const ModbusRequest& request, TransportResult& r) {
  int err = 0;
  const Clock::time_point start = Clock::now();
  switch (Settle(SettleLimit(), r.discardedBytes, err)) {
    case Settled::Quiet:
      break;
    case Settled::NotQuiet:
      ++counters_.neverQuiet;
      settleNext_ = true;
      lastExchangeEnd_ = now();
      r.error = TransportError::Noise;
      r.detail = RequestText(request) + ": not sent, the line was not quiet for " +
                 std::to_string(SettleMs(settings_)) + " ms within " +
                 std::to_string(ElapsedMs(start)) + " ms (" + std::to_string(r.discardedBytes) +
                 " bytes discarded)";
      return false;
    case Settled::Stopped:
      NotSentStopping(r, request);
      return false;
    case Settled::Failed:
      PortFailed(r, RequestText(request) + ": receive", err);
      return false;
  }
  settleNext_ = false;
  return true;
}

void RtuTransport::SettleAfterFailure(TransportResult& r) {
  // A late or broken answer may still be arriving: wait for the line to
  // go quiet and throw away what comes, so that none of it can be taken
  // for the answer to the next request.
  uint64_t late = 0;
  int err = 0;
  const Clock::time_point given = Clock::now();
  const Settled s = Settle(SettleLimit(), late, err);
  r.discardedBytes += late;
  if (late > 0) {
    ++counters_.lateAnswers;
    r.detail += "; then " + std::to_string(late) + " bytes came after the exchange was given up (" +
                std::to_string(ElapsedMs(given)) + " ms of waiting for quiet), discarded";
  }
  if (s == Settled::NotQuiet) {
    settleNext_ = true;
    r.detail += "; the line did not go quiet";
  } else if (s == Settled::Failed) {
    const std::string first = r.detail;
    PortFailed(r, "receive", err);
    r.detail = first + "; then " + r.detail;
  }
}

// The rules of one request in their order: the pause since the last
// exchange, the discard of whatever waits (and the settle when there was
// any), the exchange itself to its deadline, and the settle after a
// failure.
TransportResult RtuTransport::Execute(uint8_t slave, const ModbusRequest& request) {
  TransportResult r;
  if (!WithinModbusLimits(request)) {
    r.error = TransportError::WrongLength;
    r.detail = RequestText(request) + ": not sent, outside the Modbus limits";
    return r;
  }
  PauseState p = ShortPause();
  // A pause on the line and the stop sees a stop itself.
  if (!p.onLine && StopRequested()) {
    NotSentStopping(r, request);
    return r;
  }
  if (!EnsureOpen(r)) return r;
  // Whatever waits before a request came after the last exchange ended: it
  // answers no request of ours, and is discarded.
  if (p.onLine && !PauseOnLine(request, p, r)) return r;
  if (!DiscardWaiting(request, p, r)) return r;

  const uint64_t before = r.discardedBytes;
  const bool opened = r.openAttempted;
  r = Exchange(slave, request);
  r.discardedBytes += before;
  r.sent = true;
  r.openAttempted = opened;
  if (!r.ok() && r.error != TransportError::Port && r.error != TransportError::Stopped)
    SettleAfterFailure(r);
  lastExchangeEnd_ = now();
  exchanged_ = true;
  return r;
}

}  // namespace host
