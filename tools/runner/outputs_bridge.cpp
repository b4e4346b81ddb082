// The outputs hub as one more observer of the rounds.
#include "tools/runner/outputs_bridge.h"

#include "host/clock.h"
#include "tools/runner/output_options.h"
#include "tools/runner/outputs.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

namespace korvane::runner {

const char* OutputsMissing() { return nullptr; }

namespace {

constexpr const char* kReloadSay = "korvane-host: reload: ";

std::string SiteDir(const site::Site& site) {
  return site.file.empty() ? std::string()
                           : std::filesystem::path(site.file).parent_path().string();
}

const char* What(bool before, bool after) {
  if (!after) return "stopped";
  return before ? "restarted" : "started";
}

class LiveOutputs : public OutputsBridge {
 public:
  explicit LiveOutputs(std::unique_ptr<Outputs> hub) : hub_(std::move(hub)) {}

  void SiteKnown(const Lines& site) override {
    std::vector<http::LineInfo> lines;
    std::vector<OutputDevice> devices;
    for (const auto& line : site) {
      const std::string name = "line " + std::to_string(line->index);
      lines.push_back({name, line->entry.simulator ? "simulator" : line->entry.port});
      for (const auto& d : line->devices)
        devices.push_back({d->entry.dataId, int{d->modbus->slaveAddress}, name});
    }
    hub_->LinesKnown(lines, devices);
  }

  void Restart(const RunnerOptions& options, const site::Site& next, bool mqtt, bool http,
               Console& console, std::vector<std::string>& done) override {
    OutputSettings settings;
    std::string error;
    if (!ResolveOutputSettings(options.outputs, next.mqtt, next.http, next.file, SiteDir(next),
                               next.history, settings, error)) {
      console.Say(kReloadSay + error, false);
      return;
    }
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

  bool wantsDocument(uint32_t dataId) const override {
    if (hub_->DocumentWanted()) return true;
    if (!hub_->httpOn()) return false;
    // The page shows every meter's document once it has one, even when
    // nobody read documents lately.
    std::lock_guard<std::mutex> lock(mutex_);
    return !documented_.count(dataId);
  }

  void OnDeviceRound(uint32_t dataId, size_t, bool completed, const Json::Value* document,
                     const RunStats& s, double ms) override {
    DeviceFigures f;
    static_cast<host::CommCounters&>(f) = s;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      double& last = lastMs_[dataId];
      if (completed) last = ms;
      f.lastRoundMs = s.roundsCompleted > 0 ? last : -1.0;
    }
    if (!completed || document == nullptr) {
      hub_->DeviceRoundFailed(dataId, f);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      documented_.insert(dataId);
    }
    hub_->DeviceRoundCompleted(dataId, *document, host::Clock::LocalTime(), f);
  }

  void OnLineFigures(size_t line, const host::RtuCounters& figures) override {
    hub_->LineFigures(line, figures);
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

  void OnHealth(uint32_t dataId, size_t, bool degraded, const std::string& reason) override {
    hub_->Health(dataId, degraded, reason);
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

SetUpStep StartOutputs(const RunnerOptions& options, const site::Site& site, Console& console,
                       std::unique_ptr<OutputsBridge>& bridge) {
  OutputSettings settings;
  std::string error;
  if (!ResolveOutputSettings(options.outputs, site.mqtt, site.http, site.file, SiteDir(site),
                             site.history, settings, error))
    return Fail(kExitUsage, error);
  std::unique_ptr<Outputs> hub = Outputs::Start(
      settings, error, [&console](const std::string& line) { console.Say(line, false); });
  if (!hub) return Fail(kExitUsage, error);
  for (const std::string& line : hub->Describe()) console.Say(line, false, Level::Info);
  bridge = std::make_unique<LiveOutputs>(std::move(hub));
  return SetUpStep::GoOn();
}

}  // namespace korvane::runner
