// The figures of a run and what the end of it reports: the round times,
// each device's figures, the totals, the stats event and the summary.
#pragma once

#include "host/comm_figures.h"
#include "host/rtu_transport.h"

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::runner {

// Round times of completed rounds in constant memory: exact count, minimum
// and maximum, and the P-square estimate of the median (five markers;
// exact up to five rounds), from Boost.Accumulators.
class RoundTimes {
 public:
  RoundTimes();
  ~RoundTimes();
  void Add(double ms);
  uint64_t count() const { return count_; }
  double min() const { return min_; }
  double max() const { return max_; }
  double median() const;

 private:
  struct Estimator;
  std::unique_ptr<Estimator> estimator_;
  uint64_t count_ = 0;
  double min_ = 0, max_ = 0;
  double first_[5] = {};
};

// A device's figures (host/comm_figures.h) and its round times.
struct RunStats : host::CommCounters {
  RoundTimes roundMs;  // completed rounds
};

struct Line;
struct Device;
class Console;
class RoundObserver;

// {"min", "median", "max"} to a tenth of a millisecond; {} before a round.
Json::Value RoundMsFields(const RoundTimes& times);

// The stats event's figures of `s`, with the lines' counters when given.
Json::Value StatsFields(const RunStats& s, const host::RtuCounters* lines);

// A device's entry in the stats event, as the outputs get it once a minute.
Json::Value DeviceStatsFields(const Line& line, const Device& d);

// The summary's figures: "12 rounds, 11 completed, 1 abandoned; 166
// requests, ...", with the lines' clause when given.
std::string SummaryText(const RunStats& s, const host::RtuCounters* lines);

// What the run's other outputs lost or kept, for the stats event and the
// summary.
struct OutputFigures {
  bool history = false;  // a history database was asked for
  uint64_t historySaved = 0, historyFailed = 0, historyLost = 0;
  uint64_t eventsLost = 0, documentsLost = 0;
  // The MQTT output, when it ran: logins the broker took, documents and
  // alarms it acknowledged, those still queued when the stop's wait ended,
  // the messages in the outbox then, documents a full queue dropped, and
  // the messages lost (alarms a full queue lost, and what a stop could not
  // keep).
  bool mqtt = false;
  uint64_t mqttConnections = 0, mqttDelivered = 0, mqttQueued = 0, mqttOutbox = 0, mqttDropped = 0,
           mqttLost = 0;
  bool lost() const {
    return eventsLost > 0 || documentsLost > 0 || historyLost > 0 || mqttLost > 0;
  }
};

// The end of a run: the stats event, its fields to the observers, their
// OnRunEnd (the outputs stop: MQTT's wait for its broker), and the summary
// on the console with `outputs` as they are then (one line per device too
// on a site of several).
void ReportStats(const std::vector<std::unique_ptr<Line>>& lines,
                 const std::function<OutputFigures()>& outputs, Console& console,
                 const std::vector<RoundObserver*>& observers, bool stopped);

}  // namespace korvane::runner
