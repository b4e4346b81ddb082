#include "outputs/mqtt/discovery.h"

#include "acquisition/alarm_bits.h"
#include "signals/signal_table.h"

#include <json/json.h>

#include <cstdio>
#include <iterator>

namespace korvane::mqtt {

std::string Topics::Document(uint32_t dataId) const {
  return prefix + "/" + std::to_string(dataId) + "/document";
}
std::string Topics::Alarm(uint32_t dataId) const {
  return prefix + "/" + std::to_string(dataId) + "/alarm";
}
std::string Topics::Status(uint32_t dataId) const {
  return prefix + "/" + std::to_string(dataId) + "/status";
}
std::string Topics::Health(uint32_t dataId) const {
  return prefix + "/" + std::to_string(dataId) + "/health";
}
std::string Topics::Stats(uint32_t dataId) const {
  return prefix + "/" + std::to_string(dataId) + "/stats";
}
std::string Topics::Runner() const { return prefix + "/runner/" + clientId + "/status"; }

namespace {

// A main sensor: a row of the electrical block and how Home Assistant shows it.
struct Sensor {
  size_t row;  // index into kElectricalSignals
  const char* object;
  const char* name;
  const char* unit;
  const char* deviceClass;  // "" for none
  const char* stateClass;
};

// Units as the meter gives them: volts, amperes, hertz, kilowatts, and
// kilowatt-hours for the energies (hundredths in the register, whole
// numbers in the document).
constexpr Sensor kSensors[] = {
    {0, "voltage_a", "Voltage A", "V", "voltage", "measurement"},
    {1, "voltage_b", "Voltage B", "V", "voltage", "measurement"},
    {2, "voltage_c", "Voltage C", "V", "voltage", "measurement"},
    {3, "voltage_ab", "Voltage AB", "V", "voltage", "measurement"},
    {4, "voltage_bc", "Voltage BC", "V", "voltage", "measurement"},
    {5, "voltage_ca", "Voltage CA", "V", "voltage", "measurement"},
    {6, "frequency", "Frequency", "Hz", "frequency", "measurement"},
    {7, "current_a", "Current A", "A", "current", "measurement"},
    {8, "current_b", "Current B", "A", "current", "measurement"},
    {9, "current_c", "Current C", "A", "current", "measurement"},
    {36, "current_n", "Neutral current", "A", "current", "measurement"},
    {10, "power_a", "Active power A", "kW", "power", "measurement"},
    {11, "power_b", "Active power B", "kW", "power", "measurement"},
    {12, "power_c", "Active power C", "kW", "power", "measurement"},
    {13, "power", "Active power", "kW", "power", "measurement"},
    {25, "power_factor", "Power factor", "", "power_factor", "measurement"},
    {26, "energy_a", "Active energy A", "kWh", "energy", "total_increasing"},
    {27, "energy_b", "Active energy B", "kWh", "energy", "total_increasing"},
    {28, "energy_c", "Active energy C", "kWh", "energy", "total_increasing"},
    {29, "energy", "Active energy", "kWh", "energy", "total_increasing"},
};
static_assert(std::size(kElectricalSignals) > 36);

std::string SignalName(size_t row) {
  char name[128];
  std::snprintf(name, sizeof name, kElectricalSignals[row].name, kLinePrefix, kLineSide);
  return name;
}

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The document's member names hold no quote or backslash; a template
// reads one by its name.
std::string Template(const std::string& member) { return "{{ value_json['" + member + "'] }}"; }

}  // namespace

std::vector<DiscoveryMessage> DiscoveryMessages(const Settings& settings, uint32_t dataId) {
  const Topics topics{settings.prefix, settings.EffectiveClientId()};
  const std::string node = "korvane_" + std::to_string(dataId);

  Json::Value device(Json::objectValue);
  device["identifiers"].append(node);
  device["name"] = "korvane meter " + std::to_string(dataId);
  device["model"] = "korvane multi-function meter";

  Json::Value availability(Json::arrayValue);
  availability.append(Json::Value(Json::objectValue))["topic"] = topics.Runner();
  availability.append(Json::Value(Json::objectValue))["topic"] = topics.Status(dataId);

  auto entity = [&](const std::string& object, const std::string& name, const std::string& member) {
    Json::Value e(Json::objectValue);
    e["name"] = name;
    e["unique_id"] = node + "_" + object;
    e["object_id"] = node + "_" + object;
    e["state_topic"] = topics.Document(dataId);
    e["value_template"] = Template(member);
    e["availability"] = availability;
    e["availability_mode"] = "all";
    e["device"] = device;
    return e;
  };

  std::vector<DiscoveryMessage> messages;
  for (const Sensor& s : kSensors) {
    Json::Value e = entity(s.object, s.name, SignalName(s.row));
    if (*s.unit) e["unit_of_measurement"] = s.unit;
    if (*s.deviceClass) e["device_class"] = s.deviceClass;
    e["state_class"] = s.stateClass;
    messages.push_back(
        {settings.discoveryPrefix + "/sensor/" + node + "/" + s.object + "/config", Text(e)});
  }
  for (size_t i = 0; i < kAlarmBitCount; ++i) {
    char object[16];
    std::snprintf(object, sizeof object, "alarm_%02zu", i);
    Json::Value e = entity(object, kAlarmBits[i].name, kAlarmBits[i].name);
    e["payload_on"] = kAlarmActiveText;
    e["payload_off"] = kAlarmClearText;
    e["device_class"] = "problem";
    messages.push_back(
        {settings.discoveryPrefix + "/binary_sensor/" + node + "/" + object + "/config", Text(e)});
  }
  // The health, with its reason as an attribute. It says how an offline
  // meter fared too, so it is unavailable only while the runner is.
  Json::Value health = entity("health", "Line health", "health");
  health["state_topic"] = topics.Health(dataId);
  health["value_template"] = "{{ value_json.health }}";
  health["json_attributes_topic"] = topics.Health(dataId);
  health["availability"] = Json::Value(Json::arrayValue);
  health["availability"].append(Json::Value(Json::objectValue))["topic"] = topics.Runner();
  health["device_class"] = "enum";
  health["options"].append("ok");
  health["options"].append("degraded");
  health["entity_category"] = "diagnostic";
  messages.push_back(
      {settings.discoveryPrefix + "/sensor/" + node + "/health/config", Text(health)});
  return messages;
}

}  // namespace korvane::mqtt
