// The host's Modbus RTU master on a serial line: one request at a time for
// whichever slave the device names. libmodbus opens and sets up the port
// and sends the frames; the answer is read here, so that every exchange has
// a total deadline, a stop request ends it at once, and each fault is named
// by what came on the line. A port that cannot be opened, or that goes
// away, is reopened with backoff on a later request; no failure ends the
// transport. The port is this master's alone while it is open (see
// host/port_lock.h).
//
// RTU answers carry no transaction id, so the rules that keep an answer
// from landing on another request are timing rules:
//  - input waiting before a request is discarded; when there was any, the
//    line must first be quiet for the settle time;
//  - after a failed exchange the line must be quiet for the settle time
//    (what comes meanwhile is discarded) before the next request;
//  - an exchange ends at its deadline: the answer timeout, plus the
//    request's and the full answer's time at the line speed, plus the
//    inter-byte timeout as margin.
//
// The same master runs on a TCP stream to a serial device server
// (rtu+tcp://HOST:PORT, see host/line_address.h) by the same rules, with
// two differences: the answer timeout runs from the request's last byte
// written, so it takes the network's round trip in; and there is no
// inter-byte limit, a stream joining and splitting frames as it pleases,
// only the exchange's total deadline. A connection that fails or closes is
// a port failure, and is made again with backoff as a port is reopened.
#pragma once

#include "host/transport.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct _modbus;

namespace host {

struct RtuSettings {
  // e.g. /dev/ttyUSB0; on a TCP line the line's `port` as written
  // (rtu+tcp://10.0.0.5:4001), which names it in every message.
  std::string device;
  // A TCP line: the device server's or gateway's host and port (host
  // empty: the serial `device`). `baud` and the framing are then those of
  // the serial line behind it, which the exchange's deadline allows for.
  std::string tcpHost;
  int tcpPort = 0;
  int connectTimeoutMs = 3000;  // a connection not made within this is a port failure
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int dataBits = 8;
  int stopBits = 1;
  int responseTimeoutMs = 1000;  // until the first byte of the answer
  int byteTimeoutMs = -1;        // between two bytes; -1: derived from the line speed
  int pauseMs = -1;              // quiet time between requests; -1: 3.5 characters
  // Quiet time the line needs after a failed exchange (or stray input)
  // before the next request; -1: the longest RTU frame (256 characters) at
  // the line speed, at least 20 ms.
  int settleMs = -1;
  bool rs485 = true;        // switch the port to RS-485 mode where it supports it
  int reopenFirstMs = 500;  // first wait before reopening a failed port
  int reopenMaxMs = 60000;  // the wait doubles up to this
  // A descriptor that becomes readable when the program stops: every wait
  // of an exchange ends at once with Stopped. -1: none.
  int stopFd = -1;
  // Set with stopFd where a flag says the same: a check between waits
  // reads it instead of asking the descriptor (a system call a request).
  const std::atomic<bool>* stopFlag = nullptr;
};

// True for the line speeds a serial port can be set to.
HOST_API bool IsSupportedBaud(int baud);
// Bits on the wire per character: start, data, parity, stop.
HOST_API int BitsPerCharacter(int dataBits, char parity, int stopBits);
HOST_API int BitsPerCharacter(const RtuSettings& settings);
// The settle time, the inter-byte timeout and the exchange deadline's margin
// the settings give (milliseconds).
HOST_API int SettleMs(const RtuSettings& settings);
HOST_API int ByteTimeoutMs(const RtuSettings& settings);
// The whole time one exchange may take: timeout + request and answer bytes
// at the line speed + the inter-byte timeout.
HOST_API int ExchangeDeadlineMs(const RtuSettings& settings, int requestBytes, int answerBytes);

// "340 ms", "2.5 s", "42 s", "5 min", "1.5 min", "2.3 h": a duration for a
// person, in the unit that suits it.
HOST_API std::string DurationText(std::chrono::steady_clock::duration d);

// What the port is doing. A port fails when an open is refused or when it
// fails under an exchange; it works again when an open succeeds.
struct PortState {
  using Clock = std::chrono::steady_clock;
  bool failing = false;
  bool inUse = false;               // failing because another program holds the port
  std::string reason;               // why it is failing (the text of its report)
  uint64_t attempts = 0;            // opens tried since it failed
  Clock::time_point since{};        // when it failed
  Clock::time_point nextAttempt{};  // the first request from then on tries an open
};

// One line worth saying about the port: it failed (or fails now for
// another reason than the one said last), or it works again.
struct PortReport {
  bool worksAgain = false;
  bool inUse = false;  // failed: another program holds the port
  // Failed: the reason, e.g. "/dev/ttyUSB0: cannot open: No such file or
  // directory", "/dev/ttyUSB0 is in use (held by PID 812)".
  // Works again: "/dev/ttyUSB0 works again after 12 attempts over 5 min".
  std::string text;
  uint64_t attempts = 0;                       // works again: opens tried, the last included
  std::chrono::steady_clock::duration over{};  // works again: since the failure
};

struct RtuCounters {
  uint64_t discardedBytes = 0;  // read and thrown away, all kinds
  uint64_t strayInputs = 0;     // requests before which input was waiting
  uint64_t lateAnswers = 0;     // failed exchanges after which bytes still came
  uint64_t neverQuiet = 0;      // requests not sent: the line did not go quiet
  uint64_t openAttempts = 0;    // opens of the port tried (none while a reopen wait runs)
};

class HOST_API RtuTransport : public Transport {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RtuTransport(RtuSettings settings);
  ~RtuTransport() override;
  RtuTransport(const RtuTransport&) = delete;
  RtuTransport& operator=(const RtuTransport&) = delete;

