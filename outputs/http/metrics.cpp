/*
 * Turns a site snapshot into the text a Prometheus scraper reads. RenderMetrics fetches the device
 * and line lists, and a Writer prepares the label text of each device once; the family functions
 * then call the Writer metric by metric, each such call appending a HELP and TYPE head and its
 * samples to one string that Take hands out last. Values travel as optionals, where an empty one
 * drops the sample but keeps the head. The electrical values pass through Signal, which withholds
 * those of a meter that is not online. The Writer only points at the lists, so they must outlive
 * it.
 */
#include "outputs/http/metrics.h"

#include "host/comm_figures.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <optional>

namespace korvane::http {

namespace {

// to_chars without a precision writes the shortest text that reads back as the same double, with a
// point whatever the locale. The longest such text has 24 characters, so 32 suffice, and no
// terminator is needed since r.ptr marks the end.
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

void AppendLabel(std::string& out, const char* name, const std::string& value) {
  if (out.back() != '{') out += ',';
  out += name;
  out += "=\"";
  AppendLabelValue(out, value);
  out += '"';
}

using Value = std::optional<double>;
using E = const DeviceEntry&;
using Devices = std::vector<std::shared_ptr<const DeviceEntry>>;

// A device with the labels of its samples, "site=…,line=…,port=…,data_id=…".
struct Labelled {
  const DeviceEntry* device;
  std::string labels;
};

class Writer {
 public:
  Writer(const std::string& site, const Devices& devices, const std::vector<LineState>& lines)
      : lines_(lines) {
    std::string siteLabel = "{";
    AppendLabel(siteLabel, "site", site);
    // The brace was only there for AppendLabel to see the first label; Sample writes its own
    // braces.
    site_ = siteLabel.substr(1);
    for (const auto& d : devices) {
      std::string labels = siteLabel;
      // A device on a line the site does not list gets empty line and port
      // labels, which Prometheus takes for none.
      std::string line, port;
      for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].info.name == d->state.line) {
          line = std::to_string(i);
          port = lines[i].info.port;
          break;
        }
      AppendLabel(labels, "line", line);
      AppendLabel(labels, "port", port);
      AppendLabel(labels, "data_id", std::to_string(d->state.dataId));
      devices_.push_back({d.get(), labels.substr(1)});
    }
  }

  // A family of the devices: a sample for each that `value` gives a number.
  void Device(const char* name, const char* type, const char* help,
              const std::function<Value(E)>& value) {
    Head(name, type, help);
    for (const Labelled& d : devices_) Sample(name, d.labels, nullptr, nullptr, value(*d.device));
  }

  // The same with one more label, a sample per value of it.
  void DeviceBy(const char* name, const char* type, const char* help, const char* label,
                std::initializer_list<const char*> values,
                const std::function<Value(E, size_t)>& value) {
    Head(name, type, help);
    for (const Labelled& d : devices_) {
      // Counts along with `values`, so the callback gets 0 for the first label value and 1 for the
      // second: with A, B, C, index 2 is phase C.
      size_t i = 0;
      for (const char* v : values) Sample(name, d.labels, label, v, value(*d.device, i++));
    }
  }

  // A counter of the lines, labelled with the line's index, port and kind.
  void LineCounter(const host::LineFigure& f) {
    Head(f.metric, "counter", f.help);
    for (size_t i = 0; i < lines_.size(); ++i) {
      std::string labels = "{" + site_;
      AppendLabel(labels, "line", std::to_string(i));
      AppendLabel(labels, "port", lines_[i].info.port);
      AppendLabel(labels, "kind", lines_[i].info.kind);
      Sample(f.metric, labels.substr(1), nullptr, nullptr,
             static_cast<double>(lines_[i].figures.*f.member));
    }
  }

  // A family of the site: one sample.
  void Site(const char* name, const char* type, const char* help, double value) {
    Head(name, type, help);
    Sample(name, site_, nullptr, nullptr, value);
  }

