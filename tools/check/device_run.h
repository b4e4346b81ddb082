// Running the device code for the check: InitSetting of a fresh device in a
// sandbox, as the host runs it, and the signal document a round builds.
// The devices come from the plug-in's entry point, linked in rather than
// loaded. The device's own lines are kept off the check's output.
#pragma once

#include "config/rule_tables.h"
#include "host/framework.h"
#include "tools/check/findings.h"

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

namespace host {
class ServiceController;
}

namespace korvane::check {

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }  // empty: it could not be made

 private:
  std::string path_;
};

// What InitSetting threw, as a finding of the file it concerns.
struct Thrown {
  bool any = false;
  bool parseError = false;  // the rule file did not parse: its index is not to be trusted
  Place place = Place::Other;
  int line = 0;
  std::string message;
};

struct SetUpDevice {
  SetUpDevice();
  ~SetUpDevice();
  SetUpDevice(SetUpDevice&&) noexcept;
  // What InitSetting left in the device's tables, its operator mode among them.
  RuleTables Tables() const { return rules->Tables(); }
  std::unique_ptr<SMDVDevice> device;
  RuleTableHolder* rules = nullptr;  // the device's own
  std::shared_ptr<host::ServiceController> controller;
  Thrown thrown;
};

// Init and InitSetting of a fresh device with `dir` as its working directory.
SetUpDevice InitialiseIn(const std::string& dir, uint32_t dataId, const Json::Value& config);

// The document a round builds, for the names and kinds of its signals.
Json::Value ReferenceDocument();

enum class Kind { Missing, Real, Integer, Text, Other };
Kind KindOf(const Json::Value& doc, const std::string& name);

bool IsAlarmBitName(const std::string& name);

}  // namespace korvane::check
