// The host's Modbus RTU master on a serial line, on libmodbus: one request
// at a time for whichever slave the device names. A port that cannot be
// opened, or that goes away, is reopened with backoff on a later request;
// no failure ends the transport.
#pragma once

#include "host/transport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

struct _modbus;

namespace host {

struct RtuSettings {
  std::string device;  // e.g. /dev/ttyUSB0
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int dataBits = 8;
  int stopBits = 1;
  int responseTimeoutMs = 1000;  // until the first byte of the answer
  int byteTimeoutMs = -1;        // between two bytes; -1: derived from the line speed
  int pauseMs = -1;              // quiet time between requests; -1: 3.5 characters
  bool rs485 = true;             // switch the port to RS-485 mode where it supports it
  int reopenFirstMs = 500;       // first wait before reopening a failed port
  int reopenMaxMs = 30000;       // the wait doubles up to this
};

// True for the line speeds a serial port can be set to.
HOST_API bool IsSupportedBaud(int baud);
// Bits on the wire per character: start, 8 data, parity, stop.
HOST_API int BitsPerCharacter(const RtuSettings& settings);

class HOST_API RtuTransport : public Transport {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RtuTransport(RtuSettings settings);
  ~RtuTransport() override;
  RtuTransport(const RtuTransport&) = delete;
  RtuTransport& operator=(const RtuTransport&) = delete;

  TransportResult Execute(uint8_t slave, const ModbusRequest& request) override;

  const RtuSettings& settings() const { return settings_; }
  bool IsOpen() const { return ctx_ != nullptr; }
  // Whether the port took RS-485 mode when it was last opened.
  bool Rs485Active() const { return rs485Active_; }
  uint64_t openAttempts() const { return openAttempts_; }
  uint64_t opens() const { return opens_; }

  // Time source for the reopen backoff and the pause; tests replace it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Waits out the pause between requests; tests replace it.
  std::function<void(Clock::duration)> pause;

 private:
  bool EnsureOpen(TransportResult& failure);
  void Close();
  void PortFailed(TransportResult& result, const std::string& what, int err);
  TransportResult Read(const ModbusRequest& request);
  TransportResult Write(uint8_t slave, const ModbusRequest& request);
  void MapError(int err, const ModbusRequest& request, TransportResult& result);

  RtuSettings settings_;
  _modbus* ctx_ = nullptr;
  bool rs485Active_ = false;
  bool flushNext_ = false;
  int reopenWaitMs_ = 0;
  Clock::time_point nextOpen_{};
  Clock::time_point lastExchangeEnd_{};
  bool exchanged_ = false;
  uint64_t openAttempts_ = 0;
  uint64_t opens_ = 0;
};

}  // namespace host
