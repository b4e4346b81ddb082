// The host's controller services for running devices: it keeps what the
// devices hand over (publications, history, threshold values) and the alarm
// state per alarm id, and tells an observer about every call and about each
// alarm that is raised or cleared.
#pragma once

#include "host/clock.h"
#include "host/framework.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct AlarmState {
  bool active = false;
  int level = 0;
  std::string name;  // the signal name the device gave with it
  unsigned short sequence = 0;
};

struct Publication {
  int type = 0;
  std::vector<uint8_t> data;
  bool flag = false;
};

// Every method is called on the thread of the device call, after the
// controller's own state has been updated; the default does nothing.
class HOST_API ServiceObserver {
 public:
  virtual ~ServiceObserver();
  virtual void OnPublish(SMDVDevice&, const Publication&) {}
  virtual void OnHistory(SMDVDevice&, const std::vector<uint8_t>&) {}
  virtual void OnThreshold(SMDVDevice&, const std::string& /*alarmId*/, const std::string& /*name*/,
                           float /*value*/, int /*level*/) {}
  virtual void OnThresholdBool(SMDVDevice&, int /*level*/, const std::string (&/*args*/)[4],
                               bool /*state*/, unsigned short /*sequence*/) {}
  virtual void OnAOReport(SMDVDevice&, const std::string& /*id*/, float /*value*/) {}
  virtual void OnBatch(SMDVDevice&, size_t /*results*/, bool /*returned*/) {}
  // An alarm id whose state changed: raised (true) or cleared (false).
  virtual void OnAlarm(SMDVDevice&, const std::string& /*alarmId*/, const AlarmState&) {}
};

class HOST_API ServiceController : public SMDController {
 public:
  int SendSP(SMDVDevice& device, int type, const unsigned char* data, unsigned int length,
             bool flag) override;
  int SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                        unsigned int length) override;
  // Keeps the value under the alarm id and adds a rule result to the device.
  void CheckThreshold(SMDVDevice& device, const std::string& alarmId, const std::string& name,
                      float value, int level) override;
  // The alarm is named by its source signal, or by `text` when the source
  // is the alarm id again. A state that differs from the one kept raises or
  // clears the alarm; an id first seen clear raises nothing. Adds a rule
  // result to the device.
  void CheckThresholdBool(SMDVDevice& device, int level, const std::string& source,
                          const std::string& alarmId, const std::string& text,
                          const std::string& message, bool state, unsigned short sequence) override;
  void CheckAOReport(SMDVDevice& device, const std::string& id, float value) override;
  // True when any rule result is present.
  bool DoBatchCheckThreshold(SMDVDevice& device, std::vector<rule_value>& results) override;
  // Codes the device passes on: nothing to do here; the output is left as it is.
  int DeviceIoControl(SMDVDevice& device, int code, const void* in, int inSize, void* out,
                      int outSize, int& returned) override;
  // The devices' time: `clock`.
  boost::posix_time::ptime LocalTime(const SMDVDevice& device) const override;
  std::time_t EpochSeconds(const SMDVDevice& device) const override;

  void SetObserver(ServiceObserver* observer);

  // State kept per device (by data id); each returns a copy.
  std::map<std::string, AlarmState> Alarms(uint32_t dataId) const;
  std::vector<std::string> ActiveAlarms(uint32_t dataId) const;
  Publication LastPublication(uint32_t dataId) const;
  uint64_t Publications(uint32_t dataId) const;
  std::vector<uint8_t> LastHistory(uint32_t dataId) const;
  std::map<std::string, float> ThresholdValues(uint32_t dataId) const;
  std::map<std::string, float> AOReports(uint32_t dataId) const;

  // The wall clock of every device of this controller.
  SettableClock clock;

 private:
  struct DeviceState {
    std::map<std::string, AlarmState> alarms;
    Publication lastPublication;
    uint64_t publications = 0;
    std::vector<uint8_t> lastHistory;
    std::map<std::string, float> thresholds;
    std::map<std::string, float> aoReports;
  };
  const DeviceState* Find(uint32_t dataId) const;

  mutable std::mutex mutex_;
  std::map<uint32_t, DeviceState> devices_;
  ServiceObserver* observer_ = nullptr;
};

}  // namespace host
