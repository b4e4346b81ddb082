#include "tools/runner/line_loop.h"

#include "acquisition/record.h"
#include "host/comm_figures.h"
#include "tools/common/cli.h"
#include "tools/common/document.h"
#include "tools/runner/device_timing.h"
#include "tools/runner/plugin_loader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <optional>
#include <thread>

namespace korvane::runner {

namespace {

// How often a device's figures go to the outputs (and once more at the end).
constexpr std::chrono::seconds kStatsPeriod{60};

// Whether nothing at all came from the meter for a try: no byte within the
// timeout, and none later either, or a port that failed. An answer still
// incomplete at the deadline is a timeout too, but the meter was talking;
// so is any broken answer. The transport says which timeout it was only in
// its words.
bool NothingCame(const host::TransportResult& r) {
  if (r.error == host::TransportError::Port) return true;
  return r.error == host::TransportError::Timeout &&
         r.detail.find("no answer within") != std::string::npos &&
         r.detail.find("bytes came after") == std::string::npos;
}

std::string MeterPrefix(bool several, uint32_t dataId) {
  return several ? "[meter " + std::to_string(dataId) + "] " : "[meter] ";
}

}  // namespace

void LineLoop::Loop(Line& line) {
  const auto probe = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(site_.offlineProbeSeconds));
  for (uint64_t round = 1; options_.rounds == 0 || round <= options_.rounds; ++round) {
    const auto start = Clock::now();
    for (auto& device : line.devices) {
      Device& d = *device;
      const auto begun = Clock::now();
      // An offline meter sharing its line is asked again only every
      // offline_probe_s; alone on its line it keeps the interval.
      const bool shared = line.devices.size() > 1;
      if (shared && d.state == MeterState::Offline && begun < d.nextProbe) continue;
      CheckClock(line, d);
      const bool completed = RunRound(line, d);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
      ReportRound(line, d, round, completed, ms);
      if (completed) {
        if (options_.dump) DumpDocument(line, d);
        if (d.writeTarget && !d.writeDone) WriteRegister(line, d);
      }
      if (d.state == MeterState::Offline) d.nextProbe = begun + probe;
      if (stop_.load() || line.retire.load()) return;
    }
    NoteSlowRound(line, start);
    if (options_.rounds != 0 && round == options_.rounds) break;
    if (!WaitForNextRound(line, start)) break;
  }
}

// One wait until the line's next round is due; a control call posted
// meanwhile is carried out at once, and a stop ends the wait at once (the
// stop watcher wakes the queue).
bool LineLoop::WaitForNextRound(Line& line, Clock::time_point start) {
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(site_.intervalSeconds));
  for (;;) {
    line.controls.RunAll();
    // A control call may have issued a request: it goes out now, between
    // rounds; a device whose round just failed waits for its next round.
    for (auto& d : line.devices) {
      if (!d->roundFailure.empty()) continue;
      while (!stop_.load() && d->modbus->PendingRequest())
        if (!Exchange(line, *d)) break;
    }
    if (stop_.load() || line.retire.load()) return false;
    if (Clock::now() >= deadline) return true;
    line.controls.WaitUntil(deadline);
  }
}

// A device's complete round; it ends at the first request whose every try
// failed, so a meter that does not answer costs its line one timeout per
// try.
bool LineLoop::RunRound(Line& line, Device& d) {
  d.roundFailure.clear();
  d.roundRequests = d.stats.requests;
  d.roundRetries = d.stats.retries;
  d.roundTries = 0;
  d.roundHeard = false;
  const uint32_t dataId = d.entry.dataId;
  const uint64_t before = line.controller->Publications(dataId);
  if (Guarded(d, "RefreshStatus", [&] { d.modbus->RefreshStatus(); })) {
    while (d.modbus->PendingRequest())
      if (!Exchange(line, d)) break;
  }
  const bool completed = line.controller->Publications(dataId) > before;
  if (!completed && d.roundFailure.empty()) d.roundFailure = "the device issued no further request";
  return completed;
}

