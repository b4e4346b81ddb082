#include "tools/runner/runner.h"

#include "acquisition/record.h"
#include "host/clock.h"
#include "tools/common/cli.h"
#include "tools/common/document.h"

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

}  // namespace

// ---- what the host's services see -------------------------------------------

class Runner::Observer : public host::ServiceObserver {
 public:
  using HistoryHook = std::function<void(SMDVDevice&, const std::vector<uint8_t>&, Json::Value&)>;
  Observer(EventLog& events, bool human, HistoryHook history)
      : events_(events), human_(human), history_(std::move(history)) {}

  void OnPublish(SMDVDevice&, const host::Publication& p) override {
    if (!events_.enabled()) return;
    Json::Value f(Json::objectValue);
    f["type"] = p.type;
    f["bytes"] = static_cast<Json::UInt64>(p.data.size());
    f["record"] = Hex(p.data);
    events_.Emit("publish", f);
  }
  void OnHistory(SMDVDevice& device, const std::vector<uint8_t>& bytes) override {
    // The save goes to the history whether or not anyone follows the events.
    Json::Value f(Json::objectValue);
    history_(device, bytes, f);
    if (!events_.enabled()) return;
    f["bytes"] = static_cast<Json::UInt64>(bytes.size());
    events_.Emit("history", f);
  }
  void OnThreshold(SMDVDevice&, const std::string& id, const std::string& name, float value,
                   int level) override {
    if (!events_.enabled()) return;
    Json::Value f(Json::objectValue);
    f["id"] = id;
    f["name"] = name;
    f["value"] = static_cast<double>(value);
    f["level"] = level;
    events_.Emit("threshold", f);
  }
  void OnThresholdBool(SMDVDevice&, int level, const std::string (&args)[4], bool state,
                       unsigned short sequence) override {
    if (!events_.enabled()) return;
    Json::Value f(Json::objectValue);
    f["level"] = level;
    f["args"] = Json::Value(Json::arrayValue);
    for (const std::string& a : args) f["args"].append(a);
    f["state"] = state;
    f["seq"] = sequence;
    events_.Emit("threshold_bool", f);
  }
  void OnAOReport(SMDVDevice&, const std::string& id, float value) override {
    if (!events_.enabled()) return;
    Json::Value f(Json::objectValue);
    f["id"] = id;
    f["value"] = static_cast<double>(value);
    events_.Emit("ao_report", f);
  }
  void OnBatch(SMDVDevice&, size_t results, bool returned) override {
    if (!events_.enabled()) return;
    Json::Value f(Json::objectValue);
    f["results"] = static_cast<Json::UInt64>(results);
    f["returned"] = returned;
    events_.Emit("batch", f);
  }
  void OnAlarm(SMDVDevice&, const std::string& id, const host::AlarmState& alarm) override {
    if (events_.enabled()) {
      Json::Value f(Json::objectValue);
      f["id"] = id;
      f["name"] = alarm.name;
      f["state"] = alarm.active ? "raised" : "cleared";
      events_.Emit("alarm", f);
    }
    if (human_)
      std::cout << "[alarm] " << (alarm.active ? "raised " : "cleared ") << id << " " << alarm.name
                << std::endl;
  }

 private:
  EventLog& events_;
  bool human_;
  HistoryHook history_;
};

// ---- Runner -----------------------------------------------------------------

Runner::Runner(RunnerOptions options, std::string executable)
    : options_(std::move(options)),
      executable_(std::move(executable)),
      human_(cli::HumanOutput(options_.dump, options_.events)) {
  if (stopPipe_[0] < 0 && ::pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0)
    stopPipe_[0] = stopPipe_[1] = -1;
  if (stop_.load() && stopPipe_[1] >= 0) RequestStop();
}

