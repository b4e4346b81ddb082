/*
 * Makes signal documents in-process: a meter model supplies register values, an in-process meter
 * holds them, and a Modbus driver polls them into a KORVANE device, which answers code 801 with
 * its document. A round copies every block over before the device polls, so one poll sees one
 * round's values.
 */
#include "tests/outputs/http/meter_documents.h"

#include "acquisition/register_map.h"

#include <stdexcept>
#include <vector>

namespace korvane::test {

MeterDocuments::MeterDocuments(uint32_t dataId, sim::Scenario scenario, uint32_t seed)
    : model_(scenario, seed),
      controller_(std::make_shared<host::RecordingController>()),
      driver_(std::make_unique<host::ModbusDriver>(meter_)),
      device_(std::make_unique<KORVANE>()) {
  device_->Init(controller_, dataId, Json::Value(Json::objectValue));
}

std::string MeterDocuments::NextRound() {
  // The model starts a round at the read of register 256, the first block.
  std::vector<uint16_t> words;
  for (const RegisterBlock& b : kRegisterBlocks) {
    if (!model_.Read(b.start, b.count, words))
      throw std::runtime_error("the simulated meter refused a block");
    // Word i of a block belongs at start + i: in the block at 256, words[3] goes to register 259.
    for (uint16_t i = 0; i < b.count; ++i) meter_.Set(static_cast<uint16_t>(b.start + i), words[i]);
  }
  device_->RefreshStatus();
  driver_->Run(*device_);
  std::vector<char> out(256 * 1024);
  int returned = 0;
  if (device_->DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()),
                               returned) != 0)
    throw std::runtime_error("code 801 gave no document");
  // The length comes from the call, so the text needs no terminator.
  return std::string(out.data(), static_cast<size_t>(returned));
}

}  // namespace korvane::test
