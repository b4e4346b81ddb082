// The host's Modbus TCP master through a gateway (tcp://HOST:PORT): the RTU
// transport's connection, backoff, port reports, stop and discard, with
// MBAP frames in place of RTU's. The unit id is the device's slave
// address. One request is in flight on the connection at a time; its
// transaction id, unit id and function are checked on every answer:
//  - a whole answer with another transaction id (a duplicate, or the late
//    answer to a request given up) is discarded, its bytes counted as
//    discarded and the answer as a mismatched frame of the request whose
//    exchange it came in (TransportResult::discardedAnswers), and the
//    answer is waited for on to the deadline;
//  - an answer with the request's transaction id but another unit or
//    function fails the exchange as a Mismatch;
//  - bytes that form no MBAP header (another protocol id, a length no
//    Modbus PDU has) fail it as Noise, and what follows is discarded until
//    the connection has been quiet for a moment, to find the frames again.
// There is no pause between requests and, unless set, no settle time:
// input waiting before a request is still discarded, and stale answers
// are told by their transaction id.
#pragma once

#include "host/rtu_transport.h"

#include <cstdint>

namespace host {

// The MBAP header: transaction id, protocol id (0), the length of what
// follows it (the unit id and the PDU), the unit id.
constexpr int kMbapHeader = 7;
// The longest PDU: the function and 252 bytes.
constexpr int kMbapMaxPdu = 253;

class HOST_API ModbusTcpTransport : public RtuTransport {
 public:
  explicit ModbusTcpTransport(RtuSettings settings);

  // The transaction id of the last request sent.
  uint16_t transactionId() const { return transactionId_; }

 protected:
  TransportResult Exchange(uint8_t unit, const ModbusRequest& request) override;

 private:
  // After bytes that are no frame: reads away what comes until the
  // connection has been quiet for kResyncMs, or the deadline.
  void Resync(Clock::time_point deadline, TransportResult& r);

  uint16_t transactionId_ = 0;
};

}  // namespace host