Runner::~Runner() {
  if (controller_) controller_->SetObserver(nullptr);
  deviceOwner_.reset();  // the device's code lives in the plug-in
  device_ = nullptr;
  if (server_) server_->Stop();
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

namespace {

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

bool Runner::Guarded(const char* what, const std::function<void()>& call) {
  std::string why;
  if (CatchAll(call, why)) return true;
  ++stats_.plugin;
  roundFailure_ = std::string(what) + " threw: " + why;
  Json::Value f(Json::objectValue);
  f["kind"] = "plugin";
  f["detail"] = roundFailure_;
  events_.Emit("error", f);
  std::cerr << "korvane-host: device " << options_.dataId << ": " << roundFailure_ << std::endl;
  return false;
}

int Runner::Run() {
  const int setUp = SetUp();
  if (setUp >= 0) return setUp;
  ReloadFromHistory();
  {
    // Wakes the wait between rounds when a stop comes (a signal handler
    // cannot touch the queue's lock itself).
    int quit[2] = {-1, -1};
    std::thread watcher;
    if (stopPipe_[0] >= 0 && ::pipe2(quit, O_CLOEXEC) == 0) {
      watcher = std::thread([this, &quit] {
        pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {quit[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (fds[0].revents & POLLIN) controls_.Wake();
      });
    }
    Loop();
    if (watcher.joinable()) {
      const char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(quit[1], &byte, 1);
      watcher.join();
    }
    for (int fd : quit)
      if (fd >= 0) ::close(fd);
  }
  if (!options_.history.empty()) {
    FlushHistory(true);
    if (!historyQueue_.empty()) {
      stats_.historyLost += historyQueue_.size();
      std::cerr << "korvane-host: history " << options_.history << ": " << historyQueue_.size()
                << " records could not be saved before the end: lost" << std::endl;
      historyQueue_.clear();
    }
  }
  ReportStats();
  if (stats_.roundsCompleted == 0) return kExitNoRound;
  if (OutputLost()) return kExitOutputLost;
  if (options_.write && !writeConfirmed_) return kExitWriteNotConfirmed;
  return kExitDone;
}

int Runner::SetUp() {
  namespace fs = std::filesystem;
  auto fail = [](int code, const std::string& message) {
    std::cerr << "korvane-host: " << message << std::endl;
    return code;
  };

  // Paths given on the command line are taken from where the runner starts.
  std::error_code ec;
  std::string pluginPath = options_.plugin;
  if (pluginPath.empty()) pluginPath = DefaultPluginPath(executable_);
  pluginPath = fs::absolute(pluginPath, ec).string();

  Json::Value config(Json::objectValue);
  if (!options_.config.empty()) {
    std::string text, why;
    if (!cli::ReadConfigFile(options_.config, text, why))
      return fail(kExitUsage, "--config " + options_.config + ": " + why);
    std::string errors;
    if (!cli::ParseJson(text, config, errors)) {
      while (!errors.empty() && errors.back() == '\n') errors.pop_back();
      return fail(kExitUsage, "--config " + options_.config + ": not valid JSON: " + errors);
    }
    if (!config.isObject())
      return fail(kExitUsage,
                  "--config " + options_.config + ": the configuration must be a JSON object");
  }
  std::string error;
  if (!events_.Open(options_.events, error)) return fail(kExitUsage, error);
  OpenHistory();
  if (!options_.workdir.empty() && ::chdir(options_.workdir.c_str()) != 0)
    return fail(kExitUsage, "--workdir " + options_.workdir + ": " + std::strerror(errno));

  plugin_ = Plugin::Load(pluginPath, error);
  if (!plugin_) return fail(kExitPlugin, error);
  deviceOwner_ = plugin_->CreateDevice(error);
  if (!deviceOwner_) return fail(kExitPlugin, error);
  device_ = dynamic_cast<SPModbus*>(deviceOwner_.get());
  if (device_ == nullptr)
    return fail(kExitPlugin, pluginPath + ": the device it creates is not a Modbus device");

  controller_ = std::make_shared<host::ServiceController>();
  observer_ =
      std::make_unique<Observer>(events_, human_,
                                 [this](SMDVDevice& device, const std::vector<uint8_t>& bytes,
                                        Json::Value& f) { SaveHistory(device, bytes, f); });
  controller_->SetObserver(observer_.get());

  const std::string where = "device " + std::to_string(options_.dataId) + " (configuration " +
                            (options_.config.empty() ? std::string("{}") : options_.config) +
                            ", working directory " + fs::current_path(ec).string() + ")";
  bool initialised = false;
  if (!CatchAll([&] { initialised = deviceOwner_->Init(controller_, options_.dataId, config); },
                error))
    return fail(kExitUsage, where + ": Init threw: " + error);
  if (!initialised) return fail(kExitUsage, where + ": Init refused the configuration");
  bool settingsTaken = false;
  if (!CatchAll([&] { settingsTaken = deviceOwner_->InitSetting(config); }, error))
    return fail(kExitUsage, where + ": InitSetting threw: " + error);
  if (!settingsTaken) return fail(kExitUsage, where + ": InitSetting refused the configuration");

  // The command line wins over the device configuration.
  if (options_.slaveGiven) device_->slaveAddress = static_cast<uint8_t>(options_.slave);
  const int baud = options_.baudGiven ? options_.baud : device_->baudRate;
  if (!host::IsSupportedBaud(baud))
    return fail(kExitUsage,
                where + ": baudRate " + std::to_string(baud) + " is not a serial line speed");
  device_->baudRate = baud;

  std::string port = options_.port;
  std::string portText = port;
  if (port.empty()) {
    try {
      pty_ = std::make_unique<sim::Pty>();
      model_ = std::make_unique<sim::MeterModel>(options_.scenario, options_.seed);
      sim::ServerSettings s;
      s.slave = device_->slaveAddress;
      s.baud = baud;
      s.parity = options_.parity;
      s.stopBits = options_.stopBits;
      s.pace = options_.pace;
      s.faults = options_.faults;
      // A late answer comes after the runner has given its request up.
      s.lateMs = options_.timeoutMs + 50;
      s.seed = options_.seed;
      server_ = std::make_unique<sim::MeterServer>(*model_, s, pty_->master());
      server_->Start();
    } catch (const std::exception& e) {
      return fail(kExitUsage, std::string("cannot start the simulated meter: ") + e.what());
    }
    port = pty_->slavePath();
    portText = "the simulated meter on " + port + " (scenario " +
               sim::ScenarioName(options_.scenario) + (options_.pace ? ", paced" : "") + ")";
  }
  host::RtuSettings rtu;
  rtu.device = port;
  rtu.baud = baud;
  rtu.parity = options_.parity;
  rtu.stopBits = options_.stopBits;
  rtu.responseTimeoutMs = options_.timeoutMs;
  rtu.pauseMs = options_.pauseMs;
  rtu.settleMs = options_.settleMs;
  rtu.stopFd = stopPipe_[0];
  rtu.rs485 = options_.rs485;
  transport_ = std::make_unique<host::RtuTransport>(rtu);
  driver_ = std::make_unique<host::ModbusDriver>(*transport_);
  driver_->onExchange = [this](const host::Exchange& ex) { OnExchange(ex); };

  std::ostringstream start;
  start << "korvane-host: " << pluginPath << ", data id " << options_.dataId << ", slave "
        << int{device_->slaveAddress} << " on " << portText << ", "
        << cli::LineText(baud, options_.parity, 8, options_.stopBits) << ", every "
        << options_.intervalSeconds << " s, "
        << (options_.rounds == 0 ? std::string("until stopped")
                                 : std::to_string(options_.rounds) + " rounds");
  if (history_) start << ", history " << options_.history;
  (human_ ? std::cout : std::cerr) << start.str() << std::endl;
  return -1;
}

// ---- history ------------------------------------------------------------------

// Opened before --workdir takes effect, so the path is the one given (made
// absolute, for the reopens later). A database that cannot be used is
// reported and polling goes on; the records wait in the queue and the open
// is tried again with growing waits.
void Runner::OpenHistory() {
  if (options_.history.empty()) return;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(options_.history, ec);
  if (!ec) options_.history = absolute.string();
  std::string error;
  history_ =
      host::HistoryStore::Open(options_.history, host::HistoryStore::Access::ReadWrite, error);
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
  if (error != historyError_) std::cerr << "korvane-host: " << error << std::endl;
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
        host::HistoryStore::Open(options_.history, host::HistoryStore::Access::ReadWrite, error);
    if (!history_) {
      ReportHistoryError(error);
      HistoryRetryLater();
      return;
    }
  }
  while (!historyQueue_.empty()) {
    const PendingRecord& r = historyQueue_.front();
    if (!history_->Append(r.dataId, r.saved, r.type, r.bytes.data(), r.bytes.size(), error)) {
      ++stats_.historyFailed;
      ReportHistoryError(error);
      HistoryRetryLater();
      return;
    }
    ++stats_.historySaved;
    historyQueue_.pop_front();
  }
  historyWaitMs_ = 0;
  if (!historyError_.empty()) {
    std::cerr << "korvane-host: history " << options_.history << ": saving again, "
              << stats_.historyLost << " records lost meanwhile" << std::endl;
    historyError_.clear();
  }
}

void Runner::SaveHistory(SMDVDevice& device, const std::vector<uint8_t>& bytes, Json::Value& f) {
  if (options_.history.empty()) return;
  if (reloading_) {
    // A reloaded record is in the history already, under the time it was
    // first saved; the device's save of it carries the reload's time.
    f["stored"] = false;
    return;
  }
  const uint32_t dataId = device.DataId();
  const int32_t type = controller_->LastPublication(dataId).type;
  if (historyQueue_.size() >= kHistoryQueue) {
    ++stats_.historyLost;
    historyQueue_.pop_front();
    ReportHistoryError("history " + options_.history + ": " + std::to_string(kHistoryQueue) +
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
void Runner::ReloadFromHistory() {
  if (!history_) return;
  std::optional<host::HistoryEntry> last;
  std::string error;
  if (!history_->Last(options_.dataId, last, error)) {
    ReportHistoryError(error + "; nothing reloaded");
    return;
  }
  if (!last) {
    if (human_)
      std::cout << "[cache] no saved record of device " << options_.dataId << " in "
                << options_.history << std::endl;
    return;
  }
  bool taken = false;
  reloading_ = true;
  controls_.Post([&] {
    Guarded("LoadFromCache", [&] {
      taken = device_->LoadFromCache(last->record.data(), static_cast<int>(last->record.size()));
    });
  });
  controls_.RunAll();
  reloading_ = false;

  Json::Value f(Json::objectValue);
  f["data_id"] = options_.dataId;
  f["id"] = static_cast<Json::Int64>(last->id);
  f["saved"] = last->saved;
  f["bytes"] = static_cast<Json::UInt64>(last->record.size());
  f["taken"] = taken;
  events_.Emit("cache_reload", f);
  std::ostringstream text;
  if (taken)
    text << "[cache] reloaded the record of device " << options_.dataId << " saved " << last->saved;
  else
    text << "[cache] device " << options_.dataId << " refused its record saved " << last->saved
         << " (" << last->record.size() << " bytes)";
  if (human_)
    std::cout << text.str() << std::endl;
  else if (!taken)
    std::cerr << "korvane-host: " << text.str() << std::endl;
  if (taken && options_.dump) DumpDocument();
}

void Runner::OnExchange(const host::Exchange& ex) {
  ++stats_.requests;
  if (ex.result.ok()) return;
  exchangeFailed_ = true;
  switch (ex.result.error) {
    case host::TransportError::Timeout:
      ++stats_.timeouts;
      break;
    case host::TransportError::Crc:
      ++stats_.crc;
      break;
    case host::TransportError::Exception:
      ++stats_.exceptions[ex.result.exceptionCode];
      break;
    case host::TransportError::WrongLength:
      ++stats_.wrongLength;
      break;
    case host::TransportError::Noise:
      ++stats_.noise;
      break;
    case host::TransportError::Mismatch:
      ++stats_.mismatch;
      break;
    case host::TransportError::Port:
      ++stats_.port;
      break;
    case host::TransportError::Stopped:
      // Not a fault of the line: the exchange was given up for the stop.
      --stats_.requests;
      roundFailure_ = ex.result.detail;
      return;
    case host::TransportError::None:
      break;
  }
  roundFailure_ = ex.result.detail;
  Json::Value f(Json::objectValue);
  f["kind"] = KindName(ex.result.error);
  f["start"] = ex.request.start;
  f["count"] = ex.request.count;
  f["detail"] = ex.result.detail;
  if (ex.result.error == host::TransportError::Exception) f["code"] = ex.result.exceptionCode;
  events_.Emit("error", f);
}

// The one place where the device and the line meet: first the control calls
// posted since the last exchange, then the device's pending request, if any.
bool Runner::Exchange() {
  controls_.RunAll();
  if (!device_->PendingRequest()) return true;
  exchangeFailed_ = false;
  const bool ran = Guarded("process_payload", [&] { driver_->Step(*device_); });
  return ran && !exchangeFailed_;
}

bool Runner::RunRound(uint64_t) {
  roundFailure_.clear();
  const uint64_t before = controller_->Publications(device_->DataId());
  if (Guarded("RefreshStatus", [&] { device_->RefreshStatus(); })) {
    while (device_->PendingRequest())
      if (!Exchange()) break;
  }
  const bool completed = controller_->Publications(device_->DataId()) > before;
  if (!completed && roundFailure_.empty()) roundFailure_ = "the device issued no further request";
  return completed;
}

// One wait until the next round is due; a control call posted meanwhile is
// carried out at once, and a stop ends the wait at once (the stop watcher
// wakes the queue).
bool Runner::WaitForNextRound(SteadyClock::time_point start) {
  const auto deadline = start + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(options_.intervalSeconds));
  for (;;) {
    controls_.RunAll();
    // A control call may have issued a request: it goes out now, between rounds.
    while (!stop_.load() && device_->PendingRequest())
      if (!Exchange()) break;
    if (stop_.load()) return false;
    if (SteadyClock::now() >= deadline) return true;
    controls_.WaitUntil(deadline);
  }
}

void Runner::Loop() {
  for (uint64_t round = 1; options_.rounds == 0 || round <= options_.rounds; ++round) {
    const auto start = SteadyClock::now();
    const bool completed = RunRound(round);
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
    ReportRound(round, completed, ms);
    if (completed) {
      if (options_.dump) DumpDocument();
      if (options_.write && !writeDone_) WriteRegister();
    }
    if (stop_.load() || (options_.rounds != 0 && round == options_.rounds)) break;
    if (!WaitForNextRound(start)) break;
  }
}

void Runner::ReportRound(uint64_t round, bool completed, double ms) {
  const uint32_t dataId = device_->DataId();
  if (events_.enabled()) {
    Json::Value f(Json::objectValue);
    f["data_id"] = dataId;
    f["round"] = static_cast<Json::UInt64>(round);
    f["ms"] = std::round(ms * 10.0) / 10.0;
    f["completed"] = completed;
    events_.Emit("round", f);
  }

  if (completed) {
    ++stats_.roundsCompleted;
    stats_.roundMs.Add(ms);
  } else {
    ++stats_.roundsAbandoned;
  }
  if (human_) {
    // Written every round: numbers through to_chars (the text printf's %.Nf
    // gives, at a fraction of its cost), so the runner's share stays small.
    std::string line = "[round " + std::to_string(round) + "] ";
    const host::Publication p = controller_->LastPublication(dataId);
    if (completed && p.data.size() == sizeof(KORVANE_Data_t)) {
      const uint8_t* r = p.data.data();
      auto basic = [&](int k, int decimals, const char* after) {
        AppendFixed(line, korvane::LoadWordPairFloat(r, 4 + 4 * static_cast<size_t>(k)), decimals);
        line += after;
      };
      basic(0, 1, " ");
      basic(1, 1, " ");
      basic(2, 1, " V | ");
      basic(7, 1, " ");
      basic(8, 1, " ");
      basic(9, 1, " A | ");
      basic(13, 2, " kW | alarm word ");
      const std::vector<std::string> active = controller_->ActiveAlarms(dataId);
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x",
                    static_cast<unsigned>(
                        korvane::LoadWordPair(r, offsetof(KORVANE_Data_t, meterAlarmHigh))));
      line += hex;
      line += ", active alarms " + std::to_string(active.size());
      for (size_t i = 0; i < active.size() && i < 3; ++i) line += (i ? ", " : " (") + active[i];
      if (active.size() > 3) line += ", ...";
      if (!active.empty()) line += ")";
      line += " | ";
      AppendFixed(line, ms, 0);
      line += " ms";
    } else {
      line += "abandoned after ";
      AppendFixed(line, ms, 0);
      line += " ms: " + roundFailure_;
    }
    std::cout << line;
    std::cout << std::endl;
  }

  if (completed) {
    consecutiveFailures_ = 0;
    if (line_ != LineState::Online) {
      line_ = LineState::Online;
      events_.Emit("online");
      if (human_) std::cout << "[meter] online" << std::endl;
    }
  } else if (++consecutiveFailures_ >= kOfflineAfter && line_ != LineState::Offline) {
    line_ = LineState::Offline;
    events_.Emit("offline");
    if (human_)
      std::cout << "[meter] offline: " << consecutiveFailures_ << " rounds without an answer"
                << std::endl;
  }
}

void Runner::DumpDocument() {
  std::optional<std::string> document;
  std::string why = "the device threw";
  controls_.Post([&] {
    Guarded("DeviceIoControl 801", [&] { document = cli::FetchDocument(*device_, why); });
  });
  controls_.RunAll();
  if (!document) {
    std::cerr << "korvane-host: device " << options_.dataId << ": no signal document (" << why
              << ")" << std::endl;
    return;
  }
  std::string& text = *document;
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::cout << text << std::endl;
  if (!std::cout) {
    const int err = errno;
    std::cout.clear();
    dumpHealth_.Lost(std::string("cannot write: ") + std::strerror(err));
  } else {
    dumpHealth_.Worked();
  }
}

void Runner::WriteRegister() {
  writeDone_ = true;
  const RegisterWrite w = *options_.write;
  roundFailure_.clear();
  const uint16_t input[2] = {w.address, w.value};
  int returned = 0;
  controls_.Post([&] {
    Guarded("DeviceIoControl 206", [&] {
      device_->DeviceIoControl(kCodeWriteRegister, input, sizeof input, nullptr, 0, returned);
    });
  });
  // The control runs first, then the write request it issued, like any exchange.
  do {
    if (!Exchange()) break;
  } while (device_->PendingRequest());

  // The outcome, as the device reports it on its default path.
  unsigned char status[4];
  const int32_t unknown = -1;
  std::memcpy(status, &unknown, sizeof status);
  returned = 0;
  controls_.Post([&] {
    Guarded("DeviceIoControl", [&] {
      device_->DeviceIoControl(kCodeWriteStatus, nullptr, 0, status, sizeof status, returned);
    });
  });
  controls_.RunAll();
  int32_t value = -1;
  if (returned >= 4) std::memcpy(&value, status, sizeof value);
  writeConfirmed_ = value == 1;

  Json::Value f(Json::objectValue);
  f["register"] = w.address;
  f["value"] = w.value;
  f["status"] = value;
  events_.Emit("write", f);
  std::ostringstream text;
  text << "[write] register " << w.address << " = " << w.value << ": ";
  if (value == 1)
    text << "confirmed";
  else if (value == 3)
    text << "not confirmed (status 3: the meter's answer did not echo the write)";
  else
    text << "not confirmed (status " << value << "): "
         << (roundFailure_.empty() ? std::string("no confirmation from the device")
                                   : roundFailure_);
  if (human_)
    std::cout << text.str() << std::endl;
  else if (!events_.enabled())
    std::cerr << text.str() << std::endl;
}

void Runner::ReportStats() {
  Json::Value f(Json::objectValue);
  f["requests"] = static_cast<Json::UInt64>(stats_.requests);
  f["timeouts"] = static_cast<Json::UInt64>(stats_.timeouts);
  f["crc"] = static_cast<Json::UInt64>(stats_.crc);
  f["wrong_length"] = static_cast<Json::UInt64>(stats_.wrongLength);
  f["noise"] = static_cast<Json::UInt64>(stats_.noise);
  f["mismatch"] = static_cast<Json::UInt64>(stats_.mismatch);
  if (transport_) {
    const host::RtuCounters& c = transport_->counters();
    f["discarded_bytes"] = static_cast<Json::UInt64>(c.discardedBytes);
    f["stray_inputs"] = static_cast<Json::UInt64>(c.strayInputs);
    f["late_answers"] = static_cast<Json::UInt64>(c.lateAnswers);
  }
  f["port"] = static_cast<Json::UInt64>(stats_.port);
  f["plugin"] = static_cast<Json::UInt64>(stats_.plugin);
  f["exceptions"] = Json::Value(Json::objectValue);
  for (const auto& [code, n] : stats_.exceptions)
    f["exceptions"][std::to_string(code)] = static_cast<Json::UInt64>(n);
  f["rounds_completed"] = static_cast<Json::UInt64>(stats_.roundsCompleted);
  f["rounds_abandoned"] = static_cast<Json::UInt64>(stats_.roundsAbandoned);
  if (!options_.history.empty()) {
    f["history_saved"] = static_cast<Json::UInt64>(stats_.historySaved);
    f["history_failed"] = static_cast<Json::UInt64>(stats_.historyFailed);
    f["history_lost"] = static_cast<Json::UInt64>(stats_.historyLost);
  }
  f["events_lost"] = static_cast<Json::UInt64>(events_.lost());
  f["dump_lost"] = static_cast<Json::UInt64>(dumpHealth_.lost());
  Json::Value ms(Json::objectValue);
  if (stats_.roundMs.count() > 0) {
    auto round1 = [](double v) { return std::round(v * 10.0) / 10.0; };
    ms["min"] = round1(stats_.roundMs.min());
    ms["median"] = round1(stats_.roundMs.median());
    ms["max"] = round1(stats_.roundMs.max());
  }
  f["round_ms"] = ms;
  events_.Emit("stats", f);

  // The summary goes to standard error beside an event log, unless the log has it.
  if (!human_ && events_.enabled() && events_.lost() == 0) return;
  std::ostringstream text;
  text << "korvane-host: " << stats_.roundsCompleted + stats_.roundsAbandoned << " rounds, "
       << stats_.roundsCompleted << " completed, " << stats_.roundsAbandoned << " abandoned; "
       << stats_.requests << " requests, " << stats_.timeouts << " timeouts, " << stats_.crc
       << " crc, " << stats_.wrongLength << " wrong length, " << stats_.noise << " noise, "
       << stats_.mismatch << " mismatched, " << stats_.port << " port errors, exceptions";
  if (stats_.exceptions.empty()) text << " none";
  for (const auto& [code, n] : stats_.exceptions) text << " " << code << ":" << n;
  if (stats_.plugin) text << ", " << stats_.plugin << " plug-in errors";
  if (transport_ && transport_->counters().discardedBytes > 0) {
    const host::RtuCounters& c = transport_->counters();
    text << "; " << c.discardedBytes << " bytes discarded (" << c.strayInputs
         << " times before a request, " << c.lateAnswers << " times after a failed exchange)";
  }
  if (!options_.history.empty())
    text << "; history " << stats_.historySaved << " saved, " << stats_.historyFailed
         << " failed attempts, " << stats_.historyLost << " lost";
  if (OutputLost())
    text << "; output lost: " << events_.lost() << " event lines, " << dumpHealth_.lost()
         << " documents, " << stats_.historyLost << " history records";
  if (stats_.roundMs.count() > 0)
    text << "; round time min " << Fixed(ms["min"].asDouble(), 1) << " ms, median "
         << Fixed(ms["median"].asDouble(), 1) << " ms, max " << Fixed(ms["max"].asDouble(), 1)
         << " ms";
  (human_ ? std::cout : std::cerr) << text.str() << std::endl;
}

}  // namespace korvane::runner
