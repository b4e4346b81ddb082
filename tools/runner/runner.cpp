#include "tools/runner/runner.h"

#include "acquisition/record.h"
#include "host/clock.h"
#include "tools/common/cli.h"
#include "tools/common/document.h"
#ifdef KORVANE_RUNNER_OUTPUTS
#include "tools/runner/output_options.h"
#include "tools/runner/outputs.h"
#endif

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/median.hpp>
#include <boost/accumulators/statistics/stats.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace korvane::runner {

std::atomic<bool> Runner::stop_{false};
int Runner::stopPipe_[2] = {-1, -1};

struct RoundTimes::Estimator {
  boost::accumulators::accumulator_set<double,
                                       boost::accumulators::stats<boost::accumulators::tag::median(
                                           boost::accumulators::with_p_square_quantile)>>
      acc;
};

RoundTimes::RoundTimes() : estimator_(std::make_unique<Estimator>()) {}
RoundTimes::~RoundTimes() = default;

void RoundTimes::Add(double ms) {
  if (count_ < 5) first_[count_] = ms;
  min_ = count_ == 0 ? ms : std::min(min_, ms);
  max_ = count_ == 0 ? ms : std::max(max_, ms);
  ++count_;
  estimator_->acc(ms);
}

double RoundTimes::median() const {
  if (count_ == 0) return 0;
  if (count_ <= 5) {
    // The estimator's markers are the values themselves until then.
    double v[5];
    std::copy(first_, first_ + count_, v);
    std::sort(v, v + count_);
    const size_t n = static_cast<size_t>(count_);
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  }
  return boost::accumulators::median(estimator_->acc);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kCodeWriteRegister = 206;
// Any code the device does not handle itself: it puts the status of the last
// register write into the output and passes the call on to the host.
constexpr int kCodeWriteStatus = 0;
// Rounds in a row without an answer after which the meter counts as offline.
constexpr uint64_t kOfflineAfter = 3;
// How often an offline meter is asked again; the others keep their interval.
constexpr std::chrono::seconds kOfflineProbe{30};
// How often a device's figures go to the outputs (and once more at the end).
constexpr std::chrono::seconds kStatsPeriod{60};

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 15]);
  }
  return text;
}

// Appends `value` as printf's "%.<decimals>f" would write it.
void AppendFixed(std::string& out, double value, int decimals) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (r.ec == std::errc()) {
    out.append(text, r.ptr);
  } else {
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    out += text;
  }
}

std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

const char* KindName(host::TransportError error) { return host::TransportErrorName(error); }

Json::Value RoundMsFields(const RoundTimes& times);

}  // namespace

// ---- the devices and lines of the site ---------------------------------------

// One meter: its device object, its round, figures and online state.
struct Runner::Device {
  site::SiteDevice entry;
  std::unique_ptr<SMDVDevice> owner;
  SPModbus* modbus = nullptr;
  RunStats stats;
  MeterState state = MeterState::Unknown;
  uint64_t consecutiveFailures = 0;
  // Offline: when it is asked again.
  SteadyClock::time_point nextProbe{};
  std::string roundFailure;
  bool exchangeFailed = false;
  bool reloading = false;  // a saved record is being handed back
  bool writeTarget = false, writeDone = false, writeConfirmed = false;
  // When its figures next go to the observers; set at its first round.
  SteadyClock::time_point nextStats{};
  bool noAnswerNoted = false;  // the hint after a first round without any answer
};

// One serial line: its transport, its thread's control queue, its devices
// polled in turn.
struct Runner::Line {
  size_t index = 0;
  site::SiteLine entry;
  std::string portText;
  bool slowNoted = false;  // a round longer than the interval was reported
  int baud = 9600;
  ControlQueue controls;
  std::unique_ptr<sim::Pty> pty;
  std::vector<std::unique_ptr<sim::MeterModel>> models;
  std::unique_ptr<sim::MeterServer> server;
  std::unique_ptr<host::RtuTransport> transport;
  std::unique_ptr<host::ModbusDriver> driver;
  std::shared_ptr<host::ServiceController> controller;
  std::unique_ptr<Observer> observer;
  std::vector<std::unique_ptr<Device>> devices;
  Device* current = nullptr;  // the device whose exchange is on the line

  Device* Find(uint32_t dataId) {
    for (auto& d : devices)
      if (d->entry.dataId == dataId) return d.get();
    return nullptr;
  }
};

// ---- what the host's services see -------------------------------------------

class Runner::Observer : public host::ServiceObserver {
 public:
  Observer(Runner& runner, Line& line) : r_(runner), line_(line) {}

  void OnPublish(SMDVDevice& d, const host::Publication& p) override {
    if (!r_.events_.enabled()) return;
    Json::Value f = Fields(d);
    f["type"] = p.type;
    f["bytes"] = static_cast<Json::UInt64>(p.data.size());
    f["record"] = Hex(p.data);
    r_.events_.Emit("publish", f);
  }
  void OnHistory(SMDVDevice& d, const std::vector<uint8_t>& bytes) override {
    // The save goes to the history whether or not anyone follows the events.
    Json::Value f = Fields(d);
    r_.SaveHistory(line_, d, bytes, f);
    if (!r_.events_.enabled()) return;
    f["bytes"] = static_cast<Json::UInt64>(bytes.size());
    r_.events_.Emit("history", f);
  }
  void OnThreshold(SMDVDevice& d, const std::string& id, const std::string& name, float value,
                   int level) override {
    if (!r_.events_.enabled()) return;
    Json::Value f = Fields(d);
    f["id"] = id;
    f["name"] = name;
    f["value"] = static_cast<double>(value);
    f["level"] = level;
    r_.events_.Emit("threshold", f);
  }
  void OnThresholdBool(SMDVDevice& d, int level, const std::string (&args)[4], bool state,
                       unsigned short sequence) override {
    if (!r_.events_.enabled()) return;
    Json::Value f = Fields(d);
    f["level"] = level;
    f["args"] = Json::Value(Json::arrayValue);
    for (const std::string& a : args) f["args"].append(a);
    f["state"] = state;
    f["seq"] = sequence;
    r_.events_.Emit("threshold_bool", f);
  }
  void OnAOReport(SMDVDevice& d, const std::string& id, float value) override {
    if (!r_.events_.enabled()) return;
    Json::Value f = Fields(d);
    f["id"] = id;
    f["value"] = static_cast<double>(value);
    r_.events_.Emit("ao_report", f);
  }
  void OnBatch(SMDVDevice& d, size_t results, bool returned) override {
    if (!r_.events_.enabled()) return;
    Json::Value f = Fields(d);
    f["results"] = static_cast<Json::UInt64>(results);
    f["returned"] = returned;
    r_.events_.Emit("batch", f);
  }
  void OnAlarm(SMDVDevice& d, const std::string& id, const host::AlarmState& alarm) override {
    if (r_.events_.enabled()) {
      Json::Value f = Fields(d);
      f["id"] = id;
      f["name"] = alarm.name;
      f["state"] = alarm.active ? "raised" : "cleared";
      r_.events_.Emit("alarm", f);
    }
    r_.Say(std::string("[alarm") + (r_.several_ ? " " + std::to_string(d.DataId()) : "") + "] " +
               (alarm.active ? "raised " : "cleared ") + id + " " + alarm.name,
           true);
    for (RoundObserver* o : r_.roundObservers_) o->OnAlarm(d.DataId(), line_.index, id, alarm);
  }

