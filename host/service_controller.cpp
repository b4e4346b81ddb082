/*
 * Keeps one record per device of what that device last handed over, and passes each hand-over on
 * to a single observer. The calls that store something share a pattern: under the mutex they
 * update the device's entry in devices_ and copy the observer pointer, then they release the lock,
 * and only after that do they add rule results and call the observer. An observer may therefore
 * call the reading methods without a deadlock. Those take the same mutex and return copies, which
 * stay valid however the state changes later. An entry comes into being with the first call that
 * stores something for its data id.
 */
#include "host/service_controller.h"

#include <sstream>

namespace host {

ServiceObserver::~ServiceObserver() = default;

namespace {

// Uses the stream's default format of six significant digits: 230.15 gives "230.15", but 1234567
// gives "1.23457e+06".
std::string NumberText(float value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

// Null turns the notifications off. A call that copied the old pointer before the change may still
// use it after this returns, so the old observer must outlive the calls in progress.
void ServiceController::SetObserver(ServiceObserver* observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = observer;
}

int ServiceController::SendSP(SMDVDevice& device, int type, const unsigned char* data,
                              unsigned int length, bool flag) {
  Publication p;
  p.type = type;
  // Null data gives an empty payload whatever the length says; the publication still counts and
  // replaces the last one.
  if (data != nullptr) p.data.assign(data, data + length);
  p.flag = flag;
  ServiceObserver* observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceState& s = devices_[device.DataId()];
    s.lastPublication = p;
    ++s.publications;
    observer = observer_;
  }
  // The observer gets this call's own copy, so a newer publication stored meanwhile by another
  // thread does not change what it sees.
  if (observer) observer->OnPublish(device, p);
  return 0;
}

int ServiceController::SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                                         unsigned int length) {
  std::vector<uint8_t> bytes;
  if (data != nullptr) bytes.assign(data, data + length);
  ServiceObserver* observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the block kept before; after null data LastHistory returns the same empty vector as
    // for an unknown device.
    devices_[device.DataId()].lastHistory = bytes;
    observer = observer_;
  }
  if (observer) observer->OnHistory(device, bytes);
  return 0;
}

void ServiceController::CheckThreshold(SMDVDevice& device, const std::string& alarmId,
                                       const std::string& name, float value, int level) {
  ServiceObserver* observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[device.DataId()].thresholds[alarmId] = value;
    observer = observer_;
  }
  // No limit is compared here: the value and level go on as given, and the last field stays false.
  // ruleResults belongs to the device and is outside mutex_, so calls for one device must not
  // overlap.
  device.ruleResults.push_back(rule_value{alarmId, name, NumberText(value), level, false});
  if (observer) observer->OnThreshold(device, alarmId, name, value, level);
}

void ServiceController::CheckThresholdBool(SMDVDevice& device, int level, const std::string& source,
                                           const std::string& alarmId, const std::string& text,
                                           const std::string& message, bool state,
                                           unsigned short sequence) {
  const std::string args[4] = {source, alarmId, text, message};
  ServiceObserver* observer;
  bool changed = false;
  AlarmState now;
  // With source "A7", alarm id "A7" and text "Door" the name is "Door"; with source "DoorOpen" it
  // is "DoorOpen".
  const std::string& name = source != alarmId ? source : text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& alarms = devices_[device.DataId()].alarms;
    auto it = alarms.find(alarmId);
    const bool known = it != alarms.end();
    // Must be worked out before the entry is overwritten below. States false, true, true, false
    // for a new id give changed = no, yes, no, yes. A new level or name with the same state is
    // stored but is no change.
    changed = known ? it->second.active != state : state;
    now = AlarmState{state, level, name, sequence};
    alarms[alarmId] = now;
    observer = observer_;
  }
  device.ruleResults.push_back(rule_value{alarmId, name, state ? "1" : "0", level, state});
  if (observer) {
    // The call itself is told first, then the alarm, and the alarm only when its state changed.
    observer->OnThresholdBool(device, level, args, state, sequence);
    if (changed) observer->OnAlarm(device, alarmId, now);
  }
}

void ServiceController::CheckAOReport(SMDVDevice& device, const std::string& id, float value) {
  ServiceObserver* observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[device.DataId()].aoReports[id] = value;
    observer = observer_;
  }
  if (observer) observer->OnAOReport(device, id, value);
}

bool ServiceController::DoBatchCheckThreshold(SMDVDevice& device,
                                              std::vector<rule_value>& results) {
  const bool returned = !results.empty();
  ServiceObserver* observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_;
  }
  if (observer) observer->OnBatch(device, results.size(), returned);
  return returned;
}

int ServiceController::DeviceIoControl(SMDVDevice&, int, const void*, int, void*, int, int&) {
  return 0;
}

boost::posix_time::ptime ServiceController::LocalTime(const SMDVDevice&) const {
  return clock.LocalTime();
}

std::time_t ServiceController::EpochSeconds(const SMDVDevice&) const {
  return clock.EpochSeconds();
}

// The caller must hold mutex_ and keep it while it uses the pointer. Unlike operator[], the lookup
// adds no entry for an unknown id.
const ServiceController::DeviceState* ServiceController::Find(uint32_t dataId) const {
  auto it = devices_.find(dataId);
  return it == devices_.end() ? nullptr : &it->second;
}

std::map<std::string, AlarmState> ServiceController::Alarms(uint32_t dataId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const DeviceState* s = Find(dataId);
  return s ? s->alarms : std::map<std::string, AlarmState>{};
}

// The ids come in the map's string order, not in the order the alarms were raised.
std::vector<std::string> ServiceController::ActiveAlarms(uint32_t dataId) const {
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> lock(mutex_);
  if (const DeviceState* s = Find(dataId))
    for (const auto& [id, alarm] : s->alarms)
      if (alarm.active) ids.push_back(id);
  return ids;
}

Publication ServiceController::LastPublication(uint32_t dataId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const DeviceState* s = Find(dataId);
  return s ? s->lastPublication : Publication{};
}

uint64_t ServiceController::Publications(uint32_t dataId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const DeviceState* s = Find(dataId);
  return s ? s->publications : 0;
}

std::vector<uint8_t> ServiceController::LastHistory(uint32_t dataId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const DeviceState* s = Find(dataId);
  return s ? s->lastHistory : std::vector<uint8_t>{};
}

std::map<std::string, float> ServiceController::ThresholdValues(uint32_t dataId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const DeviceState* s = Find(dataId);
  return s ? s->thresholds : std::map<std::string, float>{};
}

std::map<std::string, float> ServiceController::AOReports(uint32_t dataId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const DeviceState* s = Find(dataId);
  return s ? s->aoReports : std::map<std::string, float>{};
}

}  // namespace host
