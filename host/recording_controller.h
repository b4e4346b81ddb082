// A controller that keeps every call a device makes, with its arguments, in
// order, so tests can check what a device handed to the host.
#pragma once

#include "host/clock.h"
#include "host/framework.h"

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace host {

struct SendSPCall {
  int type;
  std::vector<uint8_t> data;
  bool flag;
};
struct HistoryCall {
  std::vector<uint8_t> data;
};
struct ThresholdCall {
  std::string alarmId, name;
  float value;
  int level;
};
struct ThresholdBoolCall {
  int level;
  std::string a1, a2, a3, a4;  // source, alarm id, text, message
  bool state;
  unsigned short sequence;
};
struct AOReportCall {
  std::string id;
  float value;
};
struct BatchCall {
  size_t results;
  bool returned;
};
struct IoControlCall {
  int code;
  std::vector<uint8_t> input;
  int outSize;
  std::vector<uint8_t> outputAtCall;  // the first min(outSize, 16) output bytes
};

// A controller that accepts every call and keeps nothing, with a settable
// clock for its devices.
class HOST_API QuietController : public SMDController {
 public:
  boost::posix_time::ptime LocalTime(const SMDVDevice&) const override { return clock.LocalTime(); }
  std::time_t EpochSeconds(const SMDVDevice&) const override { return clock.EpochSeconds(); }

  SettableClock clock;
};

using ControllerCall = std::variant<SendSPCall, HistoryCall, ThresholdCall, ThresholdBoolCall,
                                    AOReportCall, BatchCall, IoControlCall>;

class HOST_API RecordingController : public SMDController {
 public:
  int SendSP(SMDVDevice& device, int type, const unsigned char* data, unsigned int length,
             bool flag) override;
  int SaveDeviceHistory(SMDVDevice& device, const unsigned char* data,
                        unsigned int length) override;
  void CheckThreshold(SMDVDevice& device, const std::string& alarmId, const std::string& name,
                      float value, int level) override;
  void CheckThresholdBool(SMDVDevice& device, int level, const std::string& source,
                          const std::string& alarmId, const std::string& text,
                          const std::string& message, bool state, unsigned short sequence) override;
  void CheckAOReport(SMDVDevice& device, const std::string& id, float value) override;
  bool DoBatchCheckThreshold(SMDVDevice& device, std::vector<rule_value>& results) override;
  int DeviceIoControl(SMDVDevice& device, int code, const void* in, int inSize, void* out,
                      int outSize, int& returned) override;
  boost::posix_time::ptime LocalTime(const SMDVDevice& device) const override;
  std::time_t EpochSeconds(const SMDVDevice& device) const override;

  // The devices' wall clock.
  SettableClock clock;

  // What DoBatchCheckThreshold and DeviceIoControl return.
  bool batchResult = false;
  int ioControlResult = 0;
  // When set, every threshold check adds a rule_value to the device's
  // ruleResults, as a real host's threshold service does.
  bool addRuleResults = false;

  std::vector<ControllerCall> calls;

  template <class T>
  std::vector<T> All() const {
    std::vector<T> out;
    for (const auto& c : calls)
      if (const T* p = std::get_if<T>(&c)) out.push_back(*p);
    return out;
  }
  template <class T>
  size_t Count() const {
    size_t n = 0;
    for (const auto& c : calls) n += std::holds_alternative<T>(c) ? 1 : 0;
    return n;
  }
  // Index of the first call of kind T, or -1.
  template <class T>
  long IndexOf() const {
    for (size_t i = 0; i < calls.size(); ++i)
      if (std::holds_alternative<T>(calls[i])) return static_cast<long>(i);
    return -1;
  }
  void Clear() { calls.clear(); }
};

}  // namespace host