// The one place where a device and the line meet: first the control calls
// posted since the last exchange, then the device's pending request, if any,
// on the device's own timing and with its retries.
bool LineLoop::Exchange(Line& line, Device& d) {
  line.controls.RunAll();
  if (!d.modbus->PendingRequest()) return true;
  d.exchangeFailed = false;
  line.current = &d;
  if (line.timed != &d) {
    UseDeviceTiming(*line.transport, d.timing);
    line.timed = &d;
  }
  line.heartbeat.Beat();
  const bool ran =
      Guarded(d, "process_payload", [&] { line.driver->Step(*d.modbus, d.timing.retries); });
  line.heartbeat.ExchangeEnded();
  return ran && !d.exchangeFailed;
}

bool LineLoop::Guarded(Device& d, const char* what, const std::function<void()>& call) {
  std::string why;
  if (CatchAll(call, why)) return true;
  ++d.stats.plugin;
  d.roundFailure = std::string(what) + " threw: " + why;
  Json::Value f(Json::objectValue);
  f["data_id"] = d.entry.dataId;
  f["kind"] = "plugin";
  f["detail"] = d.roundFailure;
  console_.Emit("error", f);
  console_.Say("korvane-host: device " + std::to_string(d.entry.dataId) + ": " + d.roundFailure,
               false, Level::Error);
  return false;
}

// Every try is counted and, when it failed, reported; only the last try of
// a request ends the device's round.
void LineLoop::OnExchange(Line& line, const host::Exchange& ex) {
  if (line.current == nullptr) return;
  line.heartbeat.Beat();  // the next try, if any, has its own time
  Device& d = *line.current;
  host::CountExchange(d.stats, ex.result, ex.attempt);
  // Not a fault of the line: the exchange was given up for the stop.
  if (ex.result.error == host::TransportError::Stopped) {
    d.exchangeFailed = true;
    d.roundFailure = ex.result.detail;
    return;
  }
  ++d.roundTries;
  d.roundHeard = d.roundHeard || !NothingCame(ex.result);
  if (ex.result.ok()) {
    d.lastAnswer = std::chrono::system_clock::now();
    return;
  }
  if (!ex.retried) {
    d.exchangeFailed = true;
    d.roundFailure = ex.result.detail;
    if (ex.attempt > 1) d.roundFailure += " (" + std::to_string(ex.attempt) + " tries)";
  }
  // A request that did not go out for a port already said to be down: the
  // port's own report says it, once.
  if (ex.result.error == host::TransportError::Port && !ex.result.sent && line.portDown.load())
    return;
  Json::Value f = DeviceFields(line.index, d.entry.dataId);
  f["kind"] = host::TransportErrorName(ex.result.error);
  f["start"] = ex.request.start;
  f["count"] = ex.request.count;
  f["detail"] = ex.result.detail;
  f["try"] = ex.attempt;
  f["retried"] = ex.retried;
  if (ex.result.error == host::TransportError::Exception) f["code"] = ex.result.exceptionCode;
  console_.Emit("error", f);
}

void LineLoop::ReportRound(Line& line, Device& d, uint64_t round, bool completed, double ms) {
  if (console_.events().Wants("round")) {
    Json::Value f = DeviceFields(line.index, d.entry.dataId);
    f["round"] = static_cast<Json::UInt64>(round);
    f["ms"] = std::round(ms * 10.0) / 10.0;
    f["completed"] = completed;
    f["clock_stepped"] = d.clockStepped;
    console_.Emit("round", f);
  }
  if (completed) {
    ++d.stats.roundsCompleted;
    d.stats.roundMs.Add(ms);
  } else {
    ++d.stats.roundsAbandoned;
  }
  SayRound(line, d, round, completed, ms);
  if (!observers_.empty()) TellObservers(line, d, completed, ms);
  ReportOnline(line, d, completed);
  ReportHealth(line, d, completed);
  if (!observers_.empty()) ReportDeviceStats(line, d);
  NoteNoAnswer(line, d);
}

