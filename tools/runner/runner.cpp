#include "tools/runner/runner.h"

#include "tools/runner/device_events.h"
#include "tools/runner/outputs_bridge.h"
#include "tools/runner/site_setup.h"

#include "tools/runner/log_level.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

namespace korvane::runner {

std::atomic<bool> Runner::stop_{false};
int Runner::stopPipe_[2] = {-1, -1};
std::string Runner::reloadNotice_;

Runner::Runner(RunnerOptions options, std::string executable)
    : options_(std::move(options)), executable_(std::move(executable)) {
  if (stopPipe_[0] < 0 && ::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    stopPipe_[0] = stopPipe_[1] = -1;
  if (stop_.load() && stopPipe_[1] >= 0) RequestStop();
  if (reloadNotice_.empty())
    reloadNotice_ =
        Leveled(Level::Notice, "korvane-host: SIGHUP: reload is not available").value_or("\n");
  if (reloadNotice_.back() != '\n') reloadNotice_ += '\n';
}

Runner::~Runner() {
  service_.Finish();
  // The outputs first: their last messages go through the console.
  roundObservers_.clear();
  outputs_.reset();
  for (auto& line : lines_) {
    if (line->controller) line->controller->SetObserver(nullptr);
    line->devices.clear();  // the devices' code lives in the plug-in
    if (line->server) line->server->Stop();
  }
  lines_.clear();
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

// Until the site can be reloaded in place: the signal is said, and
// changes nothing.
void Runner::RequestReload() {
  if (reloadNotice_.size() > 1) [[maybe_unused]]
    ssize_t n = ::write(STDERR_FILENO, reloadNotice_.data(), reloadNotice_.size());
}

int Runner::Run() {
  if (SetUpStep s = SetUp(); !s.goesOn()) return s.exitCode();
  if (history_ && history_->isOpen())
    for (auto& line : lines_)
      for (auto& d : line->devices) loop_.ReloadFromHistory(*line, *d, *history_);
  service_.Start(lines_, stopPipe_[0]);
  loop_.RunLines(lines_, stopPipe_[0]);
  service_.Finish();
  if (history_) history_->Finish();
  ReportStats(lines_, OutputsFigures(), console_, roundObservers_, stop_.load());
  for (RoundObserver* o : roundObservers_) o->OnRunEnd();
  console_.Finish();
  return FinalCode();
}

SetUpStep Runner::SetUp() {
  if (SetUpStep s = LoadSiteFile(options_, site_); !s.goesOn()) return s;
  size_t devices = 0;
  for (const site::SiteLine& line : site_.lines) devices += line.devices.size();
  console_.SetSeveral(devices > 1);
  std::error_code ec;
  std::string pluginPath =
      options_.plugin.empty() ? DefaultPluginPath(executable_) : options_.plugin;
  pluginPath = std::filesystem::absolute(pluginPath, ec).string();

  std::string error;
  if (!console_.Open(site_.events, error)) return Fail(kExitUsage, error);
  if (SetUpStep s = StartOutputs(options_, site_, console_, outputs_); !s.goesOn()) return s;
  if (outputs_) roundObservers_.push_back(outputs_.get());
  if (service_.enabled()) roundObservers_.push_back(&service_);
  StartHistory();
  plugin_ = Plugin::Load(pluginPath, error);
  if (!plugin_) return Fail(kExitPlugin, error);

  LineWiring wiring;
  wiring.events = [this](Line& line) -> std::unique_ptr<host::ServiceObserver> {
    return std::make_unique<DeviceEvents>(line, console_, history_.get(), roundObservers_);
  };
  wiring.exchange = [this](Line& line, const host::Exchange& ex) { loop_.OnExchange(line, ex); };
  wiring.stopFd = stopPipe_[0];
  wiring.stopFlag = &stop_;
  SiteSetUp setUp(options_, site_, *plugin_, pluginPath, console_, std::move(wiring));
  const bool historyOpen = history_ && history_->isOpen();
  if (SetUpStep s = setUp.MakeLines(lines_, historyOpen ? history_->path() : std::string());
      !s.goesOn())
    return s;
  if (outputs_) outputs_->SiteKnown(lines_);
  return SetUpStep::GoOn();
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
  history_ = std::make_unique<HistoryWriter>(site_.history, std::move(report));
  history_->Open();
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
  o.eventsLost = console_.events().lost();
  o.documentsLost = console_.documentsLost();
  return o;
}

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
