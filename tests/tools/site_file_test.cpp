// The site file: the model it gives, every kind of error with its place,
// path resolution, the one-meter site, and the check of the files a site
// names.
#include "tools/runner/site_file.h"

#include "tests/tools/child_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvane::site {
namespace {
namespace fs = std::filesystem;

// GoogleTest makes a new fixture object for each TEST_F, so a file written by one test is not
// there for the next. Within one test the folder is shared: tests write the files a site names
// first, then the site itself, then load it. Tests that need no files use plain TEST instead.
class SiteFileTest : public ::testing::Test {
 protected:
  // `name` may hold subfolders, which are made first because an ofstream does not create them. The
  // stream is a temporary, destroyed at the end of its statement, so the text is flushed and the
  // file closed before the path is returned. Writing the same name again replaces the old
  // contents; the tests that load several versions of site.yaml rely on that.
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = fs::path(dir_.path()) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // The folder without a trailing slash; callers add "/" themselves, and the prefix lengths
  // computed from it count that slash as one more character.
  std::string Dir() const { return dir_.path(); }

  // The messages of loading `text` as site.yaml, the folder left out.
  std::vector<std::string> Errors(const std::string& text) {
    // The name is fixed, so the expected messages can start with "site.yaml:" whatever the
    // temporary folder is called.
    const std::string path = Write("site.yaml", text);
    Site site;
    std::vector<SiteError> errors;
    // A text that loads after all is recorded as a failure, but the function goes on and returns
    // the list it has, so the caller's comparison is reported too.
    EXPECT_FALSE(LoadSite(path, site, errors)) << text;
    std::vector<std::string> out;
    for (const SiteError& e : errors) {
      std::string s = e.Text();
      // Cuts the folder only where the message starts with it; the 1 is for the slash. A folder
      // named later in the message stays, which the symlink test counts on when it expects `Dir()`
      // inside the text.
      if (s.rfind(Dir() + "/", 0) == 0) s = s.substr(Dir().size() + 1);
      out.push_back(s);
    }
    return out;
  }

