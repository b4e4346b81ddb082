// The outputs hub as one more observer of the rounds.
#include "tools/runner/outputs_bridge.h"

#include "host/clock.h"
#include "tools/runner/output_options.h"
#include "tools/runner/outputs.h"
#include "tools/runner/state_dir.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

namespace korvane::runner {

// Ties the runner's round events to the outputs hub. StartOutputs resolves the settings, places
// the MQTT outbox, starts the hub and gives it to a LiveOutputs, whose overrides turn observer
// events into hub calls. OnDeviceRound also records, per device, the last round's time and
// duration and whether a document came; later health and statistics messages take their time from
// there, so a round has to be reported before what follows from it. One mutex guards these
// records, and it is not held while the hub is called.
const char* OutputsMissing() { return nullptr; }

namespace {

constexpr const char* kReloadSay = "korvane-host: reload: ";

// Empty for a site without a file, and also for a bare file name: "conf/plant.json" gives "conf",
// "plant.json" gives "".
std::string SiteDir(const site::Site& site) {
  return site.file.empty() ? std::string()
                           : std::filesystem::path(site.file).parent_path().string();
}

// The MQTT outbox in the state directory; without one the queue is kept in
// memory only, which is said.
void PlaceOutbox(const site::Site& site, OutputSettings& settings, Console& console) {
  // With MQTT off no state directory is asked for, so no warning about a lost queue appears.
  if (!settings.mqtt) return;
  std::string why;
  const std::string dir = StateDirectory(site.stateDir, why);
  if (dir.empty()) {
    console.Say("korvane-host: mqtt: " + why +
                    "; the MQTT queue is kept in memory only, and what a stop leaves is lost",
                false, Level::Warning);
    return;
  }
  settings.mqtt->outbox = dir + "/mqtt-outbox.db";
}

// `before` is whether the output ran, `after` whether the new settings have it: false and true
// give "started", true and true "restarted", and a false `after` gives "stopped" whatever ran
// before.
const char* What(bool before, bool after) {
  if (!after) return "stopped";
  return before ? "restarted" : "started";
}

class LiveOutputs : public OutputsBridge {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  explicit LiveOutputs(std::unique_ptr<Outputs> hub) : hub_(std::move(hub)) {}

  // The order of `lines` matters: LineFigures later names a line by its index in this list. The
  // name built here also joins each device to its line.
  void SiteKnown(const Lines& site) override {
    std::vector<http::LineInfo> lines;
    std::vector<OutputDevice> devices;
    for (const auto& line : site) {
      const std::string name = "line " + std::to_string(line->index);
      lines.push_back({name, line->entry.simulator ? "simulator" : line->entry.port,
                       host::LineKindName(line->entry.address.kind)});
      for (const auto& d : line->devices)
        devices.push_back({d->entry.dataId, int{d->modbus->slaveAddress}, name});
    }
    hub_->LinesKnown(lines, devices);
  }

  void ClockKnown(const ClockWatch& clock) override {
    // Captured by reference and called on the server's threads at requests, so the ClockWatch must
    // outlive the hub's use of it.
    hub_->SetClock([&clock] { return Outputs::ClockState{clock.Sync(), clock.steps()}; });
  }

  // Settings that do not resolve end the reload before either output is touched. After that the
  // two are independent: one that fails to restart is reported and goes on, while the other can
  // still change and be added to `done`.
  void Restart(const RunnerOptions& options, const site::Site& next, bool mqtt, bool http,
               Console& console, std::vector<std::string>& done) override {
    OutputSettings settings;
    std::string error;
    if (!ResolveOutputSettings(options.outputs, next.mqtt, next.http, next.file, SiteDir(next),
                               next.history, next.siteId, settings, error)) {
      console.Say(kReloadSay + error, false);
      return;
    }
    // The settings were resolved afresh and the outbox path is added only here, so it must be set
    // before RestartMqtt takes them.
    PlaceOutbox(next, settings, console);
    // Read before the restarts, since afterwards the hub reports the new state and "started" could
    // not be told from "restarted".
    const bool wasMqtt = hub_->mqttOn(), wasHttp = hub_->httpOn();
    if (mqtt && !hub_->RestartMqtt(settings.mqtt, error))
      console.Say(kReloadSay + error + "; the MQTT output goes on as it was", false);
    else if (mqtt)
      done.push_back(std::string("mqtt ") + What(wasMqtt, settings.mqtt.has_value()));
    if (http && !hub_->RestartHttp(settings.http, error))
      console.Say(kReloadSay + error + "; the page goes on as it was", false);
    else if (http)
      done.push_back(std::string("http ") + What(wasHttp, settings.http.has_value()));
    for (const std::string& line : hub_->Describe()) console.Say(line, false, Level::Info);
  }

  bool wantsDocument(uint32_t dataId, const RoundFacts& round) const override {
    if (hub_->MqttWantsDocument(dataId, round) || hub_->DocumentWanted()) return true;
    // Neither MQTT nor a recent reader wants the document, so without a page the fetch can be
    // skipped.
    if (!hub_->httpOn()) return false;
    // The page shows every meter's document once it has one, even when
    // nobody read documents lately.
    std::lock_guard<std::mutex> lock(mutex_);
    return !documented_.count(dataId);
  }

