// A device with realistic rule sets for each operator mode, completing one
// round a second: the fixed workload of the benchmarks and of the
// instruction counts.
#pragma once

#include "host/recording_controller.h"
#include "plugin/korvane.h"

#include <cstdint>
#include <memory>

namespace korvane::bench {

class RoundWorkload {
 public:
  // Mode 1: all 53 alarm ids, ten AI channels with report settings.
  // Mode 3: fifty comparison rules. Mode 5: twenty rules in each table.
  // Any other mode: no rules.
  explicit RoundWorkload(int32_t mode);
  ~RoundWorkload();

  // Completes one round one second after the previous, so the document is
  // rebuilt every round, as when the meter is polled once a second.
  void Round();
  // A full polling round: the fifteen responses from the register image.
  void PolledRound();

  KORVANE& device() { return *device_; }

 private:
  std::shared_ptr<host::QuietController> controller_;
  std::unique_ptr<KORVANE> device_;
  uint16_t image_[1400] = {};
};

}  // namespace korvane::bench