 private:
  Json::Value Fields(SMDVDevice& d) const { return r_.DeviceFields(line_, d.DataId()); }

  Runner& r_;
  Line& line_;
};

#ifdef KORVANE_RUNNER_OUTPUTS
namespace {

// The outputs hub as one more observer of the rounds.
class OutputsObserver : public RoundObserver {
 public:
  explicit OutputsObserver(std::unique_ptr<Outputs> hub) : hub_(std::move(hub)) {}
  Outputs& hub() { return *hub_; }

  bool wantsDocument(uint32_t dataId) const override {
    if (hub_->DocumentWanted()) return true;
    // The page shows every meter's document once it has one, even when
    // nobody read documents lately.
    std::lock_guard<std::mutex> lock(mutex_);
    return !documented_.count(dataId);
  }
  void OnDeviceRound(uint32_t dataId, size_t, bool completed, const std::string& document,
                     const RunStats& s, double ms) override {
    DeviceFigures f;
    f.requests = s.requests;
    f.timeouts = s.timeouts;
    f.crc = s.crc;
    for (const auto& [code, n] : s.exceptions) f.exceptions += n;
    f.wrongLength = s.wrongLength;
    f.portErrors = s.port;
    f.roundsCompleted = s.roundsCompleted;
    f.roundsAbandoned = s.roundsAbandoned;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      double& last = lastMs_[dataId];
      if (completed) last = ms;
      f.lastRoundMs = s.roundsCompleted > 0 ? last : -1.0;
    }
    if (!completed || document.empty()) {
      hub_->DeviceRoundFailed(dataId, f);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      documented_.insert(dataId);
    }
    hub_->DeviceRoundCompleted(dataId, std::string_view(document), host::Clock::LocalTime(), f);
  }
  void OnAlarm(uint32_t dataId, size_t, const std::string& id,
               const host::AlarmState& alarm) override {
    hub_->Alarm(dataId, id, alarm.name, alarm.active, alarm.level, host::Clock::LocalTime());
  }
  void OnOnline(uint32_t dataId, size_t, bool online) override {
    if (online)
      hub_->Online(dataId);
    else
      hub_->Offline(dataId);
  }
  void OnDeviceStats(uint32_t dataId, size_t, const Json::Value& fields) override {
    hub_->StatsMinute(dataId, fields);
  }
  void OnStats(const Json::Value& fields) override {
    for (const Json::Value& d : fields["devices"]) hub_->StatsMinute(d["data_id"].asUInt(), d);
  }
  // Delivers what is queued (within the hub's flush time) and stops.
  void OnRunEnd() override { hub_->Stop(); }

 private:
  std::unique_ptr<Outputs> hub_;
  mutable std::mutex mutex_;
  std::set<uint32_t> documented_;
  std::map<uint32_t, double> lastMs_;
};

}  // namespace
#endif

// ---- Runner -----------------------------------------------------------------

