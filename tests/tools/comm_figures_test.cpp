// korvane-host under each kind of fault the simulated meter makes: every
// communication figure is the same in the summary, the last stats event,
// /api/devices/1/stats with /api/lines, and /metrics. The names each output
// gives a figure are written out here, apart from the runner's own table.
#include "tests/outputs/mqtt_broker.h"
#include "tests/support/rule_tables.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

// A figure by its stats-event name; "exceptions" is their total.
using Figures = std::map<std::string, uint64_t>;
using Codes = std::map<std::string, uint64_t>;  // exceptions by code

// What an output says: the figures, and the exceptions by code where it
// has them.
struct Seen {
  Figures figures;
  std::optional<Codes> codes;
};

uint64_t Number(const std::string& text) { return text.empty() ? 0 : std::stoull(text); }

// The summary line: "korvane-host: 12 rounds, 0 completed, 12 abandoned; 44
// requests, 2 retries, ...; 1145 bytes discarded (13 times before a
// request, 0 times after a failed exchange)".
Seen FromSummary(const std::string& out) {
  static const std::regex kSummary(
      "korvane-host: \\d+ rounds?, (\\d+) completed, (\\d+) abandoned; (\\d+) requests, (\\d+) "
      "retries, (\\d+) timeouts, (\\d+) crc, (\\d+) wrong length, (\\d+) noise, (\\d+) "
      "mismatched, (\\d+) port errors, exceptions( none|(?: \\d+:\\d+)+)(?:, (\\d+) plug-in "
      "errors)?(?:; (\\d+) bytes discarded \\((\\d+) times before a request, (\\d+) times after a "
      "failed exchange\\))?(?:;.*)?");
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kSummary)) continue;
    Seen s;
    const char* keys[] = {"rounds_completed", "rounds_abandoned",
                          "requests",         "retries",
                          "timeouts",         "crc",
                          "wrong_length",     "noise",
                          "mismatch",         "port"};
    for (size_t i = 0; i < std::size(keys); ++i) s.figures[keys[i]] = Number(m[i + 1]);
    s.codes.emplace();
    s.figures["exceptions"] = 0;
    const std::string codes = m[11];
    static const std::regex kCode(" (\\d+):(\\d+)");
    for (auto it = std::sregex_iterator(codes.begin(), codes.end(), kCode);
         it != std::sregex_iterator(); ++it) {
      (*s.codes)[(*it)[1]] = Number((*it)[2]);
      s.figures["exceptions"] += Number((*it)[2]);
    }
    s.figures["plugin"] = Number(m[12]);
    // Said only when bytes were discarded, and then none is 0.
    s.figures["discarded_bytes"] = Number(m[13]);
    s.figures["stray_inputs"] = Number(m[14]);
    s.figures["late_answers"] = Number(m[15]);
    return s;
  }
  ADD_FAILURE() << "no summary in:\n" << out;
  return {};
}

Seen FromStatsEvent(const Json::Value& e) {
  Seen s;
  for (const char* key : {"requests", "retries", "timeouts", "crc", "wrong_length", "noise",
                          "mismatch", "port", "plugin", "rounds_completed", "rounds_abandoned",
                          "discarded_bytes", "stray_inputs", "late_answers"})
    s.figures[key] = e[key].asUInt64();
  s.codes.emplace();
  s.figures["exceptions"] = 0;
  for (const std::string& code : e["exceptions"].getMemberNames()) {
    (*s.codes)[code] = e["exceptions"][code].asUInt64();
    s.figures["exceptions"] += e["exceptions"][code].asUInt64();
  }
  return s;
}

// /api/devices/1/stats (the port's errors are its "port_errors") and the
// line's figures from /api/lines.
Seen FromApi(const Json::Value& stats, const Json::Value& lines) {
  Seen s;
  for (const char* key : {"requests", "retries", "timeouts", "crc", "exceptions", "wrong_length",
                          "noise", "mismatch", "plugin", "rounds_completed", "rounds_abandoned"})
    s.figures[key] = stats[key].asUInt64();
  s.figures["port"] = stats["port_errors"].asUInt64();
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "serial");
  for (const char* key : {"discarded_bytes", "stray_inputs", "late_answers"})
    s.figures[key] = lines[0]["figures"][key].asUInt64();
  return s;
}

// The families as parse_metrics.py gives them (a counter's without "_total").
Seen FromMetrics(const Json::Value& families) {
  static const std::map<std::string, std::string> kMetric = {
      {"korvane_requests_total", "requests"},
      {"korvane_retries_total", "retries"},
      {"korvane_timeouts_total", "timeouts"},
      {"korvane_crc_errors_total", "crc"},
      {"korvane_exceptions_total", "exceptions"},
      {"korvane_wrong_length_total", "wrong_length"},
      {"korvane_noise_total", "noise"},
      {"korvane_mismatched_total", "mismatch"},
      {"korvane_port_errors_total", "port"},
      {"korvane_plugin_errors_total", "plugin"},
      {"korvane_rounds_completed_total", "rounds_completed"},
      {"korvane_rounds_abandoned_total", "rounds_abandoned"},
      {"korvane_discarded_bytes_total", "discarded_bytes"},
      {"korvane_stray_inputs_total", "stray_inputs"},
      {"korvane_late_answers_total", "late_answers"},
  };
  Seen s;
  for (const auto& [metric, key] : kMetric) {
    const Json::Value& family = families[metric.substr(0, metric.size() - 6)];
    EXPECT_EQ(family["type"], "counter") << metric;
    EXPECT_EQ(family["samples"].size(), 1u) << metric;
    for (const Json::Value& sample : family["samples"]) {
      EXPECT_EQ(sample[1]["line"], "0") << metric;
      EXPECT_EQ(sample[1]["port"], "simulator") << metric;
      // A line's own figures say its kind too.
      if (key == "discarded_bytes" || key == "stray_inputs" || key == "late_answers") {
        EXPECT_EQ(sample[1]["kind"], "serial") << metric;
      }
      if (sample[0] == metric) s.figures[key] = static_cast<uint64_t>(sample[2].asDouble());
    }
  }
  return s;
}

