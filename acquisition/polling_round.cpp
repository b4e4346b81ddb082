/*
 * Advances the caller's step through the round, one response at a time, and judges write answers
 * without moving the step.
 */
#include "acquisition/polling_round.h"

#include <cstring>

namespace korvane {

const RegisterBlock& StartRound(int32_t& step) {
  step = kFirstStep;
  return kRegisterBlocks[0];
}

PollAction TakeResponse(PollState state, KORVANE_Data_t& record, const uint16_t* payload) {
  if (const RegisterBlock* block = BlockForStep(state.step)) {
    // The payload must hold block->count words: step 11 copies 84 of them, 168 bytes, to offset 4,
    // ending at 172 where step 12's block begins.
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
