// Host framework pieces: the clock, get_ttime, the controller hand-off.
#include "host/framework.h"
#include "host/clock.h"
#include "host/recording_controller.h"

#include <gtest/gtest.h>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// Checks the pieces that stand between the host and a device: a clock that runs on system time
// until it is set, the conversion of a time to record fields, and the link that Init makes between
// a device and its controller. A device takes its time from that controller's clock and passes its
// service calls to it, where the recording controller keeps them for the tests to look at. Without
// a controller the time falls back to the system clock and SendSP returns -1.
TEST(HostClock, FrozenClockAdvancesBothReadings) {
  const ptime t(boost::gregorian::date(2024, 3, 5), time_duration(7, 4, 9));
  host::SettableClock clock;
  EXPECT_FALSE(clock.IsFrozen());
  clock.Set(t, 1000);
  EXPECT_EQ(clock.LocalTime(), t);
  EXPECT_EQ(clock.EpochSeconds(), 1000);
  clock.Advance(61);
  EXPECT_EQ(clock.LocalTime(), t + boost::posix_time::seconds(61));
  EXPECT_EQ(clock.EpochSeconds(), 1061);
  clock.UseSystem();
  EXPECT_FALSE(clock.IsFrozen());
  EXPECT_GT(clock.EpochSeconds(), 1061);
}

TEST(GetTtime, FillsTheSevenBytes) {
  const RecordTime r = get_ttime(ptime(boost::gregorian::date(2024, 3, 5), time_duration(7, 4, 9)));
  EXPECT_EQ(r.year, 2024);
  EXPECT_EQ(r.month, 3);
  EXPECT_EQ(r.day, 5);
  EXPECT_EQ(r.hour, 7);
  EXPECT_EQ(r.minute, 4);
  EXPECT_EQ(r.second, 9);
  // A default ptime is not a date at all, so it has no fields to read; it must come out as zeros.
  const RecordTime z = get_ttime(ptime());
  EXPECT_EQ(z.year, 0);
  EXPECT_EQ(z.second, 0);
}

// The tests below use inherited behaviour, so the two callbacks just keep what they get; on_error
// counts and, through the comma operator, returns 0.
class FrameDevice : public SPModbus {
 public:
  int process_payload(tab_type data, unsigned int count) override {
    words.assign(data, data + count);
    return 7;
  }
  int on_error() override { return ++errors, 0; }
  std::vector<uint16_t> words;
  int errors = 0;
};

// Each device reads the time of its own controller; setting one clock
// leaves every other device on its own.
TEST(SMDVDevice, ReadsTheTimeOfItsController) {
  const ptime t(boost::gregorian::date(2024, 3, 5), time_duration(7, 4, 9));
  auto frozen = std::make_shared<host::RecordingController>();
  auto other = std::make_shared<host::RecordingController>();
  frozen->clock.Set(t, 1000);
  FrameDevice a, b, none;
  a.Init(frozen, 1, Json::Value());
  b.Init(other, 2, Json::Value());
  EXPECT_EQ(a.LocalTime(), t);
  EXPECT_EQ(a.EpochSeconds(), 1000);
  EXPECT_GT(b.EpochSeconds(), 1000) << "another controller's clock is the system's";
  EXPECT_GT(none.EpochSeconds(), 1000) << "no controller: the system clock";
  other->clock.Set(t + boost::posix_time::hours(1), 4600);
  EXPECT_EQ(b.LocalTime(), t + boost::posix_time::hours(1));
  EXPECT_EQ(a.EpochSeconds(), 1000);
}

TEST(SMDVDevice, ServicesGoToTheController) {
  auto controller = std::make_shared<host::RecordingController>();
  FrameDevice dev;
  const unsigned char bytes[3] = {1, 2, 3};
  EXPECT_EQ(dev.SendSP(1, bytes, 3, false), -1) << "no controller yet";
  dev.Init(controller, 9, Json::Value());
  EXPECT_EQ(dev.DataId(), 9u);
  dev.SendSP(5156, bytes, 3, true);
  dev.SaveDeviceHistory(bytes, 2);
  float v = 1.5f;
  dev.CheckThreshold("id", "name", v, 1);
  controller->batchResult = true;
  std::vector<rule_value> results(2);
  EXPECT_TRUE(dev.DoBatchCheckThreshold(results));
  // Four calls, not five: the first SendSP came before Init, when there was no controller to
  // record it.
  ASSERT_EQ(controller->calls.size(), 4u);
  EXPECT_EQ(controller->All<host::SendSPCall>()[0].data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(controller->All<host::HistoryCall>()[0].data.size(), 2u);
  EXPECT_EQ(controller->All<host::ThresholdCall>()[0].value, 1.5f);
  EXPECT_EQ(controller->All<host::BatchCall>()[0].results, 2u);
}

}  // namespace