struct FaultCase {
  const char* name;
  const char* faults;               // --faults
  std::vector<std::string> more;    // further options
  std::vector<const char*> raised;  // figures the faults must have raised
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name << " (--faults " << c.faults << ")";
}

class CommFigures : public ::testing::TestWithParam<FaultCase> {
 protected:
  // What the runner's page says once `rounds` rounds are in it: read until
  // two reads of the device's figures around the others agree.
  void ReadPage(int port, uint64_t rounds) {
    httplib::Client page("127.0.0.1", port);
    auto get = [&page](const char* path) {
      auto r = page.Get(path);
      return r && r->status == 200 ? r->body : std::string();
    };
    auto roundsIn = [](const Json::Value& stats) {
      return stats["rounds_completed"].asUInt64() + stats["rounds_abandoned"].asUInt64();
    };
    ASSERT_TRUE(PollUntil(
        [&] {
          const std::string body = get("/api/devices/1/stats");
          return !body.empty() && roundsIn(ParseJson(body)) >= rounds;
        },
        30s));
    for (;;) {
      const Json::Value before = ParseJson(get("/api/devices/1/stats"));
      lines = ParseJson(get("/api/lines"));
      metricsText = get("/metrics");
      stats = ParseJson(get("/api/devices/1/stats"));
      if (before == stats) break;
    }
  }

  Json::Value stats, lines;
  std::string metricsText;
};

TEST_P(CommFigures, EveryOutputGivesTheSameFigures) {
  const FaultCase& c = GetParam();
  // A round between the page's reads and the stop would leave the page a
  // round behind: the run is then made again (a loaded machine may need several).
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    TempDir dir;
    PortHold hold;
    const int port = hold.port();
    hold.Release();
    // Rounds of at most about 200 ms at this speed: the page is read and
    // the stop sent between two of them.
    std::vector<std::string> args = {"--interval", "0.5",
                                     "--baud",     "115200",
                                     "--timeout",  "100",
                                     "--faults",   c.faults,
                                     "--seed",     "3",
                                     "--events",   dir.File("events.jsonl"),
                                     "--http",     "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), c.more.begin(), c.more.end());
    ChildProcess host(BuiltProgram("korvane-host"), args);
    ReadPage(port, 4);
    if (HasFatalFailure()) return;
    host.Signal(SIGTERM);
    const int rc = host.Wait();
    ASSERT_TRUE(rc == 0 || rc == 3 || rc == 4) << rc << host.Stderr();

    Json::Value last;
    std::ifstream events(dir.File("events.jsonl"));
    for (std::string line; std::getline(events, line);) last = ParseJson(line);
    ASSERT_EQ(last["event"], "stats");
    const Seen event = FromStatsEvent(last);
    if (event.figures.at("rounds_completed") + event.figures.at("rounds_abandoned") !=
            stats["rounds_completed"].asUInt64() + stats["rounds_abandoned"].asUInt64() &&
        attempt < 6)
      continue;

    dir.Write("metrics.txt", metricsText);
    ChildProcess parser("/usr/bin/python3", {KORVANE_PARSE_METRICS, dir.File("metrics.txt")});
    ASSERT_EQ(parser.Wait(), 0) << parser.Stderr();
    const Seen summary = FromSummary(host.Stdout());
    const Seen api = FromApi(stats, lines);
    const Seen metrics = FromMetrics(ParseJson(parser.Stdout()));
    EXPECT_EQ(summary.figures, event.figures) << "the summary";
    EXPECT_EQ(api.figures, event.figures) << "the API";
    EXPECT_EQ(metrics.figures, event.figures) << "/metrics";
    EXPECT_EQ(summary.codes, event.codes) << "the exceptions by code";
    for (const char* figure : c.raised) EXPECT_GT(event.figures.at(figure), 0u) << figure;
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CommFigures,
    ::testing::Values(FaultCase{"noanswer", "noanswer=0.2", {}, {"timeouts", "retries"}},
                      FaultCase{"crc", "crc=0.2", {}, {"crc", "retries"}},
                      FaultCase{"exception", "exception=0.2", {}, {"exceptions"}},
                      FaultCase{"short", "short=0.2", {}, {"wrong_length", "retries"}},
                      FaultCase{"slave", "slave=0.2", {}, {"mismatch", "retries"}},
                      // The write after the first round is answered with another echo.
                      FaultCase{"echo", "echo=1", {"--write", "40=1234"}, {"mismatch"}},
                      FaultCase{
                          "duplicate", "duplicate=0.3", {}, {"stray_inputs", "discarded_bytes"}},
                      // The answer comes 150 ms after the request, within the settle. Each
                      // late answer costs the settle time: not tried again, a round stays
                      // short enough for the stop to come between two.
                      FaultCase{"late",
                                "late=0.2",
                                {"--settle", "200", "--retries", "0"},
                                {"timeouts", "late_answers"}},
                      FaultCase{"every kind",
                                "noanswer=0.01,crc=0.01,exception=0.01,short=0.01,slave=0.01,"
                                "duplicate=0.01,late=0.01",
                                {},
                                {"requests", "rounds_completed"}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

}  // namespace
}  // namespace korvane::test
