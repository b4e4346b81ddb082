/*
 * Runs the plug-in's device code inside the check's own process and hands back what it left
 * behind. InitialiseIn makes a device, switches the working directory and silences standard output
 * while Init and InitSetting run, then turns an exception into a Thrown record. ReferenceDocument
 * asks a separate device for its signal document, in which KindOf looks names up. Working
 * directory and descriptor 1 belong to the whole process, so these runs must not overlap with
 * other threads that use them.
 */
#include "tools/check/device_run.h"

#include "acquisition/alarm_bits.h"
#include "control/control_codes.h"
#include "host/service_controller.h"
#include "plugin/entry.h"
#include "signals/signal_table.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace korvane::check {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvane-check-XXXXXX";
  // mkdtemp overwrites the six X's in place, so it needs a writable buffer with a closing zero. An
  // empty TMPDIR counts as unset. On failure path_ stays empty, which callers have to test.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

SetUpDevice::SetUpDevice() = default;
SetUpDevice::~SetUpDevice() = default;
// The device stays at its heap address when its owner moves, so the copied `rules` pointer remains
// valid.
SetUpDevice::SetUpDevice(SetUpDevice&&) noexcept = default;

namespace {

// The device writes its diagnostic lines to standard output; while it runs
// here they go to /dev/null, so the check's own output stays readable.
class QuietStdout {
 public:
  QuietStdout() {
    // Flushing first sends text the check has already buffered to the real output and not to
    // /dev/null.
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Redirects the descriptor itself, which catches both C++ streams and C stdio. If either
    // descriptor could not be had, output is left as it was.
    if (saved_ >= 0 && null >= 0) ::dup2(null, 1);
    if (null >= 0) ::close(null);
  }
  ~QuietStdout() {
    // What the device left in the buffers must go out before descriptor 1 is restored, or it would
    // show up among the check's own lines.
    std::cout.flush();
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) {
    std::error_code ec;
    previous_ = fs::current_path(ec);
    ok_ = !ec && ::chdir(dir.c_str()) == 0;
  }
  ~ScopedChdir() {
    std::error_code ec;
    // Goes back only if the constructor did change the directory.
    if (ok_) fs::current_path(previous_, ec);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  fs::path previous_;
  bool ok_ = false;
};

// The plug-in puts the rule file's path in front of the parser's message;
// a finding names the file already.
std::string WithoutRuleFilePath(const std::string& msg) {
  // "./ini/a: bad indent" becomes "bad indent". Messages without that prefix keep their colons.
  const size_t colon = msg.find(": ");
  return msg.rfind("./ini/", 0) == 0 && colon != std::string::npos ? msg.substr(colon + 2) : msg;
}

Thrown MissingSection(const boost::property_tree::ptree_bad_path& e, int32_t mode) {
  // The property tree knows the missing path but no line, so the line is 0. parseError is false
  // because the file itself did parse.
  const std::string section = e.path<boost::property_tree::ptree::path_type>().dump();
  return {true, false, Place::RuleFile, 0,
          "section [" + section +
              "] is missing (a section without entries counts as missing); mode " +
              std::to_string(mode) + " needs it, and InitSetting fails"};
}

// A fresh device from the first provider that makes one, as the host makes it.
std::unique_ptr<SMDVDevice> NewDevice() {
  // Providers of another kind, and those whose create() gives null, are passed over. The raw
  // pointer is owned by the unique_ptr from here on.
  for (const std::shared_ptr<Provider>& provider : get_providers()) {
    auto* factory = dynamic_cast<SMDSPDeviceProvider*>(provider.get());
    if (factory == nullptr) continue;
    if (SMDVDevice* device = factory->create()) return std::unique_ptr<SMDVDevice>(device);
  }
  throw std::logic_error("no provider of the plug-in makes a device");
}

}  // namespace

SetUpDevice InitialiseIn(const std::string& dir, uint32_t dataId, const Json::Value& config) {
  SetUpDevice s;
  s.controller = std::make_shared<host::ServiceController>();
  s.device = NewDevice();
  s.rules = dynamic_cast<RuleTableHolder*>(s.device.get());
  // Thrown outside the try block below, as in NewDevice, so it reaches the caller and does not
  // become a finding about the user's files.
  if (s.rules == nullptr) throw std::logic_error("the plug-in's device keeps no rule tables");
  // The two guards are undone at return, also after a caught exception.
  ScopedChdir here(dir);
  QuietStdout quiet;
  try {
    s.device->Init(s.controller, dataId, config);
    s.device->InitSetting(config);
  } catch (const YAML::Exception& e) {
    s.thrown = {true, true, Place::RuleFile, e.mark.is_null() ? 0 : e.mark.line + 1,
                "YAML: " + WithoutRuleFilePath(e.msg) + "; InitSetting fails with it"};
  } catch (const boost::property_tree::file_parser_error& e) {
    s.thrown = {true, true, Place::RuleFile, static_cast<int>(e.line()),
                "INI: " + e.message() + "; InitSetting fails with it"};
  } catch (const boost::property_tree::ptree_bad_path& e) {
    // Tables() shows the state at the moment of the throw.
    s.thrown = MissingSection(e, s.Tables().mode);
  } catch (const Json::Exception& e) {
    s.thrown = {true, false, Place::Config, 0, std::string("InitSetting fails: ") + e.what()};
  } catch (const std::exception& e) {
    // Has to stay last: the types caught above derive from std::exception too.
    s.thrown = {true, false, Place::Other, 0, std::string("InitSetting fails: ") + e.what()};
  }
  return s;
}

Json::Value ReferenceDocument() {
  const std::unique_ptr<SMDVDevice> device = NewDevice();
  // A round time of its own: the document is built for a round.
  device->lastRoundTime = boost::posix_time::ptime(boost::gregorian::date(2000, 1, 1));
  QuietStdout quiet;
  // The document's address, as a holder outside the device takes it.
  const Json::Value* doc = nullptr;
  int returned = 0;
  if (device->DeviceIoControl(kCodeDocumentAddress, nullptr, 0, &doc, sizeof doc, returned) != 0 ||
      doc == nullptr)
    throw std::logic_error("the plug-in's device hands out no signal document");
  // Returns a copy, made before the device is destroyed, so the result does not depend on it.
  return *doc;
}

Kind KindOf(const Json::Value& doc, const std::string& name) {
  // Answered before the lookup, so this name is Other even if the document lacks it.
  if (name == kAlertArrayName) return Kind::Other;
  const Json::Value* v = doc.find(name.data(), name.data() + name.size());
  if (v == nullptr) return Kind::Missing;
  switch (v->type()) {
    case Json::realValue:
      return Kind::Real;
    case Json::intValue:
    case Json::uintValue:
      return Kind::Integer;
    case Json::stringValue:
      return Kind::Text;
    // Booleans, nulls, arrays and objects end up here.
    default:
      return Kind::Other;
  }
}

bool IsAlarmBitName(const std::string& name) {
  for (const AlarmBit& row : kAlarmBits)
    if (name == row.name) return true;
  return false;
}

}  // namespace korvane::check
