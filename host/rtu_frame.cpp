/*
 * Turns a request into its frame bytes and judges the bytes that came back. EncodeRequest stops
 * before the CRC, so the same bytes serve behind a TCP header. ClassifyAnswer sorts an answer step
 * by step: nothing at all, a frame that is not ours, an exception, then an ordinary answer, whose
 * words are taken out only after its length and CRC hold. Nothing is kept between calls, so each
 * result depends on the arguments alone.
 */
#include "host/rtu_frame.h"

#include <modbus/modbus.h>

#include "base/words.h"

namespace host {
namespace {

// These tie the constants to libmodbus's own, so that a difference stops the build.
static_assert(kRtuMaxFrame == MODBUS_RTU_MAX_ADU_LENGTH);
static_assert(kRtuMaxRead == MODBUS_MAX_READ_REGISTERS);
static_assert(kRtuMaxWrite == MODBUS_MAX_WRITE_REGISTERS);
static_assert(FunctionCode(ModbusRequest::Kind::ReadHolding) == MODBUS_FC_READ_HOLDING_REGISTERS);
static_assert(FunctionCode(ModbusRequest::Kind::WriteSingle) == MODBUS_FC_WRITE_SINGLE_REGISTER);
static_assert(FunctionCode(ModbusRequest::Kind::WriteMultiple) ==
              MODBUS_FC_WRITE_MULTIPLE_REGISTERS);

using korvane::Be16;

bool CrcOk(const uint8_t* frame, int length) {
  // The shortest frame has a slave, a function and two CRC bytes; this also keeps length - 2 from
  // going negative.
  if (length < 4) return false;
  const uint16_t crc = ModbusCrc16(frame, static_cast<size_t>(length - 2));
  // The low byte comes first: a CRC of 0x1234 ends the frame as 34 12.
  return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}

// The exception codes Modbus defines; any other code is an invalid answer.
const char* ExceptionName(int code) {
  switch (code) {
    case MODBUS_EXCEPTION_ILLEGAL_FUNCTION:
      return "illegal function";
    case MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS:
      return "illegal data address";
    case MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE:
      return "illegal data value";
    case MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE:
      return "slave device failure";
    case MODBUS_EXCEPTION_ACKNOWLEDGE:
      return "acknowledge";
    case MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY:
      return "slave device busy";
    case MODBUS_EXCEPTION_NEGATIVE_ACKNOWLEDGE:
      return "negative acknowledge";
    case MODBUS_EXCEPTION_MEMORY_PARITY:
      return "memory parity error";
    case MODBUS_EXCEPTION_GATEWAY_PATH:
      return "gateway path unavailable";
    case MODBUS_EXCEPTION_GATEWAY_TARGET:
      return "gateway target device failed to respond";
    default:
      // ExceptionAnswer words a null name as an invalid code, but still reports an Exception with
      // that code.
      return nullptr;
  }
}

}  // namespace

std::string FirstBytes(const uint8_t* p, int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  // Eight bytes at most, to keep the message short: ten bytes give eight hex pairs and " ...".
  for (int i = 0; i < n && i < 8; ++i) {
    if (i) text += ' ';
    text += kDigits[p[i] >> 4];
    text += kDigits[p[i] & 15];
  }
  if (n > 8) text += " ...";
  return text;
}

namespace {

// The request's text only for a failure: a good answer builds no string.
TransportResult Failure(const ModbusRequest& request, TransportError error,
                        const std::string& text) {
  TransportResult r;
  r.error = error;
  r.detail = RequestText(request) + ": " + text;
  return r;
}

// A frame that does not start with the request's slave and function: a
// whole frame that answers something else, or noise.
TransportResult Foreign(uint8_t slave, const ModbusRequest& request, const uint8_t* b, int n,
                        bool atDeadline) {
  // A matching CRC is what tells another device's frame from noise. It also means at least four
  // bytes came, so b[0] and b[1] can be read.
  if (CrcOk(b, n)) {
    if (b[0] != slave)
      return Failure(request, TransportError::Mismatch,
                     "a whole frame from slave " + std::to_string(b[0]) + " (function " +
                         std::to_string(b[1]) + "), not from slave " + std::to_string(slave));
    // The slave is ours here, so it must be the function that differs; otherwise ClassifyAnswer
    // would not have come this way.
    return Failure(request, TransportError::Mismatch,
                   "an answer with function " + std::to_string(b[1]) + " to a function " +
                       std::to_string(FunctionCode(request.kind)) + " request");
  }
  return Failure(request, TransportError::Noise,
                 std::to_string(n) + " bytes that are no Modbus frame (" + FirstBytes(b, n) + ")" +
                     (atDeadline ? ", still coming at the deadline" : ""));
}

TransportResult ExceptionAnswer(const ModbusRequest& request, const uint8_t* b, int n) {
  // The five bytes are slave, flagged function, exception code and two CRC bytes. The length is
  // checked first because the code and CRC are read from fixed places.
  if (n < 5)
    return Failure(request, TransportError::WrongLength,
                   "exception answer of " + std::to_string(n) + " bytes, not 5");
  if (!CrcOk(b, 5))
    return Failure(request, TransportError::Crc, "CRC mismatch in an exception answer");
  const char* name = ExceptionName(b[2]);
  TransportResult r = Failure(request, TransportError::Exception,
                              name ? "exception " + std::to_string(b[2]) + " (" + name + ")"
                                   : "invalid exception code " + std::to_string(b[2]));
  // Kept as a number as well as in the text, because Retryable looks for the busy code here.
  r.exceptionCode = b[2];
  return r;
}

// The words of a whole answer of the expected shape (see TransportResult).
TransportResult Words(const ModbusRequest& request, const uint8_t* b) {
  TransportResult r;
  if (request.kind == ModbusRequest::Kind::ReadHolding) {
    r.words.resize(static_cast<size_t>(request.count));
    // The data follows slave, function and byte count, high byte first: register i = 2 is in bytes
    // 7 and 8.
    for (int i = 0; i < request.count; ++i) r.words[static_cast<size_t>(i)] = Be16(b + 3 + 2 * i);
  } else if (request.kind == ModbusRequest::Kind::WriteSingle) {
    // The frame has the register in bytes 2 and 3 and the value in bytes 4 and 5. The words are
    // swapped to value, register, the order CheckResponseShape compares.
    r.words = {Be16(b + 4), Be16(b + 2)};
  } else {
    // The function code, then the count from bytes 4 and 5, then the start register from bytes 2
    // and 3.
    r.words = {MODBUS_FC_WRITE_MULTIPLE_REGISTERS, Be16(b + 4), Be16(b + 2)};
  }
  return r;
}

// An answer of the request's slave and function: its byte count, its
// length, its CRC, then its words.
TransportResult Answer(const ModbusRequest& request, const uint8_t* b, int n,
                       const AnswerEnd& end) {
  const bool read = request.kind == ModbusRequest::Kind::ReadHolding;
  const int expected = ExpectedAnswerLength(request);
  // Checked before the length, so that a device sending another number of registers is reported as
  // such and not as a short answer. Ten registers need a byte count of 20. The CRC only adds to
  // the message here.
  if (read && n >= 3 && b[2] != 2 * request.count)
    return Failure(request, TransportError::WrongLength,
                   "byte count " + std::to_string(b[2]) + " for " + std::to_string(request.count) +
                       " registers (" + std::to_string(2 * request.count) + " expected), " +
                       std::to_string(n) + " bytes came" +
                       (CrcOk(b, n) ? "" : ", CRC not matching"));
  // The same shortage has two meanings: at the deadline the rest may still have been on its way,
  // so it is a Timeout; otherwise the answer had ended, so it is a WrongLength.
  if (n < expected) {
    if (end.atDeadline)
      return Failure(request, TransportError::Timeout,
                     "answer incomplete at the exchange deadline of " +
                         std::to_string(end.deadlineMs) + " ms (" + std::to_string(n) + " of " +
                         std::to_string(expected) + " bytes)");
    return Failure(
        request, TransportError::WrongLength,
        "answer of " + std::to_string(n) + " bytes, " + std::to_string(expected) + " expected");
  }
  // The CRC is looked for where the expected length puts it, not at the end of whatever came.
  if (!CrcOk(b, expected)) return Failure(request, TransportError::Crc, "CRC mismatch");
  return Words(request, b);
}

}  // namespace

// Gives the start register and the count, as in "read 100/2".
std::string RequestText(const ModbusRequest& r) {
  const char* what = r.kind == ModbusRequest::Kind::ReadHolding   ? "read"
                     : r.kind == ModbusRequest::Kind::WriteSingle ? "write"
                                                                  : "write multiple";
  return std::string(what) + " " + std::to_string(r.start) + "/" + std::to_string(r.count);
}

// Returns the number of bytes written, without a CRC. The caller provides the room in frame, and
// values must hold each register to be written. Writing 7 to register 100 of slave 1 gives 01 06
// 00 64 00 07, six bytes.
int EncodeRequest(uint8_t slave, const ModbusRequest& request, uint8_t* frame) {
  int n = 0;
  frame[n++] = slave;
  frame[n++] = FunctionCode(request.kind);
  frame[n++] = static_cast<uint8_t>(request.start >> 8);
  frame[n++] = static_cast<uint8_t>(request.start);
  // A single write has no count field: the value takes its place.
  if (request.kind == ModbusRequest::Kind::WriteSingle) {
    frame[n++] = static_cast<uint8_t>(request.values[0] >> 8);
    frame[n++] = static_cast<uint8_t>(request.values[0]);
    return n;
  }
  frame[n++] = static_cast<uint8_t>(request.count >> 8);
  frame[n++] = static_cast<uint8_t>(request.count);
  if (request.kind == ModbusRequest::Kind::ReadHolding) return n;
  // The byte count is one byte wide, which is enough for kRtuMaxWrite registers: 123 of them make
  // 246. Two registers give a frame of 7 + 4 = 11 bytes.
  frame[n++] = static_cast<uint8_t>(request.count * 2);
  for (int i = 0; i < request.count; ++i) {
    frame[n++] = static_cast<uint8_t>(request.values[static_cast<size_t>(i)] >> 8);
    frame[n++] = static_cast<uint8_t>(request.values[static_cast<size_t>(i)]);
  }
  return n;
}

TransportResult ClassifyAnswer(uint8_t slave, const ModbusRequest& request, const uint8_t* b, int n,
                               const AnswerEnd& end) {
  // Has to come first: the steps below read b[0], and Foreign would call an empty answer noise.
  if (n == 0)
    return Failure(request, TransportError::Timeout,
                   "no answer within " + std::to_string(end.timeoutMs) + " ms");
  const uint8_t function = FunctionCode(request.kind);
  // An exception answer repeats the request's function with the top bit set, so a read, function
  // 3, may be answered by 3 or 0x83. A single byte cannot be matched and goes to Foreign.
  const bool ours =
      n >= 2 && b[0] == slave && (b[1] == function || b[1] == (function | kRtuExceptionFlag));
  if (!ours) return Foreign(slave, request, b, n, end.atDeadline);
  // The request functions do not have this bit themselves, so it alone separates a refusal from an
  // ordinary answer.
  if (b[1] & kRtuExceptionFlag) return ExceptionAnswer(request, b, n);
  return Answer(request, b, n, end);
}

}  // namespace host
