// Setting up a run: the site (a site file, or the command line's one
// meter) becomes the lines and devices that the line loop polls. Each
// device is created by the plug-in, initialised and given its settings in
// its own working directory; each line gets its simulated meters when it
// has no port, and its transport.
#pragma once

#include "host/modbus_driver.h"
#include "host/service_controller.h"
#include "tools/runner/console.h"
#include "tools/runner/exit_code.h"
#include "tools/runner/plugin_loader.h"
#include "tools/runner/runner_options.h"
#include "tools/runner/site_file.h"
#include "tools/runner/site_lines.h"

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace korvane::runner {

// Reads the site file and checks the files its entries point at (each
// problem reported with the file's line), or takes the command line's one
// meter.
SetUpStep LoadSiteFile(const RunnerOptions& options, site::Site& site);

// What a new line is connected to.
struct LineWiring {
  // The line's observer of the host's services (its device events).
  std::function<std::unique_ptr<host::ServiceObserver>(Line&)> events;
  // Called after each exchange on the line.
  std::function<void(Line&, const host::Exchange&)> exchange;
  // The transport's waits end when this becomes readable, or the flag is set.
  int stopFd = -1;
  const std::atomic<bool>* stopFlag = nullptr;
};

class SiteSetUp {
 public:
  SiteSetUp(const RunnerOptions& options, const site::Site& site, Plugin& plugin,
            std::string pluginPath, Console& console, LineWiring wiring)
      : options_(options),
        site_(site),
        plugin_(plugin),
        pluginPath_(std::move(pluginPath)),
        console_(console),
        wiring_(std::move(wiring)) {}

  // Every line and device of the site, the --write target marked, each
  // line started and said on the console (with `history`, the path of the
  // open history database, "" for none). The run stays in the devices'
  // working directory when they share one.
  SetUpStep MakeLines(Lines& lines, const std::string& history);

  // A reload's changed or added line: the site's line `entry`, set up and
  // started as at start-up under the running index `index`, appended to
  // `lines`. The working directory is the one it was before.
  SetUpStep MakeLine(Lines& lines, size_t entry, size_t index, const std::string& history);

 private:
  SetUpStep MakeDevices(Lines& lines);
  SetUpStep AddLine(Lines& lines, size_t entry, size_t index, const std::string& started,
                    std::set<std::string>& workdirs);
  SetUpStep MakeDevice(Line& line, const site::SiteDevice& entry);
  SetUpStep InitDevice(Line& line, Device& d, const Json::Value& config);
  SetUpStep MarkWriteTarget(Lines& lines);
  SetUpStep StartLine(Line& line, const std::string& history);
  SetUpStep StartSimulator(Line& line, std::string& port);
  SetUpStep OpenPort(Line& line);
  void SayStart(const Line& line, const std::string& history);

  const RunnerOptions& options_;
  const site::Site& site_;
  Plugin& plugin_;
  const std::string pluginPath_;
  Console& console_;
  const LineWiring wiring_;
};

}  // namespace korvane::runner
