// Runs a device's pending Modbus requests against a transport and delivers
// the responses: the words go into `payload`, then process_payload; a failed
// exchange goes to on_error instead.
#pragma once

#include "host/framework.h"
#include "host/transport.h"

#include <cstdint>
#include <functional>

namespace host {

struct Exchange {
  ModbusRequest request;
  TransportResult result;  // after the driver's own length check
};

class HOST_API ModbusDriver {
 public:
  explicit ModbusDriver(Transport& transport) : transport_(transport) {}

  // Runs one pending request, if any. Returns false when nothing was pending.
  bool Step(SPModbus& device);
  // Runs requests while the device has one pending and the exchanges succeed.
  // Returns the number of exchanges made; stops at the first failure.
  int Run(SPModbus& device);

  // Called after every exchange, before the device sees its outcome.
  std::function<void(const Exchange&)> onExchange;

  uint64_t exchanges() const { return exchanges_; }
  uint64_t failures() const { return failures_; }

 private:
  Transport& transport_;
  uint64_t exchanges_ = 0;
  uint64_t failures_ = 0;
};

// Checks that a response carries exactly what the request asks for: a
// WrongLength error when the words are too few or too many, a Mismatch when
// a write's echo names another register, value or count than the request.
HOST_API void CheckResponseShape(const ModbusRequest& request, TransportResult& result);

}  // namespace host
