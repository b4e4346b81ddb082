// korvane-host's command line: defaults, each option, and the messages for
// what it refuses.
#include "tools/runner/runner_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::runner {
namespace {

// Runs argument lists through ParseRunnerOptions and checks three results: the returned outcome,
// the fields set in RunnerOptions and the error text. The tests go through Parse, whose list
// begins at the first option, with no program name. Accepted command lines are checked field by
// field. Refused ones are checked by their message, mostly in one table of argument lists and
// expected fragments. The test of the MQTT and HTTP options is compiled only when
// KORVANE_RUNNER_OUTPUTS is defined.
ParseOutcome Parse(std::vector<std::string> args, RunnerOptions& o, std::string& error) {
  return ParseRunnerOptions(args, o, error);
}

TEST(RunnerOptions, Defaults) {
  RunnerOptions o;
  std::string error;
  // An empty command line is a valid run. ASSERT ends the test here on failure, so the fields are
  // not compared after a refused parse.
  ASSERT_EQ(Parse({}, o, error), ParseOutcome::Run);
  EXPECT_EQ(o.baud, 9600);
  EXPECT_EQ(o.parity, 'N');
  EXPECT_EQ(o.stopBits, 1);
  EXPECT_EQ(o.slave, 1);
  EXPECT_EQ(o.dataId, 1u);
  EXPECT_EQ(o.intervalSeconds, 1.0);
  EXPECT_EQ(o.rounds, 0u);
  EXPECT_EQ(o.timeoutMs, 1000);
  EXPECT_EQ(o.retries, 2);
  EXPECT_TRUE(o.port.empty() && o.plugin.empty() && o.config.empty() && o.events.empty());
  // The two Given flags tell a typed value from a default: baud is 9600 here with baudGiven false,
  // while --baud 19200 sets the flag as well as the number.
  EXPECT_FALSE(o.dump || o.write || o.pace || o.baudGiven || o.slaveGiven);
}

// Where Defaults pins a field, the value given here differs from it, so an option that is accepted
// but not stored fails. For example, retries goes from 2 to 0 and timeoutMs from 1000 to 250.
TEST(RunnerOptions, EveryOptionIsTaken) {
  RunnerOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--plugin",  "/x/k.so",   "--port",    "/dev/ttyUSB0", "--baud",
                   "19200",     "--parity",  "even",      "--stop-bits",  "2",
                   "--slave",   "17",        "--data-id", "4294967295",   "--config",
                   "c.json",    "--workdir", "/tmp",      "--interval",   "0.25",
                   "--rounds",  "7",         "--timeout", "250",          "--pause",
                   "3",         "--rs485",   "off",       "--dump",       "--write",
                   "0x28=1234", "--events",  "-",         "--retries",    "0"},
                  o, error),
            ParseOutcome::Run)
      << error;
  EXPECT_EQ(o.plugin, "/x/k.so");
  EXPECT_EQ(o.port, "/dev/ttyUSB0");
  EXPECT_EQ(o.baud, 19200);
  EXPECT_TRUE(o.baudGiven);
  EXPECT_EQ(o.parity, 'E');
  EXPECT_EQ(o.stopBits, 2);
  EXPECT_EQ(o.slave, 17);
  EXPECT_TRUE(o.slaveGiven);
  // The largest 32-bit unsigned value is still accepted; 4294967296, one more, is refused in the
  // table of refusals.
  EXPECT_EQ(o.dataId, 4294967295u);
  EXPECT_EQ(o.config, "c.json");
  EXPECT_EQ(o.workdir, "/tmp");
  // Exact comparison works because 0.25 has an exact binary form.
  EXPECT_EQ(o.intervalSeconds, 0.25);
  EXPECT_EQ(o.rounds, 7u);
  EXPECT_EQ(o.timeoutMs, 250);
  EXPECT_EQ(o.pauseMs, 3);
  EXPECT_EQ(o.retries, 0);
  EXPECT_FALSE(o.rs485);
  EXPECT_TRUE(o.dump);
  // The next two lines dereference write, so the test must stop here if it is unset.
  ASSERT_TRUE(o.write);
  // The register was given in hexadecimal: 0x28 is 2 * 16 + 8 = 40. The value 1234 beside it is
  // decimal.
  EXPECT_EQ(o.write->address, 40);
  EXPECT_EQ(o.write->value, 1234);
  // A lone dash is taken as the value of --events, not as an option.
  EXPECT_EQ(o.events, "-");
}

