#include "host/rtu_transport.h"

#include <modbus/modbus-rtu.h>
#include <modbus/modbus.h>

#include "base/words.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

namespace host {
namespace {

using Clock = RtuTransport::Clock;

constexpr int kMaxFrame = MODBUS_RTU_MAX_ADU_LENGTH;  // the longest RTU frame

// The longest pause waited on the line alone, without watching the stop.
constexpr Clock::duration kShortPauseMax = std::chrono::milliseconds(20);

// The bit a slave sets in the function code of an exception answer.
constexpr uint8_t kExceptionFlag = 0x80;

using korvane::Be16;

std::string RequestText(const ModbusRequest& r) {
  const char* what = r.kind == ModbusRequest::Kind::ReadHolding   ? "read"
                     : r.kind == ModbusRequest::Kind::WriteSingle ? "write"
                                                                  : "write multiple";
  return std::string(what) + " " + std::to_string(r.start) + "/" + std::to_string(r.count);
}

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

uint8_t FunctionCode(ModbusRequest::Kind kind) {
  switch (kind) {
    case ModbusRequest::Kind::ReadHolding:
      return MODBUS_FC_READ_HOLDING_REGISTERS;
    case ModbusRequest::Kind::WriteSingle:
      return MODBUS_FC_WRITE_SINGLE_REGISTER;
    case ModbusRequest::Kind::WriteMultiple:
      break;
  }
  return MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
}

bool CrcOk(const uint8_t* frame, int length) {
  if (length < 4) return false;
  const uint16_t crc = ModbusCrc16(frame, static_cast<size_t>(length - 2));
  return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

// The exception codes Modbus defines; any other code is an invalid answer.
const char* ExceptionName(int code) {
  switch (code) {
    case MODBUS_EXCEPTION_ILLEGAL_FUNCTION:
      return "illegal function";
    case MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS:
      return "illegal data address";
    case MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE:
      return "illegal data value";
    case MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE:
      return "slave device failure";
    case MODBUS_EXCEPTION_ACKNOWLEDGE:
      return "acknowledge";
    case MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY:
      return "slave device busy";
    case MODBUS_EXCEPTION_NEGATIVE_ACKNOWLEDGE:
      return "negative acknowledge";
    case MODBUS_EXCEPTION_MEMORY_PARITY:
      return "memory parity error";
    case MODBUS_EXCEPTION_GATEWAY_PATH:
      return "gateway path unavailable";
    case MODBUS_EXCEPTION_GATEWAY_TARGET:
      return "gateway target device failed to respond";
    default:
      return nullptr;
  }
}

std::string FirstBytes(const uint8_t* p, int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < n && i < 8; ++i) {
    if (i) text += ' ';
    text += kDigits[p[i] >> 4];
    text += kDigits[p[i] & 15];
  }
  if (n > 8) text += " ...";
  return text;
}

// Names what came for a request. `complete` is false when the bytes stopped
// (or the deadline passed) before the frame their header announces was whole.
void Classify(uint8_t slave, const ModbusRequest& request, const uint8_t* b, int n, bool atDeadline,
              int deadlineMs, int timeoutMs, TransportResult& r) {
  const bool read = request.kind == ModbusRequest::Kind::ReadHolding;
  const uint8_t function = FunctionCode(request.kind);
  const int expected = read ? 5 + 2 * request.count : 8;
  // The request's text only for a failure: a good answer builds no string.
  auto fail = [&](TransportError e, const std::string& text) {
    r.error = e;
    r.detail = RequestText(request) + ": " + text;
  };
  if (n == 0)
    return fail(TransportError::Timeout, "no answer within " + std::to_string(timeoutMs) + " ms");
  const bool ours =
      n >= 2 && b[0] == slave && (b[1] == function || b[1] == (function | kExceptionFlag));
  if (!ours) {
    if (CrcOk(b, n)) {
      if (b[0] != slave)
        return fail(TransportError::Mismatch, "a whole frame from slave " + std::to_string(b[0]) +
                                                  " (function " + std::to_string(b[1]) +
                                                  "), not from slave " + std::to_string(slave));
      return fail(TransportError::Mismatch, "an answer with function " + std::to_string(b[1]) +
                                                " to a function " + std::to_string(function) +
                                                " request");
    }
    return fail(TransportError::Noise, std::to_string(n) + " bytes that are no Modbus frame (" +
                                           FirstBytes(b, n) + ")" +
                                           (atDeadline ? ", still coming at the deadline" : ""));
  }
  if (b[1] & kExceptionFlag) {
    if (n < 5)
      return fail(TransportError::WrongLength,
                  "exception answer of " + std::to_string(n) + " bytes, not 5");
    if (!CrcOk(b, 5)) return fail(TransportError::Crc, "CRC mismatch in an exception answer");
    r.exceptionCode = b[2];
    const char* name = ExceptionName(b[2]);
    return fail(TransportError::Exception,
                name ? "exception " + std::to_string(b[2]) + " (" + name + ")"
                     : "invalid exception code " + std::to_string(b[2]));
  }
  if (read && n >= 3 && b[2] != 2 * request.count)
    return fail(TransportError::WrongLength,
                "byte count " + std::to_string(b[2]) + " for " + std::to_string(request.count) +
                    " registers (" + std::to_string(2 * request.count) + " expected), " +
                    std::to_string(n) + " bytes came" + (CrcOk(b, n) ? "" : ", CRC not matching"));
  if (n < expected) {
    if (atDeadline)
      return fail(TransportError::Timeout,
                  "answer incomplete at the exchange deadline of " + std::to_string(deadlineMs) +
                      " ms (" + std::to_string(n) + " of " + std::to_string(expected) + " bytes)");
    return fail(TransportError::WrongLength, "answer of " + std::to_string(n) + " bytes, " +
                                                 std::to_string(expected) + " expected");
  }
  if (!CrcOk(b, expected)) return fail(TransportError::Crc, "CRC mismatch");
  if (read) {
    r.words.resize(static_cast<size_t>(request.count));
    for (int i = 0; i < request.count; ++i) r.words[static_cast<size_t>(i)] = Be16(b + 3 + 2 * i);
  } else if (function == MODBUS_FC_WRITE_SINGLE_REGISTER) {
    r.words = {Be16(b + 4), Be16(b + 2)};
  } else {
    r.words = {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, Be16(b + 4), Be16(b + 2)};
  }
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
  return std::max(20, static_cast<int>(std::ceil(kMaxFrame * CharacterMs(s))));
}

int ByteTimeoutMs(const RtuSettings& s) {
  const int responseMs = std::max(1, s.responseTimeoutMs);
  if (s.byteTimeoutMs >= 0) return std::max(1, s.byteTimeoutMs);
  return std::min(responseMs, std::max(50, static_cast<int>(std::ceil(10 * CharacterMs(s)))));
}

int ExchangeDeadlineMs(const RtuSettings& s, int requestBytes, int answerBytes) {
  return std::max(1, s.responseTimeoutMs) +
         static_cast<int>(std::ceil((requestBytes + answerBytes) * CharacterMs(s))) +
         ByteTimeoutMs(s);
}

RtuTransport::RtuTransport(RtuSettings settings) : settings_(std::move(settings)) {}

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
  if (ctx_ == nullptr) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
  fd_ = -1;
}

bool RtuTransport::EnsureOpen(TransportResult& failure) {
  if (ctx_ != nullptr) return true;
  const Clock::time_point t = now();
  // A request a little before the wait ends is the poller's own period
  // falling just short of it: the attempt is made then, so the waits seen
  // are the growing ones (500, 1000, 2000 ms) and not their near misses.
  const auto slack = std::chrono::milliseconds(std::min(50, reopenWaitMs_ / 10));
  if (t + slack < nextOpen_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextOpen_ - t).count();
    failure.error = TransportError::Port;
    // The same form as the failed attempt, with the time still to wait.
    failure.detail = settings_.device + ": cannot open: " + openError_ + " (next attempt in " +
                     std::to_string(left) + " ms)";
    return false;
  }
  ++openAttempts_;
  modbus_t* ctx = modbus_new_rtu(settings_.device.c_str(), settings_.baud, settings_.parity,
                                 settings_.dataBits, settings_.stopBits);
  int err = errno;
  if (ctx != nullptr) {
    if (modbus_connect(ctx) == 0) {
      // Ports without RS-485 support refuse the mode; they are used as they are.
      rs485Active_ = settings_.rs485 && modbus_rtu_set_serial_mode(ctx, MODBUS_RTU_RS485) == 0;
      ctx_ = ctx;
      fd_ = modbus_get_socket(ctx);
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
      ++opens_;
      reopenWaitMs_ = 0;
      // Whatever waited on the line belongs to nobody.
      modbus_flush(ctx_);
      return true;
    }
    err = errno;
    modbus_free(ctx);
  }
  reopenWaitMs_ = reopenWaitMs_ == 0 ? settings_.reopenFirstMs
                                     : std::min(settings_.reopenMaxMs, reopenWaitMs_ * 2);
  nextOpen_ = t + std::chrono::milliseconds(reopenWaitMs_);
  failure.error = TransportError::Port;
  openError_ = std::strerror(err);
  if (err == EACCES) openError_ += AccessHint(settings_.device);
  failure.detail = settings_.device + ": cannot open: " + openError_ + " (next attempt in " +
                   std::to_string(reopenWaitMs_) + " ms)";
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

TransportResult RtuTransport::Exchange(uint8_t slave, const ModbusRequest& request) {
  TransportResult r;
  const bool read = request.kind == ModbusRequest::Kind::ReadHolding;
  const bool single = request.kind == ModbusRequest::Kind::WriteSingle;
  uint8_t raw[7 + 2 * MODBUS_MAX_WRITE_REGISTERS];
  int n = 0;
  raw[n++] = slave;
  raw[n++] = FunctionCode(request.kind);
  raw[n++] = static_cast<uint8_t>(request.start >> 8);
  raw[n++] = static_cast<uint8_t>(request.start);
  if (single) {
    raw[n++] = static_cast<uint8_t>(request.values[0] >> 8);
    raw[n++] = static_cast<uint8_t>(request.values[0]);
  } else {
    raw[n++] = static_cast<uint8_t>(request.count >> 8);
    raw[n++] = static_cast<uint8_t>(request.count);
    if (!read) {
      raw[n++] = static_cast<uint8_t>(request.count * 2);
      for (int i = 0; i < request.count; ++i) {
        raw[n++] = static_cast<uint8_t>(request.values[i] >> 8);
        raw[n++] = static_cast<uint8_t>(request.values[i]);
      }
    }
  }
  const int expected = read ? 5 + 2 * request.count : 8;
  const Clock::time_point sent = Clock::now();
  // libmodbus adds the CRC and drives the RS-485 direction where it must.
  if (modbus_send_raw_request(ctx_, raw, n) < 0) {
    PortFailed(r, RequestText(request) + ": send", errno);
    return r;
  }
  const double charMs = CharacterMs(settings_);
  const Clock::time_point firstByte =
      sent + Ms(std::max(1, settings_.responseTimeoutMs) + (n + 2) * charMs);
  const int deadlineMs = ExchangeDeadlineMs(settings_, n + 2, expected);
  const Clock::time_point deadline = sent + std::chrono::milliseconds(deadlineMs);
  const Clock::duration byteGap = std::chrono::milliseconds(ByteTimeoutMs(settings_));

  uint8_t b[kMaxFrame];
  int have = 0;
  int need = expected;
  bool atDeadline = false;
  Clock::time_point lastByte{};
  for (;;) {
    const Clock::time_point until = have == 0 ? firstByte : std::min(lastByte + byteGap, deadline);
    const Wait w = WaitReadable(until);
    if (w == Wait::Stopped) {
      r.error = TransportError::Stopped;
      r.detail = RequestText(request) + ": given up, the program is stopping";
      return r;
    }
    if (w == Wait::Failed) {
      PortFailed(r, RequestText(request) + ": receive", errno);
      return r;
    }
    if (w == Wait::Timeout) {
      atDeadline = have > 0 && Clock::now() >= deadline;
      break;
    }
    const ssize_t got = ::read(fd_, b + have, static_cast<size_t>(need - have));
    if (got == 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      if (Clock::now() >= deadline) {
        atDeadline = have > 0;
        break;
      }
      continue;
    }
    if (got < 0) {
      PortFailed(r, RequestText(request) + ": receive", errno);
      return r;
    }
    have += static_cast<int>(got);
    lastByte = Clock::now();
    // The frame's own header says how long it is; a header that is not
    // ours is read until the bytes stop, to tell a frame from noise.
    if (have >= 2) {
      const uint8_t function = raw[1];
      if (b[0] == slave && b[1] == (function | kExceptionFlag))
        need = 5;
      else if (b[0] == slave && b[1] == function)
        need = read ? (have >= 3 ? 5 + b[2] : 3) : 8;
      else
        need = kMaxFrame;
      // A byte count can announce more than an RTU frame holds.
      need = std::min(kMaxFrame, std::max(need, have));
    }
    if (have >= need && have >= 2) break;
    if (Clock::now() >= deadline) {
      atDeadline = true;
      break;
    }
  }
  Classify(slave, request, b, have, atDeadline, deadlineMs, settings_.responseTimeoutMs, r);
  return r;
}

TransportResult RtuTransport::Execute(uint8_t slave, const ModbusRequest& request) {
  TransportResult r;
  const bool read = request.kind == ModbusRequest::Kind::ReadHolding;
  const int maxCount = read ? MODBUS_MAX_READ_REGISTERS
                       : request.kind == ModbusRequest::Kind::WriteSingle
                           ? 1
                           : MODBUS_MAX_WRITE_REGISTERS;
  if (request.start < 0 || request.start > 0xFFFF || request.count < 1 ||
      request.count > maxCount ||
      (!read && request.values.size() < static_cast<size_t>(request.count))) {
    r.error = TransportError::WrongLength;
    r.detail = RequestText(request) + ": not sent, outside the Modbus limits";
    return r;
  }
  // The time the pause between requests still needs (zero: none).
  Clock::duration pauseLeft{};
  if (exchanged_) {
    const int pauseMs =
        settings_.pauseMs >= 0
            ? settings_.pauseMs
            : std::max(2, static_cast<int>(std::ceil(3.5 * CharacterMs(settings_))));
    pauseLeft =
        std::max(Clock::duration{}, lastExchangeEnd_ + std::chrono::milliseconds(pauseMs) - now());
  }
  // A short pause is one wait on the line alone: it wakes for less than a
  // wait on the line and the stop, and the pause is one wake-up per
  // request, most of a paced round's CPU. When it runs out with nothing
  // readable the line was quiet throughout; bytes that came end it early
  // and are read away below, as before any request (the settle follows).
  // A stop is seen when it ends. A longer pause waits on the line and the
  // stop, reading stray bytes away as they come.
  const bool waitOnLine = ctx_ != nullptr && !pause && pauseLeft > kShortPauseMax;
  int err = 0;
  long waiting = 0;
  bool watched = false;
  // A pause that has passed already costs nothing.
  if (pauseLeft > Clock::duration{} && pause) {
    pause(pauseLeft);
  } else if (pauseLeft > Clock::duration{} && ctx_ != nullptr && !waitOnLine) {
    pollfd line = {fd_, POLLIN, 0};
    // Rounded up, so that the pause never ends short of its time.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(pauseLeft).count();
    watched = ::poll(&line, 1, static_cast<int>(ms)) == 0;
  }
  if (!waitOnLine && StopRequested()) {
    r.error = TransportError::Stopped;
    r.detail = RequestText(request) + ": not sent, the program is stopping";
    return r;
  }
  if (!EnsureOpen(r)) return r;

  // Whatever waits before a request came after the last exchange ended: it
  // answers no request of ours, and is discarded. When a pause on the line
  // ran out with nothing readable, nothing waits, and the read that would
  // find so is saved.
  if (waitOnLine) {
    const Clock::time_point end = Clock::now() + pauseLeft;
    while (!watched) {
      switch (WaitReadable(end)) {
        case Wait::Timeout:
          watched = true;
          break;
        case Wait::Readable: {
          // Stray bytes: read away; the pause still runs to its end.
          const long n = Drain(err);
          if (n < 0) {
            PortFailed(r, RequestText(request) + ": receive", err);
            return r;
          }
          waiting += n;
          break;
        }
        case Wait::Stopped:
          r.error = TransportError::Stopped;
          r.detail = RequestText(request) + ": not sent, the program is stopping";
          return r;
        case Wait::Failed:
          PortFailed(r, RequestText(request) + ": receive", errno);
          return r;
      }
    }
  }
  const int settleMs = SettleMs(settings_);
  const auto settleLimit = [&] {
    return Clock::now() + std::chrono::milliseconds(std::max(1000, 4 * settleMs));
  };
  // The line must then be quiet before anything is sent.
  if (!watched) {
    const long n = Drain(err);
    if (n < 0) {
      PortFailed(r, RequestText(request) + ": receive", err);
      return r;
    }
    waiting += n;
  }
  r.discardedBytes += static_cast<uint64_t>(waiting);
  counters_.discardedBytes += static_cast<uint64_t>(waiting);
  if (waiting > 0) ++counters_.strayInputs;
  if (waiting > 0 || settleNext_) {
    const Clock::time_point start = Clock::now();
    switch (Settle(settleLimit(), r.discardedBytes, err)) {
      case Settled::Quiet:
        break;
      case Settled::NotQuiet:
        ++counters_.neverQuiet;
        settleNext_ = true;
        lastExchangeEnd_ = now();
        r.error = TransportError::Noise;
        r.detail = RequestText(request) + ": not sent, the line was not quiet for " +
                   std::to_string(settleMs) + " ms within " + std::to_string(ElapsedMs(start)) +
                   " ms (" + std::to_string(r.discardedBytes) + " bytes discarded)";
        return r;
      case Settled::Stopped:
        r.error = TransportError::Stopped;
        r.detail = RequestText(request) + ": not sent, the program is stopping";
        return r;
      case Settled::Failed:
        PortFailed(r, RequestText(request) + ": receive", err);
        return r;
    }
    settleNext_ = false;
  }

  const uint64_t before = r.discardedBytes;
  r = Exchange(slave, request);
  r.discardedBytes += before;
  if (!r.ok() && r.error != TransportError::Port && r.error != TransportError::Stopped) {
    // A late or broken answer may still be arriving: wait for the line to
    // go quiet and throw away what comes, so that none of it can be taken
    // for the answer to the next request.
    uint64_t late = 0;
    const Clock::time_point given = Clock::now();
    const Settled s = Settle(settleLimit(), late, err);
    r.discardedBytes += late;
    if (late > 0) {
      ++counters_.lateAnswers;
      r.detail += "; then " + std::to_string(late) +
                  " bytes came after the exchange was given up (" +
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
  lastExchangeEnd_ = now();
  exchanged_ = true;
  return r;
}

}  // namespace host