  // Held by value, so it lives exactly as long as the fixture object of one test.
  test::TempDir dir_;
};

TEST_F(SiteFileTest, GivesTheModelOfEveryKey) {
  const std::string path = Write("cabinet/site.yaml", R"(interval: 0.5
history: data/history.db
events: /var/log/korvane/events.jsonl
mqtt: {host: broker.local, topics: [a, b]}
offline_after: 5
offline_probe_s: 2.5
lines:
  - port: /dev/ttyUSB0
    baud: 19200
    parity: even
    stop_bits: 2
    timeout_ms: 300
    settle_ms: 40
    pause_ms: 5
    retries: 1
    rs485: off
    devices:
      - {data_id: 1203, slave: 1, config: devices/1203.json, workdir: /srv/cabinet}
      - data_id: 0x4B4
        slave: 247
        timeout_ms: 800
        pause_ms: 0
        retries: 0
  - port: simulator
    scenario: alarms
    faults: noanswer=0.05,crc=0.02
    pace: true
    seed: 4294967295
    devices:
      - {data_id: 2001, slave: 1, scenario: phase-loss}
      - {data_id: 2002, slave: 2}
)");
  Site site;
  std::vector<SiteError> errors;
  // The streamed message is evaluated only when the load fails, and it needs at least one entry in
  // `errors` then.
  ASSERT_TRUE(LoadSite(path, site, errors)) << errors.front().Text();
  const std::string folder = Dir() + "/cabinet/";
  EXPECT_EQ(site.file, path);
  EXPECT_EQ(site.intervalSeconds, 0.5);
  // A relative path gets the site file's folder in front; the absolute `events` path on the next
  // line comes through unchanged.
  EXPECT_EQ(site.history, folder + "data/history.db");
  EXPECT_EQ(site.events, "/var/log/korvane/events.jsonl");
  // ASSERT rather than EXPECT, because the next lines dereference the optional and would be
  // undefined without a value.
  ASSERT_TRUE(site.mqtt.has_value());
  EXPECT_EQ((*site.mqtt)["host"].Scalar(), "broker.local");
  EXPECT_EQ((*site.mqtt)["topics"][1].Mark().line, 3);  // yaml-cpp's own 0-based mark
  EXPECT_FALSE(site.http.has_value());
  EXPECT_EQ(site.offlineAfter, 5u);
  EXPECT_EQ(site.offlineProbeSeconds, 2.5);
  // Stops the test here on a wrong count, since both lines are indexed below.
  ASSERT_EQ(site.lines.size(), 2u);

  const SiteLine& a = site.lines[0];
  EXPECT_FALSE(a.simulator);
  EXPECT_EQ(a.port, "/dev/ttyUSB0");
  EXPECT_EQ(a.baud, 19200);
  // The words none, even and odd are stored as a single capital letter, here 'E'.
  EXPECT_EQ(a.parity, 'E');
  EXPECT_EQ(a.stopBits, 2);
  EXPECT_EQ(a.timeoutMs, 300);
  EXPECT_EQ(a.settleMs, 40);
  EXPECT_EQ(a.pauseMs, 5);
  EXPECT_EQ(a.retries, 1);
  EXPECT_FALSE(a.rs485);
  // The mark is where the line's mapping begins: its first key `port`, after two spaces, the dash
  // and one more space, hence column 5.
  EXPECT_EQ(a.mark.line, 8);
  EXPECT_EQ(a.mark.column, 5);
  ASSERT_EQ(a.devices.size(), 2u);
  EXPECT_EQ(a.devices[0].dataId, 1203u);
  EXPECT_EQ(a.devices[0].slave, 1);
  EXPECT_EQ(a.devices[0].config, folder + "devices/1203.json");
  EXPECT_EQ(a.devices[0].workdir, "/srv/cabinet");
  EXPECT_EQ(a.devices[0].mark.line, 18);
  EXPECT_EQ(a.devices[0].configMark.line, 18);
  // The mark is at the key `config`, not at its value: the brace is in column 9, `data_id` starts
  // in 10, `slave` in 25 and `config` in 35.
  EXPECT_EQ(a.devices[0].configMark.column, 35);
  // Hexadecimal is accepted for whole numbers: 0x4B4 is 4*256 + 11*16 + 4 = 1204.
  EXPECT_EQ(a.devices[1].dataId, 1204u);
  EXPECT_EQ(a.devices[1].slave, 247);
  EXPECT_TRUE(a.devices[1].config.empty() && a.devices[1].workdir.empty());
  EXPECT_EQ(a.devices[1].mark.line, 19);
  // A device's timing is its own where it gives one, else its line's.
  const DeviceTiming lineTiming = TimingOf(a, a.devices[0]);
  // The first device gives no timing, so all three values come from the line: 300, 5 and 1.
  EXPECT_EQ(lineTiming.timeoutMs, 300);
  EXPECT_EQ(lineTiming.pauseMs, 5);
  EXPECT_EQ(lineTiming.retries, 1);
  // A written 0 counts as given. The second device keeps its pause 0 and retries 0 instead of
  // falling back to the line's 5 and 1, so absence must not be represented by zero.
  const DeviceTiming own = TimingOf(a, a.devices[1]);
  EXPECT_EQ(own.timeoutMs, 800);
  EXPECT_EQ(own.pauseMs, 0);
  EXPECT_EQ(own.retries, 0);

  const SiteLine& b = site.lines[1];
  EXPECT_TRUE(b.simulator);
  // The word `simulator` ends up in the flag and not in `port`, so code that opens a port must
  // look at the flag first.
  EXPECT_TRUE(b.port.empty());
  EXPECT_EQ(b.simulated.scenario, sim::Scenario::Alarms);
  // Compared for exact equality, so the rate has to be read to the same double as the literal
  // here, without a detour through a narrower type.
  EXPECT_EQ(b.simulated.faults.noAnswer, 0.05);
  EXPECT_EQ(b.simulated.faults.crc, 0.02);
  EXPECT_TRUE(b.simulated.pace);
  // 4294967295 is 2^32 - 1, which a signed 32-bit read could not hold.
  EXPECT_EQ(b.simulated.seed, 4294967295u);
  EXPECT_EQ(b.devices[0].scenario, sim::Scenario::PhaseLoss);
  // The line's `alarms` is not copied into a device without a scenario of its own; the optional
  // stays empty and the fallback is left to whoever uses it.
  EXPECT_FALSE(b.devices[1].scenario.has_value());
}

// What is not written is what korvane-host takes without the option.
TEST_F(SiteFileTest, DefaultsAreTheOneMeterDefaults) {
  Site site;
  std::vector<SiteError> errors;
  ASSERT_TRUE(LoadSite(Write("site.yaml",
                             "lines:\n  - port: simulator\n    devices:\n      - "
                             "{data_id: 7, slave: 3}\n"),
                       site, errors));
  // The expected values come from default-constructed options rather than from literals, so
  // changing a default on one side alone fails here.
  const Site one = SiteFromOptions(runner::RunnerOptions{});
  EXPECT_EQ(site.intervalSeconds, one.intervalSeconds);
  EXPECT_EQ(site.history, one.history);
  EXPECT_EQ(site.events, one.events);
  EXPECT_EQ(site.offlineAfter, one.offlineAfter);
  EXPECT_EQ(site.offlineProbeSeconds, one.offlineProbeSeconds);
  // `at` throws on an empty list, which GoogleTest reports as a failure, where plain indexing
  // would be undefined.
  const SiteLine& l = site.lines.at(0);
  const SiteLine& o = one.lines.at(0);
  EXPECT_EQ(l.simulator, o.simulator);
  EXPECT_EQ(l.baud, o.baud);
  EXPECT_EQ(l.parity, o.parity);
  EXPECT_EQ(l.stopBits, o.stopBits);
  EXPECT_EQ(l.timeoutMs, o.timeoutMs);
  EXPECT_EQ(l.pauseMs, o.pauseMs);
  EXPECT_EQ(l.settleMs, o.settleMs);
  EXPECT_EQ(l.retries, o.retries);
  // The comparison above would still pass if both defaults moved together; this pins the number
  // itself.
  EXPECT_EQ(l.retries, 2);
  EXPECT_EQ(l.rs485, o.rs485);
  EXPECT_EQ(l.simulated.scenario, o.simulated.scenario);
  EXPECT_EQ(l.simulated.pace, o.simulated.pace);
  EXPECT_EQ(l.simulated.seed, o.simulated.seed);
  EXPECT_EQ(l.simulated.faults.noAnswer + l.simulated.faults.crc, 0.0);
  EXPECT_TRUE(l.baudGiven);  // a line's speed is the site's, never a device's
  // The site wrote `slave: 3`, so it counts as given. The one-meter site differs here: without
  // `--slave` its flag is false and the device configuration's own address still applies.
  EXPECT_TRUE(l.devices.at(0).slaveGiven);
  EXPECT_TRUE(l.devices.at(0).config.empty() && l.devices.at(0).workdir.empty());
}

// One site text and the full list of messages it must give. The whole vector is compared, so a
// surplus message or a changed order fails as well as a missing one; `name` only labels the
// failure.
struct ErrorCase {
  const char* name;
  const char* text;
  std::vector<std::string> expected;
};

// Where a message points depends on its kind. An unknown or repeated key is marked at the key, a
// bad value at the value, and a missing key at the mapping that lacks it. In the first case the
// brace is in column 9 and `slvae` in 22, so the missing `slave` is reported at 5:9 and the
// misspelling at 5:22. A key with nothing after it, as `config: }`, has no value to point at and
// is marked at the key.
TEST_F(SiteFileTest, ErrorsNameFileLineColumnAndKey) {
  // Some entries matter for what they do not report. In the duplicates case slave 1 is used on
  // both lines without complaint, because an address has to be unique on its own line only, while
  // data id 5 is refused across lines. In the endpoint case port 4002 on the same host is
  // accepted, and `Gateway.local` equals `gateway.local` because host names are compared without
  // case.
  const std::vector<ErrorCase> cases = {
      {"misspelt key, with the one meant (and no duplicate from the slave it lacks)",
       "lines:\n  - port: simulator\n    devices:\n      - {data_id: 1, slave: 1}\n"
       "      - {data_id: 2, slvae: 2}\n",
       {"site.yaml:5:9: lines[0].devices[1].slave: missing: the device's slave address",
        "site.yaml:5:22: lines[0].devices[1].slvae: unknown key; did you mean `slave`?"}},
      {"unknown key with nothing near",
       "intervall: 1\ncolour: red\nlines: []\n",
       {"site.yaml:1:1: intervall: unknown key; did you mean `interval`?",
        "site.yaml:2:1: colour: unknown key", "site.yaml:3:8: lines: the site has no lines"}},
      {"wrong types",
       "interval: soon\nlines:\n  - port: simulator\n    baud: \"9600\"\n    parity: [none]\n"
       "    devices: {data_id: 1}\n",
       {"site.yaml:1:11: interval: expected seconds 0-86400, got `soon`",
        "site.yaml:4:11: lines[0].baud: expected a whole number 1-4000000, got a quoted string",
        "site.yaml:5:13: lines[0].parity: expected none|even|odd, got a list",
        "site.yaml:6:14: lines[0].devices: expected a list of devices, got a mapping"}},
      {"values out of range",
       "interval: 90000\nlines:\n  - port: simulator\n    baud: 12345\n    stop_bits: 3\n"
       "    timeout_ms: 0\n    devices:\n      - {data_id: -1, slave: 248}\n",
       {"site.yaml:1:11: interval: 90000 is out of range 0-86400",
        "site.yaml:4:11: lines[0].baud: 12345 is not a serial line speed (such as 9600 or 19200)",
        "site.yaml:5:16: lines[0].stop_bits: 3 is out of range 1-2",
        "site.yaml:6:17: lines[0].timeout_ms: 0 is out of range 1-60000",
        "site.yaml:8:19: lines[0].devices[0].data_id: -1 is out of range 0-4294967295",
        "site.yaml:8:30: lines[0].devices[0].slave: 248 is out of range 1-247"}},
      {"timing and availability out of range, a device's as a line's",
       "offline_after: 0\noffline_probe_s: -1\nlines:\n  - port: simulator\n    retries: 11\n"
       "    devices:\n      - {data_id: 1, slave: 1, timeout_ms: 0, pause_ms: 10001, retries: "
       "11}\n",
       {"site.yaml:1:16: offline_after: 0 is out of range 1-1000",
        "site.yaml:2:18: offline_probe_s: -1 is out of range 0-86400",
        "site.yaml:5:14: lines[0].retries: 11 is out of range 0-10",
        "site.yaml:7:44: lines[0].devices[0].timeout_ms: 0 is out of range 1-60000",
        "site.yaml:7:57: lines[0].devices[0].pause_ms: 10001 is out of range 0-10000",
        "site.yaml:7:73: lines[0].devices[0].retries: 11 is out of range 0-10"}},
      {"missing keys",
       "interval: 1\n",
       {"site.yaml:1:1: lines: missing: a site needs at least one line"}},
      {"a line without port or devices",
       "lines:\n  - baud: 9600\n",
       {"site.yaml:2:5: lines[0].port: missing: a device path, rtu+tcp://HOST:PORT, "
        "tcp://HOST:PORT or simulator",
        "site.yaml:2:5: lines[0].devices: missing: the line has no devices"}},
      {"an empty device list",
       "lines:\n  - port: simulator\n    devices: []\n",
       {"site.yaml:3:14: lines[0].devices: the line has no devices"}},
      {"YAML syntax",
       "lines:\n  - port: simulator\n    devices: [\n",
       {"site.yaml:4:1: not valid YAML: end of sequence flow not found"}},
      {"an empty file",
       "# nothing yet\n",
       {"site.yaml: the site file is empty; it needs at least `lines`"}},
      {"a key given twice",
       "lines:\n  - port: simulator\n    port: /dev/ttyS0\n    devices: [{data_id: 1, slave: 1}]\n",
       {"site.yaml:3:5: lines[0].port: given twice (first at line 2)"}},
      {"duplicate data ids across lines, duplicate slaves on one line",
       "lines:\n  - port: simulator\n    devices:\n      - {data_id: 5, slave: 1}\n"
       "      - {data_id: 6, slave: 1}\n  - port: /dev/ttyS1\n    devices:\n"
       "      - {data_id: 5, slave: 1}\n",
       {"site.yaml:5:9: lines[0].devices[1].slave: slave address 1 is also used on this line "
        "(line 4)",
        "site.yaml:8:9: lines[1].devices[0].data_id: data id 5 is also the data id of "
        "lines[0].devices[0] (line 4)"}},
      {"two lines on one port",
       "lines:\n  - port: /dev/ttyS1\n    devices: [{data_id: 1, slave: 1}]\n"
       "  - port: /dev/ttyS1\n    devices: [{data_id: 2, slave: 1}]\n",
       {"site.yaml:4:5: lines[1].port: port /dev/ttyS1 is also the port of lines[0]"}},
      {"one endpoint for two lines, whichever kind each names it as",
       "lines:\n  - port: rtu+tcp://Gateway.local:4001\n    devices: [{data_id: 1, slave: 1}]\n"
       "  - port: tcp://gateway.local:4001\n    devices: [{data_id: 2, slave: 1}]\n"
       "  - port: tcp://gateway.local:4002\n    devices: [{data_id: 3, slave: 1}]\n",
       {"site.yaml:4:5: lines[1].port: port tcp://gateway.local:4001 is also the port of lines[0] "
        "(rtu+tcp://Gateway.local:4001, the same endpoint gateway.local:4001)"}},
      {"TCP forms that are no endpoint",
       "lines:\n  - port: tcp://gateway\n    devices: [{data_id: 1, slave: 1}]\n"
       "  - port: rtu+tcp://10.0.0.5:70000\n    devices: [{data_id: 2, slave: 1}]\n"
       "  - port: tcp://::1:502\n    devices: [{data_id: 3, slave: 1}]\n"
       "  - port: rtu+tcp://:502\n    devices: [{data_id: 4, slave: 1}]\n",
       {"site.yaml:2:11: lines[0].port: tcp://gateway: the port is missing; expected "
        "tcp://HOST:PORT",
        "site.yaml:4:11: lines[1].port: rtu+tcp://10.0.0.5:70000: the port 70000 is out of range "
        "1-65535",
        "site.yaml:6:11: lines[2].port: tcp://::1:502: an IPv6 host goes in brackets; expected "
        "tcp://HOST:PORT",
        "site.yaml:8:11: lines[3].port: rtu+tcp://:502: the host is missing; expected "
        "rtu+tcp://HOST:PORT"}},
      {"simulator settings on a real port",
       "lines:\n  - port: /dev/ttyS1\n    pace: true\n    devices:\n"
       "      - {data_id: 1, slave: 1, scenario: alarms}\n",
       {"site.yaml:3:5: lines[0].pace: applies to `port: simulator` only",
        "site.yaml:5:32: lines[0].devices[0].scenario: applies to devices on `port: simulator` "
        "only"}},
      {"simulator values",
       "lines:\n  - port: simulator\n    scenario: storm\n    faults: noanswer=2\n"
       "    devices: [{data_id: 1, slave: 1, config: }]\n",
       {"site.yaml:3:15: lines[0].scenario: expected normal|alarms|phase-loss, got `storm`",
        "site.yaml:4:13: lines[0].faults: rate '2' of noanswer is not a number from 0 to 1",
        "site.yaml:5:38: lines[0].devices[0].config: expected a path, got nothing"}},
  };
  // Each turn overwrites the same site.yaml. EXPECT lets the remaining cases run after a mismatch.
  for (const ErrorCase& c : cases) EXPECT_EQ(Errors(c.text), c.expected) << c.name;
}

TEST_F(SiteFileTest, ManyErrorsEndWithANoteOfMore) {
  std::string text = "lines:\n  - port: simulator\n    devices:\n";
  // Each device has an unknown key, and from the second on its data id and slave address are
  // duplicates too, so there are far more problems than one per device.
  for (int i = 0; i < 150; ++i) text += "      - {data_id: 1, slave: 1, colour: red}\n";
  const std::vector<std::string> errors = Errors(text);
  // The closing note is counted in the limit: the list is exactly `kMaxErrors` long with the note
  // in the last place, which leaves `kMaxErrors` - 1 places for real problems.
  ASSERT_EQ(errors.size(), kMaxErrors);
  EXPECT_EQ(errors.front(), "site.yaml:4:32: lines[0].devices[0].colour: unknown key");
  // The note carries no line or column, since it is about the file as a whole.
  EXPECT_EQ(errors.back(),
            "site.yaml: more problems not listed; fix these and load the file again");
}

TEST_F(SiteFileTest, RefusesWhatIsNotASmallRegularFileBeforeReading) {
  // Opening a FIFO for reading blocks until something opens it for writing, and nothing does here.
  // The kind of file has to be found out before a blocking open, or this test hangs instead of
  // failing.
  const std::string fifo = Dir() + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = Write("large.yaml", "lines: []\n");
  // One byte over the limit, 4 * 1024 * 1024 + 1 = 4194305, to test the boundary. `resize_file`
  // extends the file with zero bytes, so no large text has to be built, and the valid YAML at its
  // start shows that the size alone is refused.
  fs::resize_file(large, kMaxSiteFileBytes + 1);
  const std::string limit = "a site file may have at most 4 MiB (4194304 bytes)";
  // The folder, the FIFO and the oversized file each get a reason of the loader's own; for the
  // missing file the reason is the system's text for the error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Dir(), Dir() + ": cannot read the site file: not a regular file; a site file must be one"},
      {fifo, fifo + ": cannot read the site file: not a regular file; a site file must be one"},
      {large, large + ": cannot read the site file: 4194305 bytes; " + limit},
      {Dir() + "/none.yaml",
       Dir() + "/none.yaml: cannot read the site file: No such file or directory"},
  };
  // `site` and `errors` are new in each turn, so the count of one below belongs to this path
  // alone.
  for (const auto& [path, message] : cases) {
    Site site;
    std::vector<SiteError> errors;
    EXPECT_FALSE(LoadSite(path, site, errors));  // the FIFO would block a read
    ASSERT_EQ(errors.size(), 1u) << path;
    EXPECT_EQ(errors[0].Text(), message);
  }
}

