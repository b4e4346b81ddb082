// Test support: a site of simulated meters fed into a SiteSnapshot, as the
// runner would feed it: two lines, meters with their own values, one with
// alarms, one that never answers.
#pragma once

#include "outputs/http/site_snapshot.h"
#include "tests/outputs/http/meter_documents.h"

#include <map>
#include <memory>
#include <string>

namespace korvane::test {

class DemoSite {
 public:
  explicit DemoSite(http::SiteSnapshot& snapshot);
  // Freezes the clock of every meter at a local time and epoch value.
  void SetClock(const boost::posix_time::ptime& local, std::time_t epoch);
  void AdvanceClock(long seconds);
  // Polls every answering meter once and updates the snapshot; frozen
  // clocks move on by a second first.
  void Round();
  // Polls one meter and returns its new state, leaving the snapshot alone.
  http::DeviceState Poll(uint32_t dataId);
  // The last document text of a meter ("" for the silent one).
  const std::string& Document(uint32_t dataId) { return documents_[dataId]; }

  static constexpr uint32_t kAlarmMeter = 1203;
  static constexpr uint32_t kSilentMeter = 2102;

 private:
  http::SiteSnapshot& snapshot_;
  std::map<uint32_t, std::unique_ptr<MeterDocuments>> meters_;
  std::map<uint32_t, http::DeviceState> states_;
  std::map<uint32_t, std::string> documents_;
  bool frozen_ = false;
};

}  // namespace korvane::test
