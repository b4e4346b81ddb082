// Test support: a KORVANE device wired to a recording controller, an
// in-process meter and the host's Modbus driver, on the controller's frozen clock.
#pragma once

#include "acquisition/record.h"
#include "host/clock.h"
#include "host/in_process_meter.h"
#include "host/modbus_driver.h"
#include "host/recording_controller.h"
#include "plugin/korvane.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane::test {

// 2024-03-05 07:04:09 local time, and an epoch value to go with it.
boost::posix_time::ptime DefaultTime();
constexpr std::time_t kDefaultEpoch = 1709622249;

// Makes a fresh temporary directory the working directory for the lifetime
// of the object (so ./ini/ lookups see only what the test writes).
class ScopedWorkDir {
 public:
  ScopedWorkDir();
  ~ScopedWorkDir();
  const std::string& path() const { return path_; }
  // Writes a file relative to the directory, creating parent folders.
  void Write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
  std::string previous_;
};

class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Gives every register of the round's blocks a distinct value.
  void FillDistinctImage();
  // Starts a round and lets the driver run it to its end (or first failure).
  void RunRound();
  // Applies a configuration through the device's InitSetting.
  bool Configure(const Json::Value& config);
  // The record bytes as a vector.
  std::vector<uint8_t> RecordBytes() const;

  // Sets a 32-bit float in the meter's register image, high word first.
  void SetFloat(uint16_t reg, float value);

  uint32_t dataId = 1203;
  std::shared_ptr<host::RecordingController> controller;
  host::InProcessMeter meter;
  std::unique_ptr<host::ModbusDriver> driver;
  std::unique_ptr<KORVANE> device;
  std::unique_ptr<ScopedWorkDir> workDir;
};

// Captures standard output between construction and Lines().
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  std::string Text();
  std::vector<std::string> Lines();

 private:
  bool active_ = true;
  std::string text_;
};

}  // namespace korvane::test
