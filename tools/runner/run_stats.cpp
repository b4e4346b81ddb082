/*
 * Turns the figures gathered during a run into the stats event and the console summary. RoundTimes
 * collects round durations; ReportStats adds up the devices' figures and the lines' counters,
 * emits the event, tells the observers that the run has ended and then prints the summary. Event
 * and summary share the same totals and the same rounded round times, so they agree. The texts are
 * built from the tables kDeviceFigures and kLineFigures, whose order is the order of the words.
 */
#include "tools/runner/run_stats.h"

#include "tools/runner/console.h"
#include "tools/runner/round_observer.h"
#include "tools/runner/site_lines.h"

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/median.hpp>
#include <boost/accumulators/statistics/stats.hpp>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace korvane::runner {

// Boost's P-square quantile estimates the median from a fixed set of markers, so memory does not
// grow with the number of rounds.
struct RoundTimes::Estimator {
  boost::accumulators::accumulator_set<double,
                                       boost::accumulators::stats<boost::accumulators::tag::median(
                                           boost::accumulators::with_p_square_quantile)>>
      acc;
};

RoundTimes::RoundTimes() : estimator_(std::make_unique<Estimator>()) {}
// Defined here, where Estimator is complete, because the unique_ptr needs its full type to delete
// it.
RoundTimes::~RoundTimes() = default;

void RoundTimes::Add(double ms) {
  // The first five values are also kept as they are, for the exact median of a short run.
  if (count_ < 5) first_[count_] = ms;
  // The first value sets both limits; compared with a starting value instead, the minimum could
  // stay at a number that was never measured.
  min_ = count_ == 0 ? ms : std::min(min_, ms);
  max_ = count_ == 0 ? ms : std::max(max_, ms);
  ++count_;
  estimator_->acc(ms);
}

// Exact for up to five rounds and an estimate from the sixth on; 0 when there was none, so callers
// test count() first.
double RoundTimes::median() const {
  if (count_ == 0) return 0;
  if (count_ <= 5) {
    // The estimator's markers are the values themselves until then.
    double v[5];
    std::copy(first_, first_ + count_, v);
    std::sort(v, v + count_);
    const size_t n = static_cast<size_t>(count_);
    // An even count takes the mean of the two middle values: 9, 3, 5 and 7 sort to 3, 5, 7, 9 and
    // give (5 + 7) / 2 = 6.
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
  }
  return boost::accumulators::median(estimator_->acc);
}

// Without a round the object stays empty, so a reader must not expect min, median or max in it.
Json::Value RoundMsFields(const RoundTimes& times) {
  Json::Value ms(Json::objectValue);
  if (times.count() > 0) {
    // Keeps one decimal: 12.34 becomes 123.4, rounds to 123 and ends as 12.3.
    auto round1 = [](double v) { return std::round(v * 10.0) / 10.0; };
    ms["min"] = round1(times.min());
    ms["median"] = round1(times.median());
    ms["max"] = round1(times.max());
  }
  return ms;
}

Json::Value StatsFields(const RunStats& s, const host::RtuCounters* c) {
  Json::Value f(Json::objectValue);
  host::EventFields(s, f);
  if (c) host::LineFields(*c, f);
  return f;
}

Json::Value DeviceStatsFields(const Line& line, const Device& d) {
  // No line counters here: they belong to the line, and devices that share it would each report
  // the same bytes.
  Json::Value one = StatsFields(d.stats, nullptr);
  one["data_id"] = d.entry.dataId;
  one["line"] = static_cast<Json::UInt64>(line.index);
  one["online"] = d.state == MeterState::Online;
  one["health"] = HealthName(d.health.health());
  one["round_ms"] = RoundMsFields(d.stats.roundMs);
  return one;
}

