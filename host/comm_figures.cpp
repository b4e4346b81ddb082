#include "host/comm_figures.h"

#include <string>

namespace host {

void CountExchange(CommCounters& c, const TransportResult& result, int attempt) {
  if (result.error == TransportError::Stopped) return;
  // A port that is down: an attempt to open it is a port error, a request
  // that never went out is no request.
  if (result.error == TransportError::Port && !result.sent) {
    if (result.openAttempted) ++c.port;
    return;
  }
  ++c.requests;
  if (attempt > 1) ++c.retries;
  // Other requests' answers thrown away on the way: frames that did not
  // answer this request.
  c.mismatch += result.discardedAnswers;
  if (result.ok()) return;
  for (const DeviceFigure& f : kDeviceFigures)
    if (f.counts == result.error) ++(c.*f.member);
  if (result.error == TransportError::Exception) ++c.exceptionCodes[result.exceptionCode];
}

void Add(CommCounters& total, const CommCounters& more) {
  for (const DeviceFigure& f : kDeviceFigures) total.*f.member += more.*f.member;
  for (const auto& [code, n] : more.exceptionCodes) total.exceptionCodes[code] += n;
}

void Add(RtuCounters& total, const RtuCounters& more) {
  for (const LineFigure& f : kLineFigures) total.*f.member += more.*f.member;
}

void EventFields(const CommCounters& c, Json::Value& out) {
  for (const DeviceFigure& f : kDeviceFigures) {
    if (f.place != SummaryPlace::ByCode) {
      out[f.key] = static_cast<Json::UInt64>(c.*f.member);
      continue;
    }
    Json::Value& codes = out[f.key] = Json::Value(Json::objectValue);
    for (const auto& [code, n] : c.exceptionCodes)
      codes[std::to_string(code)] = static_cast<Json::UInt64>(n);
  }
}

void ApiFields(const CommCounters& c, Json::Value& out) {
  for (const DeviceFigure& f : kDeviceFigures)
    out[f.apiKey ? f.apiKey : f.key] = static_cast<Json::UInt64>(c.*f.member);
}

void LineFields(const RtuCounters& c, Json::Value& out) {
  for (const LineFigure& f : kLineFigures) out[f.key] = static_cast<Json::UInt64>(c.*f.member);
}

}  // namespace host
