// /metrics by Prometheus's conventions, on a small site: the names, types
// and labels of each family, the units the meter's values are turned into,
// and the site's own figures (the clock, MQTT only while it is on).
#include "outputs/http/metrics.h"

#include "tests/support/rule_tables.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

namespace korvane::http {
namespace {

// One sample, flattened: the family's type is copied into it, and its name is the key of the
// multimap that holds it.
struct Seen {
  std::string type;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// Every sample by its name (several: the first with these label values),
// as prometheus_client's parser reads the text.
std::multimap<std::string, Seen> Parsed(const std::string& text) {
  test::TempDir dir;
  dir.Write("metrics.txt", text);
  test::ChildProcess parser("/usr/bin/python3", {KORVANE_PARSE_METRICS, dir.File("metrics.txt")});
  const int rc = parser.Wait();
  EXPECT_EQ(rc, 0) << parser.Stderr();
  std::multimap<std::string, Seen> samples;
  // With nothing parsed the map stays empty, on top of the failure already recorded with the
  // script's stderr.
  if (rc != 0) return samples;
  const Json::Value families = test::ParseJson(parser.Stdout());
  for (const std::string& family : families.getMemberNames())
    for (const Json::Value& s : families[family]["samples"]) {
      Seen seen{families[family]["type"].asString(), {}, s[2].asDouble()};
      for (const std::string& label : s[1].getMemberNames())
        seen.labels[label] = s[1][label].asString();
      // A multimap keeps equal keys in the order they were inserted, so samples of one name stay
      // in the order the parser gave them. The check of the second line's discarded bytes relies
      // on this.
      samples.emplace(s[0].asString(), seen);
    }
  return samples;
}

// One meter (data id 5, on the site's second line) whose document holds
// `value` for every main signal name but the three that show the units.
class MetricsTest : public ::testing::Test {
 protected:
  // One number for nearly all signals means an expected value shows just the unit factor: 2
  // becomes 2000 for power, 7200000 for energy and 0.002 for leakage current.
  static constexpr double kValue = 2.0;

  void SetUp() override {
    // Two lines, with the meter on the second, so that its line label "1" cannot be mistaken for a
    // default of 0.
    snapshot.SetLines({{"line 0", "/dev/ttyUSB0"}, {"line 1", "/dev/ttyUSB1"}});
    const MainSignals& m = Main();
    Json::Value doc(Json::objectValue);
    for (const auto* group : {&m.voltage, &m.lineVoltage, &m.current})
      for (const std::string& name : *group) doc[name] = kValue;
    for (const auto* group : {&m.activePower, &m.reactivePower, &m.apparentPower, &m.powerFactor,
                              &m.activeEnergy, &m.reactiveEnergy})
      for (const std::string& name : *group) doc[name] = kValue;
    for (const std::string* name : {&m.frequency, &m.neutralEarthVoltage, &m.neutralCurrent,
                                    &m.temperature, &m.leakageCurrent})
      doc[*name] = kValue;
    // These three are percentages that are exported as ratios: 3.0 becomes 0.03, 12.5 becomes
    // 0.125 and 46.0 becomes 0.46.
    doc[m.voltageUnbalance] = 3.0;
    doc[m.currentUnbalance] = 12.5;
    doc[m.humidity] = 46.0;
    DeviceState d;
    d.dataId = 5;
    // Has to equal a name given to SetLines, since the index and the port in the labels are found
    // through it.
    d.line = "line 1";
    d.online = OnlineState::Online;
    d.health = HealthState::Ok;
    d.figures.requests = 30;
    d.document = Json::FastWriter().write(doc);
    snapshot.Update(d);
    host::RtuCounters line;
    line.discardedBytes = 9;
    // Goes to index 1 alone; the first line gets no counters here but is still expected to have a
    // sample.
    snapshot.UpdateLine(1, line);
  }

  std::multimap<std::string, Seen> Render() { return Parsed(RenderMetrics(snapshot, "cab-7")); }

