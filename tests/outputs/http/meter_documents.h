// Test support: signal documents as a KORVANE device builds them, from the
// simulated meter's registers, round by round.
#pragma once

#include "host/in_process_meter.h"
#include "host/modbus_driver.h"
#include "host/recording_controller.h"
#include "plugin/korvane.h"
#include "tools/sim/meter_model.h"

#include <cstdint>
#include <memory>
#include <string>

namespace korvane::test {

class MeterDocuments {
 public:
  MeterDocuments(uint32_t dataId, sim::Scenario scenario, uint32_t seed);
  // Polls one round and returns the text code 801 gives for it.
  std::string NextRound();
  const KORVANE& device() const { return *device_; }
  // The device's wall clock.
  host::SettableClock& clock() { return controller_->clock; }

 private:
  sim::MeterModel model_;
  host::InProcessMeter meter_;
  std::shared_ptr<host::RecordingController> controller_;
  std::unique_ptr<host::ModbusDriver> driver_;
  std::unique_ptr<KORVANE> device_;
};

}  // namespace korvane::test
