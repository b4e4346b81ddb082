// Shared pieces of the fuzz targets: a device wired to a quiet controller
// and an in-process meter, on a frozen clock.
#pragma once

#include "host/framework.h"
#include "host/in_process_meter.h"
#include "host/modbus_driver.h"
#include "host/recording_controller.h"
#include "plugin/korvane.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace korvane::fuzz {

// A controller that accepts everything and keeps nothing.
using NullController = host::QuietController;

// Reads little-endian values off the front of the input.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  const uint8_t* data() const { return p_; }
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  float F32();
  // Takes up to n bytes.
  size_t Take(size_t n, const uint8_t** out);

 private:
  const uint8_t* p_;
  size_t n_;
};

struct FuzzDevice {
  // A fresh device of data id 1203; the clock is frozen at a fixed time.
  FuzzDevice();
  // A polling round against the meter, one second after the previous one so
  // that the document is rebuilt.
  void RunRound();

  std::shared_ptr<NullController> controller;
  host::InProcessMeter meter;
  host::ModbusDriver driver;
  std::unique_ptr<KORVANE> device;
};

// Size of one rule read by AddRules.
constexpr size_t kRuleBytes = 12;

// Reads `count` rules off the input into every rule table of the device, so
// that the evaluation of each mode runs on fuzzed thresholds and on the
// fuzzed values of the signals they name: a signal index (past the document's
// signals: "AlertArray", then a name the document lacks), flags, a level and
// two floats.
void AddRules(KORVANE& device, Input& in, size_t count);

// Changes the live document the way a holder of code 803's address might:
// `how` picks the change (among them a stored value of every JSON kind),
// `which` the signal it touches.
void MutateDocument(Json::Value& doc, uint8_t how, uint16_t which);

// Appends the Modbus CRC of the frame to it.
void AppendCrc(std::vector<unsigned char>& frame);

}  // namespace korvane::fuzz