void LineLoop::SayRound(Line& line, const Device& d, uint64_t round, bool completed, double ms) {
  // The state changes only; and a round lost to a port said to be down is
  // not said each time.
  if (options_.service || (!completed && line.portDown.load())) {
    console_.DrainDevice();
    return;
  }
  const uint32_t dataId = d.entry.dataId;
  const host::Publication p = line.controller->LastPublication(dataId);
  std::optional<RoundSeen> seen;
  if (completed && p.data.size() == sizeof(KORVANE_Data_t))
    seen = RoundSeen{&p.data, line.controller->ActiveAlarms(dataId)};
  console_.Say(
      RoundLine(round, dataId, console_.several(), seen ? &*seen : nullptr, ms, d.roundFailure),
      true);
}

// The device's document goes to the observers only when one of them wants
// it: writing it out costs far more than the round's own work. They get the
// device's own (code 803) rather than its text (code 801), which they would
// have to parse back; it is read here, on the device's thread.
void LineLoop::TellObservers(Line& line, Device& d, bool completed, double ms) {
  const uint32_t dataId = d.entry.dataId;
  const Json::Value* document = nullptr;
  std::string why;
  RoundFacts facts;
  host::Publication publication;
  if (completed) {
    publication = line.controller->LastPublication(dataId);
    if (publication.data.size() == sizeof(KORVANE_Data_t)) facts.record = &publication.data;
    facts.answered = d.lastAnswer;
  }
  facts.clockStepped = d.clockStepped;
  bool wanted = false;
  for (RoundObserver* o : observers_) wanted = wanted || o->wantsDocument(dataId, facts);
  if (completed && wanted)
    Guarded(d, "DeviceIoControl 803", [&] { document = cli::DocumentAddress(*d.modbus, why); });
  // The line's figures first: whoever sees the device's round sees them too.
  for (RoundObserver* o : observers_) {
    o->OnLineFigures(line.index, line.transport->counters());
    o->OnDeviceRound(dataId, line.index, completed, document, d.stats, ms, facts);
  }
}

// Online at the first completed round; offline after offline_after rounds
// in a row in which the meter sent nothing at all. A round in which it
// talked, however badly, ends such a run: the line is noisy, the meter is
// there (its health says how well it answers).
void LineLoop::ReportOnline(Line& line, Device& d, bool completed) {
  const std::string meter = MeterPrefix(console_.several(), d.entry.dataId);
  const bool silent = !completed && d.roundTries > 0 && !d.roundHeard;
  bool changed = false;
  if (completed) {
    d.silentRounds = 0;
    if (d.state != MeterState::Online) {
      d.state = MeterState::Online;
      changed = true;
      console_.Emit("online", DeviceFields(line.index, d.entry.dataId));
      console_.Say(meter + "online", true, Level::Notice);
    }
  } else if (!silent) {
    d.silentRounds = 0;
  } else if (++d.silentRounds >= site_.offlineAfter && d.state != MeterState::Offline) {
    d.state = MeterState::Offline;
    changed = true;
    console_.Emit("offline", DeviceFields(line.index, d.entry.dataId));
    console_.Say(meter + "offline: " + Count(d.silentRounds, "round") + " without an answer", true,
                 Level::Warning);
  }
  if (changed)
    for (RoundObserver* o : observers_)
      o->OnOnline(d.entry.dataId, line.index, d.state == MeterState::Online);
}

// The round goes to the health rule; a change is an event and a console
// line, and the observers hear of it (and of the health after the first
// round, so that a retained state exists from the start).
void LineLoop::ReportHealth(Line& line, Device& d, bool completed) {
  const RoundOutcome round{completed, d.stats.requests - d.roundRequests,
                           d.stats.retries - d.roundRetries};
  const bool changed = d.health.Take(round);
  if (!changed && d.healthTold) return;  // the reason is made only when it is said
  const std::string reason = d.health.Reason();
  if (changed) {
    const bool degraded = d.health.health() == Health::Degraded;
    Json::Value f = DeviceFields(line.index, d.entry.dataId);
    f["health"] = HealthName(d.health.health());
    f["reason"] = reason;
    console_.Emit("health", f);
    const std::string meter = MeterPrefix(console_.several(), d.entry.dataId);
    console_.Say(meter + (degraded ? "degraded: " + reason : "ok again: " + reason), true);
  }
  d.healthTold = true;
  for (RoundObserver* o : observers_)
    o->OnHealth(d.entry.dataId, line.index, d.health.health() == Health::Degraded, reason);
}

