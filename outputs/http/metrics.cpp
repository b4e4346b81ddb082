#include "outputs/http/metrics.h"

#include "host/comm_figures.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>

namespace korvane::http {

namespace {

void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char text[32];
    const auto r = std::to_chars(text, text + sizeof text, v);
    out.append(text, r.ptr);
  }
}

// Label values escape backslash, double quote and line feed.
void AppendLabelValue(std::string& out, const std::string& value) {
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
}

using Devices = std::vector<std::shared_ptr<const DeviceEntry>>;

class Writer {
 public:
  Writer(const Devices& devices, const std::vector<LineState>& lines)
      : devices_(devices), lines_(lines) {}

  // One family: HELP, TYPE, then a sample per device (and per extra label
  // value) for which `value` gives a number.
  void Family(const char* name, const char* type, const char* help,
              const std::function<std::optional<double>(const DeviceEntry&, size_t)>& value,
              const char* label = nullptr, std::initializer_list<const char*> labelValues = {}) {
    std::string samples;
    for (const auto& d : devices_) {
      const size_t n = label ? labelValues.size() : 1;
      for (size_t i = 0; i < n; ++i) {
        const std::optional<double> v = value(*d, i);
        if (!v) continue;
        samples += name;
        samples += "{data_id=\"" + std::to_string(d->state.dataId) + "\",line=\"";
        AppendLabelValue(samples, d->state.line);
        samples += '"';
        if (label) {
          samples += ',';
          samples += label;
          samples += "=\"";
          samples += labelValues.begin()[i];
          samples += '"';
        }
        samples += "} ";
        AppendNumber(samples, *v);
        samples += '\n';
      }
    }
    Head(name, type, help);
    out_ += samples;
  }

