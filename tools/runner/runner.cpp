/*
 * Carries one run from set-up to exit code. Run reads the site, starts the outputs, the Modbus
 * server and the history, loads the plug-in and makes the lines; it then polls until the lines end
 * or a stop comes, and closes with the report. A failed set-up step comes back as a SetUpStep that
 * does not go on, and Run returns its exit code at once. Stop and reload requests arrive through
 * static flags and pipes, shared by the Runner objects of a process, so a signal handler can raise
 * them without holding an object.
 */
#include "tools/runner/runner.h"

#include "tools/runner/device_events.h"
#include "tools/runner/event_log.h"
#include "tools/runner/modbus_output.h"
#include "tools/runner/outputs_bridge.h"
#include "tools/runner/reload.h"
#include "tools/runner/site_setup.h"

#include "tools/runner/log_level.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace korvane::runner {

// A request made before a Runner exists is kept in the flag; -1 marks a pipe that is not made yet.
std::atomic<bool> Runner::stop_{false};
int Runner::stopPipe_[2] = {-1, -1};
std::atomic<bool> Runner::reload_{false};
int Runner::reloadPipe_[2] = {-1, -1};

Runner::Runner(RunnerOptions options, std::string executable)
    : options_(std::move(options)), executable_(std::move(executable)) {
  // The pipe is made once and kept for later Runner objects. If pipe2 fails, both ends go back to
  // -1 and a request sets the flag alone.
  if (stopPipe_[0] < 0 && ::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    stopPipe_[0] = stopPipe_[1] = -1;
  // A stop requested before the pipe existed left no byte in it. Asking again writes the byte, so
  // the waits on the pipe end as well.
  if (stop_.load() && stopPipe_[1] >= 0) RequestStop();
  if (reloadPipe_[0] < 0 && ::pipe2(reloadPipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    reloadPipe_[0] = reloadPipe_[1] = -1;
  if (reload_.load() && reloadPipe_[1] >= 0) RequestReload();
}

Runner::~Runner() {
  threads_.reset();  // joins a line thread still running
  service_.Finish();
  // The outputs first: their last messages go through the console.
  roundObservers_.clear();
  outputs_.reset();
  modbus_.reset();
  for (Lines* lines : {&lines_, &retired_})
    for (auto& line : *lines) {
      if (line->controller) line->controller->SetObserver(nullptr);
      line->devices.clear();  // the devices' code lives in the plug-in
      if (line->server) line->server->Stop();
    }
  // plugin_ is a member and is destroyed after this body, so the devices' code is still loaded
  // while the lines go.
  lines_.clear();
  retired_.clear();
}

// The flag is set before the byte is written, so whoever wakes on the pipe finds the request. The
// non-blocking write cannot stall a signal handler; on a full pipe it fails, but that pipe is
// readable already.
void Runner::RequestReload() {
  reload_.store(true);
  if (reloadPipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(reloadPipe_[1], &byte, 1);
  }
}

void Runner::RequestStop() {
  stop_.store(true);
  // write() is safe in a signal handler; the byte stays unread, so the
  // pipe stays readable for every wait that follows.
  if (stopPipe_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(stopPipe_[1], &byte, 1);
  }
}

int Runner::Run() {
  if (SetUpStep s = SetUp(); !s.goesOn()) return s.exitCode();
  if (history_ && history_->isOpen())
    for (auto& line : lines_)
      for (auto& d : line->devices) loop_.ReloadFromHistory(*line, *d, *history_);
  service_.Start(lines_, stopPipe_[0], &clock_);
  PollLines();
  service_.Finish();
  // The writer ends before the report, which takes the history's counts from it.
  if (history_) history_->Finish();
  // The lines a reload took out ran too: their devices stay in the figures.
  for (auto& line : retired_) lines_.push_back(std::move(line));
  retired_.clear();
  // The figures go in as a callback, not as a value: they can still change while the observers end
  // their outputs, and the summary needs them as they are after that.
  ReportStats(
      lines_, [this] { return OutputsFigures(); }, console_, roundObservers_, stop_.load());
  console_.Finish();
  return FinalCode();
}

SetUpStep Runner::SetUp() {
  if (SetUpStep s = LoadSiteFile(options_, site_); !s.goesOn()) return s;
  size_t devices = 0;
  // Devices are counted over all lines, so a single line with two meters is already a site of
  // several.
  for (const site::SiteLine& line : site_.lines) devices += line.devices.size();
  console_.SetSeveral(devices > 1);
  std::error_code ec;
  pluginPath_ = options_.plugin.empty() ? DefaultPluginPath(executable_) : options_.plugin;
  pluginPath_ = std::filesystem::absolute(pluginPath_, ec).string();
  if (!options_.site.empty()) sitePath_ = std::filesystem::absolute(options_.site, ec).string();

  std::string error;
  // Refused before anything is opened: opening a FIFO blocks until a reader comes.
  if (const std::string kind = UnsafeOutputKind(site_.history, false); !kind.empty())
    return Fail(kExitUsage, "--history " + site_.history + ": is " + kind +
                                "; the history database must be a regular file");
  if (!console_.Open(site_.events, error)) return Fail(kExitUsage, error);
  // Without --service every round goes to the event log; with it, only when the site asks for
  // that.
  console_.events().SetEveryRound(!options_.service || site_.eventsEveryRound);
  if (SetUpStep s = StartOutputs(options_, site_, console_, outputs_); !s.goesOn()) return s;
  // Observers given to AddObserver before Run stand first in the list, followed by the outputs,
  // the Modbus server and the service watch.
  if (outputs_) roundObservers_.push_back(outputs_.get());
  modbus_ = std::make_unique<ModbusOutput>(console_);
  if (SetUpStep s = modbus_->Start(options_, site_); !s.goesOn()) return s;
  roundObservers_.push_back(modbus_.get());
  if (service_.enabled()) roundObservers_.push_back(&service_);
  StartHistory();
  plugin_ = Plugin::Load(pluginPath_, error);
  if (!plugin_) return Fail(kExitPlugin, error);

  SiteSetUp setUp(options_, site_, *plugin_, pluginPath_, console_, Wiring());
  // A database that did not open is passed on as an empty path, and set-up continues without it.
  const bool historyOpen = history_ && history_->isOpen();
  if (SetUpStep s = setUp.MakeLines(lines_, historyOpen ? history_->path() : std::string());
      !s.goesOn())
    return s;
  // The outputs were started before the lines existed, so they learn of the lines and the clock
  // here.
  if (outputs_) {
    outputs_->SiteKnown(lines_);
    outputs_->ClockKnown(clock_);
  }
  console_.Say(std::string("korvane-host: clock ") + ClockSyncWords(clock_.Sync()), true,
               Level::Notice);
  if (SetUpStep s = modbus_->SiteKnown(site_, lines_, true); !s.goesOn()) return s;
  configTexts_ = ConfigTexts(site_);
  return SetUpStep::GoOn();
}

LineWiring Runner::Wiring() {
  LineWiring wiring;
  wiring.events = [this](Line& line) -> std::unique_ptr<host::ServiceObserver> {
    // history_ is read when this callback runs, not when Wiring does, so StartHistory has to come
    // before the lines are made.
    return std::make_unique<DeviceEvents>(line, console_, history_.get(), roundObservers_);
  };
  wiring.exchange = [this](Line& line, const host::Exchange& ex) { loop_.OnExchange(line, ex); };
  wiring.stopFd = stopPipe_[0];
  wiring.stopFlag = &stop_;
  return wiring;
}

// Opened before any working directory takes effect. A database that cannot
// be used is reported and polling goes on (see HistoryWriter).
void Runner::StartHistory() {
  if (site_.history.empty()) return;
  HistoryWriter::Report report;
  report.failure = [this](const std::string& detail) {
    Json::Value f(Json::objectValue);
    f["kind"] = "history";
    f["detail"] = detail;
    console_.Emit("error", f);
  };
  report.line = [this](const std::string& text) { console_.Say(text, false); };
  const site::HistorySettings& h = site_.historySettings;
  HistoryWriter::Keeping keeping;
  keeping.every = std::chrono::duration_cast<HistoryWriter::Clock::duration>(
      std::chrono::duration<double>(h.everySeconds));
  keeping.window = std::chrono::duration_cast<HistoryWriter::Clock::duration>(
      std::chrono::duration<double>(h.commitSeconds));
  keeping.keepDays = h.keepDays;
  // Megabytes become bytes by a shift of 20, so 4096 gives 4294967296. The cast comes first
  // because that no longer fits 32 bits.
  keeping.maxBytes = static_cast<uint64_t>(h.maxMb) << 20;
  history_ = std::make_unique<HistoryWriter>(site_.history, std::move(report),
                                             HistoryWriter::Clock::now, keeping);
  history_->Open();
  history_->Start();
}

OutputFigures Runner::OutputsFigures() const {
  OutputFigures o;
  if (history_) {
    const HistoryWriter::Figures h = history_->figures();
    o.history = true;
    o.historySaved = h.saved;
    o.historyFailed = h.failed;
    o.historyLost = h.lost;
  }
  if (outputs_) outputs_->AddFigures(o);
  o.eventsLost = console_.events().lost();
  o.documentsLost = console_.documentsLost();
  return o;
}

// The first matching case decides: a run that lost records and also missed its write confirmation
// returns kExitOutputLost. Run has moved the retired lines into lines_ by now, so a device that a
// reload took out must have completed a round too.
int Runner::FinalCode() const {
  bool everyDeviceAnswered = true, writeConfirmed = true;
  for (auto& line : lines_)
    for (auto& d : line->devices) {
      everyDeviceAnswered = everyDeviceAnswered && d->stats.roundsCompleted > 0;
      if (d->writeTarget) writeConfirmed = d->writeConfirmed;
    }
  // A stop of a run without --rounds is its normal end: a meter that
  // never answered is in the summary, not in the exit code.
  const bool cleanStop = stop_.load() && options_.rounds == 0;
  if (!everyDeviceAnswered && !cleanStop) return kExitNoRound;
  if (OutputsFigures().lost()) return kExitOutputLost;
  if (!writeConfirmed) return kExitWriteNotConfirmed;
  return kExitDone;
}

}  // namespace korvane::runner
