// The communication figures of a run, declared once: a device's
// (CommCounters) and a line's (RtuCounters, which the transport keeps).
// Each row gives a figure's name in JSON, its words in the runner's
// summary, its Prometheus counter and the member it reads. The summary,
// the stats event, MQTT's stats, the HTTP API and /metrics all iterate
// these two tables, so a figure added here reaches every one of them.
#pragma once

#include "host/framework.h"
#include "host/rtu_transport.h"
#include "host/transport.h"

#include <json/json.h>

#include <cstdint>
#include <map>

namespace host {

// A device's figures since the runner started.
struct CommCounters {
  uint64_t requests = 0;  // exchanges begun, less those given up for a stop
  uint64_t timeouts = 0;
  uint64_t crc = 0;
  uint64_t exceptions = 0;  // exception answers, every code
  uint64_t wrongLength = 0;
  uint64_t noise = 0;
  uint64_t mismatch = 0;
  uint64_t port = 0;
  uint64_t plugin = 0;  // calls into the plug-in that threw
  uint64_t roundsCompleted = 0;
  uint64_t roundsAbandoned = 0;
  std::map<int, uint64_t> exceptionCodes;  // `exceptions` by code
};

// Where the runner's summary says a device figure.
enum class SummaryPlace : uint8_t {
  Rounds,  // in its head: "3 rounds, 2 completed, 1 abandoned"
  Count,   // "12 mismatched", always, in the table's order
  ByCode,  // after the counts: "exceptions none", "exceptions 4:2 6:1"
  IfAny,   // last, only when not 0: "1 plug-in errors"
};

struct DeviceFigure {
  const char* key;     // in the stats event and MQTT's stats; in the API too, unless apiKey
  const char* apiKey;  // the API's own older name, or nullptr
  const char* words;   // in the summary
  SummaryPlace place;
  const char* metric;  // a Prometheus counter, labelled data_id and line
  const char* help;
  uint64_t CommCounters::*member;
  // The failed exchanges it counts; None: not a kind of failure.
  TransportError counts;
};

inline constexpr DeviceFigure kDeviceFigures[] = {
    {"requests", nullptr, "requests", SummaryPlace::Count, "korvane_requests_total",
     "Modbus requests sent to the meter.", &CommCounters::requests, TransportError::None},
    {"timeouts", nullptr, "timeouts", SummaryPlace::Count, "korvane_timeouts_total",
     "Requests the meter did not answer in time.", &CommCounters::timeouts,
     TransportError::Timeout},
    {"crc", nullptr, "crc", SummaryPlace::Count, "korvane_crc_errors_total",
     "Answers with a wrong CRC.", &CommCounters::crc, TransportError::Crc},
    {"exceptions", nullptr, "exceptions", SummaryPlace::ByCode, "korvane_exceptions_total",
     "Modbus exception answers.", &CommCounters::exceptions, TransportError::Exception},
    {"wrong_length", nullptr, "wrong length", SummaryPlace::Count, "korvane_wrong_length_total",
     "Answers of the wrong length.", &CommCounters::wrongLength, TransportError::WrongLength},
    {"noise", nullptr, "noise", SummaryPlace::Count, "korvane_noise_total",
     "Input that held no Modbus frame.", &CommCounters::noise, TransportError::Noise},
    {"mismatch", nullptr, "mismatched", SummaryPlace::Count, "korvane_mismatched_total",
     "Whole frames that did not answer their request (another slave, function or echo).",
     &CommCounters::mismatch, TransportError::Mismatch},
    {"port", "port_errors", "port errors", SummaryPlace::Count, "korvane_port_errors_total",
     "Errors of the serial port.", &CommCounters::port, TransportError::Port},
    {"plugin", nullptr, "plug-in errors", SummaryPlace::IfAny, "korvane_plugin_errors_total",
     "Calls into the plug-in that threw.", &CommCounters::plugin, TransportError::None},
    {"rounds_completed", nullptr, "completed", SummaryPlace::Rounds,
     "korvane_rounds_completed_total", "Polling rounds completed.", &CommCounters::roundsCompleted,
     TransportError::None},
    {"rounds_abandoned", nullptr, "abandoned", SummaryPlace::Rounds,
     "korvane_rounds_abandoned_total", "Polling rounds abandoned.", &CommCounters::roundsAbandoned,
     TransportError::None},
};

// A line's own figures. The summary says them when bytes were discarded:
// the first row, then the others in parentheses ("1145 bytes discarded (13
// times before a request, 0 times after a failed exchange)").
struct LineFigure {
  const char* key;     // in the stats event and the API
  const char* words;   // in the summary
  const char* metric;  // a Prometheus counter, labelled line
  const char* help;
  uint64_t RtuCounters::*member;
};

inline constexpr LineFigure kLineFigures[] = {
    {"discarded_bytes", "bytes discarded", "korvane_discarded_bytes_total",
     "Bytes read on the line and thrown away.", &RtuCounters::discardedBytes},
    {"stray_inputs", "times before a request", "korvane_stray_inputs_total",
     "Requests before which input was waiting.", &RtuCounters::strayInputs},
    {"late_answers", "times after a failed exchange", "korvane_late_answers_total",
     "Failed exchanges after which bytes still came.", &RtuCounters::lateAnswers},
};

// One exchange's outcome: a request and, when it failed, the figure of its
// failure. An exchange given up for a stop counts nothing.
HOST_API void CountExchange(CommCounters& counters, const TransportResult& result);

HOST_API void Add(CommCounters& total, const CommCounters& more);
HOST_API void Add(RtuCounters& total, const RtuCounters& more);

// The figures as members of `out`. The stats event's form: every row under
// its key, the exceptions as an object by code ({"4": 2}).
HOST_API void EventFields(const CommCounters& counters, Json::Value& out);
// The API's form: the exceptions as their total, a row under its apiKey
// where it has one.
HOST_API void ApiFields(const CommCounters& counters, Json::Value& out);
HOST_API void LineFields(const RtuCounters& counters, Json::Value& out);

}  // namespace host
