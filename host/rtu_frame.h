// The frame rules of the host's Modbus RTU master, apart from the line:
// what a request's frame holds, how long its answer must be, how long a
// frame that is coming says it is, and what a received frame is for the
// request it came after. Pure functions that the transport's receive loop
// calls; none of them reads or waits.
#pragma once

#include "host/transport.h"

#include <cstdint>
#include <string>

namespace host {

// The longest RTU frame, CRC included.
constexpr int kRtuMaxFrame = 256;
// The most registers one read and one multiple write carry.
constexpr int kRtuMaxRead = 125;
constexpr int kRtuMaxWrite = 123;
// The longest request frame without its CRC: a write of 123 registers.
constexpr int kRtuMaxRequest = 7 + 2 * kRtuMaxWrite;
// The bit a slave sets in the function code of an exception answer.
constexpr uint8_t kRtuExceptionFlag = 0x80;

// The function code of a request: 3, 6 or 16.
constexpr uint8_t FunctionCode(ModbusRequest::Kind kind) {
  return kind == ModbusRequest::Kind::ReadHolding   ? 3
         : kind == ModbusRequest::Kind::WriteSingle ? 6
                                                    : 16;
}

// How errors name a request: "read 256/84", "write 4/1", "write multiple 4/2".
HOST_API std::string RequestText(const ModbusRequest& request);

// Whether a request fits Modbus: a start of 0-65535, 1-125 registers for a
// read, one for a single write, 1-123 for a multiple write, and a value for
// each register written.
inline bool WithinModbusLimits(const ModbusRequest& request) {
  const bool read = request.kind == ModbusRequest::Kind::ReadHolding;
  const int maxCount = read                                               ? kRtuMaxRead
                       : request.kind == ModbusRequest::Kind::WriteSingle ? 1
                                                                          : kRtuMaxWrite;
  return request.start >= 0 && request.start <= 0xFFFF && request.count >= 1 &&
         request.count <= maxCount &&
         (read || request.values.size() >= static_cast<size_t>(request.count));
}

// The request's frame without its CRC (the sender adds it), written to
// `frame` (room for kRtuMaxRequest bytes); returns its length. The request
// must be within the Modbus limits.
HOST_API int EncodeRequest(uint8_t slave, const ModbusRequest& request, uint8_t* frame);

// The length of the whole answer to a request, CRC included: a read's
// registers with 5 bytes of frame, or a write's 8-byte echo.
inline int ExpectedAnswerLength(const ModbusRequest& request) {
  return request.kind == ModbusRequest::Kind::ReadHolding ? 5 + 2 * request.count : 8;
}

// How long the frame whose first `have` bytes came must be, by its own
// header: an exception answer 5 bytes, a read answer what its byte count
// says, a write echo 8; a header that is not the request's slave and
// function is read to the longest frame (until the bytes stop), to tell a
// frame from noise. Never less than `have`, never more than the longest
// frame; before two bytes, the expected answer's length.
// Inline: the receive loop asks after every read.
inline int AnnouncedLength(uint8_t slave, const ModbusRequest& request, const uint8_t* frame,
                           int have) {
  if (have < 2) return ExpectedAnswerLength(request);
  const uint8_t function = FunctionCode(request.kind);
  int need = kRtuMaxFrame;
  if (frame[0] == slave && frame[1] == (function | kRtuExceptionFlag))
    need = 5;
  else if (frame[0] == slave && frame[1] == function)
    need = request.kind == ModbusRequest::Kind::ReadHolding ? (have >= 3 ? 5 + frame[2] : 3) : 8;
  // A byte count can announce more than an RTU frame holds.
  return need < have ? have : need > kRtuMaxFrame ? kRtuMaxFrame : need;
}

// How the reading of an answer ended.
struct AnswerEnd {
  bool atDeadline = false;  // bytes were still due at the exchange's deadline
  int deadlineMs = 0;       // the exchange's deadline, for the text
  int timeoutMs = 0;        // the answer timeout, for the text
};

// The first eight of `n` bytes in hex, for a message: "fa 03 1c ...".
HOST_API std::string FirstBytes(const uint8_t* bytes, int n);

// What the `n` bytes that came after a request are for it: the registers
// of a read, the echo of a write (see TransportResult), or the error that
// names what came.
HOST_API TransportResult ClassifyAnswer(uint8_t slave, const ModbusRequest& request,
                                        const uint8_t* frame, int n, const AnswerEnd& end);

}  // namespace host
