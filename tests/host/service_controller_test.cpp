// The host's controller services: alarm state per alarm id with raised and
// cleared events on change, the batch check, and what it keeps per device.
#include "host/service_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

// Sets the protected id of the base class, so the device has one even before Init.
class Device : public SMDVDevice {
 public:
  explicit Device(uint32_t id) { dataId_ = id; }
};

// Turns each callback into one line of text in a single list, so a test can check the order of
// events across kinds, not only that they happened.
struct Log : ServiceObserver {
  void OnPublish(SMDVDevice&, const Publication& p) override {
    calls.push_back("publish " + std::to_string(p.data.size()));
  }
  void OnHistory(SMDVDevice&, const std::vector<uint8_t>& b) override {
    calls.push_back("history " + std::to_string(b.size()));
  }
  void OnThreshold(SMDVDevice&, const std::string& id, const std::string&, float, int) override {
    calls.push_back("threshold " + id);
  }
  // Logs the first text, the state as 1 or 0 and the sequence number. The entry appears for each
  // check, whether or not the alarm changes.
  void OnThresholdBool(SMDVDevice&, int, const std::string (&args)[4], bool state,
                       unsigned short seq) override {
    calls.push_back("bool " + args[0] + (state ? " 1 " : " 0 ") + std::to_string(seq));
  }
  void OnAOReport(SMDVDevice&, const std::string& id, float) override {
    calls.push_back("ao " + id);
  }
  void OnBatch(SMDVDevice&, size_t n, bool returned) override {
    calls.push_back("batch " + std::to_string(n) + (returned ? " true" : " false"));
  }
  void OnAlarm(SMDVDevice& d, const std::string& id, const AlarmState& a) override {
    calls.push_back((a.active ? "raised " : "cleared ") + id + " " + a.name + " @" +
                    std::to_string(d.DataId()));
  }
  std::vector<std::string> calls;
};

class ServiceControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = std::make_shared<ServiceController>();
    // The controller is given the address of log. That member is declared first and so destroyed
    // last, after the controller and the devices that share it.
    controller->SetObserver(&log);
    a.Init(controller, 1, Json::Value());
    b.Init(controller, 2, Json::Value());
  }
  // Passes the id as both signal name and alarm id. With the two equal, the alarm takes its name
  // from the later texts, hence "name-AL1"; where they differ, as with "voltage A" below, the
  // first text is the name.
  void Report(Device& d, const std::string& id, bool state, unsigned short seq = 1) {
    d.CheckThresholdBool(2, id, id, "name-" + id, "name-" + id, state, seq);
  }

  Log log;
  std::shared_ptr<ServiceController> controller;
  Device a{1}, b{2};
};

TEST_F(ServiceControllerTest, AlarmsAreRaisedAndClearedOnlyWhenTheStateChanges) {
  Report(a, "AL1", false);  // first seen clear: nothing to clear
  Report(a, "AL1", true);
  Report(a, "AL1", true);
  Report(a, "AL2", true, 2);
  Report(a, "AL1", false);
  Report(a, "AL1", false);
  // Six reports give nine entries: one "bool" for each report, and after it a raised or cleared
  // entry for the three that changed a state.
  const std::vector<std::string> expected = {
      "bool AL1 0 1", "bool AL1 1 1",           "raised AL1 name-AL1 @1", "bool AL1 1 1",
      "bool AL2 1 2", "raised AL2 name-AL2 @1", "bool AL1 0 1",           "cleared AL1 name-AL1 @1",
      "bool AL1 0 1"};
  EXPECT_EQ(log.calls, expected);
  EXPECT_EQ(controller->ActiveAlarms(1), (std::vector<std::string>{"AL2"}));
  EXPECT_EQ(controller->Alarms(1).at("AL2").sequence, 2);
}

TEST_F(ServiceControllerTest, ThresholdRulesNameTheSignalFirstAndTheAlarmIdSecond) {
  // A threshold rule passes the signal name, the alarm id, the value and the message.
  a.CheckThresholdBool(3, "voltage A", "AL9001", "262.5", "above 260", true, 1);
  a.CheckThresholdBool(3, "voltage A", "AL9001", "262.9", "above 260", true, 1);
  a.CheckThresholdBool(3, "voltage A", "AL9001", "231.0", "", false, 1);
  // Entry 0 is the check itself and entry 1 the raise. The second check has another value but the
  // same state, so it adds only entry 2. The third adds entries 3 and 4, and the clear keeps the
  // name although its message is empty.
  EXPECT_EQ(log.calls[1], "raised AL9001 voltage A @1");
  EXPECT_EQ(log.calls[4], "cleared AL9001 voltage A @1");
  ASSERT_EQ(controller->Alarms(1).count("AL9001"), 1u);
  EXPECT_EQ(controller->Alarms(1).count("voltage A"), 0u);
  EXPECT_EQ(a.ruleResults[0].alarmId, "AL9001");
}

