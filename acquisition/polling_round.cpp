// The polling round of KORVANE: one register read per step, each response
// copied unchanged into the record; step 25 completes the round.
#include "acquisition/register_map.h"
#include "plugin/korvane.h"

#include <cstring>

bool KORVANE::RefreshStatus() {
  SMDSPDevice::RefreshStatus();
  pollStep = korvane::kFirstStep;
  const korvane::RegisterBlock& first = korvane::kRegisterBlocks[0];
  modbus_read_registers(first.start, first.count);
  return true;
}

int KORVANE::process_payload(SPModbus::tab_type, unsigned int) {
  if (const korvane::RegisterBlock* block = korvane::BlockForStep(pollStep)) {
    std::memcpy(RecordBytes() + block->offset, payload, size_t{block->count} * 2);
    if (pollStep == korvane::kLastStep) {
      RoundDone();
      return 0;
    }
    ++pollStep;
    const korvane::RegisterBlock* next = korvane::BlockForStep(pollStep);
    modbus_read_registers(next->start, next->count);
    return 1;
  }
  switch (pollStep) {
    case korvane::kStepWriteSingle:
      writeStatus = (static_cast<int32_t>(payload[0]) == writeExpected) ? 1 : 3;
      Reset();
      return 0;
    case korvane::kStepWriteMultiple:
      writeStatus = (payload[0] == 16 && static_cast<int32_t>(payload[1]) == writeExpected) ? 1 : 3;
      Reset();
      return 0;
    default:
      return 1;
  }
}
