// The generic Modbus data device: one measurement record, the operator mode,
// the rule tables and the signal document over a host device base. Only the
// members and the forwarding live here; the work is done by the compiled
// units of acquisition/, alarms/ and config/.
#pragma once

#include "acquisition/round_completion.h"
#include "alarms/mode_evaluation.h"
#include "alarms/threshold_map.h"
#include "config/rule_files.h"
#include "config/rule_tables.h"
#include "config/settings.h"
#include "host/framework.h"

#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// Record is handled as raw bytes throughout, so it must be bytewise copyable and have the members
// roundTime and dataId.
template <class Record, class Base, int DataType>
class UniDataDevice : public Base, public korvane::RuleTableHolder {
 public:
  // Clears padding as well as members, since the whole record is later sent as bytes.
  UniDataDevice() { std::memset(static_cast<void*>(&record), 0, sizeof(Record)); }
  ~UniDataDevice() override = default;

  using Base::LoadFromCache;

  // An accepted cached record is treated like a polled one: RoundDone stamps it with a new
  // completion time, sends it and runs the rules. A rejected one leaves the current record
  // untouched.
  bool LoadFromCache(const unsigned char* data, int length) override {
    if (data == nullptr || !korvane::CachedRecordAcceptable(data, length, sizeof(Record)))
      return false;
    std::memcpy(static_cast<void*>(&record), data, sizeof(Record));
    this->dataReady = true;
    this->RoundDone();
    return true;
  }

  void RoundDone() override {
    const RecordTime stamp = korvane::MarkRoundComplete(*this);
    // The stamp has to be in the record before SendSP, which is given the record's bytes.
    std::memcpy(RecordBytes() + offsetof(Record, roundTime), &stamp, sizeof stamp);
    this->SMDVDevice::SendSP(DataType, RecordBytes(), sizeof(Record), false);
    this->Reset();
    this->reportSeq = 1;
    this->batchFlag = false;
    // No round starts with results an earlier, failed round left behind.
    this->ruleResults.clear();
    // Alarm bits come first, then the rules of the mode, and FinishRound last, once both have had
    // their turn.
    this->RunCheckThreshold();
    EvaluateMode();
    korvane::FinishRound(*this, RecordBytes(), sizeof(Record));
  }

  bool InitSetting(const Json::Value& config) override {
    const uint32_t id = this->DataId();
    // The id is written before the settings are applied and before the base sees the
    // configuration.
    std::memcpy(RecordBytes() + offsetof(Record, dataId), &id, sizeof id);
    korvane::ApplySettings(*this, Tables(), config);
    return Base::InitSetting(config);
  }

  virtual void RunCheckThreshold() {}
  virtual void GenJsonData() {}

  void CheckSignalThresholdMap(korvane::ThresholdTable& table, bool upper) {
    korvane::CheckSignalThresholdMap(*this, signalDoc, table, upper);
  }
  int CheckAOReport(const std::string& templateId, const std::string& reportId, float value) {
    return korvane::CheckAOReport(*this, templateId, reportId, value);
  }
  using Base::CheckAOReport;

  std::string FindRuleFile() const {
    return korvane::FindRuleFile(this->DataId(), this->DeviceType(), b_mode_);
  }
  void LoadYamlRules(const std::string& path) { korvane::LoadYamlRules(path, Tables()); }
  void LoadIniRules(const std::string& path) { korvane::LoadIniRules(path, Tables()); }

  korvane::RuleTables Tables() override {
    // The order must match the members of RuleTables: the four threshold tables share one type, so
    // swapping two would still compile and turn upper limits into lower ones.
    return {b_mode_,       alarmTexts,    alarmNames,     signalAlarmIds, upThresholds,
            up2Thresholds, lowThresholds, low2Thresholds, aiChannels};
  }
  unsigned char* RecordBytes() { return reinterpret_cast<unsigned char*>(&record); }
  const unsigned char* RecordBytes() const {
    return reinterpret_cast<const unsigned char*>(&record);
  }

  Record record;
  int32_t b_mode_ = 1;
  korvane::TextMap alarmTexts;
  korvane::TextMap alarmNames;
  korvane::TextMap signalAlarmIds;
  korvane::ThresholdTable upThresholds;
  korvane::ThresholdTable up2Thresholds;
  korvane::ThresholdTable lowThresholds;
  korvane::ThresholdTable low2Thresholds;
  // The round time signalDoc was built for; KORVANE::GenJsonData compares it with lastRoundTime to
  // skip a rebuild.
  boost::posix_time::ptime docTime;
  // Guards signalDoc and docTime. It is not recursive.
  std::mutex docMutex;
  Json::Value signalDoc;
  korvane::AiChannelMap aiChannels;

 private:
  // After the alarm-bit reports: the rules of the operator mode, each against
  // a freshly built document and under the document lock.
  void EvaluateMode() {
    switch (b_mode_) {
      case 1: {
        // Must run before the lock is taken, because KORVANE::GenJsonData locks docMutex itself
        // and would deadlock inside it. Cases 3 and 5 follow the same order.
        GenJsonData();
        std::lock_guard<std::mutex> lock(docMutex);
        korvane::EvaluateAnalogueChannels(*this, signalDoc, aiChannels);
        break;
      }
      case 3: {
        GenJsonData();
        std::lock_guard<std::mutex> lock(docMutex);
        korvane::EvaluateComparisonRules(*this, signalDoc, signalAlarmIds, alarmTexts, alarmNames);
        break;
      }
      case 5: {
        GenJsonData();
        std::lock_guard<std::mutex> lock(docMutex);
        // One pass for each threshold level; the level selects both the table and whether it is an
        // upper or a lower limit.
        for (size_t level = 0; level < std::size(korvane::kThresholdLevels); ++level)
          CheckSignalThresholdMap(korvane::ThresholdTableOf(Tables(), level),
                                  korvane::kThresholdLevels[level].upper);
        break;
      }
      // Other modes evaluate no rules here, and RoundDone goes on to FinishRound.
      default:
        break;
    }
  }
};