  SiteSnapshot snapshot;
};

using Labels = std::set<std::string>;
// Compared as whole sets, so an extra label fails a row just as a missing one does.
const Labels kDevice = {"site", "line", "port", "data_id"};
const Labels kPhase = {"site", "line", "port", "data_id", "phase"};

TEST_F(MetricsTest, NamesTypesLabelsAndUnits) {
  // The message counts all differ, so two figures exported under each other's name would be
  // noticed.
  MqttFigures mqtt;
  mqtt.connected = true;
  mqtt.delivered = 40;
  mqtt.waiting = 3;
  mqtt.inflight = 1;
  mqtt.spilled = 2;
  mqtt.dropped = 4;
  mqtt.outbox = 5;
  mqtt.outboxBytes = 12288;
  mqtt.lost = 6;
  // The figures are captured by value, so the callback does not depend on the local variable.
  // Filling in the mqtt member is what brings the MQTT families into the output.
  snapshot.SetStatusSource([mqtt] {
    SiteStatus s;
    s.clock = host::ClockSync::No;
    s.clockSteps = 1;
    s.mqtt = mqtt;
    return s;
  });
  const auto seen = Render();

  const struct {
    const char* sample;
    const char* type;
    Labels labels;
    std::optional<double> value;  // of the first sample (phase A, state yes)
  } kRows[] = {
      {"korvane_device_online", "gauge", kDevice, 1.0},
      {"korvane_device_degraded", "gauge", kDevice, 0.0},
      {"korvane_requests_total", "counter", kDevice, 30.0},
      {"korvane_voltage_volts", "gauge", kPhase, kValue},
      {"korvane_line_voltage_volts",
       "gauge",
       {"site", "line", "port", "data_id", "phases"},
       kValue},
      {"korvane_active_power_watts", "gauge", kDevice, kValue * 1000},
      {"korvane_phase_active_power_watts", "gauge", kPhase, kValue * 1000},
      {"korvane_reactive_power_vars", "gauge", kDevice, kValue * 1000},
      {"korvane_phase_apparent_power_volt_amperes", "gauge", kPhase, kValue * 1000},
      {"korvane_power_factor", "gauge", kDevice, kValue},
      {"korvane_phase_power_factor", "gauge", kPhase, kValue},
      {"korvane_active_energy_joules_total", "counter", kDevice, kValue * 3.6e6},
      {"korvane_phase_active_energy_joules_total", "counter", kPhase, kValue * 3.6e6},
      {"korvane_reactive_energy_var_seconds_total", "counter", kDevice, kValue * 3.6e6},
      {"korvane_phase_reactive_energy_var_seconds_total", "counter", kPhase, kValue * 3.6e6},
      {"korvane_leakage_current_amperes", "gauge", kDevice, kValue / 1000},
      {"korvane_voltage_unbalance_ratio", "gauge", kDevice, 0.03},
      {"korvane_current_unbalance_ratio", "gauge", kDevice, 0.125},
      {"korvane_cabinet_humidity_ratio", "gauge", kDevice, 0.46},
      {"korvane_cabinet_temperature_celsius", "gauge", kDevice, kValue},
      {"korvane_discarded_bytes_total", "counter", {"site", "line", "port", "kind"}, std::nullopt},
      {"korvane_clock_synchronized", "gauge", {"site", "state"}, 0.0},
      {"korvane_clock_steps_total", "counter", {"site"}, 1.0},
      {"korvane_mqtt_connected", "gauge", {"site"}, 1.0},
      {"korvane_mqtt_delivered_messages_total", "counter", {"site"}, 40.0},
      {"korvane_mqtt_waiting_messages", "gauge", {"site"}, 3.0},
      {"korvane_mqtt_inflight_messages", "gauge", {"site"}, 1.0},
      {"korvane_mqtt_spilled_messages", "gauge", {"site"}, 2.0},
      {"korvane_mqtt_dropped_documents_total", "counter", {"site"}, 4.0},
      {"korvane_mqtt_outbox_messages", "gauge", {"site"}, 5.0},
      {"korvane_mqtt_outbox_bytes", "gauge", {"site"}, 12288.0},
      {"korvane_mqtt_lost_alarms_total", "counter", {"site"}, 6.0},
  };
  // Rows name samples and not families, so counters carry their "_total" here. The discarded bytes
  // have no expected value in the table because there is one sample per line; they are checked at
  // the end.
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.sample);
    const auto it = seen.find(row.sample);
    ASSERT_NE(it, seen.end());
    const Seen& s = it->second;
    EXPECT_EQ(s.type, row.type);
    Labels names;
    for (const auto& [name, value] : s.labels) names.insert(name);
    EXPECT_EQ(names, row.labels);
    EXPECT_EQ(s.labels.at("site"), "cab-7");
    // Tied to data_id and not to the line label, because the discarded bytes also have a line
    // label but belong to the first line as well as the second.
    if (row.labels.count("data_id")) {
      EXPECT_EQ(s.labels.at("line"), "1") << "the line's index";
      EXPECT_EQ(s.labels.at("port"), "/dev/ttyUSB1");
    }
    if (row.value) {
      EXPECT_DOUBLE_EQ(s.value, *row.value);
    }
  }

