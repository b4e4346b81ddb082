// The device's alarm rule tables and the threshold record.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace korvane {

struct ThresholdRule {
  std::string alarmId;  // entry "ID" + level suffix "001".."004"
  float threshold = 0.0f;
  float recoverValue = 0.0f;
  bool active = false;
  int32_t level = 0;
};

using TextMap = std::map<std::string, std::string>;
using ThresholdTable = std::map<std::string, ThresholdRule>;
// Signal name -> (alarm id, alarm name).
using AiChannelMap = std::map<std::string, std::pair<std::string, std::string>>;

// References to the tables of one device, so the loaders and the evaluation
// work on any device that holds them.
struct RuleTables {
  int32_t& mode;
  TextMap& alarmTexts;
  TextMap& alarmNames;
  TextMap& signalAlarmIds;
  ThresholdTable& upThresholds;
  ThresholdTable& up2Thresholds;
  ThresholdTable& lowThresholds;
  ThresholdTable& low2Thresholds;
  AiChannelMap& aiChannels;
};

// A device that keeps rule tables, to code that holds it only as a host
// device: a program that made it through the plug-in's provider reads what
// its InitSetting loaded.
class RuleTableHolder {
 public:
  virtual RuleTables Tables() = 0;

 protected:
  ~RuleTableHolder() = default;
};

}  // namespace korvane