namespace {

// "; 1145 bytes discarded (13 times before a request, 0 times after a
// failed exchange)" when the lines discarded any bytes.
std::string LineClause(const host::RtuCounters& c) {
  // The table's first entry is the total and decides whether the clause appears at all; the
  // entries after it are the parts in the brackets.
  const host::LineFigure* f = std::begin(host::kLineFigures);
  if (c.*f->member == 0) return "";
  std::string text = "; " + std::to_string(c.*f->member) + " " + f->words + " (";
  for (++f; f != std::end(host::kLineFigures); ++f)
    text += std::to_string(c.*f->member) + " " + f->words +
            (f + 1 == std::end(host::kLineFigures) ? ")" : ", ");
  return text;
}

}  // namespace

// Each figure's place in the table decides which part of the text it joins, and the parts are put
// together at the end, whatever the order in which places follow each other. The number of rounds
// is not stored but is the sum of the Rounds figures: 8 of one kind and 2 of another give 10
// rounds. A null `c` leaves the line clause out.
std::string SummaryText(const RunStats& s, const host::RtuCounters* c) {
  using host::SummaryPlace;
  uint64_t rounds = 0;
  std::string head, counts, byCode, ifAny;
  for (const host::DeviceFigure& f : host::kDeviceFigures) {
    const std::string n = std::to_string(s.*f.member);
    switch (f.place) {
      case SummaryPlace::Rounds:
        rounds += s.*f.member;
        head += ", " + n + " " + f.words;
        break;
      case SummaryPlace::Count:
        counts += (counts.empty() ? "" : ", ") + n + " " + f.words;
        break;
      case SummaryPlace::ByCode:
        // With no exception codes the text says "none"; otherwise each code is followed by its
        // count, so code 2 with a count of 5 reads " 2:5".
        byCode += std::string(", ") + f.words + (s.exceptionCodes.empty() ? " none" : "");
        for (const auto& [code, k] : s.exceptionCodes)
          byCode += " " + std::to_string(code) + ":" + std::to_string(k);
        break;
      case SummaryPlace::IfAny:
        // Figures of this kind are left out while they are zero, which keeps an ordinary summary
        // short.
        if (s.*f.member > 0) ifAny += ", " + n + " " + f.words;
        break;
    }
  }
  return Count(rounds, "round") + head + "; " + counts + byCode + ifAny +
         (c ? LineClause(*c) : std::string());
}

