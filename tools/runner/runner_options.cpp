#include "tools/runner/runner_options.h"

#include "host/rtu_transport.h"
#include "tools/common/cli.h"

#include <cstdint>

namespace korvane::runner {

const char kRunnerUsage[] =
    "usage: korvane-host [options]\n"
    "       korvane-host history FILE --data-id N [options]   (history --help)\n"
    "       korvane-host check --config FILE [options]         (check --help)\n"
    "Loads the device plug-in as the controller does and polls one meter.\n"
    "  --plugin PATH        plug-in to load (korvane.so beside this program, else\n"
    "                       the installed plug-in folder)\n"
    "  --port DEVICE        serial port of the meter (without it: the built-in\n"
    "                       simulated meter on a pseudo-terminal)\n"
    "  --baud N             line speed (9600)\n"
    "  --parity none|even|odd  (none)\n"
    "  --stop-bits 1|2      (1)\n"
    "  --slave N            Modbus slave address, 1-247 (1)\n"
    "  --data-id N          data id of the device (1)\n"
    "  --config FILE        device JSON configuration ({} without it)\n"
    "  --workdir DIR        working directory of the device (./ini/ is looked up there)\n"
    "  --interval SECONDS   polling period, start to start, fractions allowed (1)\n"
    "  --rounds N           stop after N rounds; 0 runs until SIGINT/SIGTERM (0)\n"
    "  --timeout MS         answer timeout (1000)\n"
    "  --pause MS           quiet time between requests (3.5 characters)\n"
    "  --settle MS          quiet time the line needs after a failed exchange or stray\n"
    "                       input before the next request (256 characters, at least 20)\n"
    "  --rs485 auto|off     RS-485 mode where the port supports it (auto)\n"
    "  --dump               print the signal document after each completed round\n"
    "  --write REG=VALUE    after the first completed round, write one register\n"
    "  --events FILE        every host event as one JSON line, appended to the file\n"
    "                       ('-': standard output)\n"
    "  --history FILE       keep every saved record in a SQLite database; at start-up\n"
    "                       the device's last saved record is reloaded into it\n"
    "Built-in simulated meter only:\n"
    "  --scenario NAME      normal|alarms|phase-loss (normal)\n"
    "  --pace               answers take the bytes' time on the line\n"
    "  --faults RATES       e.g. noanswer=0.05,crc=0.02,exception=0.02,short=0.02,slave=0.01\n"
    "  --seed N             seed of the simulated meter (1)\n"
    "  --help, --version\n"
    "Exit codes: 0 done, 1 usage or configuration error, 2 plug-in not loadable,\n"
    "3 write not confirmed, 4 no round completed.\n";

ParseOutcome ParseRunnerOptions(const std::vector<std::string>& args, RunnerOptions& o,
                                std::string& error) {
  bool simulatorOption = false;
  std::string simulatorOptionName;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
    if (arg == "--version") return ParseOutcome::Version;
    if (arg == "--dump") {
      o.dump = true;
      continue;
    }
    if (arg == "--pace") {
      o.pace = true;
      simulatorOption = true;
      simulatorOptionName = arg;
      continue;
    }
    static const char* const kWithValue[] = {
        "--plugin", "--port",    "--baud",     "--parity",  "--stop-bits", "--slave",  "--data-id",
        "--config", "--workdir", "--interval", "--rounds",  "--timeout",   "--pause",  "--rs485",
        "--settle", "--write",   "--events",   "--history", "--scenario",  "--faults", "--seed"};
    bool known = false;
    for (const char* name : kWithValue) known = known || arg == name;
    if (!known) {
      error = arg.rfind("-", 0) == 0 ? "unknown option " + arg : "unexpected argument " + arg;
      return ParseOutcome::Error;
    }
    if (i + 1 >= args.size()) {
      error = arg + " needs a value";
      return ParseOutcome::Error;
    }
    const std::string& v = args[++i];
    auto bad = [&](const std::string& expected) {
      error = arg + " " + v + ": expected " + expected;
      return ParseOutcome::Error;
    };
    int64_t n = 0;
    double d = 0;
    if (arg == "--plugin") {
      if (v.empty()) return bad("a path");
      o.plugin = v;
    } else if (arg == "--port") {
      if (v.empty()) return bad("a device path");
      o.port = v;
    } else if (arg == "--baud") {
      if (!cli::ParseInt(v, 1, 4000000, n) || !host::IsSupportedBaud(static_cast<int>(n)))
        return bad("a serial line speed such as 9600 or 19200");
      o.baud = static_cast<int>(n);
      o.baudGiven = true;
    } else if (arg == "--parity") {
      if (!cli::ParseParity(v, o.parity)) return bad("none, even or odd");
    } else if (arg == "--stop-bits") {
      if (!cli::ParseInt(v, 1, 2, n)) return bad("1 or 2");
      o.stopBits = static_cast<int>(n);
    } else if (arg == "--slave") {
      if (!cli::ParseInt(v, 1, 247, n)) return bad("1-247");
      o.slave = static_cast<int>(n);
      o.slaveGiven = true;
    } else if (arg == "--data-id") {
      if (!cli::ParseInt(v, 0, 0xFFFFFFFFll, n)) return bad("0-4294967295");
      o.dataId = static_cast<uint32_t>(n);
    } else if (arg == "--config") {
      if (v.empty()) return bad("a file");
      o.config = v;
    } else if (arg == "--workdir") {
      if (v.empty()) return bad("a directory");
      o.workdir = v;
    } else if (arg == "--interval") {
      if (!cli::ParseDouble(v, 0.0, 86400.0, d)) return bad("seconds from 0 to 86400");
      o.intervalSeconds = d;
    } else if (arg == "--rounds") {
      if (!cli::ParseInt(v, 0, INT64_MAX, n)) return bad("a number of rounds, 0 for no limit");
      o.rounds = static_cast<uint64_t>(n);
    } else if (arg == "--timeout") {
      if (!cli::ParseInt(v, 1, 60000, n)) return bad("milliseconds from 1 to 60000");
      o.timeoutMs = static_cast<int>(n);
    } else if (arg == "--pause") {
      if (!cli::ParseInt(v, 0, 10000, n)) return bad("milliseconds from 0 to 10000");
      o.pauseMs = static_cast<int>(n);
    } else if (arg == "--settle") {
      if (!cli::ParseInt(v, 0, 60000, n)) return bad("milliseconds from 0 to 60000");
      o.settleMs = static_cast<int>(n);
    } else if (arg == "--rs485") {
      if (v != "auto" && v != "off") return bad("auto or off");
      o.rs485 = v == "auto";
    } else if (arg == "--write") {
      const size_t eq = v.find('=');
      int64_t reg = 0, value = 0;
      if (eq == std::string::npos || !cli::ParseInt(v.substr(0, eq), 0, 65535, reg) ||
          !cli::ParseInt(v.substr(eq + 1), 0, 65535, value))
        return bad("REG=VALUE, both 0-65535");
      o.write = RegisterWrite{static_cast<uint16_t>(reg), static_cast<uint16_t>(value)};
    } else if (arg == "--events") {
      if (v.empty()) return bad("a file or -");
      o.events = v;
    } else if (arg == "--history") {
      if (v.empty()) return bad("a database file");
      o.history = v;
    } else {
      simulatorOption = true;
      simulatorOptionName = arg;
      if (arg == "--scenario") {
        if (!sim::ParseScenario(v, o.scenario)) return bad(sim::ScenarioNames());
      } else if (arg == "--faults") {
        std::string why;
        if (!sim::ParseFaults(v, o.faults, why)) {
          error = "--faults " + v + ": " + why;
          return ParseOutcome::Error;
        }
      } else if (arg == "--seed") {
        if (!cli::ParseInt(v, 0, 0xFFFFFFFFll, n)) return bad("0-4294967295");
        o.seed = static_cast<uint32_t>(n);
      }
    }
  }
  if (simulatorOption && !o.port.empty()) {
    error =
        simulatorOptionName + " applies to the built-in simulated meter, not to --port " + o.port;
    return ParseOutcome::Error;
  }
  return ParseOutcome::Run;
}

}  // namespace korvane::runner