TEST_F(ServiceControllerTest, AlarmStateIsKeptPerDevice) {
  Report(a, "AL1", true);
  // Device 2 reports the same id as clear while it is active on device 1. With shared state this
  // would clear the alarm of device 1 and add an entry, and the raise below would not be at index
  // 4.
  Report(b, "AL1", false);
  Report(b, "AL1", true);
  EXPECT_EQ(log.calls[1], "raised AL1 name-AL1 @1");
  EXPECT_EQ(log.calls[4], "raised AL1 name-AL1 @2");
  Report(a, "AL1", false);
  EXPECT_TRUE(controller->ActiveAlarms(1).empty());
  EXPECT_EQ(controller->ActiveAlarms(2), (std::vector<std::string>{"AL1"}));
  // An id that no device was set up with gives an empty list, not an error.
  EXPECT_TRUE(controller->ActiveAlarms(3).empty());
}

TEST_F(ServiceControllerTest, ChecksCollectRuleResultsAndTheBatchSaysWhetherThereAreAny) {
  // With no results the batch returns false, yet the observer is still told, as the first log
  // entry shows.
  EXPECT_FALSE(a.DoBatchCheckThreshold(a.ruleResults));
  a.CheckThreshold("AL7", "voltage", 231.5f, 1);
  Report(a, "AL8", true);
  ASSERT_EQ(a.ruleResults.size(), 2u);
  // Both kinds of check append to the same list in call order, the numeric one with its value
  // turned into text.
  EXPECT_EQ(a.ruleResults[0].alarmId, "AL7");
  EXPECT_EQ(a.ruleResults[0].value, "231.5");
  EXPECT_EQ(a.ruleResults[1].name, "name-AL8");
  EXPECT_TRUE(a.ruleResults[1].state);
  EXPECT_TRUE(a.DoBatchCheckThreshold(a.ruleResults));
  EXPECT_EQ(log.calls.front(), "batch 0 false");
  EXPECT_EQ(log.calls.back(), "batch 2 true");
  EXPECT_EQ(controller->ThresholdValues(1).at("AL7"), 231.5f);
  EXPECT_TRUE(b.ruleResults.empty());
}

TEST_F(ServiceControllerTest, KeepsTheLastPublicationHistoryAndReports) {
  const unsigned char first[] = {1, 2, 3};
  const unsigned char second[] = {4, 5};
  a.SendSP(5156, first, 3, false);
  a.SendSP(5156, second, 2, true);
  a.SaveDeviceHistory(first, 3);
  a.CheckAOReport("AO1", 12.5f);
  EXPECT_EQ(controller->Publications(1), 2u);
  // The second publication replaces the first and is not joined to it; only the count remembers
  // both.
  EXPECT_EQ(controller->LastPublication(1).data, (std::vector<uint8_t>{4, 5}));
  EXPECT_TRUE(controller->LastPublication(1).flag);
  EXPECT_EQ(controller->LastHistory(1), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(controller->AOReports(1).at("AO1"), 12.5f);
  // Nothing was published for device 2, and asking for it gives zero.
  EXPECT_EQ(controller->Publications(2), 0u);
  EXPECT_EQ(log.calls, (std::vector<std::string>{"publish 3", "publish 2", "history 3", "ao AO1"}));
}

TEST_F(ServiceControllerTest, PassedOnControlCodesLeaveTheOutputAlone) {
  unsigned char out[4] = {9, 9, 9, 9};
  int returned = 4;
  // The call returns 0 and changes neither the buffer nor the length, so the caller finds its 4
  // and its bytes as they were.
  EXPECT_EQ(a.DeviceIoControl(0, nullptr, 0, out, 4, returned), 0);
  EXPECT_EQ(returned, 4);
  EXPECT_EQ(out[0], 9);
}

}  // namespace
}  // namespace host