TEST_F(SiteFileTest, PathsAreTakenFromTheSiteFilesFolder) {
  // Each path form has a field here: `..` above the site's folder, `./` and `.` inside it, a bare
  // name as the port, absolute paths, and the `-` of the events output, which must not become a
  // file name.
  const std::string text =
      "history: ../data/h.db\nevents: '-'\nlines:\n  - port: ttyMeter\n    devices:\n"
      "      - {data_id: 1, slave: 1, config: ./devices/1.json, workdir: .}\n"
      "      - {data_id: 2, slave: 2, config: /etc/korvane/2.json, workdir: /srv/x/../y}\n";
  Site site;
  std::vector<SiteError> errors;
  ASSERT_TRUE(LoadSite(Write("a/b/site.yaml", text), site, errors));
  const std::string b = Dir() + "/a/b";
  // The site is in a/b, so `../data/h.db` climbs to a/data. The `..` is folded away in the result,
  // which keeps it comparable as text.
  EXPECT_EQ(site.history, Dir() + "/a/data/h.db");
  EXPECT_EQ(site.events, "-");
  EXPECT_EQ(site.lines[0].port, b + "/ttyMeter");
  EXPECT_EQ(site.lines[0].devices[0].config, b + "/devices/1.json");
  // The trailing slash comes from std::filesystem's normal form: a path ending in `/.` normalises
  // to one ending in `/`.
  EXPECT_EQ(site.lines[0].devices[0].workdir, b + "/");
  EXPECT_EQ(site.lines[0].devices[1].config, "/etc/korvane/2.json");
  // An absolute path is normalised too: `/srv/x/../y` becomes `/srv/y`. The test creates none of
  // these folders, so the folding works on the text alone.
  EXPECT_EQ(site.lines[0].devices[1].workdir, "/srv/y");

  // A site file named relative to the current directory gives absolute
  // paths all the same, so a later change of directory does not move them.
  ASSERT_TRUE(ParseSite(text, "cabinet/site.yaml", site, errors));
  EXPECT_EQ(site.lines[0].devices[0].config,
            (fs::current_path() / "cabinet/devices/1.json").string());
}

