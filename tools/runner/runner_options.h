// The command line of korvane-host.
#pragma once

#include "tools/common/options.h"
#include "tools/runner/log_level.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#ifdef KORVANE_RUNNER_OUTPUTS
#include "tools/runner/output_options.h"
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::runner {

// Further tries of a read that failed on the line, by default and at most.
constexpr int kDefaultRetries = 2;
constexpr int kMaxRetries = 10;

struct RegisterWrite {
  std::optional<uint32_t> dataId;  // none: the site's only device
  uint16_t address = 0;
  uint16_t value = 0;
};

struct RunnerOptions {
  std::string site;    // a site file: the options of one meter do not apply
  std::string plugin;  // empty: korvane.so beside the executable
  std::string port;    // empty: the built-in simulated meter on a pseudo-terminal
  int baud = 9600;
  bool baudGiven = false;
  char parity = 'N';
  int stopBits = 1;
  int slave = 1;
  bool slaveGiven = false;
  uint32_t dataId = 1;
  std::string config;   // empty: the configuration is {}
  std::string workdir;  // empty: stay where started
  double intervalSeconds = 1.0;
  uint64_t rounds = 0;  // 0: until SIGINT or SIGTERM
  int timeoutMs = 1000;
  int pauseMs = -1;   // -1: 3.5 characters
  int settleMs = -1;  // -1: 256 characters at the line speed, at least 20 ms
  int retries = kDefaultRetries;
  bool rs485 = true;
  bool dump = false;
  bool dumpRaw = false;  // --dump raw: the device's own text, byte for byte
  bool pretty = false;   // --pretty: the dumped document indented
  std::optional<RegisterWrite> write;
  std::string events;    // empty: none; "-": standard output
  std::string history;   // empty: saved records are kept in memory only
  std::string stateDir;  // empty: the default state directory (state_dir.h)
  // --service: the packaged service's run: no line per round, the service
  // manager told of the state, an event log of state changes and errors.
  bool service = false;
  std::optional<Level> logLevel;  // --log-level: prefixes and that level's lines and above
  // --modbus-server: the Modbus TCP server's listen address, as given.
  std::optional<std::string> modbusServer;

  // The built-in simulated meter.
  sim::Scenario scenario = sim::Scenario::Normal;
  bool pace = false;
  sim::FaultRates faults;
  uint32_t seed = 1;

#ifdef KORVANE_RUNNER_OUTPUTS
  // --mqtt and --http with their options, resolved with the site file's
  // mqtt: and http: at start-up.
  OutputOptions outputs;
#endif
};

using ParseOutcome = cli::ParseOutcome;

// Parses the arguments after the program name. On Error, `error` names the
// option and what was expected.
ParseOutcome ParseRunnerOptions(const std::vector<std::string>& args, RunnerOptions& options,
                                std::string& error);

// --help.
std::string RunnerUsage();

// "REG=VALUE" or "DATA_ID:REG=VALUE", numbers as cli::ParseInt takes them.
bool ParseRegisterWrite(const std::string& text, std::optional<RegisterWrite>& write);

}  // namespace korvane::runner
