/*
 * Puts a device through polling rounds against an in-process meter, with a temporary working
 * directory and a clock set to a fixed time. SetUp builds the surroundings before it initialises
 * the device; a test then changes meter registers, calls RunRound and looks at the device's record
 * or document. CapturedOutput separately collects what is printed to standard output while it is
 * active.
 */
#include "tests/support/device_fixture.h"

#include "acquisition/register_map.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace korvane::test {

boost::posix_time::ptime DefaultTime() {
  return boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                  boost::posix_time::time_duration(7, 4, 9));
}

ScopedWorkDir::ScopedWorkDir() {
  char tmpl[] = "/tmp/korvane-test-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
  previous_ = std::filesystem::current_path().string();
  std::filesystem::current_path(path_);
}

ScopedWorkDir::~ScopedWorkDir() {
  // The error_code overloads keep the destructor from throwing. The old working directory is
  // restored before the temporary one is deleted.
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

void ScopedWorkDir::Write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

void DeviceFixture::SetUp() {
  // The directory changes before the device exists, so relative paths used from Init onwards
  // resolve inside it.
  workDir = std::make_unique<ScopedWorkDir>();
  controller = std::make_shared<host::RecordingController>();
  controller->clock.Set(DefaultTime(), kDefaultEpoch);
  driver = std::make_unique<host::ModbusDriver>(meter);
  device = std::make_unique<KORVANE>();
  device->Init(controller, dataId, Json::Value(Json::objectValue));
}

void DeviceFixture::TearDown() {
  // The device goes first, while its working directory still exists.
  device.reset();
  workDir.reset();
}

void DeviceFixture::FillDistinctImage() {
  // Counting from 1 leaves no register at zero, so a value that was not copied stands out.
  uint16_t v = 1;
  for (const RegisterBlock& b : kRegisterBlocks)
    for (uint16_t i = 0; i < b.count; ++i) meter.Set(static_cast<uint16_t>(b.start + i), v++);
}

void DeviceFixture::RunRound() {
  device->RefreshStatus();
  driver->Run(*device);
}

bool DeviceFixture::Configure(const Json::Value& config) { return device->InitSetting(config); }

std::vector<uint8_t> DeviceFixture::RecordBytes() const {
  const auto* p = reinterpret_cast<const uint8_t*>(&device->record);
  return std::vector<uint8_t>(p, p + sizeof(KORVANE_Data_t));
}

void DeviceFixture::SetFloat(uint16_t reg, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  // For example, 440.0f has the bits 0x43DC0000, so reg gets 0x43DC and reg + 1 gets 0.
  meter.Set(reg, static_cast<uint16_t>(bits >> 16));
  meter.Set(static_cast<uint16_t>(reg + 1), static_cast<uint16_t>(bits & 0xFFFF));
}

CapturedOutput::CapturedOutput() {
  // Flushing first keeps text that is already buffered out of the capture.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
}

CapturedOutput::~CapturedOutput() {
  // A capture that was never read must still be ended, or the next one could not start.
  if (active_) ::testing::internal::GetCapturedStdout();
}

std::string CapturedOutput::Text() {
  // The first call ends the capture; later calls return the stored text.
  if (active_) {
    std::fflush(stdout);
    text_ = ::testing::internal::GetCapturedStdout();
    active_ = false;
  }
  return text_;
}

std::vector<std::string> CapturedOutput::Lines() {
  std::vector<std::string> lines;
  std::istringstream in(Text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace korvane::test