void LineLoop::ReportDeviceStats(Line& line, Device& d) {
  const auto now = Clock::now();
  if (d.nextStats == Clock::time_point{}) d.nextStats = now + kStatsPeriod;
  if (now < d.nextStats) return;
  d.nextStats = now + kStatsPeriod;
  const Json::Value fields = DeviceStatsFields(line, d);
  for (RoundObserver* o : observers_) o->OnDeviceStats(d.entry.dataId, line.index, fields);
}

// A step of the wall clock since the device's last round marks its round;
// the first round of any device after the step reports it, once.
void LineLoop::CheckClock(Line& line, Device& d) {
  const host::ClockStepWatch::Check step = clock_.RoundStarts(d.entry.dataId);
  d.clockStepped = step.stepped;
  if (!step.report) return;
  Json::Value f = DeviceFields(line.index, d.entry.dataId);
  f["step_ms"] = static_cast<Json::Int64>(step.stepMs);
  console_.Emit("clock_step", f);
  const int64_t ms = step.stepMs < 0 ? -step.stepMs : step.stepMs;
  console_.Say("korvane-host: the wall clock stepped " + std::to_string(ms) + " ms " +
                   (step.stepMs < 0 ? "back" : "forward") +
                   " since the last round; the times of the rounds jump there (clock " +
                   ClockSyncWords(clock_.Sync()) + ")",
               false, Level::Warning);
}

// Once, after the first round in which the meter answered nothing at all:
// what to check, and how to read the requests' "start/count".
void LineLoop::NoteNoAnswer(Line& line, Device& d) {
  const RunStats& s = d.stats;
  if (d.noAnswerNoted || s.roundsCompleted > 0 || s.requests == 0 || s.timeouts < s.requests)
    return;
  d.noAnswerNoted = true;
  if (line.entry.address.tcp()) {
    console_.Say("korvane-host: device " + std::to_string(d.entry.dataId) +
                     ": no answer at all from slave " +
                     std::to_string(int{d.modbus->slaveAddress}) + " through " + line.portText +
                     ". Check the slave address (--slave; the unit id on Modbus TCP), that the " +
                     (line.entry.address.kind == host::LineKind::ModbusTcp ? "gateway"
                                                                           : "device server") +
                     "'s serial line matches the meter's speed and parity, and its wiring "
                     "(RS-485 A and B, ground). In \"read 256/84\", 256 is the first register "
                     "asked for and 84 the number of registers.",
                 false);
    return;
  }
  console_.Say(
      "korvane-host: device " + std::to_string(d.entry.dataId) + ": no answer at all from slave " +
          std::to_string(int{d.modbus->slaveAddress}) + " on " + line.portText + " (" +
          cli::LineText(line.baud, line.entry.parity, 8, line.entry.stopBits) +
          "). Check the slave address (--slave), the line speed (--baud) and parity "
          "(--parity) against the meter's settings, the wiring (RS-485 A and B, ground), and "
          "that the port is the meter's. In \"read 256/84\", 256 is the first register "
          "asked for and 84 the number of registers.",
      false);
}

// Once a run: rounds that take longer than the period follow each other
// without a pause.
void LineLoop::NoteSlowRound(Line& line, Clock::time_point start) {
  if (line.slowNoted || site_.intervalSeconds <= 0) return;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (ms <= site_.intervalSeconds * 1000.0) return;
  line.slowNoted = true;
  console_.Say("korvane-host: " + line.portText + ": a round took " + Fixed(ms, 0) +
                   " ms, longer than the interval of " + Fixed(site_.intervalSeconds * 1000.0, 0) +
                   " ms; rounds follow each other without a pause (said once)",
               false);
}

}  // namespace korvane::runner