  TransportResult Execute(uint8_t slave, const ModbusRequest& request) override;

  // Opens the port now unless it is open, whatever wait the backoff
  // keeps: the set-up's check, so that a runner can say at once that its
  // port is missing or another program's. False with the reason (the
  // text of a failed PortReport) and whether the port is in use; the
  // failure starts the backoff like a failed request, and counts as its
  // report: onPortReport stays quiet until the reason changes or the port
  // works again.
  bool Open(std::string& error, bool& inUse);
  // Closes the port (a line taken out of service); the next exchange, if
  // any, opens it again. The counters stay.
  void Release() { Close(); }

  // The answer timeout and the pause between requests for the exchanges
  // from now on, as in RtuSettings (pauseMs -1: 3.5 characters): a slow
  // meter among fast ones on a shared line. The settle time stays the
  // line's. Cheap when nothing changes; the runner may call it before
  // every device's exchanges. The pause before a request is the one set
  // when it is sent.
  void SetDeviceTiming(int responseTimeoutMs, int pauseMs) {
    if (responseTimeoutMs != responseTimeoutMs_ || pauseMs != pauseSetting_)
      Retime(responseTimeoutMs, pauseMs);
  }
  int responseTimeoutMs() const { return responseTimeoutMs_; }
  int pauseMs() const { return pauseMs_; }