// A TCP line's port stays as written (it is no path); a device is one line
// by whatever link it is named.
TEST_F(SiteFileTest, TcpPortsAreEndpointsAndADeviceIsOneLineByAnyLink) {
  Site site;
  std::vector<SiteError> errors;
  ASSERT_TRUE(ParseSite(
      "lines:\n  - port: rtu+tcp://[fe80::1]:4001\n    devices: [{data_id: 1, slave: 1}]\n"
      "  - port: tcp://10.0.0.5:502\n    devices: [{data_id: 2, slave: 1}]\n",
      Dir() + "/site.yaml", site, errors));
  // `port` keeps the written form with its brackets, while `address` holds the parts: the host
  // without brackets and the port as a number.
  EXPECT_EQ(site.lines[0].port, "rtu+tcp://[fe80::1]:4001");
  EXPECT_EQ(site.lines[0].address.kind, host::LineKind::RtuOverTcp);
  EXPECT_EQ(site.lines[0].address.host, "fe80::1");
  EXPECT_EQ(site.lines[0].address.port, 4001);
  EXPECT_EQ(site.lines[1].address.kind, host::LineKind::ModbusTcp);
  EXPECT_EQ(site.lines[1].address.Endpoint(), "10.0.0.5:502");

  // An ordinary file is enough to stand for the port, as the comparison is about where the paths
  // lead and not about the kind of device.
  Write("ttyReal", "");
  fs::create_symlink(Dir() + "/ttyReal", Dir() + "/ttyLink");
  // Both spellings resolve to ttyReal, so the second line is refused. The message names the port
  // as written, the first line's port and the shared target; these three paths keep the folder
  // because `Errors` removes it only at the start.
  EXPECT_EQ(Errors("lines:\n  - port: ttyReal\n    devices: [{data_id: 1, slave: 1}]\n"
                   "  - port: ttyLink\n    devices: [{data_id: 2, slave: 1}]\n"),
            std::vector<std::string>{"site.yaml:4:5: lines[1].port: port " + Dir() +
                                     "/ttyLink is also the port of lines[0] (" + Dir() +
                                     "/ttyReal, the same device " + Dir() + "/ttyReal)"});
}

