#include "host/rtu_transport.h"

#include <modbus/modbus-rtu.h>
#include <modbus/modbus.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

namespace host {
namespace {

constexpr int kMaxReadCount = 125;   // registers in one read reply
constexpr int kMaxWriteCount = 123;  // registers in one write request

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

std::string RequestText(const ModbusRequest& r) {
  const char* what = r.kind == ModbusRequest::Kind::ReadHolding   ? "read"
                     : r.kind == ModbusRequest::Kind::WriteSingle ? "write"
                                                                  : "write multiple";
  return std::string(what) + " " + std::to_string(r.start) + "/" + std::to_string(r.count);
}

double CharacterMs(const RtuSettings& s) {
  return 1000.0 * BitsPerCharacter(s) / std::max(1, s.baud);
}

}  // namespace

bool IsSupportedBaud(int baud) {
  static const int kRates[] = {1200,   2400,   4800,   9600,   19200,  38400, 57600,
                               115200, 230400, 460800, 500000, 576000, 921600};
  return std::find(std::begin(kRates), std::end(kRates), baud) != std::end(kRates);
}

int BitsPerCharacter(const RtuSettings& s) {
  return 1 + s.dataBits + (s.parity == 'N' ? 0 : 1) + s.stopBits;
}

RtuTransport::RtuTransport(RtuSettings settings) : settings_(std::move(settings)) {
  pause = [](Clock::duration d) { std::this_thread::sleep_for(d); };
}

RtuTransport::~RtuTransport() { Close(); }

void RtuTransport::Close() {
  if (ctx_ == nullptr) return;
  modbus_close(ctx_);
  modbus_free(ctx_);
  ctx_ = nullptr;
}

bool RtuTransport::EnsureOpen(TransportResult& failure) {
  if (ctx_ != nullptr) return true;
  const Clock::time_point t = now();
  if (t < nextOpen_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextOpen_ - t).count();
    failure.error = TransportError::Port;
    failure.detail =
        settings_.device + ": port closed, reopening in " + std::to_string(left) + " ms";
    return false;
  }
  ++openAttempts_;
  modbus_t* ctx = modbus_new_rtu(settings_.device.c_str(), settings_.baud, settings_.parity,
                                 settings_.dataBits, settings_.stopBits);
  int err = errno;
  if (ctx != nullptr) {
    const int responseMs = std::max(1, settings_.responseTimeoutMs);
    int byteMs = settings_.byteTimeoutMs;
    if (byteMs < 0)
      byteMs = std::min(responseMs,
                        std::max(50, static_cast<int>(std::ceil(10 * CharacterMs(settings_)))));
    modbus_set_response_timeout(ctx, static_cast<uint32_t>(responseMs / 1000),
                                static_cast<uint32_t>((responseMs % 1000) * 1000));
    modbus_set_byte_timeout(ctx, static_cast<uint32_t>(byteMs / 1000),
                            static_cast<uint32_t>((byteMs % 1000) * 1000));
    if (modbus_connect(ctx) == 0) {
      // Ports without RS-485 support refuse the mode; they are used as they are.
      rs485Active_ = settings_.rs485 && modbus_rtu_set_serial_mode(ctx, MODBUS_RTU_RS485) == 0;
      ctx_ = ctx;
      ++opens_;
      reopenWaitMs_ = 0;
      flushNext_ = true;  // whatever waited on the line belongs to nobody
      return true;
    }
    err = errno;
    modbus_free(ctx);
  }
  reopenWaitMs_ = reopenWaitMs_ == 0 ? settings_.reopenFirstMs
                                     : std::min(settings_.reopenMaxMs, reopenWaitMs_ * 2);
  nextOpen_ = t + std::chrono::milliseconds(reopenWaitMs_);
  failure.error = TransportError::Port;
  failure.detail = settings_.device + ": cannot open: " + std::strerror(err) +
                   " (next attempt in " + std::to_string(reopenWaitMs_) + " ms)";
  return false;
}

void RtuTransport::PortFailed(TransportResult& result, const std::string& what, int err) {
  result.error = TransportError::Port;
  result.detail = settings_.device + ": " + what + ": " + std::strerror(err);
  Close();
  // The first reopen is tried at the next request; backoff starts if it fails.
  reopenWaitMs_ = 0;
  nextOpen_ = now();
}

void RtuTransport::MapError(int err, const ModbusRequest& request, TransportResult& result) {
  const std::string what = RequestText(request);
  if (err == ETIMEDOUT) {
    result.error = TransportError::Timeout;
    result.detail =
        what + ": no answer within " + std::to_string(settings_.responseTimeoutMs) + " ms";
  } else if (err == EMBBADSLAVE) {
    // Another slave's frame: ours did not answer.
    result.error = TransportError::Timeout;
    result.detail = what + ": answer from another slave address";
  } else if (err == EMBBADCRC) {
    result.error = TransportError::Crc;
    result.detail = what + ": CRC mismatch";
  } else if (err > MODBUS_ENOBASE && err <= EMBXGTAR) {
    result.error = TransportError::Exception;
    result.exceptionCode = err - MODBUS_ENOBASE;
    result.detail = what + ": exception " + std::to_string(result.exceptionCode) + " (" +
                    modbus_strerror(err) + ")";
  } else if (err == EMBBADEXC || err == EMBUNKEXC) {
    result.error = TransportError::Exception;
    result.exceptionCode = 0;
    result.detail = what + ": " + modbus_strerror(err);
  } else if (err == EMBBADDATA || err == EMBMDATA) {
    result.error = TransportError::WrongLength;
    result.detail = what + ": answer does not match the request (" + modbus_strerror(err) + ")";
  } else {
    PortFailed(result, what, err);
  }
}