  // A gauge of the site with a sample per state, 1 for the one it is in.
  void SiteState(const char* name, const char* help, std::initializer_list<const char*> states,
                 const char* current) {
    Head(name, "gauge", help);
    // The names are compared as text, not as pointers. A `current` that is none of the states
    // leaves every sample at 0.
    for (const char* state : states)
      Sample(name, site_, "state", state, std::string(state) == current ? 1.0 : 0.0);
  }

  // To be called last: the text is moved out, not copied, and out_ is left unspecified.
  std::string Take() { return std::move(out_); }

 private:
  // The help text goes in as it is, so it must hold no line feed or backslash, which the format
  // wants escaped.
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

  // Writes one line, such as
  // korvane_voltage_volts{site="a",line="0",port="simulator",data_id="7",phase="A"} 230.5. `label`
  // is null when there is no further label; its value is not escaped, so it has to be a fixed text
  // of the code. `labels` must not be empty, or the comma would come first.
  void Sample(const char* name, const std::string& labels, const char* label,
              const char* labelValue, Value v) {
    if (!v) return;
    out_ += name;
    out_ += '{';
    out_ += labels;
    if (label) {
      out_ += ',';
      out_ += label;
      out_ += "=\"";
      out_ += labelValue;
      out_ += '"';
    }
    out_ += "} ";
    AppendNumber(out_, *v);
    out_ += '\n';
  }

  const std::vector<LineState>& lines_;
  std::string site_;  // site="…"
  std::vector<Labelled> devices_;
  std::string out_;
};

// Values only from a meter that answers: the last values of an offline one
// would be stored by the scraper as if they were current.
Value Signal(E d, const std::string& name, double scale = 1.0) {
  // A document at hand does not show that the meter still answers: Update carries the last one
  // over into states that bring none. So the online state is checked too.
  if (!d.document || d.state.online != OnlineState::Online) return std::nullopt;
  const std::optional<double> v = d.document->Number(name);
  if (!v) return std::nullopt;
  return *v * scale;
}

// The online state and health, the communication figures and the round times.
void CommFamilies(Writer& w) {
  w.Device("korvane_device_online", "gauge",
           "1 while the meter answers, 0 when offline or not polled yet.",
           [](E d) { return Value(d.state.online == OnlineState::Online ? 1.0 : 0.0); });
  w.Device("korvane_device_degraded", "gauge",
           "1 while the meter's health is degraded (rounds failed or many retries lately), "
           "0 otherwise.",
           [](E d) { return Value(d.state.health == HealthState::Degraded ? 1.0 : 0.0); });
  for (const host::DeviceFigure& f : host::kDeviceFigures)
    w.Device(f.metric, "counter", f.help, [member = f.member](E d) {
      return Value(static_cast<double>(d.state.figures.*member));
    });
  w.Device("korvane_round_duration_seconds", "gauge", "Duration of the last completed round.",
           [](E d) -> Value {
             // Negative means no round has completed yet. Otherwise milliseconds become seconds:
             // 250 gives 0.25.
             if (d.state.figures.lastRoundMs < 0) return std::nullopt;
             return d.state.figures.lastRoundMs / 1000.0;
           });
  w.Device("korvane_last_round_timestamp_seconds", "gauge",
           "Unix time at which the last completed round ended.", [](E d) -> Value {
             // The epoch stands for no round yet. The conversion to duration<double> keeps the
             // fraction of a second.
             if (d.state.lastRound.time_since_epoch().count() == 0) return std::nullopt;
             return std::chrono::duration<double>(d.state.lastRound.time_since_epoch()).count();
           });
  w.Device("korvane_active_alarms", "gauge", "Alarm-bit signals of the document showing an alarm.",
           [](E d) -> Value {
             // The same gate as in Signal, and the document must also be ok(): counting the alarms
             // of one that is not could give 0, which reads as a meter without alarms.
             if (!d.document || !d.document->ok() || d.state.online != OnlineState::Online)
               return std::nullopt;
             return static_cast<double>(d.document->ActiveAlarms().size());
           });
}

