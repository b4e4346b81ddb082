// One interface for whatever carries a device's Modbus requests: the
// libmodbus RTU line in production, the in-process meter in tests.
#pragma once

#include "host/framework.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// CRC-16 of a Modbus RTU frame (the two bytes that end it, low byte first).
HOST_API uint16_t ModbusCrc16(const unsigned char* data, size_t length);

namespace host {

// What was seen on the line for a failed exchange:
//  Timeout     no answer, or an answer still incomplete at the exchange's deadline
//  Crc         a frame of the expected shape whose CRC does not match
//  Exception   an exception answer (exceptionCode; an invalid code says so in detail)
//  WrongLength an answer of our slave and function whose length or byte count is off
//  Noise       bytes that form no Modbus frame, or a line that never went quiet
//  Mismatch    a whole frame that does not answer this request (other slave,
//              other function, a write echo naming another register or value)
//  Port        the serial port or TCP connection failed (the only error that
//              reopens it)
//  Stopped     given up because the program is stopping
enum class TransportError {
  None,
  Timeout,
  Crc,
  Exception,
  WrongLength,
  Noise,
  Mismatch,
  Port,
  Stopped
};

HOST_API const char* TransportErrorName(TransportError error);

// What came back for one request. For a read, `words` holds the registers.
// For a single-register write it holds the echoed value and then the echoed
// address; for a multiple-register write the function code 16, the echoed
// register count and then the echoed start address.
struct TransportResult {
  TransportError error = TransportError::None;
  int exceptionCode = 0;
  std::string detail;
  std::vector<uint16_t> words;
  // Bytes read and thrown away around this exchange: input waiting before
  // the request, and whatever came while the line settled after a failure.
  uint64_t discardedBytes = 0;
  // Whole answers to other requests thrown away in this exchange (Modbus
  // TCP: another transaction id); each counts as a mismatched frame.
  uint32_t discardedAnswers = 0;
  // Whether the request was handed to the port (its write may have
  // failed). False for one that never left: outside the Modbus limits, a
  // stop, a line that never went quiet, a port that is not open.
  bool sent = false;
  // For a Port error of a request not sent: whether an open of the port
  // was tried for it (false while the wait before the next attempt runs).
  bool openAttempted = false;

  bool ok() const { return error == TransportError::None; }
};

class HOST_API Transport {
 public:
  virtual ~Transport();
  virtual TransportResult Execute(uint8_t slave, const ModbusRequest& request) = 0;
};

}  // namespace host
