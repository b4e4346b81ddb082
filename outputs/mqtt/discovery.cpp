/*
 * Builds the MQTT topic names of a site and the JSON config messages from which Home Assistant
 * makes its entities. Nothing is sent here: the functions turn Settings and a data id into topics
 * and payloads. DiscoveryMessages goes through kSensors, the alarm bits and the health, with one
 * topic scheme and one device block for the meter, while GatewayDiscovery describes the device
 * those meters hang on. OldDiscoveryTopics goes through the same tables to rebuild the earlier
 * names, so a change to a table reaches both layouts.
 */
#include "outputs/mqtt/discovery.h"

#include "acquisition/alarm_bits.h"
#include "outputs/mqtt/values.h"

#include <json/json.h>

#include <cctype>
#include <cstring>

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "0.0.0"
#endif

namespace korvane::mqtt {

namespace {

std::string Level(uint32_t dataId) { return std::to_string(dataId); }

}  // namespace

// With prefix "p", site "s1" and data id 7 this is p/s1/7/document; the other meter topics differ
// in the last level alone.
std::string Topics::Document(uint32_t dataId) const {
  return prefix + "/" + siteId + "/" + Level(dataId) + "/document";
}
std::string Topics::Values(uint32_t dataId) const {
  return prefix + "/" + siteId + "/" + Level(dataId) + "/values";
}
std::string Topics::Alarm(uint32_t dataId) const {
  return prefix + "/" + siteId + "/" + Level(dataId) + "/alarm";
}
std::string Topics::Status(uint32_t dataId) const {
  return prefix + "/" + siteId + "/" + Level(dataId) + "/status";
}
std::string Topics::Health(uint32_t dataId) const {
  return prefix + "/" + siteId + "/" + Level(dataId) + "/health";
}
std::string Topics::Stats(uint32_t dataId) const {
  return prefix + "/" + siteId + "/" + Level(dataId) + "/stats";
}
// "status" stands where a meter has its data id. Data ids are digits, so the two cannot meet.
std::string Topics::Runner() const { return prefix + "/" + siteId + "/status"; }

bool Topics::Ours(const std::string& topic) const {
  const std::string root = prefix + "/" + siteId + "/";
  // The root ends in a slash, so site "s1" does not take the topics of "s10" for its own. A topic
  // shorter than the root compares unequal.
  return topic.compare(0, root.size(), root) == 0;
}

std::vector<std::string> Topics::OldDevice(uint32_t dataId) const {
  const std::string base = prefix + "/" + Level(dataId) + "/";
  return {base + "document", base + "status", base + "health"};
}
std::string Topics::OldRunner() const { return prefix + "/runner/" + clientId + "/status"; }

namespace {

// A sensor of the values message and how Home Assistant shows it; the
// object is the values key.
struct Sensor {
  // Also goes into the unique id and the config topic. Home Assistant knows an entity by its
  // unique id, so renaming a key here makes a new entity and leaves the old one behind.
  const char* object;
  const char* name;
  const char* unit;
  const char* deviceClass;  // "" for none
  // "total_increasing" suits the energy counters: Home Assistant takes a fall in the value as a
  // counter reset, not as negative use.
  const char* stateClass;
  // Read by OldDiscoveryTopics. A sensor added now takes false, since it had no config topic in
  // the old layout.
  bool before;  // it was there before the site level
};

// Units as the meter gives them: volts, amperes, hertz, kilowatts (kvar,
// kVA), kilowatt-hours and degrees Celsius.
constexpr Sensor kSensors[] = {
    {"voltage_a", "Voltage A", "V", "voltage", "measurement", true},
    {"voltage_b", "Voltage B", "V", "voltage", "measurement", true},
    {"voltage_c", "Voltage C", "V", "voltage", "measurement", true},
    {"voltage_ab", "Voltage AB", "V", "voltage", "measurement", true},
    {"voltage_bc", "Voltage BC", "V", "voltage", "measurement", true},
    {"voltage_ca", "Voltage CA", "V", "voltage", "measurement", true},
    {"frequency", "Frequency", "Hz", "frequency", "measurement", true},
    {"current_a", "Current A", "A", "current", "measurement", true},
    {"current_b", "Current B", "A", "current", "measurement", true},
    {"current_c", "Current C", "A", "current", "measurement", true},
    {"current_n", "Neutral current", "A", "current", "measurement", true},
    {"power_a", "Active power A", "kW", "power", "measurement", true},
    {"power_b", "Active power B", "kW", "power", "measurement", true},
    {"power_c", "Active power C", "kW", "power", "measurement", true},
    {"power", "Active power", "kW", "power", "measurement", true},
    {"reactive_power", "Reactive power", "kvar", "reactive_power", "measurement", false},
    {"apparent_power", "Apparent power", "kVA", "apparent_power", "measurement", false},
    {"power_factor", "Power factor", "", "power_factor", "measurement", true},
    {"energy_a", "Active energy A", "kWh", "energy", "total_increasing", true},
    {"energy_b", "Active energy B", "kWh", "energy", "total_increasing", true},
    {"energy_c", "Active energy C", "kWh", "energy", "total_increasing", true},
    {"energy", "Active energy", "kWh", "energy", "total_increasing", true},
    {"temperature", "Cabinet temperature", "°C", "temperature", "measurement", false},
};

std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation writes the JSON on one line, and emitUTF8 keeps the degree sign as it is
  // instead of as an escape.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// The key of the values message, or the entity's own state while a
// message lacks it (a message carries only what moved).
std::string SensorTemplate(const std::string& key) {
  return "{{ value_json." + key + " if value_json." + key + " is defined else this.state }}";
}
// A binary sensor's state is on/off; its payloads are ON/OFF.
std::string AlarmTemplate(const std::string& key) {
  // In the template the filter binds tighter than the if, so `upper` works on this.state alone: a
  // kept state "on" becomes the payload "ON".
  return "{{ ('ON' if value_json." + key + " else 'OFF') if value_json." + key +
         " is defined else this.state | upper }}";
}

// An entity id's object part: lower case letters, digits and underscores.
std::string Slug(const std::string& text) {
  std::string slug;
  // Works byte by byte: "Site-1" becomes "site_1", and a letter of two UTF-8 bytes usually becomes
  // two underscores. The casts are needed because isalnum is undefined for a negative char.
  for (char c : text)
    slug += std::isalnum(static_cast<unsigned char>(c))
                ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                : '_';
  return slug;
}

Json::Value Origin() {
  Json::Value o(Json::objectValue);
  o["name"] = "korvane-host";
  o["sw_version"] = KORVANE_VERSION;
  return o;
}

Topics TopicsOf(const Settings& settings) {
  // The order must follow the members of Topics: the three are strings, so a swap would still
  // compile.
  return {settings.prefix, settings.siteId, settings.EffectiveClientId()};
}

}  // namespace

std::vector<DiscoveryMessage> DiscoveryMessages(const Settings& settings, uint32_t dataId) {
  const Topics topics = TopicsOf(settings);
  // Site "s1" and data id 7 give "s1_7". Unique ids and topics use this form and entity ids the
  // slug, because two site ids such as "a-b" and "a_b" have the same slug.
  const std::string node = settings.siteId + "_" + std::to_string(dataId);
  const std::string entityNode = Slug(node);

  Json::Value device(Json::objectValue);
  device["identifiers"].append(node);
  device["name"] = "Meter " + std::to_string(dataId) + " (" + settings.siteId + ")";
  device["manufacturer"] = "korvane";
  device["model"] = "korvane multi-function meter";
  device["sw_version"] = KORVANE_VERSION;
  // Must equal the identifier in GatewayDiscovery, or Home Assistant cannot link the meter to its
  // gateway.
  device["via_device"] = settings.siteId;

  Json::Value availability(Json::arrayValue);
  // append returns the new element, so its topic is set in place. With the mode "all" below, both
  // the runner and the meter must be online.
  availability.append(Json::Value(Json::objectValue))["topic"] = topics.Runner();
  availability.append(Json::Value(Json::objectValue))["topic"] = topics.Status(dataId);

  // Fills in what the entities share; the callers add the template and the classes. For
  // "voltage_a" the entity id is sensor.s1_7_voltage_a. The state topic is the values topic unless
  // replaced, as the health does.
  auto entity = [&](const char* component, const std::string& object, const std::string& name) {
    Json::Value e(Json::objectValue);
    e["name"] = name;
    e["unique_id"] = node + "_" + object;
    e["default_entity_id"] = std::string(component) + "." + entityNode + "_" + Slug(object);
    e["state_topic"] = topics.Values(dataId);
    e["availability"] = availability;
    e["availability_mode"] = "all";
    e["device"] = device;
    e["origin"] = Origin();
    return e;
  };
  auto topic = [&](const char* component, const std::string& object) {
    return settings.discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config";
  };

  std::vector<DiscoveryMessage> messages;
  for (const Sensor& s : kSensors) {
    Json::Value e = entity("sensor", s.object, s.name);
    e["value_template"] = SensorTemplate(s.object);
    // An empty string in the table means the field is left out, as with the power factor's unit.
    if (*s.unit) e["unit_of_measurement"] = s.unit;
    if (*s.deviceClass) e["device_class"] = s.deviceClass;
    e["state_class"] = s.stateClass;
    messages.push_back({topic("sensor", s.object), Text(e)});
  }
  for (size_t i = 0; i < kAlarmBitCount; ++i) {
    // The same key names the field in the template, the unique id and the config topic, so the
    // three stay in step.
    const std::string object = AlarmKey(i);
    Json::Value e = entity("binary_sensor", object, kAlarmBits[i].name);
    e["value_template"] = AlarmTemplate(object);
    e["device_class"] = "problem";
    messages.push_back({topic("binary_sensor", object), Text(e)});
  }
  // The health, with its reason as an attribute. It says how an offline
  // meter fared too, so it is unavailable only while the runner is.
  Json::Value health = entity("sensor", "health", "Line health");
  health["state_topic"] = topics.Health(dataId);
  health["value_template"] = "{{ value_json.health }}";
  health["json_attributes_topic"] = topics.Health(dataId);
  // Replaces the list that entity() put in; appending to that one would keep the meter's status as
  // a condition.
  health["availability"] = Json::Value(Json::arrayValue);
  health["availability"].append(Json::Value(Json::objectValue))["topic"] = topics.Runner();
  health["device_class"] = "enum";
  // Home Assistant accepts from an enum sensor only the states listed here, so a new health word
  // has to be added as well.
  health["options"].append("ok");
  health["options"].append("degraded");
  health["entity_category"] = "diagnostic";
  messages.push_back({topic("sensor", "health"), Text(health)});
  return messages;
}

DiscoveryMessage GatewayDiscovery(const Settings& settings) {
  const Topics topics = TopicsOf(settings);
  Json::Value device(Json::objectValue);
  device["identifiers"].append(settings.siteId);
  device["name"] = "korvane gateway " + settings.siteId;
  device["manufacturer"] = "korvane";
  device["model"] = "korvane-host";
  device["sw_version"] = KORVANE_VERSION;
  // This entity has no availability of its own: its state is the runner's status, and "offline"
  // must show as disconnected, not as unavailable.
  Json::Value e(Json::objectValue);
  e["name"] = "Runner";
  e["unique_id"] = settings.siteId + "_status";
  e["default_entity_id"] = "binary_sensor." + Slug(settings.siteId) + "_status";
  e["state_topic"] = topics.Runner();
  e["payload_on"] = "online";
  e["payload_off"] = "offline";
  e["device_class"] = "connectivity";
  e["entity_category"] = "diagnostic";
  e["device"] = device;
  e["origin"] = Origin();
  return {settings.discoveryPrefix + "/binary_sensor/" + settings.siteId + "/status/config",
          Text(e)};
}

std::vector<std::string> OldDiscoveryTopics(const Settings& settings, uint32_t dataId) {
  const std::string node = "korvane_" + std::to_string(dataId);
  // A site named korvane has the old nodes' names: they are its own.
  if (node == settings.siteId + "_" + std::to_string(dataId)) return {};
  auto topic = [&](const char* component, const std::string& object) {
    return settings.discoveryPrefix + "/" + component + "/" + node + "/" + object + "/config";
  };
  std::vector<std::string> topics;
  // Skips the sensors that came with the site level, while the alarm bits and the health below are
  // listed without a filter.
  for (const Sensor& s : kSensors)
    if (s.before) topics.push_back(topic("sensor", s.object));
  for (size_t i = 0; i < kAlarmBitCount; ++i) topics.push_back(topic("binary_sensor", AlarmKey(i)));
  topics.push_back(topic("sensor", "health"));
  return topics;
}

}  // namespace korvane::mqtt
