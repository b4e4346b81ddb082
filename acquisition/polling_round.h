// The polling round over the record: which request a step issues and what a
// response does to the record and to the write status. The device issues the
// requests and completes the round; this unit only decides.
#pragma once

#include "acquisition/record.h"
#include "acquisition/register_map.h"

#include <cstdint>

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
const RegisterBlock& StartRound(int32_t& step);

// Takes the response `payload` (one word per register) for the current step:
// a block is copied unchanged into the record and the step advances, a write
// answer sets the write status (1 confirmed, 3 not).
PollAction TakeResponse(PollState state, KORVANE_Data_t& record, const uint16_t* payload);

}  // namespace korvane