Runner::Runner(RunnerOptions options, std::string executable)
    : options_(std::move(options)), executable_(std::move(executable)) {
  if (stopPipe_[0] < 0 && ::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    stopPipe_[0] = stopPipe_[1] = -1;
  if (stop_.load() && stopPipe_[1] >= 0) RequestStop();
}

Runner::~Runner() {
  // The outputs first: their last messages go through Say().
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

void Runner::Say(const std::string& text, bool toStdout) {
  std::lock_guard<std::mutex> lock(outputMutex_);
  // One write of the whole line: the event log may share standard output.
  (toStdout ? std::cout : std::cerr) << (text + '\n') << std::flush;
}

Json::Value Runner::DeviceFields(const Line& line, uint32_t dataId) const {
  Json::Value f(Json::objectValue);
  f["data_id"] = dataId;
  f["line"] = static_cast<Json::UInt64>(line.index);
  return f;
}

namespace {

// "1 round", "2 rounds".
std::string Count(uint64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// Runs a call into the plug-in; false with the reason when it threw.
bool CatchAll(const std::function<void()>& call, std::string& why) {
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  return false;
}

}  // namespace

bool Runner::Guarded(Device& d, const char* what, const std::function<void()>& call) {
  std::string why;
  if (CatchAll(call, why)) return true;
  ++d.stats.plugin;
  d.roundFailure = std::string(what) + " threw: " + why;
  Json::Value f(Json::objectValue);
  f["data_id"] = d.entry.dataId;
  f["kind"] = "plugin";
  f["detail"] = d.roundFailure;
  events_.Emit("error", f);
  Say("korvane-host: device " + std::to_string(d.entry.dataId) + ": " + d.roundFailure, false);
  return false;
}

int Runner::Run() {
  const int setUp = SetUp();
  if (setUp >= 0) return setUp;
  for (auto& line : lines_)
    for (auto& d : line->devices) ReloadFromHistory(*line, *d);
  RunLines();
  if (!site_.history.empty()) {
    std::lock_guard<std::mutex> lock(historyMutex_);
    FlushHistory(true);
    if (!historyQueue_.empty()) {
      historyLost_ += historyQueue_.size();
      Say("korvane-host: history " + site_.history + ": " + std::to_string(historyQueue_.size()) +
              " records could not be saved before the end: lost",
          false);
      historyQueue_.clear();
    }
  }
  ReportStats();
  for (RoundObserver* o : roundObservers_) o->OnRunEnd();
  bool everyDeviceAnswered = true, writeConfirmed = true;
  for (auto& line : lines_)
    for (auto& d : line->devices) {
      everyDeviceAnswered = everyDeviceAnswered && d->stats.roundsCompleted > 0;
      if (d->writeTarget) writeConfirmed = d->writeConfirmed;
    }
  if (!everyDeviceAnswered) return kExitNoRound;
  if (OutputLost()) return kExitOutputLost;
  if (!writeConfirmed) return kExitWriteNotConfirmed;
  return kExitDone;
}

// One thread per line; the lines' queues wake when a stop comes (a signal
// handler cannot touch a queue's lock itself).
void Runner::RunLines() {
  int quit[2] = {-1, -1};
  std::thread watcher;
  if (stopPipe_[0] >= 0 && ::pipe2(quit, O_CLOEXEC) == 0) {
    watcher = std::thread([this, &quit] {
      pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {quit[0], POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[0].revents & POLLIN)
        for (auto& line : lines_) line->controls.Wake();
    });
  }
  if (lines_.size() == 1) {
    Loop(*lines_[0]);
  } else {
    std::vector<std::thread> threads;
    for (auto& line : lines_) threads.emplace_back([this, &line] { Loop(*line); });
    for (std::thread& t : threads) t.join();
  }
  if (watcher.joinable()) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(quit[1], &byte, 1);
    watcher.join();
  }
  for (int fd : quit)
    if (fd >= 0) ::close(fd);
}

namespace {

int Fail(int code, const std::string& message) {
  std::cerr << "korvane-host: " << message << std::endl;
  return code;
}

}  // namespace

int Runner::LoadSiteFile() {
  if (options_.site.empty()) {
    site_ = site::SiteFromOptions(options_);
    return -1;
  }
  std::vector<site::SiteError> errors;
  if (!site::LoadSite(options_.site, site_, errors)) {
    for (const site::SiteError& e : errors) std::cerr << "korvane-host: " << e.Text() << std::endl;
    return kExitUsage;
  }
  // What the entries point at, reported with the site file's line.
  const std::vector<site::SiteFinding> findings = site::CheckSiteFiles(site_);
  for (const site::SiteFinding& f : findings)
    std::cerr << "korvane-host: " << f.Text() << std::endl;
  if (!findings.empty()) return kExitUsage;
  size_t devices = 0;
  for (const site::SiteLine& line : site_.lines) devices += line.devices.size();
  several_ = devices > 1;
  return -1;
}

int Runner::SetUp() {
  namespace fs = std::filesystem;
  if (const int loaded = LoadSiteFile(); loaded >= 0) return loaded;
  std::error_code ec;
  pluginPath_ = options_.plugin.empty() ? DefaultPluginPath(executable_) : options_.plugin;
  pluginPath_ = fs::absolute(pluginPath_, ec).string();

  std::string error;
  if (!SeparateMachineOutput(error)) return Fail(kExitUsage, error);
  if (!events_.Open(site_.events, error, machineFd_)) return Fail(kExitUsage, error);
  if (const int rc = StartOutputs(); rc >= 0) return rc;
  OpenHistory();
  plugin_ = Plugin::Load(pluginPath_, error);
  if (!plugin_) return Fail(kExitPlugin, error);

  const std::string started = fs::current_path(ec).string();
  std::set<std::string> workdirs;
  for (size_t i = 0; i < site_.lines.size(); ++i) {
    auto line = std::make_unique<Line>();
    line->index = i;
    line->entry = site_.lines[i];
    line->controller = std::make_shared<host::ServiceController>();
    line->observer = std::make_unique<Observer>(*this, *line);
    line->controller->SetObserver(line->observer.get());
    for (const site::SiteDevice& entry : line->entry.devices) {
      Device* made = nullptr;
      if (const int rc = SetUpDevice(*line, entry, made); rc >= 0) return rc;
      workdirs.insert(entry.workdir);
      // A device's files are looked up from its own working directory while
      // it is set up; the run stays in it when every device shares it.
      if (::chdir(started.c_str()) != 0) return Fail(kExitUsage, started + ": cannot return");
    }
    lines_.push_back(std::move(line));
  }
  if (workdirs.size() == 1 && !workdirs.begin()->empty() && ::chdir(workdirs.begin()->c_str()) != 0)
    return Fail(kExitUsage, "--workdir " + *workdirs.begin() + ": " + std::strerror(errno));

  if (options_.write) {
    Device* target = nullptr;
    size_t count = 0;
    for (auto& line : lines_)
      for (auto& d : line->devices) {
        ++count;
        if (options_.write->dataId ? d->entry.dataId == *options_.write->dataId : count == 1)
          target = d.get();
      }
    if (!options_.write->dataId && count > 1)
      return Fail(kExitUsage, "--write on a site of several devices needs DATA_ID:REG=VALUE");
    if (!target)
      return Fail(kExitUsage, "--write: no device with data id " +
                                  std::to_string(*options_.write->dataId) + " in the site");
    target->writeTarget = true;
  }
  for (auto& line : lines_)
    if (const int rc = SetUpLine(*line); rc >= 0) return rc;
#ifdef KORVANE_RUNNER_OUTPUTS
  if (outputs_) {
    std::vector<http::LineInfo> lines;
    std::vector<OutputDevice> devices;
    for (const auto& line : lines_) {
      const std::string name = "line " + std::to_string(line->index);
      lines.push_back({name, line->entry.simulator ? "simulator" : line->entry.port});
      for (const auto& d : line->devices)
        devices.push_back({d->entry.dataId, int{d->modbus->slaveAddress}, name});
    }
    static_cast<OutputsObserver&>(*outputs_).hub().LinesKnown(lines, devices);
  }
#endif
  return -1;
}

int Runner::SetUpDevice(Line& line, const site::SiteDevice& entry, Device*& made) {
  namespace fs = std::filesystem;
  const std::string configName = entry.config.empty() ? "{}" : entry.config;
  Json::Value config(Json::objectValue);
  if (!entry.config.empty()) {
    std::string text, why;
    if (!cli::ReadConfigFile(entry.config, text, why))
      return Fail(kExitUsage, "--config " + entry.config + ": " + why);
    std::string errors;
    if (!cli::ParseJson(text, config, errors)) {
      while (!errors.empty() && errors.back() == '\n') errors.pop_back();
      return Fail(kExitUsage, "--config " + entry.config + ": not valid JSON: " + errors);
    }
    if (!config.isObject())
      return Fail(kExitUsage,
                  "--config " + entry.config + ": the configuration must be a JSON object");
  }
  if (!entry.workdir.empty() && ::chdir(entry.workdir.c_str()) != 0)
    return Fail(kExitUsage, "--workdir " + entry.workdir + ": " + std::strerror(errno));

  auto d = std::make_unique<Device>();
  d->entry = entry;
  std::string error;
  d->owner = plugin_->CreateDevice(error);
  if (!d->owner) return Fail(kExitPlugin, error);
  d->modbus = dynamic_cast<SPModbus*>(d->owner.get());
  if (d->modbus == nullptr)
    return Fail(kExitPlugin, pluginPath_ + ": the device it creates is not a Modbus device");

  std::error_code ec;
  const std::string where = "device " + std::to_string(entry.dataId) + " (configuration " +
                            configName + ", working directory " + fs::current_path(ec).string() +
                            ")";
  bool initialised = false;
  if (!CatchAll([&] { initialised = d->owner->Init(line.controller, entry.dataId, config); },
                error))
    return Fail(kExitUsage, where + ": Init threw: " + error);
  if (!initialised) return Fail(kExitUsage, where + ": Init refused the configuration");
  bool settingsTaken = false;
  // What the device refuses, `check` names (the member, the rule file's line).
  const std::string checkHint =
      "\n(korvane-host check --config " + (entry.config.empty() ? "FILE" : entry.config) +
      (entry.workdir.empty() ? "" : " --workdir " + entry.workdir) + " names what is wrong)";
  if (!CatchAll([&] { settingsTaken = d->owner->InitSetting(config); }, error))
    return Fail(kExitUsage, where + ": InitSetting threw: " + error + checkHint);
  if (!settingsTaken)
    return Fail(kExitUsage, where + ": InitSetting refused the configuration" + checkHint);

  // The site (or the command line) wins over the device configuration.
  if (entry.slaveGiven) d->modbus->slaveAddress = static_cast<uint8_t>(entry.slave);
  const int baud = line.entry.baudGiven ? line.entry.baud : d->modbus->baudRate;
  if (!host::IsSupportedBaud(baud))
    return Fail(kExitUsage,
                where + ": baudRate " + std::to_string(baud) + " is not a serial line speed");
  if (line.devices.empty()) line.baud = baud;
  d->modbus->baudRate = line.baud;
  made = d.get();
  line.devices.push_back(std::move(d));
  return -1;
}

int Runner::SetUpLine(Line& line) {
  const site::SiteLine& e = line.entry;
  std::string port = e.port;
  line.portText = port;
  if (e.simulator) {
    try {
      line.pty = std::make_unique<sim::Pty>();
      std::vector<sim::SlaveModel> slaves;
      for (auto& d : line.devices) {
        const int slave = d->modbus->slaveAddress;
        line.models.push_back(
            std::make_unique<sim::MeterModel>(d->entry.scenario.value_or(e.simulated.scenario),
                                              sim::SlaveSeed(e.simulated.seed, slave)));
        line.models.back()->SetSlave(slave);
        slaves.push_back({slave, line.models.back().get()});
      }
      sim::ServerSettings s;
      s.slave = slaves.front().slave;
      s.baud = line.baud;
      s.parity = e.parity;
      s.stopBits = e.stopBits;
      s.pace = e.simulated.pace;
      s.faults = e.simulated.faults;
      // A late answer comes after the runner has given its request up.
      s.lateMs = e.timeoutMs + 50;
      s.seed = e.simulated.seed;
      line.server = std::make_unique<sim::MeterServer>(slaves, s, line.pty->master());
      line.server->Start();
    } catch (const std::exception& ex) {
      return Fail(kExitUsage, std::string("cannot start the simulated meter: ") + ex.what());
    }
    port = line.pty->slavePath();
    // The scenarios of the line's meters, each named once.
    std::string scenarios;
    for (const auto& d : line.devices) {
      const std::string name = sim::ScenarioName(d->entry.scenario.value_or(e.simulated.scenario));
      if (("/" + scenarios + "/").find("/" + name + "/") == std::string::npos)
        scenarios += (scenarios.empty() ? "" : "/") + name;
    }
    line.portText =
        std::string(line.devices.size() > 1 ? "the simulated meters" : "the simulated meter") +
        " on " + port + " (scenario " + scenarios + (e.simulated.pace ? ", paced" : "") + ")";
  }
  host::RtuSettings rtu;
  rtu.device = port;
  rtu.baud = line.baud;
  rtu.parity = e.parity;
  rtu.stopBits = e.stopBits;
  rtu.responseTimeoutMs = e.timeoutMs;
  rtu.pauseMs = e.pauseMs.value_or(-1);
  rtu.settleMs = e.settleMs.value_or(-1);
  rtu.stopFd = stopPipe_[0];
  rtu.stopFlag = &stop_;
  rtu.rs485 = e.rs485;
  line.transport = std::make_unique<host::RtuTransport>(rtu);
  line.driver = std::make_unique<host::ModbusDriver>(*line.transport);
  line.driver->onExchange = [this, &line](const host::Exchange& ex) { OnExchange(line, ex); };

  std::ostringstream start;
  start << "korvane-host: " << pluginPath_ << ", ";
  if (line.devices.size() == 1) {
    const Device& d = *line.devices.front();
    start << "data id " << d.entry.dataId << ", slave " << int{d.modbus->slaveAddress};
  } else {
    start << line.devices.size() << " devices (data id/slave";
    for (const auto& d : line.devices)
      start << " " << d->entry.dataId << "/" << int{d->modbus->slaveAddress};
    start << ")";
  }
  start << " on " << line.portText << ", " << cli::LineText(line.baud, e.parity, 8, e.stopBits)
        << ", every " << site_.intervalSeconds << " s, "
        << (options_.rounds == 0 ? std::string("until stopped") : Count(options_.rounds, "round"));
  if (history_) start << ", history " << site_.history;
  Say(start.str(), true);
  return -1;
}

// ---- the outputs ----------------------------------------------------------------

int Runner::StartOutputs() {
#ifdef KORVANE_RUNNER_OUTPUTS
  OutputSettings settings;
  std::string error;
  const std::string siteDir =
      site_.file.empty() ? std::string() : std::filesystem::path(site_.file).parent_path().string();
  if (!ResolveOutputSettings(options_.outputs, site_.mqtt, site_.http, site_.file, siteDir,
                             site_.history, settings, error)) {
    std::cerr << "korvane-host: " << error << std::endl;
    return kExitUsage;
  }
  if (!settings.mqtt && !settings.http) return -1;
  std::unique_ptr<Outputs> hub =
      Outputs::Start(settings, error, [this](const std::string& line) { Say(line, false); });
  if (!hub) {
    std::cerr << "korvane-host: " << error << std::endl;
    return kExitUsage;
  }
  for (const std::string& line : hub->Describe()) Say(line, false);
  outputs_ = std::make_unique<OutputsObserver>(std::move(hub));
  roundObservers_.push_back(outputs_.get());
#else
  if (site_.mqtt || site_.http) {
    std::cerr << "korvane-host: " << site_.file << ": " << (site_.mqtt ? "mqtt:" : "http:")
              << " this korvane-host was built without its MQTT and HTTP outputs (no "
                 "libmosquitto or cpp-httplib for its target)"
              << std::endl;
    return kExitUsage;
  }
#endif
  return -1;
}

// The device's figures for the outputs, as the stats event lists them.
Json::Value Runner::DeviceStatsFields(const Line& line, const Device& d) const {
  Json::Value one = StatsFields(d.stats, nullptr);
  one["data_id"] = d.entry.dataId;
  one["line"] = static_cast<Json::UInt64>(line.index);
  one["online"] = d.state == MeterState::Online;
  one["round_ms"] = RoundMsFields(d.stats.roundMs);
  return one;
}

void Runner::ReportDeviceStats(Line& line, Device& d) {
  const auto now = SteadyClock::now();
  if (d.nextStats == SteadyClock::time_point{}) d.nextStats = now + kStatsPeriod;
  if (now < d.nextStats) return;
  d.nextStats = now + kStatsPeriod;
  const Json::Value fields = DeviceStatsFields(line, d);
  for (RoundObserver* o : roundObservers_) o->OnDeviceStats(d.entry.dataId, line.index, fields);
}

// ---- history ------------------------------------------------------------------

// Opened before any working directory takes effect, so the path is the one
// given (made absolute, for the reopens later). A database that cannot be
// used is reported and polling goes on; the records wait in the queue and
// the open is tried again with growing waits.
void Runner::OpenHistory() {
  if (site_.history.empty()) return;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(site_.history, ec);
  if (!ec) site_.history = absolute.string();
  std::string error;
  history_ = host::HistoryStore::Open(site_.history, host::HistoryStore::Access::ReadWrite, error);
  if (!history_) {
    ReportHistoryError(error + "; records are queued and the open is tried again");
    HistoryRetryLater();
  }
}

void Runner::ReportHistoryError(const std::string& error) {
  Json::Value f(Json::objectValue);
  f["kind"] = "history";
  f["detail"] = error;
  events_.Emit("error", f);
  // One line per kind of failure, not one per round.
  if (error != historyError_) Say("korvane-host: " + error, false);
  historyError_ = error;
}

void Runner::HistoryRetryLater() {
  historyWaitMs_ = historyWaitMs_ == 0 ? 250 : std::min(10000, historyWaitMs_ * 2);
  historyRetry_ = SteadyClock::now() + std::chrono::milliseconds(historyWaitMs_);
}

void Runner::FlushHistory(bool final) {
  if (historyQueue_.empty() && history_) return;
  if (!final && SteadyClock::now() < historyRetry_) return;
  std::string error;
  if (history_) {
    const std::string moved = history_->Moved();
    if (!moved.empty()) {
      ReportHistoryError(moved + "; a new database is opened at the same path");
      history_.reset();
    }
  }
  if (!history_) {
    history_ =
        host::HistoryStore::Open(site_.history, host::HistoryStore::Access::ReadWrite, error);
    if (!history_) {
      ReportHistoryError(error);
      HistoryRetryLater();
      return;
    }
  }
  while (!historyQueue_.empty()) {
    const PendingRecord& r = historyQueue_.front();
    if (!history_->Append(r.dataId, r.saved, r.type, r.bytes.data(), r.bytes.size(), error)) {
      ++historyFailed_;
      ReportHistoryError(error);
      HistoryRetryLater();
      return;
    }
    ++historySaved_;
    historyQueue_.pop_front();
  }
  historyWaitMs_ = 0;
  if (!historyError_.empty()) {
    Say("korvane-host: history " + site_.history + ": saving again, " +
            std::to_string(historyLost_) + " records lost meanwhile",
        false);
    historyError_.clear();
  }
}

void Runner::SaveHistory(Line& line, SMDVDevice& device, const std::vector<uint8_t>& bytes,
                         Json::Value& f) {
  if (site_.history.empty()) return;
  const uint32_t dataId = device.DataId();
  const Device* d = line.Find(dataId);
  if (d != nullptr && d->reloading) {
    // A reloaded record is in the history already, under the time it was
    // first saved; the device's save of it carries the reload's time.
    f["stored"] = false;
    return;
  }
  const int32_t type = line.controller->LastPublication(dataId).type;
  std::lock_guard<std::mutex> lock(historyMutex_);
  if (historyQueue_.size() >= kHistoryQueue) {
    ++historyLost_;
    historyQueue_.pop_front();
    ReportHistoryError("history " + site_.history + ": " + std::to_string(kHistoryQueue) +
                       " records wait for the database; the oldest are dropped");
  }
  historyQueue_.push_back({dataId, host::HistoryTimeText(host::Clock::LocalTime()), type, bytes});
  FlushHistory(false);
  f["stored"] = historyQueue_.empty();
  if (!historyQueue_.empty()) f["queued"] = static_cast<Json::UInt64>(historyQueue_.size());
}

// The device's last saved record goes back in through LoadFromCache, as the
// controller does after a restart: the document and the alarms are there
// before the first round.
void Runner::ReloadFromHistory(Line& line, Device& d) {
  if (!history_) return;
  const uint32_t dataId = d.entry.dataId;
  std::optional<host::HistoryEntry> last;
  std::string error;
  if (!history_->Last(dataId, last, error)) {
    ReportHistoryError(error + "; nothing reloaded");
    return;
  }
  if (!last) {
    Say("[cache] no saved record of device " + std::to_string(dataId) + " in " + site_.history,
        true);
    return;
  }
  bool taken = false;
  d.reloading = true;
  line.controls.Post([&] {
    Guarded(d, "LoadFromCache", [&] {
      taken = d.modbus->LoadFromCache(last->record.data(), static_cast<int>(last->record.size()));
    });
  });
  line.controls.RunAll();
  d.reloading = false;

  Json::Value f = DeviceFields(line, dataId);
  f["id"] = static_cast<Json::Int64>(last->id);
  f["saved"] = last->saved;
  f["bytes"] = static_cast<Json::UInt64>(last->record.size());
  f["taken"] = taken;
  events_.Emit("cache_reload", f);
  std::ostringstream text;
  if (taken)
    text << "[cache] reloaded the record of device " << dataId << " saved " << last->saved;
  else
    text << "[cache] device " << dataId << " refused its record saved " << last->saved << " ("
         << last->record.size() << " bytes)";
  Say(text.str(), true);
  if (taken && options_.dump) DumpDocument(line, d);
}

void Runner::OnExchange(Line& line, const host::Exchange& ex) {
  if (line.current == nullptr) return;
  Device& d = *line.current;
  RunStats& s = d.stats;
  ++s.requests;
  if (ex.result.ok()) return;
  d.exchangeFailed = true;
  switch (ex.result.error) {
    case host::TransportError::Timeout:
      ++s.timeouts;
      break;
    case host::TransportError::Crc:
      ++s.crc;
      break;
    case host::TransportError::Exception:
      ++s.exceptions[ex.result.exceptionCode];
      break;
    case host::TransportError::WrongLength:
      ++s.wrongLength;
      break;
    case host::TransportError::Noise:
      ++s.noise;
      break;
    case host::TransportError::Mismatch:
      ++s.mismatch;
      break;
    case host::TransportError::Port:
      ++s.port;
      break;
    case host::TransportError::Stopped:
      // Not a fault of the line: the exchange was given up for the stop.
      --s.requests;
      d.roundFailure = ex.result.detail;
      return;
    case host::TransportError::None:
      break;
  }
  d.roundFailure = ex.result.detail;
  Json::Value f = DeviceFields(line, d.entry.dataId);
  f["kind"] = KindName(ex.result.error);
  f["start"] = ex.request.start;
  f["count"] = ex.request.count;
  f["detail"] = ex.result.detail;
  if (ex.result.error == host::TransportError::Exception) f["code"] = ex.result.exceptionCode;
  events_.Emit("error", f);
}

// The one place where a device and the line meet: first the control calls
// posted since the last exchange, then the device's pending request, if any.
bool Runner::Exchange(Line& line, Device& d) {
  line.controls.RunAll();
  if (!d.modbus->PendingRequest()) return true;
  d.exchangeFailed = false;
  line.current = &d;
  const bool ran = Guarded(d, "process_payload", [&] { line.driver->Step(*d.modbus); });
  return ran && !d.exchangeFailed;
}

// A device's complete round; it ends at the first exchange that fails, so a
// meter that does not answer costs its line one timeout.
bool Runner::RunRound(Line& line, Device& d) {
  d.roundFailure.clear();
  const uint32_t dataId = d.entry.dataId;
  const uint64_t before = line.controller->Publications(dataId);
  if (Guarded(d, "RefreshStatus", [&] { d.modbus->RefreshStatus(); })) {
    while (d.modbus->PendingRequest())
      if (!Exchange(line, d)) break;
  }
  const bool completed = line.controller->Publications(dataId) > before;
  if (!completed && d.roundFailure.empty()) d.roundFailure = "the device issued no further request";
  return completed;
}

// One wait until the line's next round is due; a control call posted
// meanwhile is carried out at once, and a stop ends the wait at once (the
// stop watcher wakes the queue).
bool Runner::WaitForNextRound(Line& line, SteadyClock::time_point start) {
  const auto deadline = start + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(site_.intervalSeconds));
  for (;;) {
    line.controls.RunAll();
    // A control call may have issued a request: it goes out now, between
    // rounds; a device whose round just failed waits for its next round.
    for (auto& d : line.devices) {
      if (!d->roundFailure.empty()) continue;
      while (!stop_.load() && d->modbus->PendingRequest())
        if (!Exchange(line, *d)) break;
    }
    if (stop_.load()) return false;
    if (SteadyClock::now() >= deadline) return true;
    line.controls.WaitUntil(deadline);
  }
}

void Runner::Loop(Line& line) {
  for (uint64_t round = 1; options_.rounds == 0 || round <= options_.rounds; ++round) {
    const auto start = SteadyClock::now();
    for (auto& device : line.devices) {
      Device& d = *device;
      const auto begun = SteadyClock::now();
      // An offline meter sharing its line is asked again only every
      // kOfflineProbe; alone on its line it keeps the interval.
      const bool shared = line.devices.size() > 1;
      if (shared && d.state == MeterState::Offline && begun < d.nextProbe) continue;
      const bool completed = RunRound(line, d);
      const double ms =
          std::chrono::duration<double, std::milli>(SteadyClock::now() - begun).count();
      ReportRound(line, d, round, completed, ms);
      if (completed) {
        if (options_.dump) DumpDocument(line, d);
        if (d.writeTarget && !d.writeDone) WriteRegister(line, d);
      }
      if (d.state == MeterState::Offline) d.nextProbe = begun + kOfflineProbe;
      if (stop_.load()) return;
    }
    NoteSlowRound(line, start);
    if (options_.rounds != 0 && round == options_.rounds) break;
    if (!WaitForNextRound(line, start)) break;
  }
}

void Runner::ReportRound(Line& line, Device& d, uint64_t round, bool completed, double ms) {
  const uint32_t dataId = d.entry.dataId;
  if (events_.enabled()) {
    Json::Value f = DeviceFields(line, dataId);
    f["round"] = static_cast<Json::UInt64>(round);
    f["ms"] = std::round(ms * 10.0) / 10.0;
    f["completed"] = completed;
    events_.Emit("round", f);
  }
  if (completed) {
    ++d.stats.roundsCompleted;
    d.stats.roundMs.Add(ms);
  } else {
    ++d.stats.roundsAbandoned;
  }
  {
    // Written every round: numbers through to_chars (the text printf's %.Nf
    // gives, at a fraction of its cost), so the runner's share stays small.
    std::string text = "[round " + std::to_string(round) + "] ";
    if (several_) text += "device " + std::to_string(dataId) + ": ";
    const host::Publication p = line.controller->LastPublication(dataId);
    if (completed && p.data.size() == sizeof(KORVANE_Data_t)) {
      const uint8_t* r = p.data.data();
      auto basic = [&](int k, int decimals, const char* after) {
        AppendFixed(text, korvane::LoadWordPairFloat(r, 4 + 4 * static_cast<size_t>(k)), decimals);
        text += after;
      };
      basic(0, 1, " ");
      basic(1, 1, " ");
      basic(2, 1, " V | ");
      basic(7, 1, " ");
      basic(8, 1, " ");
      basic(9, 1, " A | ");
      basic(13, 2, " kW | alarm word ");
      const std::vector<std::string> active = line.controller->ActiveAlarms(dataId);
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x",
                    static_cast<unsigned>(
                        korvane::LoadWordPair(r, offsetof(KORVANE_Data_t, meterAlarmHigh))));
      text += hex;
      text += ", active alarms " + std::to_string(active.size());
      for (size_t i = 0; i < active.size() && i < 3; ++i) text += (i ? ", " : " (") + active[i];
      if (active.size() > 3) text += ", ...";
      if (!active.empty()) text += ")";
      text += " | ";
      AppendFixed(text, ms, 0);
      text += " ms";
    } else {
      text += "abandoned after ";
      AppendFixed(text, ms, 0);
      text += " ms: " + d.roundFailure;
    }
    Say(text, true);
  }
  if (!roundObservers_.empty()) {
    std::string document, why;
    bool wanted = false;
    for (RoundObserver* o : roundObservers_) wanted = wanted || o->wantsDocument(dataId);
    if (completed && wanted) {
      std::optional<std::string> fetched;
      Guarded(d, "DeviceIoControl 801", [&] { fetched = cli::FetchDocument(*d.modbus, why); });
      if (fetched) document = std::move(*fetched);
    }
    for (RoundObserver* o : roundObservers_)
      o->OnDeviceRound(dataId, line.index, completed, document, d.stats, ms);
  }
  ReportOnline(line, d, completed);
  if (!roundObservers_.empty()) ReportDeviceStats(line, d);
  NoteNoAnswer(line, d);
}

