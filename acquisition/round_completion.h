// Round completion: what happens to a filled record, around the alarm
// evaluation that the device runs in between.
#pragma once

#include "host/framework.h"

#include <cstddef>

namespace korvane {

// Marks the data ready, takes the completion time from the host clock in
// whole seconds into lastRoundTime and returns its record stamp.
RecordTime MarkRoundComplete(SMDVDevice& host);

// The end of a round: the "rvSize is " line, the batch check, the history
// save, and the emptying of the collected rule results.
void FinishRound(SMDVDevice& host, const unsigned char* record, unsigned int size);

// Whether a cached record may replace the device's record.
bool CachedRecordAcceptable(const unsigned char* data, int length, size_t recordSize);

}  // namespace korvane
