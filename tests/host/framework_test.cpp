// Host framework pieces: the clock, get_ttime, the raw-frame path, the
// controller hand-off.
#include "host/framework.h"
#include "host/clock.h"
#include "host/recording_controller.h"

#include <gtest/gtest.h>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

TEST(HostClock, FrozenClockAdvancesBothReadings) {
  const ptime t(boost::gregorian::date(2024, 3, 5), time_duration(7, 4, 9));
  host::Clock::Set(t, 1000);
  EXPECT_EQ(host::Clock::LocalTime(), t);
  EXPECT_EQ(host::Clock::EpochSeconds(), 1000);
  host::Clock::Advance(61);
  EXPECT_EQ(host::Clock::LocalTime(), t + boost::posix_time::seconds(61));
  EXPECT_EQ(host::Clock::EpochSeconds(), 1061);
  host::Clock::UseSystem();
  EXPECT_FALSE(host::Clock::IsFrozen());
}

TEST(GetTtime, FillsTheSevenBytes) {
  const RecordTime r = get_ttime(ptime(boost::gregorian::date(2024, 3, 5), time_duration(7, 4, 9)));
  EXPECT_EQ(r.year, 2024);
  EXPECT_EQ(r.month, 3);
  EXPECT_EQ(r.day, 5);
  EXPECT_EQ(r.hour, 7);
  EXPECT_EQ(r.minute, 4);
  EXPECT_EQ(r.second, 9);
  const RecordTime z = get_ttime(ptime());
  EXPECT_EQ(z.year, 0);
  EXPECT_EQ(z.second, 0);
}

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

std::vector<unsigned char> WithCrc(std::vector<unsigned char> f) {
  uint16_t crc = 0xFFFF;
  for (unsigned char b : f) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  f.push_back(static_cast<unsigned char>(crc & 0xFF));
  f.push_back(static_cast<unsigned char>(crc >> 8));
  return f;
}

TEST(SPModbusProcess, DecodesAnRtuReadResponseForThePendingRequest) {
  FrameDevice dev;
  dev.modbus_read_registers(256, 2);
  auto frame = WithCrc({0x01, 0x03, 0x04, 0x43, 0xDC, 0x00, 0x00});
  EXPECT_EQ(dev.process(frame.data(), static_cast<unsigned>(frame.size())), 7);
  EXPECT_EQ(dev.words, (std::vector<uint16_t>{0x43DC, 0x0000}));
  EXPECT_FALSE(dev.PendingRequest());
}

TEST(SPModbusProcess, RefusesBrokenFramesWithoutDelivering) {
  const std::vector<std::vector<unsigned char>> bad = {
      {0x01, 0x03, 0x04, 0x43, 0xDC, 0x00, 0x00, 0x00, 0x00},  // bad CRC
      WithCrc({0x02, 0x03, 0x04, 0x43, 0xDC, 0x00, 0x00}),     // other slave
      WithCrc({0x01, 0x03, 0x02, 0x43, 0xDC}),                 // too few registers
      WithCrc({0x01, 0x03, 0x06, 0x43, 0xDC, 0x00, 0x00}),     // byte count lies
      {0x01},
  };
  for (auto f : bad) {
    FrameDevice dev;
    dev.modbus_read_registers(256, 2);
    EXPECT_EQ(dev.process(f.data(), static_cast<unsigned>(f.size())), -1);
    EXPECT_TRUE(dev.words.empty());
    EXPECT_TRUE(dev.PendingRequest().has_value());
  }
  FrameDevice idle;
  auto f = WithCrc({0x01, 0x03, 0x04, 0x43, 0xDC, 0x00, 0x00});
  EXPECT_EQ(idle.process(f.data(), static_cast<unsigned>(f.size())), -1) << "nothing pending";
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
  ASSERT_EQ(controller->calls.size(), 4u);
  EXPECT_EQ(controller->All<host::SendSPCall>()[0].data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(controller->All<host::HistoryCall>()[0].data.size(), 2u);
  EXPECT_EQ(controller->All<host::ThresholdCall>()[0].value, 1.5f);
  EXPECT_EQ(controller->All<host::BatchCall>()[0].results, 2u);
}

}  // namespace