// The meter shows kW, kvar, kVA, whole kWh and kvarh, mA and percent.
constexpr double kKilo = 1000.0;
// 1 kWh is 1000 W over 3600 s, so 3.6e6 J: a register at 12 kWh gives 43200000.
constexpr double kKiloHour = 3.6e6;  // kWh in J, kvarh in var·s
constexpr double kMilli = 0.001;
constexpr double kPercent = 0.01;

// The main electrical values of each document.
void SignalFamilies(Writer& w) {
  // The helpers below bind references to `m` and to their arguments. That holds because the Writer
  // runs the callbacks before Device and DeviceBy return and keeps none of them.
  const MainSignals& m = Main();
  // A quantity of the three phases; with `names[3]` its total, a family of
  // its own.
  auto phases = [&](const char* name, const char* type, const char* help, const std::string* names,
                    double scale = 1.0) {
    w.DeviceBy(name, type, help, "phase", {"A", "B", "C"},
               [&, names, scale](E d, size_t i) { return Signal(d, names[i], scale); });
  };
  auto single = [&](const char* name, const char* type, const char* help, const std::string& signal,
                    double scale = 1.0) {
    w.Device(name, type, help, [&, scale](E d) { return Signal(d, signal, scale); });
  };
  phases("korvane_voltage_volts", "gauge", "Phase voltage.", m.voltage);
  // Written out because the label is `phases` and its values are pairs; index 0 is AB, 1 is BC, 2
  // is CA.
  w.DeviceBy("korvane_line_voltage_volts", "gauge", "Line-to-line voltage.", "phases",
             {"AB", "BC", "CA"}, [&](E d, size_t i) { return Signal(d, m.lineVoltage[i]); });
  phases("korvane_current_amperes", "gauge", "Phase current.", m.current);
  single("korvane_frequency_hertz", "gauge", "Line frequency.", m.frequency);

  single("korvane_active_power_watts", "gauge", "Total active power.", m.activePower[3], kKilo);
  phases("korvane_phase_active_power_watts", "gauge", "Active power of a phase.", m.activePower,
         kKilo);
  single("korvane_reactive_power_vars", "gauge", "Total reactive power.", m.reactivePower[3],
         kKilo);
  phases("korvane_phase_reactive_power_vars", "gauge", "Reactive power of a phase.",
         m.reactivePower, kKilo);
  single("korvane_apparent_power_volt_amperes", "gauge", "Total apparent power.",
         m.apparentPower[3], kKilo);
  phases("korvane_phase_apparent_power_volt_amperes", "gauge", "Apparent power of a phase.",
         m.apparentPower, kKilo);
  single("korvane_power_factor", "gauge", "Combined power factor.", m.powerFactor[3]);
  phases("korvane_phase_power_factor", "gauge", "Power factor of a phase.", m.powerFactor);

  // The meter's energy registers only count up: counters, in base units.
  single("korvane_active_energy_joules_total", "counter",
         "Total active energy the meter counted (its kWh x 3.6e6).", m.activeEnergy[3], kKiloHour);
  // While the meter is offline these counters are left out, not set to 0, which Prometheus would
  // take for a counter reset.
  phases("korvane_phase_active_energy_joules_total", "counter",
         "Active energy of a phase the meter counted (its kWh x 3.6e6).", m.activeEnergy,
         kKiloHour);
  single("korvane_reactive_energy_var_seconds_total", "counter",
         "Total reactive energy the meter counted (its kvarh x 3.6e6).", m.reactiveEnergy[3],
         kKiloHour);
  phases("korvane_phase_reactive_energy_var_seconds_total", "counter",
         "Reactive energy of a phase the meter counted (its kvarh x 3.6e6).", m.reactiveEnergy,
         kKiloHour);

  single("korvane_neutral_current_amperes", "gauge", "Neutral current.", m.neutralCurrent);
  single("korvane_neutral_earth_voltage_volts", "gauge", "Neutral-to-earth voltage.",
         m.neutralEarthVoltage);
  // 30 mA on the meter gives 0.03.
  single("korvane_leakage_current_amperes", "gauge", "Leakage current (the meter shows mA).",
         m.leakageCurrent, kMilli);
  single("korvane_voltage_unbalance_ratio", "gauge", "Voltage unbalance, 0 to 1.",
         m.voltageUnbalance, kPercent);
  single("korvane_current_unbalance_ratio", "gauge", "Current unbalance, 0 to 1.",
         m.currentUnbalance, kPercent);
  single("korvane_cabinet_temperature_celsius", "gauge", "Temperature inside the cabinet.",
         m.temperature);
  single("korvane_cabinet_humidity_ratio", "gauge", "Relative humidity inside the cabinet, 0 to 1.",
         m.humidity, kPercent);
}

