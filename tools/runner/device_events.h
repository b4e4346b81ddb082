// What the devices of a line hand to the host's services, as the runner
// reports it: an event for each publication, saved record, threshold value,
// AO report and batch check; each saved record into the history; each alarm
// raised or cleared as an event, a console line and a call of the observers,
// except the alarms a reloaded record raises (LineLoop::ReloadFromHistory
// reports those as restored).
#pragma once

#include "host/service_controller.h"
#include "tools/runner/console.h"
#include "tools/runner/history_writer.h"
#include "tools/runner/round_observer.h"
#include "tools/runner/site_lines.h"

#include <string>
#include <vector>

namespace korvane::runner {

class DeviceEvents : public host::ServiceObserver {
 public:
  // `history` is null without a history database.
  DeviceEvents(Line& line, Console& console, HistoryWriter* history,
               const std::vector<RoundObserver*>& observers)
      : line_(line), console_(console), history_(history), observers_(observers) {}

  void OnPublish(SMDVDevice& d, const host::Publication& p) override;
  void OnHistory(SMDVDevice& d, const std::vector<uint8_t>& bytes) override;
  void OnThreshold(SMDVDevice& d, const std::string& id, const std::string& name, float value,
                   int level) override;
  void OnThresholdBool(SMDVDevice& d, int level, const std::string (&args)[4], bool state,
                       unsigned short sequence) override;
  void OnAOReport(SMDVDevice& d, const std::string& id, float value) override;
  void OnBatch(SMDVDevice& d, size_t results, bool returned) override;
  void OnAlarm(SMDVDevice& d, const std::string& id, const host::AlarmState& alarm) override;

 private:
  Json::Value Fields(SMDVDevice& d) const { return DeviceFields(line_.index, d.DataId()); }
  bool eventsOn(const char* name) const { return console_.events().Wants(name); }
  // Queues the record for the database; `f` gets "stored" and "queued".
  void SaveHistory(SMDVDevice& device, const std::vector<uint8_t>& bytes, Json::Value& f);

  Line& line_;
  Console& console_;
  HistoryWriter* history_;
  const std::vector<RoundObserver*>& observers_;
};

}  // namespace korvane::runner
