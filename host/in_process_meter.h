// A meter that lives in the test process: a register image that answers
// reads and writes like the meter, with faults a test can switch on.
#pragma once

#include "host/framework.h"

#include "host/transport.h"

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace host {

class HOST_API InProcessMeter : public Transport {
 public:
  TransportResult Execute(uint8_t slave, const ModbusRequest& request) override;

  void Set(uint16_t address, uint16_t value) { registers[address] = value; }
  uint16_t Get(uint16_t address) const;

  std::map<uint16_t, uint16_t> registers;  // unmapped registers read as 0
  uint8_t slave = 1;                       // requests for another slave time out

  // Faults.
  bool noAnswer = false;                      // every request times out
  std::optional<int> exceptionCode;           // every request gets this exception
  bool shortResponse = false;                 // a read returns one word fewer
  std::optional<uint16_t> writeEchoOverride;  // a write echoes this value / count

  std::vector<ModbusRequest> log;  // every request received, in order
};

}  // namespace host