TEST(RunnerOptions, DumpForms) {
  struct Case {
    std::vector<std::string> args;
    bool raw, pretty;
  };
  // The value of --dump is optional and may follow as a separate word or after an equals sign. An
  // option after a bare --dump must stay an option: in the last row --rounds leaves dumpRaw false.
  const Case cases[] = {
      {{"--dump"}, false, false},
      {{"--dump", "raw"}, true, false},
      {{"--dump=raw", "--rounds", "2"}, true, false},
      {{"--dump", "--pretty"}, false, true},
      {{"--dump", "--rounds", "2"}, false, false},
  };
  for (const Case& c : cases) {
    // Rows with a single argument have no args[1], hence the size check before it is read for the
    // label.
    SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
    // Fresh options for each row keep a raw or pretty flag from carrying over into the next.
    RunnerOptions o;
    std::string error;
    ASSERT_EQ(Parse(c.args, o, error), ParseOutcome::Run) << error;
    EXPECT_TRUE(o.dump);
    EXPECT_EQ(o.dumpRaw, c.raw);
    EXPECT_EQ(o.pretty, c.pretty);
  }
  RunnerOptions o;
  std::string error;
  EXPECT_EQ(Parse({"--dump", "raw", "--rounds", "2"}, o, error), ParseOutcome::Run);
  // Shows that parsing goes on after the separate word raw, with --rounds still read as an option.
  EXPECT_EQ(o.rounds, 2u);
}

TEST(RunnerOptions, SimulatorOptions) {
  RunnerOptions o;
  std::string error;
  // The two fault rates add up to 0.75, within the limit of 1; the table of refusals has 0.6 and
  // 0.6, which make 1.2.
  ASSERT_EQ(
      Parse({"--scenario", "alarms", "--pace", "--faults", "crc=0.5,noanswer=0.25", "--seed", "9"},
            o, error),
      ParseOutcome::Run)
      << error;
  EXPECT_EQ(o.scenario, sim::Scenario::Alarms);
  EXPECT_TRUE(o.pace);
  EXPECT_EQ(o.faults.crc, 0.5);
  EXPECT_EQ(o.faults.noAnswer, 0.25);
  EXPECT_EQ(o.seed, 9u);
}

TEST(RunnerOptions, ASiteAndAWriteToOneOfItsDevices) {
  RunnerOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--site", "site.yaml", "--rounds", "2", "--write", "1204:0x28=5"}, o, error),
            ParseOutcome::Run)
      << error;
  EXPECT_EQ(o.site, "site.yaml");
  // Both the write and its data id can be absent, so both are tested before being dereferenced.
  // The prefix 1204: is what sets dataId here.
  ASSERT_TRUE(o.write && o.write->dataId);
  EXPECT_EQ(*o.write->dataId, 1204u);
  EXPECT_EQ(o.write->address, 40);
  EXPECT_EQ(o.write->value, 5);
}

// The packaged service's command line: a site and --service; a dump has
// no place in it.
TEST(RunnerOptions, ServiceBesideASiteButNotWithADump) {
  RunnerOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--site", "site.yaml", "--service"}, o, error), ParseOutcome::Run) << error;
  EXPECT_TRUE(o.service);
  // A separate object keeps the accepted --site and --service settings out of the refused parse.
  RunnerOptions dump;
  EXPECT_EQ(Parse({"--service", "--dump"}, dump, error), ParseOutcome::Error);
  // The whole message is compared here, where the table of refusals looks for a fragment.
  EXPECT_EQ(error, "--dump does not apply with --service (the service writes nothing a round)");
}

#ifdef KORVANE_RUNNER_OUTPUTS
// The outputs apply to a site as to one meter: the site's own mqtt:/http:
// are weighed against them at start-up.
TEST(RunnerOptions, OutputsBesideASite) {
  RunnerOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--site", "site.yaml", "--mqtt", "mqtt://127.0.0.1:1884", "--mqtt-prefix",
                   "plant/east", "--http", "9100"},
                  o, error),
            ParseOutcome::Run)
      << error;
  ASSERT_TRUE(o.outputs.mqttUrl);
  EXPECT_EQ(*o.outputs.mqttUrl, "mqtt://127.0.0.1:1884");
  EXPECT_EQ(o.outputs.mqtt.prefix, "plant/east");
  ASSERT_TRUE(o.outputs.http);
  // The HTTP setting is kept as text, so the port is compared as a string.
  EXPECT_EQ(*o.outputs.http, "9100");
}
#endif

