// korvane-host history: the records a runner kept with --history, decoded
// into signal documents by the plug-in itself (each record loaded into a
// device of its own through LoadFromCache, the document read with code 801).
#pragma once

#include "tools/runner/runner_options.h"

#include <cstdint>
#include <string>
#include <vector>

namespace korvane::runner {

enum HistoryExit {
  kHistoryDone = 0,
  kHistoryBadUsage = 1,    // usage, or a database that cannot be read
  kHistoryPlugin = 2,      // the plug-in cannot be loaded
  kHistoryNotDecoded = 3,  // some records were reported and not decoded
};

struct HistoryOptions {
  std::string file;
  uint32_t dataId = 0;
  bool dataIdGiven = false;
  std::string since;             // stored time form, "" for no limit
  uint64_t last = 0;             // 0: every record
  std::vector<std::string> csv;  // signal names; empty: JSON lines
  std::string plugin;            // empty: korvane.so beside the executable
};

// Parses the arguments after "history".
ParseOutcome ParseHistoryOptions(const std::vector<std::string>& args, HistoryOptions& options,
                                 std::string& error);

std::string HistoryUsage();

// Writes the output on descriptor `out` (the plug-in's own lines on
// standard output are silenced meanwhile) and errors on standard error;
// returns the exit code.
int RunHistory(const HistoryOptions& options, const std::string& executable, int out);

}  // namespace korvane::runner