  // A counter of the lines: a sample per line, labelled with its name and kind.
  void LineCounter(const host::LineFigure& f) {
    Head(f.metric, "counter", f.help);
    for (const LineState& line : lines_) {
      out_ += f.metric;
      out_ += "{line=\"";
      AppendLabelValue(out_, line.info.name);
      out_ += "\",kind=\"";
      AppendLabelValue(out_, line.info.kind);
      out_ += "\"} ";
      AppendNumber(out_, static_cast<double>(line.figures.*f.member));
      out_ += '\n';
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  void Head(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }

  const Devices& devices_;
  const std::vector<LineState>& lines_;
  std::string out_;
};

// Values only from a meter that answers: the last values of an offline one
// would be stored by the scraper as if they were current.
std::optional<double> Signal(const DeviceEntry& d, const std::string& name, double scale = 1.0) {
  if (!d.document || d.state.online != OnlineState::Online) return std::nullopt;
  const std::optional<double> v = d.document->Number(name);
  if (!v) return std::nullopt;
  return *v * scale;
}

using E = const DeviceEntry&;

// The online state and health, the communication figures and the round times.
void CommFamilies(Writer& w) {
  w.Family("korvane_device_online", "gauge",
           "1 while the meter answers, 0 when offline or not polled yet.", [](E d, size_t) {
             return std::optional<double>(d.state.online == OnlineState::Online ? 1.0 : 0.0);
           });
  w.Family("korvane_device_degraded", "gauge",
           "1 while the meter's health is degraded (rounds failed or many retries lately), "
           "0 otherwise.",
           [](E d, size_t) {
             return std::optional<double>(d.state.health == HealthState::Degraded ? 1.0 : 0.0);
           });
  for (const host::DeviceFigure& f : host::kDeviceFigures)
    w.Family(f.metric, "counter", f.help, [member = f.member](E d, size_t) {
      return std::optional<double>(static_cast<double>(d.state.figures.*member));
    });
  w.Family("korvane_round_duration_seconds", "gauge", "Duration of the last completed round.",
           [](E d, size_t) -> std::optional<double> {
             if (d.state.figures.lastRoundMs < 0) return std::nullopt;
             return d.state.figures.lastRoundMs / 1000.0;
           });
  w.Family("korvane_last_round_timestamp_seconds", "gauge",
           "Unix time at which the last completed round ended.",
           [](E d, size_t) -> std::optional<double> {
             if (d.state.lastRound.time_since_epoch().count() == 0) return std::nullopt;
             return std::chrono::duration<double>(d.state.lastRound.time_since_epoch()).count();
           });
  w.Family("korvane_active_alarms", "gauge", "Alarm-bit signals of the document showing an alarm.",
           [](E d, size_t) -> std::optional<double> {
             if (!d.document || !d.document->ok() || d.state.online != OnlineState::Online)
               return std::nullopt;
             return static_cast<double>(d.document->ActiveAlarms().size());
           });
}

// The main electrical values of each document.
void SignalFamilies(Writer& w) {
  const MainSignals& m = Main();
  auto phases = [&](const char* name, const char* help, const std::string(&names)[3],
                    double scale = 1.0) {
    w.Family(name, "gauge", help, [&, scale](E d, size_t i) { return Signal(d, names[i], scale); },
             "phase", {"A", "B", "C"});
  };
  auto withTotal = [&](const char* name, const char* help, const std::string(&names)[4],
                       double scale = 1.0) {
    w.Family(name, "gauge", help, [&, scale](E d, size_t i) { return Signal(d, names[i], scale); },
             "phase", {"A", "B", "C", "total"});
  };
  auto single = [&](const char* name, const char* help, const std::string& signal) {
    w.Family(name, "gauge", help, [&](E d, size_t) { return Signal(d, signal); });
  };
  phases("korvane_voltage_volts", "Phase voltage.", m.voltage);
  w.Family("korvane_line_voltage_volts", "gauge", "Line-to-line voltage.",
           [&](E d, size_t i) { return Signal(d, m.lineVoltage[i]); }, "lines", {"AB", "BC", "CA"});
  phases("korvane_current_amperes", "Phase current.", m.current);
  single("korvane_frequency_hertz", "Line frequency.", m.frequency);
  // The meter reports powers in kW, kvar and kVA: the names carry base units.
  withTotal("korvane_active_power_watts", "Active power.", m.activePower, 1000.0);
  withTotal("korvane_reactive_power_vars", "Reactive power.", m.reactivePower, 1000.0);
  withTotal("korvane_apparent_power_volt_amperes", "Apparent power.", m.apparentPower, 1000.0);
  withTotal("korvane_power_factor", "Power factor (total: the combined one).", m.powerFactor);
  // Energies as the meter counts them, in whole kWh and kvarh.
  withTotal("korvane_active_energy_kilowatt_hours", "Active energy.", m.activeEnergy);
  withTotal("korvane_reactive_energy_kilovar_hours", "Reactive energy.", m.reactiveEnergy);
  single("korvane_neutral_current_amperes", "Neutral current.", m.neutralCurrent);
  single("korvane_neutral_earth_voltage_volts", "Neutral-to-earth voltage.", m.neutralEarthVoltage);
  w.Family("korvane_leakage_current_amperes", "gauge", "Leakage current (the meter shows mA).",
           [&](E d, size_t) { return Signal(d, m.leakageCurrent, 0.001); });
  single("korvane_voltage_unbalance_percent", "Voltage unbalance.", m.voltageUnbalance);
  single("korvane_current_unbalance_percent", "Current unbalance.", m.currentUnbalance);
  single("korvane_cabinet_temperature_celsius", "Temperature inside the cabinet.", m.temperature);
  single("korvane_cabinet_humidity_percent", "Relative humidity inside the cabinet.", m.humidity);
}

}  // namespace

std::string RenderMetrics(const SiteSnapshot& snapshot) {
  const Devices devices = snapshot.Devices();
  const std::vector<LineState> lines = snapshot.LineStates();
  Writer w(devices, lines);
  CommFamilies(w);
  SignalFamilies(w);
  for (const host::LineFigure& f : host::kLineFigures) w.LineCounter(f);
  return w.Take();
}

}  // namespace korvane::http
