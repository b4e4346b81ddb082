// Home Assistant discovery for one meter: one retained config message per
// entity under <discovery prefix>/<component>/korvane_<data id>/<object>/config,
// all sharing one device block, each reading its value from the meter's
// document topic through a value template, and unavailable while the
// runner or the meter is offline.
#pragma once

#include "outputs/mqtt/settings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::mqtt {

struct Topics {
  std::string prefix;
  std::string clientId;
  std::string Document(uint32_t dataId) const;
  std::string Alarm(uint32_t dataId) const;
  std::string Status(uint32_t dataId) const;
  std::string Health(uint32_t dataId) const;
  std::string Stats(uint32_t dataId) const;
  std::string Runner() const;
};

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // JSON
};

// The sensors (phase and line voltages, currents, frequency, powers, power
// factor, energies), the alarm bits as binary sensors, and the meter's
// health.
std::vector<DiscoveryMessage> DiscoveryMessages(const Settings& settings, uint32_t dataId);

}  // namespace korvane::mqtt