TEST(SiteFromOptions, IsOneLineWithOneDevice) {
  // The options go through the real command-line parser rather than being set by hand, so the test
  // covers the whole way from arguments to site.
  runner::RunnerOptions o;
  std::string error;
  ASSERT_EQ(runner::ParseRunnerOptions(
                {"--port",   "/dev/ttyUSB1", "--baud",    "19200",     "--parity",
                 "odd",      "--stop-bits",  "2",         "--data-id", "1203",
                 "--config", "rel/c.json",   "--workdir", "w",         "--interval",
                 "2.5",      "--timeout",    "250",       "--pause",   "0",
                 "--rs485",  "off",          "--events",  "-",         "--history",
                 "h.db",     "--retries",    "4"},
                o, error),
            runner::ParseOutcome::Run)
      << error;
  const Site site = SiteFromOptions(o);
  // There is no site file behind these settings, so code that reports a place must cope with an
  // empty name.
  EXPECT_TRUE(site.file.empty());
  EXPECT_EQ(site.intervalSeconds, 2.5);
  EXPECT_EQ(site.events, "-");
  EXPECT_EQ(site.history, "h.db");
  ASSERT_EQ(site.lines.size(), 1u);
  const SiteLine& l = site.lines[0];
  EXPECT_FALSE(l.simulator);
  EXPECT_EQ(l.port, "/dev/ttyUSB1");
  EXPECT_EQ(l.baud, 19200);
  // Set because `--baud` was on the command line; the simulated site further down lacks the option
  // and has the flag false.
  EXPECT_TRUE(l.baudGiven);
  EXPECT_EQ(l.parity, 'O');
  EXPECT_EQ(l.stopBits, 2);
  EXPECT_EQ(l.timeoutMs, 250);
  // `--pause 0` is kept as a value of 0. The settle time below was not given and stays empty, so
  // the two cases can still be told apart later.
  EXPECT_EQ(l.pauseMs, 0);
  EXPECT_FALSE(l.settleMs.has_value());
  EXPECT_EQ(l.retries, 4);
  EXPECT_FALSE(l.rs485);
  ASSERT_EQ(l.devices.size(), 1u);
  const SiteDevice& d = l.devices[0];
  EXPECT_EQ(d.dataId, 1203u);
  EXPECT_EQ(d.slave, 1);
  EXPECT_FALSE(d.slaveGiven);         // the configuration's "slave" still applies
  EXPECT_EQ(d.config, "rel/c.json");  // relative to where the runner starts, as today
  EXPECT_EQ(d.workdir, "w");

  // Without --port: the simulated line with the simulator's options.
  runner::RunnerOptions s;
  ASSERT_EQ(runner::ParseRunnerOptions({"--scenario", "alarms", "--pace", "--seed", "9", "--faults",
                                        "crc=0.5", "--slave", "4"},
                                       s, error),
            runner::ParseOutcome::Run)
      << error;
  // With no `--port` the converter chooses the simulator and carries over its options; the pause
  // stays empty because `--pause` was not given.
  const Site sim = SiteFromOptions(s);
  const SiteLine& sl = sim.lines.at(0);
  EXPECT_TRUE(sl.simulator);
  EXPECT_FALSE(sl.baudGiven);
  EXPECT_FALSE(sl.pauseMs.has_value());
  EXPECT_EQ(sl.simulated.scenario, sim::Scenario::Alarms);
  EXPECT_TRUE(sl.simulated.pace);
  EXPECT_EQ(sl.simulated.seed, 9u);
  EXPECT_EQ(sl.simulated.faults.crc, 0.5);
  EXPECT_EQ(sl.devices.at(0).slave, 4);
  // The counterpart of the first half: `--slave 4` was given, so the flag is true, where leaving
  // it out gave address 1 with the flag false.
  EXPECT_TRUE(sl.devices.at(0).slaveGiven);
}