TransportResult RtuTransport::Read(const ModbusRequest& request) {
  TransportResult r;
  uint16_t dest[kMaxReadCount];
  const int rc = modbus_read_registers(ctx_, request.start, request.count, dest);
  const int err = errno;
  if (rc < 0) {
    MapError(err, request, r);
  } else if (rc != request.count) {
    r.error = TransportError::WrongLength;
    r.detail = RequestText(request) + ": " + std::to_string(rc) + " registers in the answer";
  } else {
    r.words.assign(dest, dest + rc);
  }
  return r;
}

// Writes go out as raw frames, so that the reply, which libmodbus's write
// calls only check, reaches the device as it came: the echo is the device's
// to judge.
TransportResult RtuTransport::Write(uint8_t slave, const ModbusRequest& request) {
  TransportResult r;
  const bool single = request.kind == ModbusRequest::Kind::WriteSingle;
  uint8_t raw[7 + 2 * kMaxWriteCount];
  int n = 0;
  raw[n++] = slave;
  raw[n++] = single ? 0x06 : 0x10;
  raw[n++] = static_cast<uint8_t>(request.start >> 8);
  raw[n++] = static_cast<uint8_t>(request.start);
  if (single) {
    raw[n++] = static_cast<uint8_t>(request.values[0] >> 8);
    raw[n++] = static_cast<uint8_t>(request.values[0]);
  } else {
    raw[n++] = static_cast<uint8_t>(request.count >> 8);
    raw[n++] = static_cast<uint8_t>(request.count);
    raw[n++] = static_cast<uint8_t>(request.count * 2);
    for (int i = 0; i < request.count; ++i) {
      raw[n++] = static_cast<uint8_t>(request.values[i] >> 8);
      raw[n++] = static_cast<uint8_t>(request.values[i]);
    }
  }
  if (modbus_send_raw_request(ctx_, raw, n) < 0) {
    MapError(errno, request, r);
    return r;
  }
  uint8_t rsp[MODBUS_RTU_MAX_ADU_LENGTH];
  const int rc = modbus_receive_confirmation(ctx_, rsp);
  const int err = errno;
  const std::string what = RequestText(request);
  if (rc < 0) {
    MapError(err, request, r);
  } else if (rc == 0) {
    // libmodbus drops a frame addressed from another slave with length 0.
    r.error = TransportError::Timeout;
    r.detail = what + ": answer from another slave address";
  } else if (rc >= 5 && (rsp[1] & 0x80) != 0) {
    r.error = TransportError::Exception;
    r.exceptionCode = rsp[2];
    r.detail = what + ": exception " + std::to_string(rsp[2]) + " (" +
               modbus_strerror(MODBUS_ENOBASE + rsp[2]) + ")";
  } else if (rsp[1] != raw[1] || rc != 8) {
    r.error = TransportError::WrongLength;
    r.detail = what + ": answer of " + std::to_string(rc) + " bytes with function " +
               std::to_string(rsp[1]);
  } else if (single) {
    r.words = {Be16(rsp + 4), Be16(rsp + 2)};
  } else {
    r.words = {rsp[1], Be16(rsp + 4), Be16(rsp + 2)};
  }
  return r;
}

TransportResult RtuTransport::Execute(uint8_t slave, const ModbusRequest& request) {
  TransportResult r;
  const bool read = request.kind == ModbusRequest::Kind::ReadHolding;
  const int maxCount = read                                               ? kMaxReadCount
                       : request.kind == ModbusRequest::Kind::WriteSingle ? 1
                                                                          : kMaxWriteCount;
  if (request.start < 0 || request.start > 0xFFFF || request.count < 1 ||
      request.count > maxCount ||
      (!read && request.values.size() < static_cast<size_t>(request.count))) {
    r.error = TransportError::WrongLength;
    r.detail = RequestText(request) + ": not sent, outside the Modbus limits";
    return r;
  }
  if (!EnsureOpen(r)) return r;

  if (exchanged_) {
    const int pauseMs =
        settings_.pauseMs >= 0
            ? settings_.pauseMs
            : std::max(2, static_cast<int>(std::ceil(3.5 * CharacterMs(settings_))));
    const Clock::time_point due = lastExchangeEnd_ + std::chrono::milliseconds(pauseMs);
    const Clock::time_point t = now();
    if (t < due && pause) pause(due - t);
  }
  if (flushNext_) {
    modbus_flush(ctx_);
    flushNext_ = false;
  }
  modbus_set_slave(ctx_, slave);
  r = read ? Read(request) : Write(slave, request);
  lastExchangeEnd_ = now();
  exchanged_ = true;
  // A late or broken answer may still be arriving: drop it before the next request.
  if (!r.ok() && ctx_ != nullptr) flushNext_ = true;
  return r;
}

}  // namespace host
