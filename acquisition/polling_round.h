// The polling round over the record: which request a step issues and what a
// response does to the record and to the write status. The device issues the
// requests and completes the round; this unit only decides.
#pragma once

#include "acquisition/record.h"
#include "acquisition/register_map.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvane {

// The device's poll state, by reference: the step whose response is awaited,
// and the judged outcome of a register write with the value it expects back.
struct PollState {
  int32_t& step;
  int32_t& writeStatus;    // -1 pending, 1 confirmed, 3 not confirmed
  int32_t& writeExpected;  // 206: the value written; 210: the register count
};

enum class PollAction {
  ReadNext,       // request the block of the (advanced) step
  RoundComplete,  // the last block is in: complete the round
  WriteAnswered,  // a write was judged: the request cycle ends
  Ignore,         // a response for no step of ours
};

// Sets the first step and returns the block to request.
inline const RegisterBlock& StartRound(int32_t& step) {
  step = kFirstStep;
  return kRegisterBlocks[0];
}

// Takes the response `payload` (one word per register) for the current step:
// a block is copied unchanged into the record and the step advances, a write
// answer sets the write status (1 confirmed, 3 not). Inline: it runs for
// every response, and the device's forward reduces to it.
inline PollAction TakeResponse(PollState state, KORVANE_Data_t& record, const uint16_t* payload) {
  if (const RegisterBlock* block = BlockForStep(state.step)) {
    std::memcpy(RecordBytes(record) + block->offset, payload, size_t{block->count} * 2);
    if (state.step == kLastStep) return PollAction::RoundComplete;
    ++state.step;
    return PollAction::ReadNext;
  }
  switch (state.step) {
    case kStepWriteSingle:
      state.writeStatus = (static_cast<int32_t>(payload[0]) == state.writeExpected) ? 1 : 3;
      return PollAction::WriteAnswered;
    case kStepWriteMultiple:
      state.writeStatus =
          (payload[0] == 16 && static_cast<int32_t>(payload[1]) == state.writeExpected) ? 1 : 3;
      return PollAction::WriteAnswered;
    default:
      return PollAction::Ignore;
  }
}

}  // namespace korvane