  void OnDeviceRound(uint32_t dataId, size_t, bool completed, const Json::Value* document,
                     const RunStats& s, double ms, const RoundFacts& round) override {
    DeviceFigures f;
    // Copies the communication counters only; lastRoundMs is filled in below.
    static_cast<host::CommCounters&>(f) = s;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A failed round leaves the earlier duration in place: 120 ms completed, then a failure
      // after 900 ms, still shows 120. A device whose first round fails gets a 0 entry here, which
      // the roundsCompleted test below turns into -1.
      double& last = lastMs_[dataId];
      if (completed) last = ms;
      f.lastRoundMs = s.roundsCompleted > 0 ? last : -1.0;
      // The time of what comes after the round (health, figures): its last
      // answer, or now for a round without one.
      roundTs_[dataId] = completed && round.answered != WallTime{} ? round.answered
                                                                   : std::chrono::system_clock::now();
      if (completed && document != nullptr) documented_.insert(dataId);
    }
    // A completed round without a document still goes on when it has a record, because MQTT takes
    // its values from the record.
    if (!completed || (document == nullptr && round.record == nullptr)) {
      hub_->DeviceRoundFailed(dataId, f);
      return;
    }
    // The hub takes a reference, so a missing document is passed as the shared null value, which
    // it reads as not fetched.
    hub_->DeviceRoundCompleted(dataId, document ? *document : Json::Value::nullSingleton(),
                               host::Clock::LocalTime(), f, round);
  }

  void OnLineFigures(size_t line, const host::RtuCounters& figures) override {
    hub_->LineFigures(line, figures);
  }

  void OnAlarm(uint32_t dataId, size_t, const std::string& id, const host::AlarmState& alarm,
               WallTime answered) override {
    hub_->Alarm(dataId, id, alarm.name, alarm.active, alarm.level, host::Clock::LocalTime(),
                answered);
  }

  void OnOnline(uint32_t dataId, size_t, bool online) override {
    if (online)
      hub_->Online(dataId);
    else
      hub_->Offline(dataId);
  }

  void OnHealth(uint32_t dataId, size_t, bool degraded, const std::string& reason) override {
    hub_->Health(dataId, degraded, reason, RoundTs(dataId));
  }

  void OnDeviceStats(uint32_t dataId, size_t, const Json::Value& fields) override {
    hub_->StatsMinute(dataId, fields, RoundTs(dataId));
  }

  // The run's statistics hold one entry per device; each goes the same way as OnDeviceStats, with
  // its own last round time.
  void OnStats(const Json::Value& fields) override {
    for (const Json::Value& d : fields["devices"]) {
      const uint32_t dataId = d["data_id"].asUInt();
      hub_->StatsMinute(dataId, d, RoundTs(dataId));
    }
  }

  // Delivers what is queued (waiting the drain time for an absent broker),
  // keeps the rest in the outbox, and stops.
  void OnRunEnd() override { hub_->Stop(); }

  void AddFigures(OutputFigures& o) const override {
    const std::optional<mqtt::PublisherCounters> c = hub_->MqttCounters();
    // No publisher ever ran: `o` stays as the caller set it.
    if (!c) return;
    o.mqtt = true;
    o.mqttConnections = c->connections;
    o.mqttDelivered = c->delivered;
    o.mqttQueued = c->queuedAtStop;
    o.mqttOutbox = c->outboxMessages;
    o.mqttDropped = c->dropped;
    o.mqttLost = c->lost();
  }

 private:
  // The device's last round's time; epoch (now) before its first.
  WallTime RoundTs(uint32_t dataId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = roundTs_.find(dataId);
    return it == roundTs_.end() ? WallTime{} : it->second;
  }

  std::unique_ptr<Outputs> hub_;
  mutable std::mutex mutex_;
  // Devices that have completed a round with a document. Entries are not removed, also not when
  // the page restarts, as the page keeps what it shows.
  std::set<uint32_t> documented_;
  std::map<uint32_t, double> lastMs_;
  std::map<uint32_t, WallTime> roundTs_;
};

}  // namespace

// `bridge` is set only on success; settings that do not resolve or an output that cannot start
// give the usage exit code with the reason.
SetUpStep StartOutputs(const RunnerOptions& options, const site::Site& site, Console& console,
                       std::unique_ptr<OutputsBridge>& bridge) {
  OutputSettings settings;
  std::string error;
  if (!ResolveOutputSettings(options.outputs, site.mqtt, site.http, site.file, SiteDir(site),
                             site.history, site.siteId, settings, error))
    return Fail(kExitUsage, error);
  PlaceOutbox(site, settings, console);
  // The hub keeps this callback for its diagnostics, so the console must outlive it.
  std::unique_ptr<Outputs> hub = Outputs::Start(
      settings, error, [&console](const std::string& line) { console.Say(line, false); });
  if (!hub) return Fail(kExitUsage, error);
  for (const std::string& line : hub->Describe()) console.Say(line, false, Level::Info);
  bridge = std::make_unique<LiveOutputs>(std::move(hub));
  return SetUpStep::GoOn();
}

}  // namespace korvane::runner
