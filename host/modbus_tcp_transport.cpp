#include "host/modbus_tcp_transport.h"

#include "host/rtu_frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace host {
namespace {

using Clock = RtuTransport::Clock;

// How long the connection must be quiet after bytes that are no frame.
constexpr int kResyncMs = 20;

uint16_t Be16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The length of the whole frame whose header came; 0 for a header that is
// no MBAP header.
int FrameLength(const uint8_t* header) {
  const int length = Be16At(header + 4);
  if (Be16At(header + 2) != 0 || length < 2 || length > kMbapMaxPdu + 1) return 0;
  return kMbapHeader - 1 + length;
}

}  // namespace

ModbusTcpTransport::ModbusTcpTransport(RtuSettings settings) : RtuTransport(std::move(settings)) {
  NoPause();
}

void ModbusTcpTransport::Resync(Clock::time_point deadline, TransportResult& r) {
  for (;;) {
    const Clock::time_point quiet = Clock::now() + std::chrono::milliseconds(kResyncMs);
    if (WaitReadable(std::min(quiet, deadline)) != Wait::Readable) return;
    int err = 0;
    const long n = Drain(err);
    if (n < 0) {
      const std::string first = r.detail;
      PortFailed(r, "receive", err);
      r.detail = first + "; then " + r.detail;
      return;
    }
    r.discardedBytes += static_cast<uint64_t>(n);
    counters_.discardedBytes += static_cast<uint64_t>(n);
  }
}

TransportResult ModbusTcpTransport::Exchange(uint8_t unit, const ModbusRequest& request) {
  TransportResult r;
  // The MBAP header's first six bytes, then the unit id and the PDU, as an
  // RTU frame without its CRC has them.
  uint8_t frame[kMbapHeader - 1 + kRtuMaxRequest];
  const int pdu = EncodeRequest(unit, request, frame + kMbapHeader - 1);
  const uint16_t id = ++transactionId_;
  const uint8_t header[] = {static_cast<uint8_t>(id >> 8),  static_cast<uint8_t>(id), 0, 0,
                            static_cast<uint8_t>(pdu >> 8), static_cast<uint8_t>(pdu)};
  std::memcpy(frame, header, sizeof header);
  if (!SendOnStream(frame, kMbapHeader - 1 + pdu, request, r)) return r;
  // The gateway's serial line carries the request and the answer with
  // their CRCs: the deadline allows for them as on an RTU line.
  const AnswerTimes t = Times(Clock::now(), pdu + 2, ExpectedAnswerLength(request));

  uint8_t b[kMbapHeader + kMbapMaxPdu];
  int have = 0;
  uint16_t staleId = 0;
  for (;;) {
    const int need = have < kMbapHeader ? kMbapHeader : FrameLength(b);
    if (need == 0) {
      r.error = TransportError::Noise;
      r.detail = RequestText(request) + ": " + std::to_string(have) +
                 " bytes that are no Modbus TCP frame (" + FirstBytes(b, have) + ")";
      r.discardedBytes += static_cast<uint64_t>(have);
      Resync(t.deadline, r);
      return r;
    }
    if (have == need && Be16At(b) != id) {
      // Another request's answer: thrown away, and ours waited for on.
      staleId = Be16At(b);
      ++r.discardedAnswers;
      r.discardedBytes += static_cast<uint64_t>(have);
      counters_.discardedBytes += static_cast<uint64_t>(have);
      have = 0;
      continue;
    }
    if (have == need) {
      // Ours: the unit id and the PDU as an RTU frame, to the RTU rules.
      uint8_t rtu[kRtuMaxFrame];
      const int n = have - (kMbapHeader - 1);
      std::memcpy(rtu, b + kMbapHeader - 1, static_cast<size_t>(n));
      const uint16_t crc = ModbusCrc16(rtu, static_cast<size_t>(n));
      rtu[n] = static_cast<uint8_t>(crc & 0xFF);
      rtu[n + 1] = static_cast<uint8_t>(crc >> 8);
      AnswerEnd end;
      end.deadlineMs = t.deadlineMs;
      end.timeoutMs = responseTimeoutMs_;
      TransportResult answer = ClassifyAnswer(unit, request, rtu, n + 2, end);
      answer.discardedBytes += r.discardedBytes;
      answer.discardedAnswers = r.discardedAnswers;
      return answer;
    }
    const Wait w = WaitReadable(have == 0 ? t.firstByte : t.deadline);
    if (w == Wait::Stopped) {
      r.error = TransportError::Stopped;
      r.detail = RequestText(request) + ": given up, the program is stopping";
      return r;
    }
    if (w == Wait::Failed) {
      PortFailed(r, RequestText(request) + ": receive", errno);
      return r;
    }
    if (w == Wait::Timeout) break;
    const ssize_t got = ::read(fd_, b + have, static_cast<size_t>(need - have));
    if (got == 0) {
      PortFailed(r, RequestText(request) + ": receive", ECONNRESET);
      return r;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got < 0) {
      PortFailed(r, RequestText(request) + ": receive", errno);
      return r;
    }
    have += static_cast<int>(got);
  }
  r.error = TransportError::Timeout;
  if (have > 0) {
    r.detail = RequestText(request) + ": answer incomplete at the exchange deadline of " +
               std::to_string(t.deadlineMs) + " ms (" + std::to_string(have) + " bytes)";
  } else if (r.discardedAnswers > 0) {
    // Said so that the meter is not taken for silent: the gateway talks.
    r.detail =
        RequestText(request) + ": no answer to transaction " + std::to_string(id) + " within " +
        std::to_string(responseTimeoutMs_) + " ms (" + std::to_string(r.discardedAnswers) +
        (r.discardedAnswers == 1 ? " answer" : " answers") +
        " with another transaction id discarded, the last for " + std::to_string(staleId) + ")";
  } else {
    r.detail =
        RequestText(request) + ": no answer within " + std::to_string(responseTimeoutMs_) + " ms";
  }
  return r;
}

}  // namespace host
