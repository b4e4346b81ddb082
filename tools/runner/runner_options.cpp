/*
 * Turns the command line into RunnerOptions and the same option table into the usage text. Table
 * binds each option to a lambda that checks the value and writes it straight into the caller's
 * options, so those must outlive the table. ParseRunnerOptions first folds the raw form of --dump
 * into a plain flag, lets cli::ParseOptions run the table, and then refuses combinations that no
 * single option can judge. On an error the options may be partly filled, and the text in error
 * says why.
 */
#include "tools/runner/runner_options.h"

#include "host/line_address.h"
#include "host/rtu_transport.h"
#include "outputs/modbus/modbus_server.h"
#include "tools/common/cli.h"
#include "tools/common/options.h"

#include <cstdint>
#include <type_traits>

namespace korvane::runner {

namespace {

using cli::Option;

// RunnerUsage puts the help of the option table between these two texts.
const char kHead[] =
    "usage: korvane-host [options]\n"
    "       korvane-host --site FILE [--service] [--rounds N] [--dump] [--write ...]\n"
    "                [--plugin PATH]\n"
    "       korvane-host history FILE --data-id N [options]   (history --help)\n"
    "       korvane-host check --config FILE [options]         (check --help)\n"
    "Loads the device plug-in as the controller does and polls one meter, or every\n"
    "meter of a site file.\n";
const char kTail[] =
    "  --help, --version\n"
    "Exit codes: 0 done, 1 usage or configuration error, 2 plug-in not loadable,\n"
    "3 write not confirmed, 4 no round completed (on a site: by some device),\n"
    "5 records or messages lost (output, history, MQTT).\n";

// Options that only the built-in simulated meter takes.
bool IsSimulatorOption(const std::string& name) {
  // Names are compared without the leading dashes, as ParseRunnerOptions cuts them out of an
  // argument.
  return name == "scenario" || name == "pace" || name == "faults" || name == "seed";
}

// The options of the outputs, allowed beside --site.
const std::vector<std::string>& OutputNames() {
#ifdef KORVANE_RUNNER_OUTPUTS
  return OutputOptionNames();
#else
  // The list is static because Table takes c_str() of these strings and the caller gets a
  // reference; both must stay valid after the return.
  static const std::vector<std::string> names = {
      "mqtt",           "mqtt-cafile",        "mqtt-prefix",         "mqtt-client-id",
      "mqtt-username",  "mqtt-password-file", "mqtt-password-env",   "mqtt-drain",
      "mqtt-discovery", "mqtt-document-every", "http",               "site-id"};
  return names;
#endif
}

// The table; `o` is filled as the options come.
std::vector<Option> Table(RunnerOptions& o) {
  // Makes the handler of a free-text option. An empty value is refused and leaves the field as it
  // was. The handler keeps only the pointer `what`, so pass a string literal.
  auto text = [](std::string& field, const char* what) {
    return [&field, what](const std::string& v, std::string& expected) {
      if (v.empty())
        expected = what;
      else
        field = v;
      return !v.empty();
    };
  };
  // Makes the handler of a whole-number option. The value is read as 64 bits within min and max
  // and only then cast to the field's type, so the bounds must fit that type. With --slave 248 the
  // range 1 to 247 refuses it, `expected` becomes "1-247", and neither the field nor the flag
  // changes.
  auto integer = [](auto& field, int64_t min, int64_t max, const char* what,
                    bool* given = nullptr) {
    return [&field, min, max, what, given](const std::string& v, std::string& expected) {
      int64_t n = 0;
      if (!cli::ParseInt(v, min, max, n)) {
        expected = what;
        return false;
      }
      field = static_cast<std::remove_reference_t<decltype(field)>>(n);
      // Tells an option that was typed from a default of the same value: --slave 1 sets slaveGiven
      // although 1 is the default.
      if (given) *given = true;
      return true;
    };
  };
  std::vector<Option> table = {
      {"site", "FILE",
       "the meters and lines of a site (YAML); the options of one\n"
       "meter below do not apply then",
       text(o.site, "a site file")},
      {"plugin", "PATH",
       "plug-in to load (korvane.so beside this program, else\n"
       "the installed plug-in folder)",
       text(o.plugin, "a path")},
      {"port", "DEVICE",
       "serial port of the meter, or rtu+tcp://HOST:PORT (RTU over\n"
       "TCP) or tcp://HOST:PORT (Modbus TCP) (without it: the\n"
       "built-in simulated meter on a pseudo-terminal)",
       [&o](const std::string& v, std::string& expected) {
         // The parsed address serves the check alone; the option keeps the text as typed.
         host::LineAddress address;
         std::string why;
         if (v.empty()) {
           expected = "a device path or rtu+tcp://HOST:PORT or tcp://HOST:PORT";
           return false;
         }
         // A failure without a reason is not a refusal: the text is then taken as it stands, which
         // leaves room for a plain device path.
         if (!host::ParseLineAddress(v, address, why) && !why.empty()) {
           // A leading '!' goes with a complete message that names the option itself; the other
           // texts name only the value that was expected.
           expected = "!--port " + why;
           return false;
         }
         o.port = v;
         return true;
       }},
      {"baud", "N", "line speed (9600)",
       [&o](const std::string& v, std::string& expected) {
         int64_t n = 0;
         // The range keeps the cast to int exact, and IsSupportedBaud then decides on the speed
         // itself: 12345 passes the first test and is left to the second.
         if (!cli::ParseInt(v, 1, 4000000, n) || !host::IsSupportedBaud(static_cast<int>(n))) {
           expected = "a serial line speed such as 9600 or 19200";
           return false;
         }
         o.baud = static_cast<int>(n);
         o.baudGiven = true;
         return true;
       }},
      {"parity", "none|even|odd", "(none)",
       [&o](const std::string& v, std::string& expected) {
         // Set before the outcome is known, since the text matters only when the value is refused.
         expected = "none, even or odd";
         return cli::ParseParity(v, o.parity);
       }},
      {"stop-bits", "1|2", "(1)", integer(o.stopBits, 1, 2, "1 or 2")},
      {"slave", "N", "Modbus slave address, 1-247 (1)",
       integer(o.slave, 1, 247, "1-247", &o.slaveGiven)},
      {"data-id", "N", "data id of the device (1)",
       integer(o.dataId, 0, 0xFFFFFFFFll, "0-4294967295")},
      {"config", "FILE", "device JSON configuration ({} without it)", text(o.config, "a file")},
      {"workdir", "DIR", "working directory of the device (./ini/ is looked up there)",
       text(o.workdir, "a directory")},
      {"interval", "SECONDS", "polling period, start to start, fractions allowed (1)",
       [&o](const std::string& v, std::string& expected) {
         // The period runs from start to start, so 0.5 asks for two rounds a second; 0 is accepted
         // too.
         expected = "seconds from 0 to 86400";
         return cli::ParseDouble(v, 0.0, 86400.0, o.intervalSeconds);
       }},
      {"rounds", "N", "stop after N rounds; 0 runs until SIGINT/SIGTERM (0)",
       integer(o.rounds, 0, INT64_MAX, "a number of rounds, 0 for no limit")},
      {"timeout", "MS", "answer timeout (1000)",
       integer(o.timeoutMs, 1, 60000, "milliseconds from 1 to 60000")},
      {"pause", "MS", "quiet time between requests (3.5 characters)",
       integer(o.pauseMs, 0, 10000, "milliseconds from 0 to 10000")},
      {"retries", "N",
       "further tries of a read that failed on the line (no answer,\n"
       "CRC, wrong length, noise, busy); writes are never repeated (2)",
       integer(o.retries, 0, kMaxRetries, "0-10")},
      {"settle", "MS",
       "quiet time the line needs after a failed exchange or stray\n"
       "input before the next request (256 characters, at least 20)",
       integer(o.settleMs, 0, 60000, "milliseconds from 0 to 60000")},
      {"rs485", "auto|off", "RS-485 mode where the port supports it (auto)",
       [&o](const std::string& v, std::string& expected) {
         expected = "auto or off";
         o.rs485 = v == "auto";
         return v == "auto" || v == "off";
       }},
      {"dump", nullptr,
       "print the signal document after each completed round, one\n"
       "UTF-8 JSON line; '--dump raw': the device's own text",
       [&o](const std::string&, std::string&) { return o.dump = true; }},
      {"pretty", nullptr, "with --dump: the document indented, one member a line",
       [&o](const std::string&, std::string&) { return o.pretty = true; }},
      {"write", "[DATA_ID:]REG=VALUE",
       "after the first completed round, write one register\n"
       "(of the device DATA_ID on a site of several)",
       [&o](const std::string& v, std::string& expected) {
         expected = "REG=VALUE, both 0-65535 (DATA_ID:REG=VALUE on a site)";
         return ParseRegisterWrite(v, o.write);
       }},
      {"events", "FILE",
       "every host event as one JSON line, appended to the file\n"
       "('-': standard output)",
       text(o.events, "a file or -")},
      {"history", "FILE",
       "keep every saved record in a SQLite database; at start-up\n"
       "the device's last saved record is reloaded into it",
       text(o.history, "a database file")},
      {"state-dir", "DIR",
       "the folder of what outlives a run (the MQTT outbox);\n"
       "$STATE_DIRECTORY, else $XDG_STATE_HOME/korvane, else\n"
       "~/.local/state/korvane",
       text(o.stateDir, "a directory")},
      {"service", nullptr,
       "run as the packaged service: no line per round, repeated\n"
       "errors counted, the service manager told of the state, the\n"
       "event log of state changes and errors (unless the site's\n"
       "events: asks for every round)",
       [&o](const std::string&, std::string&) { return o.service = true; }},
      {"log-level", "LEVEL",
       "error|warning|notice|info|debug: each line with its syslog\n"
       "priority, those below LEVEL left out (info under the journal)",
       [&o](const std::string& v, std::string& expected) {
         expected = "error, warning, notice, info or debug";
         Level level;
         // `level` has no value until ParseLevel accepts the text, so it may be read only after
         // this test.
         if (!ParseLevel(v, level)) return false;
         o.logLevel = level;
         return true;
       }},
      {"modbus-server", "[ADDR:]PORT",
       "serve each meter's last complete round over Modbus TCP,\n"
       "read-only (127.0.0.1 when only a port is given; 1502 is usual)",
       [&o](const std::string& v, std::string& expected) {
         // Parsed here so that a bad address is refused with the other usage errors; what is kept
         // is the text, not the parsed form.
         modbus::ModbusServerOptions parsed;
         std::string why;
         if (modbus::ParseListen(v, parsed, why)) {
           o.modbusServer = v;
           return true;
         }
         expected = "!--modbus-server: " + why;
         return false;
       }},
      {"scenario", "NAME", "normal|alarms|phase-loss (normal)",
       [&o](const std::string& v, std::string& expected) {
         expected = sim::ScenarioNames();
         return sim::ParseScenario(v, o.scenario);
       },
       "Built-in simulated meter only:"},
      {"pace", nullptr, "answers take the bytes' time on the line",
       [&o](const std::string&, std::string&) { return o.pace = true; }},
      {"faults", "RATES", sim::FaultRatesHelp(),
       [&o](const std::string& v, std::string& expected) {
         // ParseFaults writes into the options directly, and `why` completes the message with its
         // reason.
         std::string why;
         if (sim::ParseFaults(v, o.faults, why)) return true;
         expected = "!--faults " + v + ": " + why;
         return false;
       }},
      {"seed", "N", "seed of the simulated meter (1)",
       integer(o.seed, 0, 0xFFFFFFFFll, "0-4294967295")},
  };
#ifdef KORVANE_RUNNER_OUTPUTS
  AddOutputOptions(table, o.outputs);
#else
  // A build without the MQTT and HTTP modules (a cross build without the
  // target's libmosquitto or cpp-httplib) still knows the options, to say so.
  for (const std::string& name : OutputNames()) {
    // mqtt-discovery is the one flag among these names. The others are declared with a value, so
    // their use on the command line has the same form as in a build with the outputs.
    const bool flag = name == "mqtt-discovery";
    table.push_back({name.c_str(), flag ? nullptr : "VALUE",
                     "not in this build (built without libmosquitto/cpp-httplib)",
                     [name](const std::string&, std::string& expected) {
                       // The lambda holds its own copy of the name, because it runs long after
                       // this loop has ended. It refuses the option whatever its value.
                       expected = "!--" + name +
                                  ": this korvane-host was built without its MQTT and HTTP "
                                  "outputs (no libmosquitto or cpp-httplib for its target)";
                       return false;
                     },
                     name == "mqtt" ? "Outputs:" : nullptr});
  }
#endif
  return table;
}

}  // namespace

// Reads "[DATA_ID:]REG=VALUE". For "7:100=5" the colon at position 1 gives data id 7 and leaves
// "100=5", which splits into register 100 and value 5. Without a colon dataId stays as
// RegisterWrite starts it. `write` is assigned only at the end, so a refused text leaves an
// earlier value alone.
bool ParseRegisterWrite(const std::string& v, std::optional<RegisterWrite>& write) {
  RegisterWrite w;
  std::string rest = v;
  const size_t colon = v.find(':');
  if (colon != std::string::npos) {
    int64_t id = 0;
    if (!cli::ParseInt(v.substr(0, colon), 0, 0xFFFFFFFFll, id)) return false;
    w.dataId = static_cast<uint32_t>(id);
    rest = v.substr(colon + 1);
  }
  const size_t eq = rest.find('=');
  int64_t reg = 0, value = 0;
  // The test for a missing '=' has to come first: npos + 1 wraps to 0, and the whole text would be
  // read as the value.
  if (eq == std::string::npos || !cli::ParseInt(rest.substr(0, eq), 0, 65535, reg) ||
      !cli::ParseInt(rest.substr(eq + 1), 0, 65535, value))
    return false;
  // Both numbers were held to 65535 above, so the casts to 16 bits lose nothing.
  w.address = static_cast<uint16_t>(reg);
  w.value = static_cast<uint16_t>(value);
  write = w;
  return true;
}

std::string RunnerUsage() {
  // Table needs options to bind to even when only its help texts are wanted. No handler runs here,
  // so the object keeps its defaults.
  RunnerOptions unused;
  return kHead + cli::OptionsHelp(Table(unused)) + kTail;
}

// Expects `o` with its defaults and changes it as the options are read. The checks across options
// come after the parse, so the order on the command line does not matter to them.
ParseOutcome ParseRunnerOptions(const std::vector<std::string>& args, RunnerOptions& o,
                                std::string& error) {
  const std::vector<Option> table = Table(o);
  // "--dump raw" (or --dump=raw): the flag with the form of its output.
  std::vector<std::string> given;
  for (size_t i = 0; i < args.size(); ++i) {
    // The ++i stands last, so the next word is skipped only when it is exactly "raw": "--dump raw
    // --rounds 3" becomes "--dump --rounds 3" with dumpRaw set, while "--dump --rounds 3" passes
    // unchanged. As a pre-increment it is at least 1 here and so counts as true.
    if (args[i] == "--dump=raw" ||
        (args[i] == "--dump" && i + 1 < args.size() && args[i + 1] == "raw" && ++i)) {
      o.dumpRaw = true;
      given.push_back("--dump");
    } else {
      given.push_back(args[i]);
    }
  }
  const ParseOutcome outcome = cli::ParseOptions(given, table, true, nullptr, error);
  // An outcome other than Run goes straight back, and the checks below see only a command line
  // that parsed.
  if (outcome != ParseOutcome::Run) return outcome;
  if (o.pretty && (!o.dump || o.dumpRaw)) {
    error = "--pretty applies to --dump (the document, not --dump raw)";
    return ParseOutcome::Error;
  }
  if (o.service && o.dump) {
    error = "--dump does not apply with --service (the service writes nothing a round)";
    return ParseOutcome::Error;
  }
  // An indented document spreads over several lines, which would break the one-object-a-line form
  // of the events on the same output.
  if (o.pretty && o.events == "-") {
    error = "--pretty does not apply with --events - (one JSON object a line)";
    return ParseOutcome::Error;
  }
  // The simulator options name the one given first on the command line.
  for (const std::string& arg : args) {
    // Cuts the name out of "--name" or "--name=value". In "--seed=5" the '=' is at 6, so four
    // characters from position 2 give "seed". Without '=' the count is npos - 2, and substr stops
    // at the end of the text. A word without leading dashes gives an empty name.
    const std::string name = arg.rfind("--", 0) == 0 ? arg.substr(2, arg.find('=') - 2) : "";
    if (!IsSimulatorOption(name) || o.port.empty()) continue;
    // Cuts a "=value" off again, so "--seed=5" is reported as "--seed".
    error = arg.substr(0, 2 + name.size()) +
            " applies to the built-in simulated meter, not to --port " + o.port;
    return ParseOutcome::Error;
  }
  if (!o.site.empty()) {
    for (const std::string& arg : args) {
      const std::string name = arg.rfind("--", 0) == 0 ? arg.substr(2, arg.find('=') - 2) : "";
      // A list of what is allowed, not of what is refused: a new option is turned down beside
      // --site until its name is added here or to the output options.
      static const char* const kWithSite[] = {"site",    "plugin",    "rounds",
                                              "dump",    "pretty",    "write",
                                              "service", "log-level", "modbus-server"};
      // An empty name is a word without dashes, such as the value of the option before it, and is
      // let through.
      bool allowed = name.empty();
      for (const char* n : kWithSite) allowed = allowed || name == n;
      for (const std::string& n : OutputNames()) allowed = allowed || name == n;
      if (allowed) continue;
      error = "--" + name + " does not apply with --site (the site file sets it)";
      return ParseOutcome::Error;
    }
  }
  return ParseOutcome::Run;
}

}  // namespace korvane::runner