  const RtuSettings& settings() const { return settings_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Whether the line is a TCP connection rather than a serial device.
  bool tcp() const { return !settings_.tcpHost.empty(); }
  // Whether the port took RS-485 mode when it was last opened.
  bool Rs485Active() const { return rs485Active_; }
  uint64_t openAttempts() const { return counters_.openAttempts; }
  uint64_t opens() const { return opens_; }
  const RtuCounters& counters() const { return counters_; }
  const PortState& portState() const { return port_; }

  // Called on the transport's thread when the port fails, when it fails
  // for another reason than the one reported last, and when it works
  // again; nothing in between, however many requests find it failing.
  std::function<void(const PortReport&)> onPortReport;

  // Time source for the reopen backoff and the pause; tests replace it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Waits out the pause between requests; empty (the default): for a pause
  // of up to 20 ms one wait on the line alone, which stray bytes end early
  // (they are read away, and the line must then be quiet for the settle
  // time); a longer one waits on the line and the stop, reads stray bytes
  // away as they come and ends early only for a stop or a port failure.
  // Tests set it.
  std::function<void(Clock::duration)> pause;

 protected:
  enum class Wait { Readable, Timeout, Stopped, Failed };
  // Sends the request and reads its answer to the exchange's deadline.
  // The RTU frames; Modbus TCP has its own (host/modbus_tcp_transport.h).
  virtual TransportResult Exchange(uint8_t slave, const ModbusRequest& request);
  // For an exchange of another framing: no pause between requests, and
  // the settle time as set (0 unless set).
  void NoPause();
  struct AnswerTimes;
  AnswerTimes Times(Clock::time_point sent, int requestBytes, int answerBytes) const;
  Wait WaitReadable(Clock::time_point deadline);
  // Writes a whole frame to a TCP line; false (with r set: a port failure
  // or a stop) when it cannot be written within the answer timeout.
  bool SendOnStream(const uint8_t* frame, int length, const ModbusRequest& request,
                    TransportResult& r);
  void PortFailed(TransportResult& result, const std::string& what, int err);
  // Reads what is waiting without blocking; returns the bytes, -1 on a port
  // failure (a TCP connection closed by the other end included).
  long Drain(int& err);
  int fd_ = -1;
  int responseTimeoutMs_;  // the answer timeout
  RtuCounters counters_;

 private:
  enum class Settled { Quiet, NotQuiet, Stopped, Failed };

  void Retime(int responseTimeoutMs, int pauseMs);
  bool EnsureOpen(TransportResult& failure);
  // One open attempt at `t`: libmodbus's open and set-up, then the lock.
  // False with the port failing (reported when `report` and the reason is
  // new) and the backoff's next wait set.
  bool OpenNow(Clock::time_point t, bool report);
  bool Connect(std::string& reason, bool& inUse);
  // A TCP line's connection, made within the connect timeout.
  bool ConnectTcp(std::string& reason);
  std::string CannotOpen(int err) const;
  std::string OpenFailureText(long long waitMs) const;
  void PortFailing(Clock::time_point t, const std::string& reason, bool inUse, bool report);
  void Close();
  bool StopRequested();
  // Waits until the line has been quiet for the settle time, no longer than
  // `limit`, discarding what comes. Quiet / never quiet / stopped / failed.
  Settled Settle(Clock::time_point limit, uint64_t& discarded, int& err);
  // When the settle before or after a request gives up waiting for quiet.
  Clock::time_point SettleLimit() const;

  // The steps of Execute, in their order. Inline, defined and used in
  // rtu_transport.cpp only: they cost no calls over the one function they
  // replace.
  // What the pause before a request leaves to the steps after it.
  struct PauseState {
    bool onLine = false;     // a longer pause, still to be waited by PauseOnLine
    Clock::duration left{};  // what that pause still needs
    bool quiet = false;      // nothing came on the line throughout the pause
    long waiting = 0;        // stray bytes read away during the pause
  };
  // Waits out what the pause between requests still needs when it is
  // short, or the test's pause; a longer one is left to PauseOnLine.
  inline PauseState ShortPause();
  // Waits a longer pause on the line and the stop, reading stray bytes
  // away as they come. False (with r set) for a stop or a port failure.
  inline bool PauseOnLine(const ModbusRequest& request, PauseState& p, TransportResult& r);
  // Discards what waits before a request; when there was any, or the last
  // exchange left the line unsettled, the line must then be quiet. False
  // (with r set) when the request is not to be sent.
  inline bool DiscardWaiting(const ModbusRequest& request, const PauseState& p, TransportResult& r);
  inline bool SettleBeforeSend(const ModbusRequest& request, TransportResult& r);

  // Reads an answer into b until the length its header announces came, the
  // bytes stop or the deadline passes. False (with r set) for a stop or a
  // port failure.
  inline bool ReadToDeadline(uint8_t slave, const ModbusRequest& request, const AnswerTimes& t,
                             uint8_t* b, int& have, bool& atDeadline, TransportResult& r);
  // After a failed exchange: the line must be quiet before the next request.
  inline void SettleAfterFailure(TransportResult& r);

  RtuSettings settings_;
  // What the settings make of the line speed, worked out once, and the
  // timing of the device whose exchanges are on the line.
  double charMs_;          // one character's time on the line
  int pauseSetting_;       // the pause as set: -1 for 3.5 characters
  int byteTimeoutMs_;      // ByteTimeoutMs of the line with this answer timeout
  int pauseMs_;            // the pause between requests: pauseSetting_, or 3.5 characters
  _modbus* ctx_ = nullptr;          // a serial line's libmodbus context while open
  bool pauses_ = true;              // false: no pause between requests (NoPause)
  bool stoppedConnecting_ = false;  // the last connect was given up for a stop
  bool rs485Active_ = false;
  bool settleNext_ = false;
  int reopenWaitMs_ = 0;
  Clock::time_point nextOpen_{};
  PortState port_;
  Clock::time_point lastExchangeEnd_{};
  bool exchanged_ = false;
  uint64_t opens_ = 0;
};

// When an answer's bytes are due.
struct RtuTransport::AnswerTimes {
  Clock::time_point firstByte;  // the first byte: the request's time and the answer timeout
  Clock::time_point deadline;   // the whole exchange
  Clock::duration byteGap;      // the longest gap between two bytes (a TCP line: none)
  int deadlineMs;
};

}  // namespace host
