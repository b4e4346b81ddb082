// What a completed round hands the outputs beside its document: the
// round's record, when its last answer came and whether the wall clock
// stepped since the round before.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace korvane::runner {

struct RoundFacts {
  // The round's publication (the device's record); null for a round that
  // did not complete or a record not of the device's size.
  const std::vector<uint8_t>* record = nullptr;
  // UTC: when the round's last answer came; epoch when none did.
  std::chrono::system_clock::time_point answered{};
  // The wall clock stepped since the device's round before.
  bool clockStepped = false;
};

}  // namespace korvane::runner