TEST_F(SiteFileTest, CheckNamesTheSiteEntryOfEachFileThatCannotBeUsed) {
  Write("good.json", "{\"appSetting\": {\"b_mode\": \"1\"}}\n");
  // The colon after "baudRate" is left out on the third line, which is the line the finding must
  // name.
  Write("broken.json", "{\n  \"slave\": 1,\n  \"baudRate\" 9600\n}\n");
  // Valid JSON of the wrong shape: it parses, and is then refused because the top level is not an
  // object.
  Write("list.json", "[1, 2]\n");
  const std::string large = Write("large.json", "{}");
  // One byte over the limit for device configurations, made by extending a two-byte file.
  fs::resize_file(large, kMaxDeviceConfigBytes + 1);
  fs::create_directories(Dir() + "/dir.json");
  fs::create_directories(Dir() + "/work");
  const std::string path = Write("site.yaml", R"(lines:
  - port: simulator
    devices:
      - {data_id: 1, slave: 1, config: good.json, workdir: work}
      - {data_id: 2, slave: 2, config: missing.json}
      - {data_id: 3, slave: 3, config: broken.json}
      - {data_id: 4, slave: 4, config: list.json}
      - {data_id: 5, slave: 5, config: large.json}
      - {data_id: 6, slave: 6, config: dir.json}
      - {data_id: 7, slave: 7, workdir: nowhere}
      - {data_id: 8, slave: 8, workdir: good.json}
      - {data_id: 9, slave: 9}
)");
  Site site;
  std::vector<SiteError> errors;
  // The load succeeds although several of the named files are missing or broken. Loading judges
  // the text of the site; the files it names are opened by `CheckSiteFiles`, so a caller that
  // needs both has to run both.
  ASSERT_TRUE(LoadSite(path, site, errors)) << errors.front().Text();
  std::vector<std::string> texts;
  for (const SiteFinding& f : CheckSiteFiles(site)) {
    std::string s = f.Text();
    // Unlike `Errors`, this removes the folder wherever it stands, since a finding names the site
    // file first and the faulty file after it. Each pass shortens the string, so the loop ends.
    for (size_t at; (at = s.find(Dir() + "/")) != std::string::npos;) s.erase(at, Dir().size() + 1);
    texts.push_back(s);
  }
  // Devices 1 and 9 are missing from the list on purpose: the first names usable files, the last
  // names none. Column 32 is where the `config` or `workdir` key starts in each of these entries,
  // and the device number is its data id.
  const std::vector<std::string> expected = {
      "site.yaml:5:32: device 2: missing.json: cannot read the configuration: No such file or "
      "directory",
      "site.yaml:6:32: device 3: broken.json:3: not valid JSON: Missing ':' after object member "
      "name",
      "site.yaml:7:32: device 4: list.json:1: the configuration must be a JSON object",
      "site.yaml:8:32: device 5: large.json: cannot read the configuration: 4194305 bytes; a "
      "device configuration may have at most 4 MiB (4194304 bytes)",
      "site.yaml:9:32: device 6: dir.json: cannot read the configuration: not a regular file; a "
      "device configuration must be one",
      "site.yaml:10:32: device 7: nowhere: the working directory does not exist",
      "site.yaml:11:32: device 8: good.json: the working directory is not a directory",
  };
  EXPECT_EQ(texts, expected);
}

