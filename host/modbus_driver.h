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
  int attempt = 1;         // 1 for the first try, 2 for the first retry, ...
  // The request goes out again after this failed try.
  bool retried = false;
};

// Whether a failed read is worth another try: the line garbled or lost
// the answer (timeout, CRC, wrong length, noise, a frame for another
// request), or the meter said it is busy (exception 6). Writes are never
// tried again: one that timed out may have been carried out.
HOST_API bool Retryable(const ModbusRequest& request, const TransportResult& result);

class HOST_API ModbusDriver {
 public:
  explicit ModbusDriver(Transport& transport) : transport_(transport) {}

  // Runs one pending request, if any. Returns false when nothing was pending.
  // A read that fails in a retryable way goes out again, up to `retries`
  // more times; the device sees the outcome of the last try only.
  bool Step(SPModbus& device, int retries = 0);
  // Runs requests while the device has one pending and the exchanges succeed.
  // Returns the number of exchanges made; stops at the first failure.
  int Run(SPModbus& device);

  // Called after every try, before the device sees its outcome.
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
