// The running site: each serial line with its transport, its thread's
// control queue and its devices, and each device with its round, figures
// and online state. Set up once (site_setup), then each line is the
// business of its own thread alone (line_loop).
#pragma once

#include "host/control_queue.h"
#include "host/modbus_driver.h"
#include "host/rtu_transport.h"
#include "host/service_controller.h"
#include "tools/runner/health_rule.h"
#include "tools/runner/run_stats.h"
#include "tools/runner/site_file.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#include "tools/sim/pty.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane::runner {

enum class MeterState { Unknown, Online, Offline };

// What the line's thread shows of its progress to the service watch: when
// the try of an exchange now on the line began. Outside an exchange (in a
// round's own work, or waiting for the next round) the line is alive.
struct LineHeartbeat {
  using Clock = std::chrono::steady_clock;

  // At the start of an exchange, and again after each of its tries.
  void Beat() { trySince.store(Clock::now().time_since_epoch().count()); }
  void ExchangeEnded() { trySince.store(0); }
  // How long the current try has been on the line; zero outside one.
  Clock::duration InExchange(Clock::time_point now) const {
    const Clock::rep since = trySince.load();
    return since == 0 ? Clock::duration::zero() : now - Clock::time_point(Clock::duration(since));
  }

  std::atomic<Clock::rep> trySince{0};
};

// One meter: its device object, its round, figures, online state and
// health.
struct Device {
  using Time = std::chrono::steady_clock::time_point;

  site::SiteDevice entry;
  site::DeviceTiming timing;  // its own timeout, pause and retries, or its line's
  std::unique_ptr<SMDVDevice> owner;
  SPModbus* modbus = nullptr;
  RunStats stats;
  MeterState state = MeterState::Unknown;
  uint64_t silentRounds = 0;  // rounds in a row in which the meter sent nothing
  Time nextProbe{};           // offline: when it is asked again
  HealthRule health;
  bool healthTold = false;  // the observers know its health
  // The round under way: its figures when it began, its tries, and whether
  // anything at all came from the meter in it.
  uint64_t roundRequests = 0, roundRetries = 0;
  uint64_t roundTries = 0;
  bool roundHeard = false;
  std::string roundFailure;
  // The wall clock stepped against the monotonic one since its last round:
  // this round's times do not follow on from that one's.
  bool clockStepped = false;
  bool exchangeFailed = false;
  // UTC: when the last good answer came (the round's last, once it completes).
  std::chrono::system_clock::time_point lastAnswer{};
  bool reloading = false;  // a saved record is being handed back
  bool writeTarget = false, writeDone = false, writeConfirmed = false;
  Time nextStats{};            // when its figures next go to the observers; set at its first round
  bool noAnswerNoted = false;  // the hint after a first round without any answer
};

// One serial line: its transport, its thread's control queue, its devices
// polled in turn.
struct Line {
  size_t index = 0;
  site::SiteLine entry;
  std::string portText;
  bool slowNoted = false;  // a round longer than the interval was reported
  // Set by a reload that stops the line: its thread ends after the round
  // in progress (the controls queue is woken to end the wait).
  std::atomic<bool> retire{false};
  int baud = 9600;
  host::ControlQueue controls;
  std::unique_ptr<sim::Pty> pty;
  std::vector<std::unique_ptr<sim::MeterModel>> models;
  std::unique_ptr<sim::MeterServer> server;
  std::unique_ptr<host::RtuTransport> transport;
  std::unique_ptr<host::ModbusDriver> driver;
  std::shared_ptr<host::ServiceController> controller;
  std::unique_ptr<host::ServiceObserver> observer;  // the line's device events
  std::vector<std::unique_ptr<Device>> devices;
  Device* current = nullptr;      // the device whose exchange is on the line
  const Device* timed = nullptr;  // the device whose timing the transport has
  LineHeartbeat heartbeat;
  // The port is down and that was said: rounds that fail for it alone are
  // not said again, each, until it works again.
  std::atomic<bool> portDown{false};

  Device* Find(uint32_t dataId) {
    for (auto& d : devices)
      if (d->entry.dataId == dataId) return d.get();
    return nullptr;
  }
};

using Lines = std::vector<std::unique_ptr<Line>>;

}  // namespace korvane::runner
