#include "acquisition/round_completion.h"

#include "base/diagnostics.h"

#include <string>

namespace korvane {

RecordTime MarkRoundComplete(SMDVDevice& host) {
  host.dataReady = true;
  const boost::posix_time::ptime now = host.LocalTime();
  // Whole seconds: sub-second parts would make every completion look new to
  // the document's rebuild check.
  host.lastRoundTime = boost::posix_time::ptime(
      now.date(), boost::posix_time::seconds(now.time_of_day().total_seconds()));
  return get_ttime(host.lastRoundTime);
}

void FinishRound(SMDVDevice& host, const unsigned char* record, unsigned int size) {
  LogLine("rvSize is " + std::to_string(host.ruleResults.size()));
  if (host.DoBatchCheckThreshold(host.ruleResults)) host.batchFlag = true;
  host.SaveDeviceHistory(record, size);
  host.ruleResults.clear();
}

bool CachedRecordAcceptable(const unsigned char* data, int length, size_t recordSize) {
  // A null pointer is refused like a wrong length.
  return data != nullptr && length >= 0 && static_cast<size_t>(length) == recordSize;
}

}  // namespace korvane
