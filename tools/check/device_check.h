// The check of one device: its configuration and the rule file its
// InitSetting finds under its working directory.
#pragma once

#include "tools/check/findings.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::check {

struct DeviceInput {
  std::string config;   // the configuration file; empty: the configuration is {}
  std::string workdir;  // empty: the current directory
  uint32_t dataId = 1;
  bool shortPaths = false;  // show paths under the current directory relative to it
};

struct DeviceReport {
  std::string mode;  // "mode 1 (rule folder corvala), configuration FILE"; empty: not run
  std::vector<std::string> lines;  // which rule file, what the mode takes
  Findings findings;
};

DeviceReport CheckDevice(const DeviceInput& input);

// `path` relative to the current directory when it lies under it (a site's
// paths are absolute); as given otherwise.
std::string PathFromHere(const std::string& path);

}  // namespace korvane::check