// The outputs' sections are read as the outputs will read them, with the
// files they name, and each problem is at its key.
TEST_F(SiteFileTest, CheckReadsTheOutputSections) {
#ifndef KORVANE_RUNNER_OUTPUTS
  // GTEST_SKIP returns from the test body, so nothing below runs in such a build, though it is
  // still compiled.
  GTEST_SKIP() << "built without the outputs";
#endif
  // The modes are set with chmod because those of a new file depend on the umask. 0600 is readable
  // by the owner alone and passes; 0644 lets others read the file and must be refused.
  const std::string pw = Write("pw", "s3cret\n");
  ::chmod(pw.c_str(), 0600);
  const std::string shared = Write("shared-pw", "s3cret\n");
  ::chmod(shared.c_str(), 0644);
  // The file is not empty but its first line is, and the first line is where the password is taken
  // from.
  const std::string empty = Write("empty-pw", "\n");
  ::chmod(empty.c_str(), 0600);
  // An empty file is enough: the first case names it as its CA file and expects no findings, so
  // the contents play no part here.
  Write("ca.pem", "");
  struct Case {
    const char* sections;
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {"mqtt: {url: 'mqtts://b', ca_file: ca.pem, username: u, password_file: pw}\nhttp: 9100\n",
       {}},
      {"mqtt: {url: 'mqtt://b', discovry: true}\n",
       {"site.yaml:1:25: mqtt.discovry: unknown key; did you mean `discovery`?"}},
      {"http: {thread: 4}\n",
       {"site.yaml:1:7: http.listen: missing",
        "site.yaml:1:8: http.thread: unknown key; did you mean `threads`?"}},
      {"http:\n  listen: 8080\n  threads: 0\n",
       {"site.yaml:3:12: http.threads: 0 is out of range 1-64"}},
      {"http: localhost:80\n",
       {"site.yaml:1:7: http: \"localhost\" is not a numeric IPv4 address"}},
      {"mqtt:\n  url: mqtt://b\n  queue_memory_mb: [1]\n  password: x\n",
       {"site.yaml:3:20: mqtt.queue_memory_mb: expected a whole number 1-1048576, got a list",
        "site.yaml:4:3: mqtt.password: a password is not kept in the site file; name a file "
        "(password_file) or an environment variable (password_env) holding it"}},
      {"mqtt: {prefix: x}\n", {"site.yaml:1:7: mqtt.url: missing"}},
      {"mqtt: {url: 'mqtt://b', ca_file: ca.pem}\n",
       {"site.yaml:1:34: mqtt.ca_file: a CA file is for mqtts:// only; this URL is mqtt://b"}},
      {"mqtt: {url: 'mqtt://b', password_env: PW}\n",
       {"site.yaml:1:39: mqtt.password_env: a password is given but no username"}},
      {"mqtt: {url: 'mqtts://b', ca_file: none.pem, username: u, password_file: shared-pw}\n",
       {"site.yaml:1:35: mqtt.ca_file: MQTT CA file none.pem: No such file or directory",
        "site.yaml:1:73: mqtt.password_file: MQTT password file shared-pw: other users can read "
        "it; make it readable by its owner (and group) only, e.g. chmod 600"}},
      {"mqtt: {url: 'mqtt://b', username: u, password_file: empty-pw}\n",
       {"site.yaml:1:53: mqtt.password_file: MQTT password file empty-pw: the first line is "
        "empty"}},
  };
  for (const Case& c : cases) {
    Site site;
    std::vector<SiteError> errors;
    // Even the sections with misspelt keys must load, because `LoadSite` keeps them unread. If it
    // began to refuse them, this assertion would fail before the findings were compared.
    ASSERT_TRUE(LoadSite(
        Write("site.yaml", std::string(c.sections) + "lines:\n  - port: simulator\n    devices: "
                                                     "[{data_id: 1, slave: 1}]\n"),
        site, errors))
        << c.sections;
    std::vector<std::string> texts;
    for (const SiteFinding& f : CheckSiteFiles(site)) {
      // A finding about a section has to name its key, since there is no device to name.
      EXPECT_FALSE(f.key.empty());
      std::string s = f.Text();
      for (size_t at; (at = s.find(Dir() + "/")) != std::string::npos;)
        s.erase(at, Dir().size() + 1);
      texts.push_back(s);
    }
    EXPECT_EQ(texts, c.findings) << c.sections;
  }
}

#ifndef KORVANE_RUNNER_OUTPUTS
TEST_F(SiteFileTest, CheckRefusesTheSectionsOfABuildWithoutOutputs) {
  // The section still loads in a build without the outputs; the refusal comes from the check, as
  // one finding at the section's value in column 7.
  Site site;
  std::vector<SiteError> errors;
  ASSERT_TRUE(LoadSite(Write("site.yaml",
                             "http: 9100\nlines:\n  - port: simulator\n    devices: [{data_id: 1, "
                             "slave: 1}]\n"),
                       site, errors));
  const std::vector<SiteFinding> findings = CheckSiteFiles(site);
  // Guards the index below and shows that the section is refused once as a whole, not key by key.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].Text(), Dir() +
                                    "/site.yaml:1:7: http: this korvane-host was built without "
                                    "its MQTT and HTTP outputs (no libmosquitto or cpp-httplib "
                                    "for its target)");
}
#endif

