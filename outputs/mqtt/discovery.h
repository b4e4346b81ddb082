// The topics of the MQTT output, and Home Assistant discovery.
//
// Every topic has the site level: <prefix>/<site id>/<data id>/<kind> for a
// meter, <prefix>/<site id>/status for the runner. The layout before it
// (<prefix>/<data id>/<kind>, <prefix>/runner/<client id>/status, discovery
// nodes korvane_<data id>) is known only so that its retained messages can
// be removed.
//
// Discovery: one retained config message per entity under
// <discovery prefix>/<component>/<site id>_<data id>/<object>/config, all
// of one meter sharing its device block, which names the gateway (the
// site's device, <discovery prefix>/binary_sensor/<site id>/status/config)
// as via_device. The measurements read the meter's values topic and keep
// their state when a message lacks their key; they are unavailable while
// the runner or the meter is offline.
#pragma once

#include "outputs/mqtt/settings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::mqtt {

struct Topics {
  std::string prefix;
  std::string siteId;
  std::string clientId;
  std::string Document(uint32_t dataId) const;
  std::string Values(uint32_t dataId) const;
  std::string Alarm(uint32_t dataId) const;
  std::string Status(uint32_t dataId) const;
  std::string Health(uint32_t dataId) const;
  std::string Stats(uint32_t dataId) const;
  std::string Runner() const;

  // Whether a topic is one of this layout's (under <prefix>/<site id>/).
  bool Ours(const std::string& topic) const;
  // The retained topics of the layout before the site level: a meter's
  // document, status and health, and the runner's status.
  std::vector<std::string> OldDevice(uint32_t dataId) const;
  std::string OldRunner() const;
};

struct DiscoveryMessage {
  std::string topic;
  std::string payload;  // JSON
};

// The sensors (phase and line voltages, currents, frequency, powers, power
// factor, energies, temperature), the alarm bits as binary sensors, and the
// meter's health.
std::vector<DiscoveryMessage> DiscoveryMessages(const Settings& settings, uint32_t dataId);
// The gateway: the runner's availability as a connectivity sensor of the
// site's own device.
DiscoveryMessage GatewayDiscovery(const Settings& settings);
// The config topics a meter had before the site level (node
// korvane_<data id>), less those that are this layout's own.
std::vector<std::string> OldDiscoveryTopics(const Settings& settings, uint32_t dataId);

}  // namespace korvane::mqtt
