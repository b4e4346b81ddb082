// korvane-host check: runs the device's InitSetting on a copy of the
// working directory's ini/ and reports what the plug-in itself accepts
// without a word, but which keeps an alarm from ever firing (or makes it
// fire every round): names the document does not have, alarm ids the
// evaluation cannot use, comparison words it does not know, thresholds
// whose recover value is on the wrong side, sections and members it never
// reads. With --site, the site file and every device it names; with
// --site-keys, the site file's key tables.
#pragma once

#include "tools/runner/runner_options.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace korvane::check {

struct CheckOptions {
  std::string config;   // the device's JSON configuration
  std::string workdir;  // empty: the current directory
  uint32_t dataId = 1;
  std::string site;       // a site file: check every device it names instead
  bool siteKeys = false;  // print the site file's key tables instead
};

runner::ParseOutcome ParseCheckOptions(const std::vector<std::string>& args, CheckOptions& options,
                                       std::string& error);

extern const char kCheckUsage[];

// Writes what was found to `out`: a few lines on what was checked, then one
// line per finding ("FILE:LINE: what" where the file gives a line; notes
// "FILE:LINE: note: what", not counted). Returns 0 when nothing is wrong,
// 1 otherwise.
int RunCheck(const CheckOptions& options, std::ostream& out);

}  // namespace korvane::check
