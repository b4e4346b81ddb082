// One interface for whatever carries a device's Modbus requests: the
// libmodbus RTU line in production, the in-process meter in tests.
#pragma once

#include "host/framework.h"

#include <cstdint>
#include <string>
#include <vector>

namespace host {

enum class TransportError { None, Timeout, Crc, Exception, WrongLength, Port };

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

  bool ok() const { return error == TransportError::None; }
};

class HOST_API Transport {
 public:
  virtual ~Transport();
  virtual TransportResult Execute(uint8_t slave, const ModbusRequest& request) = 0;
};

}  // namespace host
