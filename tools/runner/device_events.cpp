#include "tools/runner/device_events.h"

namespace korvane::runner {

namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

}  // namespace

void DeviceEvents::OnPublish(SMDVDevice& d, const host::Publication& p) {
  if (!eventsOn("publish")) return;
  Json::Value f = Fields(d);
  f["type"] = p.type;
  f["bytes"] = static_cast<Json::UInt64>(p.data.size());
  f["record"] = Hex(p.data);
  console_.Emit("publish", f);
}

void DeviceEvents::OnHistory(SMDVDevice& d, const std::vector<uint8_t>& bytes) {
  // The save goes to the history whether or not anyone follows the events;
  // the event's fields are made only for one of them.
  const bool said = eventsOn("history");
  if (!said && !history_) return;
  Json::Value f = Fields(d);
  SaveHistory(d, bytes, f);
  if (!said) return;
  f["bytes"] = static_cast<Json::UInt64>(bytes.size());
  console_.Emit("history", f);
}

void DeviceEvents::SaveHistory(SMDVDevice& device, const std::vector<uint8_t>& bytes,
                               Json::Value& f) {
  if (!history_) return;
  const uint32_t dataId = device.DataId();
  const Device* d = line_.Find(dataId);
  if (d != nullptr && d->reloading) {
    // A reloaded record is in the history already, under the time it was
    // first saved; the device's save of it carries the reload's time.
    f["stored"] = false;
    return;
  }
  const int32_t type = line_.controller->LastPublication(dataId).type;
  const size_t queued = history_->Save(dataId, type, bytes, line_.controller->ActiveAlarms(dataId));
  if (queued == HistoryWriter::kSkipped) {
    f["stored"] = false;
    f["skipped"] = true;
    return;
  }
  f["stored"] = queued == 0;
  if (queued != 0) f["queued"] = static_cast<Json::UInt64>(queued);
}

void DeviceEvents::OnThreshold(SMDVDevice& d, const std::string& id, const std::string& name,
                               float value, int level) {
  if (!eventsOn("threshold")) return;
  Json::Value f = Fields(d);
  f["id"] = id;
  f["name"] = name;
  f["value"] = static_cast<double>(value);
  f["level"] = level;
  console_.Emit("threshold", f);
}

void DeviceEvents::OnThresholdBool(SMDVDevice& d, int level, const std::string (&args)[4],
                                   bool state, unsigned short sequence) {
  if (!eventsOn("threshold_bool")) return;
  Json::Value f = Fields(d);
  f["level"] = level;
  f["args"] = Json::Value(Json::arrayValue);
  for (const std::string& a : args) f["args"].append(a);
  f["state"] = state;
  f["seq"] = sequence;
  console_.Emit("threshold_bool", f);
}

void DeviceEvents::OnAOReport(SMDVDevice& d, const std::string& id, float value) {
  if (!eventsOn("ao_report")) return;
  Json::Value f = Fields(d);
  f["id"] = id;
  f["value"] = static_cast<double>(value);
  console_.Emit("ao_report", f);
}

void DeviceEvents::OnBatch(SMDVDevice& d, size_t results, bool returned) {
  if (!eventsOn("batch")) return;
  Json::Value f = Fields(d);
  f["results"] = static_cast<Json::UInt64>(results);
  f["returned"] = returned;
  console_.Emit("batch", f);
}

void DeviceEvents::OnAlarm(SMDVDevice& d, const std::string& id, const host::AlarmState& alarm) {
  // The alarms of a reloaded record were raised before the restart: the
  // reload reports them once as restored, and nobody is told of them again
  // until they clear.
  const Device* device = line_.Find(d.DataId());
  if (device != nullptr && device->reloading && alarm.active) return;
  if (eventsOn("alarm")) {
    Json::Value f = Fields(d);
    f["id"] = id;
    f["name"] = alarm.name;
    f["state"] = alarm.active ? "raised" : "cleared";
    console_.Emit("alarm", f);
  }
  console_.Say(std::string("[alarm") +
                   (console_.several() ? " " + std::to_string(d.DataId()) : "") + "] " +
                   (alarm.active ? "raised " : "cleared ") + id + " " + alarm.name,
               true, Level::Notice);
  const auto answered =
      device != nullptr ? device->lastAnswer : std::chrono::system_clock::time_point{};
  for (RoundObserver* o : observers_) o->OnAlarm(d.DataId(), line_.index, id, alarm, answered);
}

}  // namespace korvane::runner
