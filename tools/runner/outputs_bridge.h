// The runner's MQTT and live page behind one interface: a round observer
// like any other, started from what --mqtt/--http and the site's mqtt: and
// http: ask for. outputs_bridge.cpp starts the outputs hub (outputs.h);
// outputs_bridge_off.cpp, which CMake builds instead when the outputs are
// not built (no libmosquitto or cpp-httplib for the target), only refuses
// a site that asks for them.
#pragma once

#include "tools/runner/clock_watch.h"
#include "tools/runner/console.h"
#include "tools/runner/exit_code.h"
#include "tools/runner/round_observer.h"
#include "tools/runner/runner_options.h"
#include "tools/runner/site_file.h"
#include "tools/runner/site_lines.h"

#include <memory>
#include <string>
#include <vector>

namespace korvane::runner {

class OutputsBridge : public RoundObserver {
 public:
  // The site's lines and devices, once, before the line threads run.
  virtual void SiteKnown(const Lines& lines) = 0;
  // The runner's clock, which the page shows; it outlives the bridge.
  virtual void ClockKnown(const ClockWatch& clock) = 0;
  // A reload whose mqtt: or http: section changed (`mqtt`, `http`): that
  // output is started, restarted or stopped as `next` asks, while the line
  // threads go on calling in. What was done goes in `done` ("mqtt
  // restarted", "http stopped"); an output that cannot start is said, and
  // the one before it goes on.
  virtual void Restart(const RunnerOptions& options, const site::Site& next, bool mqtt, bool http,
                       Console& console, std::vector<std::string>& done) = 0;
  // The outputs' figures for the summary and the exit code (MQTT's).
  virtual void AddFigures(OutputFigures& figures) const = 0;
};

// Why a site's mqtt: or http: cannot be served by this korvane-host
// ("this korvane-host was built without ..."); null when the outputs are
// built in.
const char* OutputsMissing();

// Starts the outputs asked for; `bridge` is set even when none is, so that
// a reload can start one. Errors are said on standard error and end the
// run with kExitUsage.
SetUpStep StartOutputs(const RunnerOptions& options, const site::Site& site, Console& console,
                       std::unique_ptr<OutputsBridge>& bridge);

}  // namespace korvane::runner
