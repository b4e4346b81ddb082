/*
 * Carries a device's pending request to the transport and brings the outcome back, as payload
 * words or as an error. Step handles one request with its retries, and Run repeats Step until
 * nothing is pending or a request fails. CheckResponseShape has to come before Retryable, because
 * it can turn a result the transport called good into WrongLength or Mismatch. ModbusCrc16 stands
 * apart from the driver: the RTU framing and the TCP transport call it for their checksums.
 */
#include "host/modbus_driver.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <string>

namespace host {

const char* TransportErrorName(TransportError error) {
  switch (error) {
    case TransportError::None:
      return "none";
    case TransportError::Timeout:
      return "timeout";
    case TransportError::Crc:
      return "crc";
    case TransportError::Exception:
      return "exception";
    case TransportError::WrongLength:
      return "wrong_length";
    case TransportError::Noise:
      return "noise";
    case TransportError::Mismatch:
      return "mismatch";
    case TransportError::Port:
      return "port";
    case TransportError::Stopped:
      return "stopped";
  }
  // Reached only for a value outside the listed enumerators. With no default label, the compiler
  // can warn when a new enumerator has no case.
  return "unknown";
}

Transport::~Transport() = default;

static_assert(SPModbus::kPayloadWords == MODBUS_MAX_READ_REGISTERS,
              "a device's payload holds the longest read answer");

void CheckResponseShape(const ModbusRequest& request, TransportResult& result) {
  // A result that already failed keeps its own error and detail.
  if (!result.ok()) return;
  size_t expected = 0;
  switch (request.kind) {
    case ModbusRequest::Kind::ReadHolding:
      expected = static_cast<size_t>(request.count);
      break;
    case ModbusRequest::Kind::WriteSingle:
      // The value, then the register: a write of 7 to register 100 is confirmed by the words {7,
      // 100}.
      expected = 2;
      break;
    case ModbusRequest::Kind::WriteMultiple:
      // The function code, the register count, then the start register.
      expected = 3;
      break;
  }
  // Step copies the words into the payload without a bound of its own, so a result that stays ok
  // here must fit kPayloadWords.
  if (expected > static_cast<size_t>(SPModbus::kPayloadWords) || result.words.size() != expected) {
    result.error = TransportError::WrongLength;
    result.detail = "expected " + std::to_string(expected) + " words, got " +
                    std::to_string(result.words.size());
    return;
  }
  // A write answer is the request's echo: anything else answers another
  // request (or none) and must not confirm this one.
  const uint16_t start = static_cast<uint16_t>(request.start);
  if (request.kind == ModbusRequest::Kind::WriteSingle) {
    const uint16_t value = request.values.empty() ? 0 : request.values[0];
    if (result.words[1] != start || result.words[0] != value) {
      result.error = TransportError::Mismatch;
      result.detail = "write " + std::to_string(start) + " = " + std::to_string(value) +
                      ": the echo names register " + std::to_string(result.words[1]) + " = " +
                      std::to_string(result.words[0]);
    }
  } else if (request.kind == ModbusRequest::Kind::WriteMultiple) {
    if (result.words[0] != MODBUS_FC_WRITE_MULTIPLE_REGISTERS || result.words[2] != start ||
        result.words[1] != static_cast<uint16_t>(request.count)) {
      result.error = TransportError::Mismatch;
      result.detail = "write multiple " + std::to_string(start) + "/" +
                      std::to_string(request.count) + ": the answer names " +
                      std::to_string(result.words[2]) + "/" + std::to_string(result.words[1]);
    }
  }
}

bool Retryable(const ModbusRequest& request, const TransportResult& result) {
  if (request.kind != ModbusRequest::Kind::ReadHolding) return false;
  switch (result.error) {
    case TransportError::Timeout:
    case TransportError::Crc:
    case TransportError::WrongLength:
    case TransportError::Noise:
    case TransportError::Mismatch:
      return true;
    case TransportError::Exception:
      // Of the exceptions only busy passes; any other code ends the request at once.
      return result.exceptionCode == MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
    case TransportError::None:
    case TransportError::Port:
    case TransportError::Stopped:
      return false;
  }
  return false;
}

bool ModbusDriver::Step(SPModbus& device, int retries) {
  std::optional<ModbusRequest> request = device.TakePendingRequest();
  if (!request) return false;
  Exchange ex;
  ex.request = std::move(*request);
  // The transport settles the line after a failed try before the next one
  // goes out, so a late answer to one try cannot be taken for the next.
  for (;; ++ex.attempt) {
    ex.result = transport_.Execute(device.slaveAddress, ex.request);
    CheckResponseShape(ex.request, ex.result);
    // Counts tries, while failures_ counts requests whose last try failed: three failed tries of
    // one read add 3 here and 1 there.
    ++exchanges_;
    // Attempts start at 1, so retries = 2 lets tries 1 and 2 be repeated and ends with try 3. The
    // flag is set before onExchange so that the callback can tell whether another try follows.
    ex.retried = !ex.result.ok() && ex.attempt <= retries && Retryable(ex.request, ex.result);
    if (onExchange) onExchange(ex);
    if (!ex.retried) break;
  }
  if (!ex.result.ok()) {
    ++failures_;
    device.on_error();
    return true;
  }
  // Clears the whole payload first; otherwise a short answer would leave words of an earlier,
  // longer one behind it.
  std::fill(std::begin(device.payload), std::end(device.payload), uint16_t{0});
  std::copy(ex.result.words.begin(), ex.result.words.end(), device.payload);
  device.process_payload(device.payload, static_cast<unsigned int>(ex.result.words.size()));
  return true;
}

int ModbusDriver::Run(SPModbus& device) {
  int n = 0;
  while (device.PendingRequest()) {
    // Step returns true for a failed request as well, so a failure shows only as a change in this
    // counter. The failed request is still counted in n.
    const uint64_t failuresBefore = failures_;
    Step(device);
    ++n;
    if (failures_ != failuresBefore) break;
  }
  return n;
}

}  // namespace host

namespace {

// The CRC of each byte value, so that a frame costs one lookup a byte
// instead of eight shifts (the bitwise form was half of a polling round's
// instructions). libmodbus keeps its own tables private.
struct CrcTable {
  uint16_t entry[256];
  constexpr CrcTable() : entry{} {
    for (unsigned v = 0; v < 256; ++v) {
      unsigned crc = v;
      // One step of the reflected CRC: the low bit is shifted out and, if it was 1, the polynomial
      // is mixed in. For v = 0x80, seven shifts leave 1 and the eighth gives 0xA001.
      for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
      entry[v] = static_cast<uint16_t>(crc);
    }
  }
};

constexpr CrcTable kCrc;

}  // namespace

// Starts from 0xFFFF, which is also the result for n = 0. The result is a plain number; on the
// wire its low byte goes first.
uint16_t ModbusCrc16(const unsigned char* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i)
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrc.entry[(crc ^ p[i]) & 0xFF]);
  return crc;
}