// Once, after the first round in which the meter answered nothing at all:
// what to check, and how to read the requests' "start/count".
void Runner::NoteNoAnswer(Line& line, Device& d) {
  const RunStats& s = d.stats;
  if (d.noAnswerNoted || s.roundsCompleted > 0 || s.requests == 0 || s.timeouts < s.requests)
    return;
  d.noAnswerNoted = true;
  Say("korvane-host: device " + std::to_string(d.entry.dataId) + ": no answer at all from slave " +
          std::to_string(int{d.modbus->slaveAddress}) + " on " + line.portText + " (" +
          cli::LineText(line.baud, line.entry.parity, 8, line.entry.stopBits) +
          "). Check the slave address (--slave), the line speed (--baud) and parity "
          "(--parity) against the meter's settings, the wiring (RS-485 A and B, ground), and "
          "that the port is the meter's. In \"read 256/84\", 256 is the first register "
          "asked for and 84 the number of registers.",
      false);
}

// Once a run: rounds that take longer than the period follow each other
// without a pause.
void Runner::NoteSlowRound(Line& line, SteadyClock::time_point start) {
  if (line.slowNoted || site_.intervalSeconds <= 0) return;
  const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  if (ms <= site_.intervalSeconds * 1000.0) return;
  line.slowNoted = true;
  Say("korvane-host: " + line.portText + ": a round took " + Fixed(ms, 0) +
          " ms, longer than the interval of " + Fixed(site_.intervalSeconds * 1000.0, 0) +
          " ms; rounds follow each other without a pause (said once)",
      false);
}