TEST(RunnerOptions, HelpAndVersion) {
  RunnerOptions o;
  std::string error;
  // Help is the outcome even after a valid option that would otherwise lead to a run.
  EXPECT_EQ(Parse({"--rounds", "2", "--help"}, o, error), ParseOutcome::Help);
  EXPECT_EQ(Parse({"--version"}, o, error), ParseOutcome::Version);
}

TEST(RunnerOptions, RefusalsNameTheOptionAndWhatWasExpected) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Numeric rows sit just outside their ranges where they can: 0 and 248 around 1-247 for --slave,
  // 11 above 0-10 for --retries. Other rows combine options that are valid alone but not together,
  // such as --site with --baud.
  const Case cases[] = {
      {{"--baud", "9601"}, "--baud 9601: expected a serial line speed"},
      {{"--baud", "fast"}, "--baud fast: expected"},
      {{"--parity", "mark"}, "--parity mark: expected none, even or odd"},
      {{"--stop-bits", "3"}, "--stop-bits 3: expected 1 or 2"},
      {{"--slave", "0"}, "--slave 0: expected 1-247"},
      {{"--slave", "248"}, "--slave 248: expected 1-247"},
      {{"--slave", "1x"}, "--slave 1x: expected 1-247"},
      {{"--data-id", "-1"}, "--data-id -1: expected 0-4294967295"},
      {{"--data-id", "4294967296"}, "--data-id 4294967296"},
      {{"--interval", "-1"}, "--interval -1: expected seconds"},
      {{"--interval", "nan"}, "--interval nan"},
      {{"--rounds", "1.5"}, "--rounds 1.5: expected a number of rounds"},
      {{"--timeout", "0"}, "--timeout 0: expected milliseconds"},
      {{"--retries", "11"}, "--retries 11: expected 0-10"},
      {{"--site", "s.yaml", "--retries", "0"}, "--retries does not apply with --site"},
      {{"--write", "40"}, "--write 40: expected REG=VALUE"},
      {{"--write", "40=70000"}, "--write 40=70000: expected REG=VALUE, both 0-65535"},
      {{"--write", "=1"}, "--write =1"},
      {{"--rs485", "on"}, "--rs485 on: expected auto or off"},
      {{"--port", "tcp://gateway"}, "--port tcp://gateway: the port is missing"},
      {{"--port", "rtu+tcp://gw:502", "--faults", "crc=0.1"},
       "--faults applies to the built-in simulated meter, not to --port rtu+tcp://gw:502"},
      {{"--scenario", "storm"}, "--scenario storm: expected normal|alarms|phase-loss"},
      {{"--faults", "crc=2"}, "--faults crc=2: rate '2' of crc"},
      {{"--faults", "fire=0.1"}, "unknown fault 'fire'"},
      {{"--faults", "crc=0.6,noanswer=0.6"}, "add up to more than 1"},
      {{"--events"}, "--events needs a value"},
      {{"--config", ""}, "--config : expected a file"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"stray"}, "unexpected argument stray"},
      {{"--port", "/dev/ttyUSB0", "--scenario", "alarms"},
       "--scenario applies to the built-in simulated meter, not to --port /dev/ttyUSB0"},
      {{"--pace", "--port", "/dev/ttyUSB0"}, "--pace applies to the built-in simulated meter"},
      {{"--write", "x:40=1"}, "--write x:40=1: expected REG=VALUE"},
      {{"--site", "s.yaml", "--baud", "19200"}, "--baud does not apply with --site"},
      {{"--pretty"}, "--pretty applies to --dump"},
      {{"--dump", "raw", "--pretty"}, "--pretty applies to --dump"},
      {{"--dump", "--pretty", "--events", "-"}, "--pretty does not apply with --events -"},
      {{"--dump", "rare"}, "unexpected argument rare"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    RunnerOptions o;
    std::string error;
    // EXPECT lets the message check and the remaining rows run after a failure; the trace of
    // joined arguments tells which row it was.
    EXPECT_EQ(Parse(c.args, o, error), ParseOutcome::Error);
    // A substring search, so a row may give only the part of the message that matters to it.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace korvane::runner