  // A sum over a family's labels means something: no total beside the
  // phases, three phases each; units and counters as the conventions say.
  std::map<std::string, size_t> phases;
  for (const auto& [name, s] : seen) {
    SCOPED_TRACE(name);
    if (s.labels.count("phase")) {
      EXPECT_NE(s.labels.at("phase"), "total");
      ++phases[name];
    }
    // Compares two truths, so it holds in both directions: a counter must end in "_total", and
    // nothing else may. The size check comes first because size() - 6 would wrap round for a
    // shorter name.
    EXPECT_EQ(s.type == "counter", name.size() > 6 && name.substr(name.size() - 6) == "_total");
    for (const char* unit : {"_percent", "kilo", "_hours"})
      EXPECT_EQ(name.find(unit), std::string::npos);
  }
  // Catches a family that lacks a phase or repeats one; the map has entries just for samples with
  // a phase label.
  for (const auto& [name, n] : phases) EXPECT_EQ(n, 3u) << name;

  std::map<std::string, double> clock;
  // The clock is exported as one sample per state, with 1 on the state that holds. ClockSync::No
  // therefore gives no = 1 and 0 for the other two.
  for (auto [it, end] = seen.equal_range("korvane_clock_synchronized"); it != end; ++it)
    clock[it->second.labels.at("state")] = it->second.value;
  EXPECT_EQ(clock, (std::map<std::string, double>{{"yes", 0.0}, {"no", 1.0}, {"unknown", 0.0}}));
  const auto lines = seen.equal_range("korvane_discarded_bytes_total");
  // One sample for each of the two lines, which also makes the std::next below valid.
  ASSERT_EQ(std::distance(lines.first, lines.second), 2);
  EXPECT_EQ(std::next(lines.first)->second.labels.at("line"), "1");
  EXPECT_EQ(std::next(lines.first)->second.value, 9.0);
}

// Without a status source (no runner, no MQTT) the clock is unknown and
// there is no MQTT family at all.
TEST_F(MetricsTest, NoMqttFamiliesWithoutMqtt) {
  const auto seen = Render();
  for (const auto& [name, s] : seen) EXPECT_NE(name.rfind("korvane_mqtt_", 0), 0u) << name;
  // The raw text is searched too, because HELP or TYPE lines of a family without samples would not
  // show among the parsed samples.
  const auto text = RenderMetrics(snapshot, "cab-7");
  EXPECT_EQ(text.find("korvane_mqtt"), std::string::npos);
  // Matches the whole line with its line end, so the value must be written as a plain 1.
  EXPECT_NE(text.find("korvane_clock_synchronized{site=\"cab-7\",state=\"unknown\"} 1\n"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::http