// Online at the first completed round; offline after kOfflineAfter rounds
// in a row without one.
void Runner::ReportOnline(Line& line, Device& d, bool completed) {
  const std::string meter =
      several_ ? "[meter " + std::to_string(d.entry.dataId) + "] " : "[meter] ";
  bool changed = false;
  if (completed) {
    d.consecutiveFailures = 0;
    if (d.state != MeterState::Online) {
      d.state = MeterState::Online;
      changed = true;
      events_.Emit("online", DeviceFields(line, d.entry.dataId));
      Say(meter + "online", true);
    }
  } else if (++d.consecutiveFailures >= kOfflineAfter && d.state != MeterState::Offline) {
    d.state = MeterState::Offline;
    changed = true;
    events_.Emit("offline", DeviceFields(line, d.entry.dataId));
    Say(meter + "offline: " + Count(d.consecutiveFailures, "round") + " without an answer", true);
  }
  if (changed)
    for (RoundObserver* o : roundObservers_)
      o->OnOnline(d.entry.dataId, line.index, d.state == MeterState::Online);
}

void Runner::DumpDocument(Line& line, Device& d) {
  std::optional<std::string> document;
  std::string why = "the device threw";
  line.controls.Post([&] {
    Guarded(d, "DeviceIoControl 801", [&] { document = cli::FetchDocument(*d.modbus, why); });
  });
  line.controls.RunAll();
  if (!document) {
    Say("korvane-host: device " + std::to_string(d.entry.dataId) + ": no signal document (" + why +
            ")",
        false);
    return;
  }
  WriteDocument(line, d, *document);
}

