// korvane-host's work: load the plug-in, create and set up the device, and
// poll it on a fixed period against a serial meter or the built-in
// simulated one, reporting what the host sees.
//
// The rooms of a run, one file each:
//   site_setup    the site file or the command line -> lines and devices
//   line_loop     the rounds on each line's thread, the one Exchange point,
//                 online/offline and health (the rule in health_rule)
//   device_calls  the calls into a device between rounds (--dump, --write)
//   device_events what the devices hand the host's services, as events
//   history_writer the history database behind its bounded queue
//   run_stats     the figures, the stats event and the summary
//   console       the readable lines, the event log, the dumped documents
//   outputs_bridge MQTT and the live page, as a round observer
//   service_watch the service manager's notifications and watchdog
//   reload        the line threads, and a new site file taken in while they run
#pragma once

#include "tools/runner/clock_watch.h"
#include "tools/runner/console.h"
#include "tools/runner/exit_code.h"
#include "tools/runner/history_writer.h"
#include "tools/runner/line_loop.h"
#include "tools/runner/plugin_loader.h"
#include "tools/runner/round_observer.h"
#include "tools/runner/runner_options.h"
#include "tools/runner/service_watch.h"
#include "tools/runner/site_file.h"
#include "tools/runner/site_lines.h"
#include "tools/runner/site_setup.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvane::runner {

class OutputsBridge;
class ModbusOutput;
class LineThreads;
struct ReloadPlan;

class Runner {
 public:
  // `executable` is the path the program runs from (the default plug-in is
  // korvane.so beside it).
  Runner(RunnerOptions options, std::string executable);
  ~Runner();

  // Everything from start-up to the statistics; returns the exit code.
  int Run();

  // Ends the polling loop at once, in the middle of an exchange or a round
  // (which is then abandoned); safe from a signal handler.
  static void RequestStop();
  // SIGHUP: reload the site file. Safe from a signal handler.
  static void RequestReload();

  // The service manager's notifications (RELOADING=1, READY=1 around a
  // reload).
  ServiceWatch& service() { return service_; }

  // Before Run(); not owned.
  void AddObserver(RoundObserver* observer) { roundObservers_.push_back(observer); }
  // Before Run(): other clocks and flag file than the system's.
  void UseClock(ClockWatch::Sources sources) { clock_.Use(std::move(sources)); }

 private:
  SetUpStep SetUp();
  void StartHistory();
  OutputFigures OutputsFigures() const;
  int FinalCode() const;
  LineWiring Wiring();

  // reload.cpp: the lines' threads until they end or a stop comes, with
  // the reloads asked for meanwhile.
  void PollLines();
  void Reload();
  void ApplySite(site::Site& next, const std::string& history);
  bool MakeReloadLines(const site::Site& next, const ReloadPlan& plan, const std::string& history,
                       Lines& made);
  void RetireLine(Line& line);
  std::string ReloadOutputs(const site::Site& next);
  // The service manager is told RELOADING=1 when a reload begins and
  // READY=1 (with the status) when it is over.
  void Notify(const std::string& state) {
    if (state == "RELOADING=1")
      service_.Reloading();
    else
      service_.Reloaded();
  }

  RunnerOptions options_;
  std::string executable_;
  std::string pluginPath_;  // absolute, as the lines were set up with it
  std::string sitePath_;    // --site made absolute: the run may change directory
  site::Site site_;
  Console console_{options_};
  std::vector<RoundObserver*> roundObservers_;
  ServiceWatch service_{console_};
  // MQTT and the live page, when asked for: an observer like any other.
  std::unique_ptr<OutputsBridge> outputs_;
  // The Modbus TCP server of the rounds, when asked for; an observer too.
  std::unique_ptr<ModbusOutput> modbus_;
  std::unique_ptr<HistoryWriter> history_;  // with a history database
  std::unique_ptr<Plugin> plugin_;
  Lines lines_;
  // Lines a reload took out of service: their figures stay in the totals.
  Lines retired_;
  // The text of each device configuration as its device was set up with it
  // (a reload sees an edited file as a changed line).
  std::map<std::string, std::string> configTexts_;
  std::unique_ptr<LineThreads> threads_;
  ClockWatch clock_;
  LineLoop loop_{options_, site_, console_, roundObservers_, stop_, clock_};

  static std::atomic<bool> stop_;
  // Readable once a stop was requested: the transport's waits and the wait
  // between rounds end on it.
  static int stopPipe_[2];
  static std::atomic<bool> reload_;
  static int reloadPipe_[2];  // readable while a reload is asked for
};

}  // namespace korvane::runner