namespace {

// The figures of every device together, and the lines' transport counters.
void Totals(const Lines& lines, RunStats& total, host::RtuCounters& counters) {
  // Adds to what the caller passes in, so both sums must start out empty. A line without a
  // transport still counts its devices.
  for (const auto& line : lines) {
    if (line->transport) host::Add(counters, line->transport->counters());
    for (const auto& d : line->devices) host::Add(total, d->stats);
  }
}

// The stats event's fields: the totals, the outputs' figures, the round
// times of a site of one device (a site of several gives them per device)
// and each device's entry.
Json::Value StatsEvent(const Lines& lines, const RunStats& total, const host::RtuCounters& counters,
                       const OutputFigures& outputs, const RoundTimes& times) {
  // The first line stands for the others: with no transport there, the event has no line counters.
  const bool anyLine = !lines.empty() && lines[0]->transport;
  Json::Value f = StatsFields(total, anyLine ? &counters : nullptr);
  // The history fields appear only in a run that keeps a history, so zeros there mean that nothing
  // was saved, not that there was no history.
  if (outputs.history) {
    f["history_saved"] = static_cast<Json::UInt64>(outputs.historySaved);
    f["history_failed"] = static_cast<Json::UInt64>(outputs.historyFailed);
    f["history_lost"] = static_cast<Json::UInt64>(outputs.historyLost);
  }
  f["events_lost"] = static_cast<Json::UInt64>(outputs.eventsLost);
  f["dump_lost"] = static_cast<Json::UInt64>(outputs.documentsLost);
  f["round_ms"] = RoundMsFields(times);
  f["devices"] = Json::Value(Json::arrayValue);
  for (const auto& line : lines)
    for (const auto& d : line->devices) f["devices"].append(DeviceStatsFields(*line, *d));
  return f;
}

std::string Summary(const RunStats& total, const host::RtuCounters& counters,
                    const OutputFigures& outputs, const RoundTimes& times, const Json::Value& ms) {
  std::string text = "korvane-host: " + SummaryText(total, &counters);
  if (outputs.history)
    text += "; history " + std::to_string(outputs.historySaved) + " saved, " +
            std::to_string(outputs.historyFailed) + " failed attempts, " +
            std::to_string(outputs.historyLost) + " lost";
  if (outputs.mqtt)
    text += "; mqtt " + std::to_string(outputs.mqttConnections) + " connection" +
            (outputs.mqttConnections == 1 ? "" : "s") + ", " +
            std::to_string(outputs.mqttDelivered) + " delivered, " +
            std::to_string(outputs.mqttQueued) + " queued at the stop, " +
            std::to_string(outputs.mqttOutbox) + " in the outbox, " +
            std::to_string(outputs.mqttDropped) + " dropped, " + std::to_string(outputs.mqttLost) +
            " lost";
  if (outputs.lost()) {
    text += "; output lost: " + std::to_string(outputs.eventsLost) + " event lines, " +
            std::to_string(outputs.documentsLost) + " documents, " +
            std::to_string(outputs.historyLost) + " history records";
    if (outputs.mqttLost > 0) text += ", " + std::to_string(outputs.mqttLost) + " MQTT messages";
  }
  // `ms` holds the event's rounded figures and is empty without a round, so the count is tested
  // before they are read.
  if (times.count() > 0)
    text += "; round time min " + Fixed(ms["min"].asDouble(), 1) + " ms, median " +
            Fixed(ms["median"].asDouble(), 1) + " ms, max " + Fixed(ms["max"].asDouble(), 1) +
            " ms";
  return text;
}

std::string DeviceSummary(const Line& line, const Device& d) {
  std::string one = "korvane-host: device " + std::to_string(d.entry.dataId) + " (line " +
                    std::to_string(line.index) + ", " +
                    (d.state == MeterState::Online ? "online" : "offline") + ", " +
                    HealthName(d.health.health()) + "): " + SummaryText(d.stats, nullptr);
  const Json::Value ms = RoundMsFields(d.stats.roundMs);
  // The same test as in Summary: without a round there is no median to read.
  if (d.stats.roundMs.count() > 0)
    one += "; round time median " + Fixed(ms["median"].asDouble(), 1) + " ms";
  return one;
}

}  // namespace

void ReportStats(const Lines& lines, const std::function<OutputFigures()>& outputFigures,
                 Console& console, const std::vector<RoundObserver*>& observers, bool stopped) {
  host::RtuCounters counters;
  RunStats total;
  Totals(lines, total, counters);
  static const RoundTimes kNone;
  // A site of several devices uses the empty kNone, which leaves the common round times out of
  // both event and summary. Otherwise the first line and its first device must exist.
  const RoundTimes& times = console.several() ? kNone : lines[0]->devices[0]->stats.roundMs;
  const Json::Value f = StatsEvent(lines, total, counters, outputFigures(), times);
  console.Emit("stats", f);
  for (RoundObserver* o : observers) o->OnStats(f);
  for (RoundObserver* o : observers) o->OnRunEnd();
  // Asked for again after OnRunEnd, so the summary counts what the outputs still delivered or lost
  // while they finished. The event was sent with the earlier figures.
  const OutputFigures outputs = outputFigures();

  // The summary always goes to the console, beside whatever the event log has;
  // after Ctrl-C at a terminal, on a line of its own rather than after "^C".
  if (stopped && ::isatty(STDOUT_FILENO)) console.Say("", true);
  console.Say(Summary(total, counters, outputs, times, f["round_ms"]), true, Level::Notice);
  // With a single device the summary already says it all.
  if (!console.several()) return;
  for (const auto& line : lines)
    for (const auto& d : line->devices) console.Say(DeviceSummary(*line, *d), true);
}

}  // namespace korvane::runner