bool Runner::SeparateMachineOutput(std::string& error) {
  if (!options_.dump && site_.events != "-") return true;
  std::cout.flush();
  std::fflush(stdout);
  machineFd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (machineFd_ < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    error = std::string("cannot keep standard output for JSON: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void Runner::WriteDocument(Line& line, Device& d, const std::string& text) {
  Json::Value document;
  std::string errors;
  if (!options_.dumpRaw && !cli::ParseJson(text, document, errors)) {
    Say("korvane-host: device " + std::to_string(d.entry.dataId) +
            ": its signal document is not JSON (" + errors + "); --dump raw prints it as it is",
        false);
    return;
  }
  if (events_.onStdout()) {
    // Beside the events: a line that says what it is.
    Json::Value f = DeviceFields(line, d.entry.dataId);
    if (options_.dumpRaw)
      f["text"] = text;
    else
      f["document"] = std::move(document);
    events_.Emit("document", f);
    return;
  }
  std::string out;
  if (options_.dumpRaw) {
    out = text + '\n';
  } else if (options_.pretty) {
    // Members in the document's order: the device writes them sorted, as
    // JsonCpp keeps them.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    out = Json::writeString(builder, document) + '\n';
  } else {
    out = std::string(documentWriter_.Write(document, JsonForm::kUtf8));
  }
  std::lock_guard<std::mutex> lock(outputMutex_);
  if (const int err = WriteWhole(machineFd_, out); err != 0)
    dumpHealth_.Lost(std::string("cannot write: ") + std::strerror(err));
  else
    dumpHealth_.Worked();
}

void Runner::WriteRegister(Line& line, Device& d) {
  d.writeDone = true;
  const RegisterWrite w = *options_.write;
  d.roundFailure.clear();
  const uint16_t input[2] = {w.address, w.value};
  int returned = 0;
  line.controls.Post([&] {
    Guarded(d, "DeviceIoControl 206", [&] {
      d.modbus->DeviceIoControl(kCodeWriteRegister, input, sizeof input, nullptr, 0, returned);
    });
  });
  // The control runs first, then the write request it issued, like any exchange.
  do {
    if (!Exchange(line, d)) break;
  } while (d.modbus->PendingRequest());

  // The outcome, as the device reports it on its default path.
  unsigned char status[4];
  const int32_t unknown = -1;
  std::memcpy(status, &unknown, sizeof status);
  returned = 0;
  line.controls.Post([&] {
    Guarded(d, "DeviceIoControl", [&] {
      d.modbus->DeviceIoControl(kCodeWriteStatus, nullptr, 0, status, sizeof status, returned);
    });
  });
  line.controls.RunAll();
  int32_t value = -1;
  if (returned >= 4) std::memcpy(&value, status, sizeof value);
  d.writeConfirmed = value == 1;

  Json::Value f = DeviceFields(line, d.entry.dataId);
  f["register"] = w.address;
  f["value"] = w.value;
  f["status"] = value;
  events_.Emit("write", f);
  std::ostringstream text;
  text << "[write] ";
  if (several_) text << "device " << d.entry.dataId << " ";
  text << "register " << w.address << " = " << w.value << ": ";
  if (value == 1)
    text << "confirmed";
  else if (value == 3)
    text << "not confirmed (status 3: the meter's answer did not echo the write)";
  else
    text << "not confirmed (status " << value << "): "
         << (d.roundFailure.empty() ? std::string("no confirmation from the device")
                                    : d.roundFailure);
  Say(text.str(), true);
}

bool Runner::OutputLost() const {
  return events_.lost() > 0 || dumpHealth_.lost() > 0 || historyLost_ > 0;
}

// The figures of every device together, and the lines' transport counters.
void Runner::Totals(RunStats& t, host::RtuCounters& c) const {
  for (const auto& line : lines_) {
    if (line->transport) {
      const host::RtuCounters& l = line->transport->counters();
      c.discardedBytes += l.discardedBytes;
      c.strayInputs += l.strayInputs;
      c.lateAnswers += l.lateAnswers;
    }
    for (const auto& d : line->devices) {
      const RunStats& s = d->stats;
      t.requests += s.requests;
      t.timeouts += s.timeouts;
      t.crc += s.crc;
      t.wrongLength += s.wrongLength;
      t.noise += s.noise;
      t.mismatch += s.mismatch;
      t.port += s.port;
      t.plugin += s.plugin;
      for (const auto& [code, n] : s.exceptions) t.exceptions[code] += n;
      t.roundsCompleted += s.roundsCompleted;
      t.roundsAbandoned += s.roundsAbandoned;
    }
  }
}

namespace {

Json::Value RoundMsFields(const RoundTimes& times) {
  Json::Value ms(Json::objectValue);
  if (times.count() > 0) {
    auto round1 = [](double v) { return std::round(v * 10.0) / 10.0; };
    ms["min"] = round1(times.min());
    ms["median"] = round1(times.median());
    ms["max"] = round1(times.max());
  }
  return ms;
}

}  // namespace

Json::Value Runner::StatsFields(const RunStats& s, const host::RtuCounters* c) const {
  Json::Value f(Json::objectValue);
  f["requests"] = static_cast<Json::UInt64>(s.requests);
  f["timeouts"] = static_cast<Json::UInt64>(s.timeouts);
  f["crc"] = static_cast<Json::UInt64>(s.crc);
  f["wrong_length"] = static_cast<Json::UInt64>(s.wrongLength);
  f["noise"] = static_cast<Json::UInt64>(s.noise);
  f["mismatch"] = static_cast<Json::UInt64>(s.mismatch);
  if (c) {
    f["discarded_bytes"] = static_cast<Json::UInt64>(c->discardedBytes);
    f["stray_inputs"] = static_cast<Json::UInt64>(c->strayInputs);
    f["late_answers"] = static_cast<Json::UInt64>(c->lateAnswers);
  }
  f["port"] = static_cast<Json::UInt64>(s.port);
  f["plugin"] = static_cast<Json::UInt64>(s.plugin);
  f["exceptions"] = Json::Value(Json::objectValue);
  for (const auto& [code, n] : s.exceptions)
    f["exceptions"][std::to_string(code)] = static_cast<Json::UInt64>(n);
  f["rounds_completed"] = static_cast<Json::UInt64>(s.roundsCompleted);
  f["rounds_abandoned"] = static_cast<Json::UInt64>(s.roundsAbandoned);
  return f;
}

std::string Runner::SummaryText(const RunStats& s, const host::RtuCounters* c) const {
  std::ostringstream text;
  text << Count(s.roundsCompleted + s.roundsAbandoned, "round") << ", " << s.roundsCompleted
       << " completed, " << s.roundsAbandoned << " abandoned; " << s.requests << " requests, "
       << s.timeouts << " timeouts, " << s.crc << " crc, " << s.wrongLength << " wrong length, "
       << s.noise << " noise, " << s.mismatch << " mismatched, " << s.port
       << " port errors, exceptions";
  if (s.exceptions.empty()) text << " none";
  for (const auto& [code, n] : s.exceptions) text << " " << code << ":" << n;
  if (s.plugin) text << ", " << s.plugin << " plug-in errors";
  if (c && c->discardedBytes > 0)
    text << "; " << c->discardedBytes << " bytes discarded (" << c->strayInputs
         << " times before a request, " << c->lateAnswers << " times after a failed exchange)";
  return text.str();
}

void Runner::ReportStats() {
  host::RtuCounters counters;
  RunStats total;
  Totals(total, counters);
  // The round times of a site of one device are that device's; a site of
  // several gives them per device.
  static const RoundTimes kNone;
  const RoundTimes& times = several_ ? kNone : lines_[0]->devices[0]->stats.roundMs;
  const bool anyLine = !lines_.empty() && lines_[0]->transport;
  Json::Value f = StatsFields(total, anyLine ? &counters : nullptr);
  if (!site_.history.empty()) {
    f["history_saved"] = static_cast<Json::UInt64>(historySaved_);
    f["history_failed"] = static_cast<Json::UInt64>(historyFailed_);
    f["history_lost"] = static_cast<Json::UInt64>(historyLost_);
  }
  f["events_lost"] = static_cast<Json::UInt64>(events_.lost());
  f["dump_lost"] = static_cast<Json::UInt64>(dumpHealth_.lost());
  f["round_ms"] = RoundMsFields(times);
  f["devices"] = Json::Value(Json::arrayValue);
  for (const auto& line : lines_)
    for (const auto& d : line->devices) f["devices"].append(DeviceStatsFields(*line, *d));
  events_.Emit("stats", f);
  for (RoundObserver* o : roundObservers_) o->OnStats(f);

  // The summary always goes to the console, beside whatever the event log has;
  // after Ctrl-C at a terminal, on a line of its own rather than after "^C".
  if (stop_.load() && ::isatty(STDOUT_FILENO)) Say("", true);
  std::string text = "korvane-host: " + SummaryText(total, &counters);
  if (!site_.history.empty())
    text += "; history " + std::to_string(historySaved_) + " saved, " +
            std::to_string(historyFailed_) + " failed attempts, " + std::to_string(historyLost_) +
            " lost";
  if (OutputLost())
    text += "; output lost: " + std::to_string(events_.lost()) + " event lines, " +
            std::to_string(dumpHealth_.lost()) + " documents, " + std::to_string(historyLost_) +
            " history records";
  const Json::Value& ms = f["round_ms"];
  if (times.count() > 0)
    text += "; round time min " + Fixed(ms["min"].asDouble(), 1) + " ms, median " +
            Fixed(ms["median"].asDouble(), 1) + " ms, max " + Fixed(ms["max"].asDouble(), 1) +
            " ms";
  Say(text, true);
  if (!several_) return;
  for (const auto& line : lines_)
    for (const auto& d : line->devices) {
      std::string one = "korvane-host: device " + std::to_string(d->entry.dataId) + " (line " +
                        std::to_string(line->index) + ", " +
                        (d->state == MeterState::Online ? "online" : "offline") +
                        "): " + SummaryText(d->stats, nullptr);
      const Json::Value ms1 = RoundMsFields(d->stats.roundMs);
      if (d->stats.roundMs.count() > 0)
        one += "; round time median " + Fixed(ms1["median"].asDouble(), 1) + " ms";
      Say(one, true);
    }
}

}  // namespace korvane::runner