// `history:` and `events:` as a single value (the path) or a mapping of
// their keys; the one-meter site takes the section's defaults.
TEST_F(SiteFileTest, HistoryAndEventsTakeAPathOrAMapping) {
  // A valid `lines` section appended to each text, so that the history and events sections are the
  // only thing that varies.
  const std::string lines = "lines:\n  - port: simulator\n    devices: [{data_id: 1, slave: 1}]\n";
  Site site;
  std::vector<SiteError> errors;
  ASSERT_TRUE(
      LoadSite(Write("site.yaml", "history: h.db\nevents: e.jsonl\n" + lines), site, errors));
  EXPECT_EQ(site.history, Dir() + "/h.db");
  EXPECT_EQ(site.events, Dir() + "/e.jsonl");
  EXPECT_FALSE(site.eventsEveryRound);
  // With only a path written, the other settings are the defaults: zero for both intervals, 30 and
  // 128 for the limits. They are then compared with the one-meter site, so the two ways in cannot
  // drift apart.
  const HistorySettings defaults = site.historySettings;
  EXPECT_EQ(defaults.everySeconds, 0);
  EXPECT_EQ(defaults.commitSeconds, 0);
  EXPECT_EQ(defaults.keepDays, 30u);
  EXPECT_EQ(defaults.maxMb, 128u);
  const Site one = SiteFromOptions(runner::RunnerOptions{});
  EXPECT_EQ(one.historySettings.keepDays, defaults.keepDays);
  EXPECT_EQ(one.historySettings.maxMb, defaults.maxMb);

  // Loaded into the same `site`, so values left over from the first load would show up in the
  // checks below.
  ASSERT_TRUE(LoadSite(Write("site.yaml",
                             "history:\n  path: data/h.db\n  every_s: 60\n  commit_every_s: 0.5\n"
                             "  keep_days: 0\n  max_mb: 0x10\nevents: {path: '-', every_round: "
                             "yes}\n" +
                                 lines),
                       site, errors))
      << errors.front().Text();
  EXPECT_EQ(site.history, Dir() + "/data/h.db");
  EXPECT_EQ(site.historySettings.everySeconds, 60);
  EXPECT_EQ(site.historySettings.commitSeconds, 0.5);
  // The written 0 replaces the default of 30, so zero is a setting here and not a sign of absence.
  EXPECT_EQ(site.historySettings.keepDays, 0u);
  // 0x10 is read as hexadecimal, giving 16.
  EXPECT_EQ(site.historySettings.maxMb, 16u);
  EXPECT_EQ(site.events, "-");
  // `yes` is accepted as true although the error message for this key offers only true|false.
  EXPECT_TRUE(site.eventsEveryRound);
}

TEST_F(SiteFileTest, HistoryAndEventsSectionErrorsNameTheirPlace) {
  // Appended after the section under test, so it adds no errors of its own and leaves the
  // section's line numbers as they are.
  const std::string lines = "lines:\n  - port: simulator\n    devices: [{data_id: 1, slave: 1}]\n";
  // `history:` with nothing after it is refused at the key, 1:1, while a list is refused at the
  // value, 1:10. With `every: 60` both problems are at 2:3, because the mapping that lacks `path`
  // begins at its first key.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"history:\n  path: h.db\n  every_s: -1\n  commit_every_s: 3601\n  keep_days: 1.5\n"
       "  max_mb: lots\n",
       {"site.yaml:3:12: history.every_s: -1 is out of range 0-86400",
        "site.yaml:4:19: history.commit_every_s: 3601 is out of range 0-3600",
        "site.yaml:5:14: history.keep_days: expected a whole number 0-36500, got `1.5`",
        "site.yaml:6:11: history.max_mb: expected a whole number 0-1048576, got `lots`"}},
      {"history:\n  every: 60\n",
       {"site.yaml:2:3: history.every: unknown key; did you mean `every_s`?",
        "site.yaml:2:3: history.path: missing: the database file"}},
      {"history:\n",
       {"site.yaml:1:1: history: expected a path, or a mapping of path, every_s, "
        "commit_every_s, keep_days and max_mb, got nothing"}},
      {"history: [a.db]\n",
       {"site.yaml:1:10: history: expected a path, or a mapping of path, "
        "every_s, commit_every_s, keep_days and max_mb"}},
      {"events: {path: e.jsonl, every_round: often}\n",
       {"site.yaml:1:38: events.every_round: expected true|false, got `often`"}},
      {"events: {every_round: true}\n", {"site.yaml:1:9: events.path: missing: a file or -"}},
  };
  // The whole list is compared, so a section error that set off further messages about the valid
  // lines would fail too.
  for (const auto& [text, expected] : cases) EXPECT_EQ(Errors(text + lines), expected) << text;
}

// The packaged site: what the service polls as installed, written to last
// on the controller's card.
TEST(PackagedSite, LoadsWithAHistoryForFlash) {
  // Three steps up from this source file: tests/tools, tests, then the root. The test reads the
  // packaged file from the source tree, which must therefore be present where the test runs.
  const fs::path root = fs::path(__FILE__).parent_path().parent_path().parent_path();
  Site site;
  std::vector<SiteError> errors;
  ASSERT_TRUE(LoadSite((root / "packaging" / "site.yaml").string(), site, errors))
      << errors.front().Text();
  EXPECT_EQ(site.history, "/var/lib/korvane/history.db");
  // These figures repeat those in packaging/site.yaml, so a change there has to be made here as
  // well.
  EXPECT_EQ(site.historySettings.everySeconds, 60);
  EXPECT_EQ(site.historySettings.commitSeconds, 600);
  EXPECT_EQ(site.events, "/var/log/korvane/events.jsonl");
  EXPECT_FALSE(site.eventsEveryRound);
}

// The example site in examples/ loads and names only files that exist.
TEST(ExampleSite, LoadsAndChecksClean) {
  const fs::path examples =
      fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples";
  Site site;
  std::vector<SiteError> errors;
  ASSERT_TRUE(LoadSite((examples / "site.yaml").string(), site, errors)) << errors.front().Text();
  // Must hold before the two lines are indexed below.
  ASSERT_EQ(site.lines.size(), 2u);
  EXPECT_EQ(site.lines[0].devices.size(), 3u);
  EXPECT_TRUE(site.lines[0].simulator && site.lines[1].simulator);
  // Compared as text. Resolved paths are absolute, so this needs the compiler to have been given
  // this source file by its absolute path.
  EXPECT_EQ(site.lines[0].devices[2].workdir, (examples / "mode5").string());
  // One failure for each finding, so a broken example shows all its problems in one run; with no
  // findings the loop does nothing and the test passes.
  for (const SiteFinding& f : CheckSiteFiles(site)) ADD_FAILURE() << f.Text();
}

}  // namespace
}  // namespace korvane::site
