#include "tools/runner/line_loop.h"

#include "acquisition/record.h"
#include "host/comm_figures.h"
#include "tools/common/cli.h"
#include "tools/common/document.h"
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

// Rounds in a row without an answer after which the meter counts as offline.
constexpr uint64_t kOfflineAfter = 3;
// How often an offline meter is asked again; the others keep their interval.
constexpr std::chrono::seconds kOfflineProbe{30};
// How often a device's figures go to the outputs (and once more at the end).
constexpr std::chrono::seconds kStatsPeriod{60};

}  // namespace

void LineLoop::RunLines(Lines& lines, int stopFd) {
  int quit[2] = {-1, -1};
  std::thread watcher;
  if (stopFd >= 0 && ::pipe2(quit, O_CLOEXEC) == 0) {
    watcher = std::thread([&lines, stopFd, &quit] {
      pollfd fds[2] = {{stopFd, POLLIN, 0}, {quit[0], POLLIN, 0}};
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[0].revents & POLLIN)
        for (auto& line : lines) line->controls.Wake();
    });
  }
  if (lines.size() == 1) {
    Loop(*lines[0]);
  } else {
    std::vector<std::thread> threads;
    for (auto& line : lines) threads.emplace_back([this, &line] { Loop(*line); });
    for (std::thread& t : threads) t.join();
  }
  if (watcher.joinable()) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(quit[1], &byte, 1);
    watcher.join();
  }
  for (int fd : quit)
    if (fd >= 0) ::close(fd);
}

void LineLoop::Loop(Line& line) {
  for (uint64_t round = 1; options_.rounds == 0 || round <= options_.rounds; ++round) {
    const auto start = Clock::now();
    for (auto& device : line.devices) {
      Device& d = *device;
      const auto begun = Clock::now();
      // An offline meter sharing its line is asked again only every
      // kOfflineProbe; alone on its line it keeps the interval.
      const bool shared = line.devices.size() > 1;
      if (shared && d.state == MeterState::Offline && begun < d.nextProbe) continue;
      const bool completed = RunRound(line, d);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
      ReportRound(line, d, round, completed, ms);
      if (completed) {
        if (options_.dump) DumpDocument(line, d);
        if (d.writeTarget && !d.writeDone) WriteRegister(line, d);
      }
      if (d.state == MeterState::Offline) d.nextProbe = begun + kOfflineProbe;
      if (stop_.load()) return;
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
    if (stop_.load()) return false;
    if (Clock::now() >= deadline) return true;
    line.controls.WaitUntil(deadline);
  }
}

// A device's complete round; it ends at the first exchange that fails, so a
// meter that does not answer costs its line one timeout.
bool LineLoop::RunRound(Line& line, Device& d) {
  d.roundFailure.clear();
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
// posted since the last exchange, then the device's pending request, if any.
bool LineLoop::Exchange(Line& line, Device& d) {
  line.controls.RunAll();
  if (!d.modbus->PendingRequest()) return true;
  d.exchangeFailed = false;
  line.current = &d;
  const bool ran = Guarded(d, "process_payload", [&] { line.driver->Step(*d.modbus); });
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
               false);
  return false;
}

void LineLoop::OnExchange(Line& line, const host::Exchange& ex) {
  if (line.current == nullptr) return;
  Device& d = *line.current;
  host::CountExchange(d.stats, ex.result);
  if (ex.result.ok()) return;
  d.exchangeFailed = true;
  d.roundFailure = ex.result.detail;
  // Not a fault of the line: the exchange was given up for the stop.
  if (ex.result.error == host::TransportError::Stopped) return;
  Json::Value f = DeviceFields(line.index, d.entry.dataId);
  f["kind"] = host::TransportErrorName(ex.result.error);
  f["start"] = ex.request.start;
  f["count"] = ex.request.count;
  f["detail"] = ex.result.detail;
  if (ex.result.error == host::TransportError::Exception) f["code"] = ex.result.exceptionCode;
  console_.Emit("error", f);
}

void LineLoop::ReportRound(Line& line, Device& d, uint64_t round, bool completed, double ms) {
  if (console_.events().Wants("round")) {
    Json::Value f = DeviceFields(line.index, d.entry.dataId);
    f["round"] = static_cast<Json::UInt64>(round);
    f["ms"] = std::round(ms * 10.0) / 10.0;
    f["completed"] = completed;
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
  if (!observers_.empty()) ReportDeviceStats(line, d);
  NoteNoAnswer(line, d);
}

void LineLoop::SayRound(Line& line, const Device& d, uint64_t round, bool completed, double ms) {
  if (options_.service) return;  // the journal keeps no line a round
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
// it: fetching it costs the device far more than the round's own work.
void LineLoop::TellObservers(Line& line, Device& d, bool completed, double ms) {
  const uint32_t dataId = d.entry.dataId;
  std::string document, why;
  bool wanted = false;
  for (RoundObserver* o : observers_) wanted = wanted || o->wantsDocument(dataId);
  if (completed && wanted) {
    std::optional<std::string> fetched;
    Guarded(d, "DeviceIoControl 801", [&] { fetched = cli::FetchDocument(*d.modbus, why); });
    if (fetched) document = std::move(*fetched);
  }
  // The line's figures first: whoever sees the device's round sees them too.
  for (RoundObserver* o : observers_) {
    o->OnLineFigures(line.index, line.transport->counters());
    o->OnDeviceRound(dataId, line.index, completed, document, d.stats, ms);
  }
}

// Online at the first completed round; offline after kOfflineAfter rounds
// in a row without one.
void LineLoop::ReportOnline(Line& line, Device& d, bool completed) {
  const std::string meter =
      console_.several() ? "[meter " + std::to_string(d.entry.dataId) + "] " : "[meter] ";
  bool changed = false;
  if (completed) {
    d.consecutiveFailures = 0;
    if (d.state != MeterState::Online) {
      d.state = MeterState::Online;
      changed = true;
      console_.Emit("online", DeviceFields(line.index, d.entry.dataId));
      console_.Say(meter + "online", true);
    }
  } else if (++d.consecutiveFailures >= kOfflineAfter && d.state != MeterState::Offline) {
    d.state = MeterState::Offline;
    changed = true;
    console_.Emit("offline", DeviceFields(line.index, d.entry.dataId));
    console_.Say(meter + "offline: " + Count(d.consecutiveFailures, "round") + " without an answer",
                 true);
  }
  if (changed)
    for (RoundObserver* o : observers_)
      o->OnOnline(d.entry.dataId, line.index, d.state == MeterState::Online);
}

void LineLoop::ReportDeviceStats(Line& line, Device& d) {
  const auto now = Clock::now();
  if (d.nextStats == Clock::time_point{}) d.nextStats = now + kStatsPeriod;
  if (now < d.nextStats) return;
  d.nextStats = now + kStatsPeriod;
  const Json::Value fields = DeviceStatsFields(line, d);
  for (RoundObserver* o : observers_) o->OnDeviceStats(d.entry.dataId, line.index, fields);
}

// Once, after the first round in which the meter answered nothing at all:
// what to check, and how to read the requests' "start/count".
void LineLoop::NoteNoAnswer(Line& line, Device& d) {
  const RunStats& s = d.stats;
  if (d.noAnswerNoted || s.roundsCompleted > 0 || s.requests == 0 || s.timeouts < s.requests)
    return;
  d.noAnswerNoted = true;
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