// The site's clock and, with MQTT on, the publisher's figures.
void SiteFamilies(Writer& w, const SiteStatus& s) {
  w.SiteState("korvane_clock_synchronized",
              "Whether the system's time service says the clock is synchronised: 1 for the "
              "state it is in (unknown: no time service tells).",
              {"yes", "no", "unknown"}, host::ClockSyncName(s.clock));
  w.Site("korvane_clock_steps_total", "counter",
         "Steps of the wall clock against the monotonic clock seen between rounds.",
         static_cast<double>(s.clockSteps));
  // Without MQTT the families below are left out with their heads, so a site without a broker
  // differs from one that lost its connection, which shows korvane_mqtt_connected at 0.
  if (!s.mqtt) return;
  const MqttFigures& m = *s.mqtt;
  w.Site("korvane_mqtt_connected", "gauge", "1 while the MQTT broker holds the connection.",
         m.connected ? 1.0 : 0.0);
  w.Site("korvane_mqtt_delivered_messages_total", "counter",
         "Documents and alarms the broker acknowledged.", static_cast<double>(m.delivered));
  w.Site("korvane_mqtt_waiting_messages", "gauge",
         "Messages queued for the broker, not yet handed over.", static_cast<double>(m.waiting));
  w.Site("korvane_mqtt_inflight_messages", "gauge",
         "Messages handed to the broker and not yet acknowledged.",
         static_cast<double>(m.inflight));
  w.Site("korvane_mqtt_spilled_messages", "gauge",
         "Of the waiting messages, those kept in the outbox.",
         static_cast<double>(m.spilled));
  w.Site("korvane_mqtt_outbox_messages", "gauge",
         "Messages in the outbox of the state directory, handed over or not.",
         static_cast<double>(m.outbox));
  w.Site("korvane_mqtt_outbox_bytes", "gauge",
         "The outbox file and its write-ahead log on disk.", static_cast<double>(m.outboxBytes));
  w.Site("korvane_mqtt_dropped_documents_total", "counter", "Documents a full queue dropped.",
         static_cast<double>(m.dropped));
  w.Site("korvane_mqtt_lost_alarms_total", "counter",
         "Alarms neither the queue's memory nor the outbox could take.",
         static_cast<double>(m.lost));
}

}  // namespace

// Renders without holding the snapshot's lock: the entries are immutable and kept alive by
// `devices`. Devices, lines and status are fetched one after the other, so a round that ends in
// between may show in one and not yet in another.
std::string RenderMetrics(const SiteSnapshot& snapshot, const std::string& site) {
  const Devices devices = snapshot.Devices();
  const std::vector<LineState> lines = snapshot.LineStates();
  Writer w(site, devices, lines);
  CommFamilies(w);
  SignalFamilies(w);
  for (const host::LineFigure& f : host::kLineFigures) w.LineCounter(f);
  SiteFamilies(w, snapshot.Status());
  return w.Take();
}

}  // namespace korvane::http
