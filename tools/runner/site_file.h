// The site file of korvane-host --site: the meters of a cabinet, grouped by
// the serial line they share. Loading it checks every key, type and range
// against the key tables (site_schema.h) and reports each problem with its
// file, line, column and key; a separate step reads the outputs' sections
// and checks what the entries point at (device configurations, working
// directories), for the runner before it starts and korvane-host check
// --site alike.
#pragma once

#include "base/site_schema.h"
#include "host/line_address.h"
#include "tools/runner/runner_options.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::site {

// Files larger than this are refused before they are read.
constexpr uint64_t kMaxSiteFileBytes = 4u << 20;
constexpr uint64_t kMaxDeviceConfigBytes = 4u << 20;
// Beyond these a site is refused: a controller has a few lines, and a line
// has at most one meter per slave address.
constexpr size_t kMaxLines = 64;
constexpr size_t kMaxDevicesPerLine = 247;

struct SiteDevice {
  uint32_t dataId = 1;
  int slave = 1;
  // False only in the one-meter site without --slave: the device
  // configuration's own "slave" applies then.
  bool slaveGiven = true;
  std::string config;   // empty: the configuration is {}
  std::string workdir;  // empty: the directory korvane-host was started in
  // Simulated lines only: this slave's scenario (the line's without it).
  std::optional<sim::Scenario> scenario;
  // The device's own timing; none: its line's.
  std::optional<int> timeoutMs;
  std::optional<int> pauseMs;
  std::optional<int> retries;
  // The unit id of the Modbus server; none: its slave address.
  std::optional<int> serverUnit;

  Mark mark;         // the device's entry
  Mark configMark;   // its config key (the entry's mark without one)
  Mark workdirMark;  // its workdir key (the entry's mark without one)
  Mark serverUnitMark;  // its server_unit key
};

// The built-in simulated meters of a line, one per device's slave address.
struct SimulatorSettings {
  sim::Scenario scenario = sim::Scenario::Normal;
  sim::FaultRates faults;
  bool pace = false;
  uint32_t seed = 1;
};

struct SiteLine {
  bool simulator = false;  // port: simulator
  std::string port;  // the serial device or TCP endpoint as written; empty on a simulated line
  host::LineAddress address;  // what `port` names: its kind, and a TCP line's host and port
  int baud = 9600;
  // False only in the one-meter site without --baud: the device
  // configuration's "baudRate" applies then.
  bool baudGiven = true;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stopBits = 1;
  int timeoutMs = 1000;
  std::optional<int> settleMs;  // quiet time after a failed exchange; none: from the line speed
  std::optional<int> pauseMs;   // quiet time between requests; none: 3.5 characters
  int retries = runner::kDefaultRetries;  // further tries of a failed read
  bool rs485 = true;                      // RS-485 mode where the port supports it
  SimulatorSettings simulated;            // used when `simulator`
  std::vector<SiteDevice> devices;

  Mark mark;  // the line's entry
};

// How the history database is written and how big it may grow (the keys
// of `history:`; the one-meter site's `--history` takes these defaults).
struct HistorySettings {
  double everySeconds = 0;   // one record a device in this period; 0: every record
  double commitSeconds = 0;  // the saves of this window are one transaction; 0: each commits
  uint32_t keepDays = 30;    // rows older are pruned; 0: no age limit
  uint32_t maxMb = 128;      // the oldest rows are pruned beyond this; 0: no size limit
};

struct Site {
  std::string file;  // the site file as given; empty for the one-meter site
  std::string siteId;  // site: id as written; empty: none given
  double intervalSeconds = 1.0;
  std::string history;  // empty: saved records are kept in memory only
  Mark historyMark;     // where the site file names it
  HistorySettings historySettings;
  // Empty: the default state directory (state_dir.h).
  std::string stateDir;
  std::string events;  // empty: none; "-": standard output
  Mark eventsMark;
  // With --service: every event, not only the state changes and errors.
  bool eventsEveryRound = false;
  // A meter is offline after this many rounds in a row in which it sent
  // nothing; then, while it shares its line, it is asked every
  // offlineProbeSeconds.
  uint64_t offlineAfter = 3;
  double offlineProbeSeconds = 30.0;
  // The outputs' sections as written (none when absent), read against their
  // own keys by CheckSiteFiles and by the outputs. The nodes keep their
  // yaml-cpp marks (0-based).
  std::optional<YAML::Node> mqtt;
  std::optional<YAML::Node> http;
  std::optional<YAML::Node> modbusServer;  // read by the Modbus server (modbus_output)
  std::vector<SiteLine> lines;
};

// What a device's exchanges go by: its own timeout, pause and retries, or
// its line's. A pause of -1 is 3.5 characters at the line speed.
struct DeviceTiming {
  int timeoutMs = 1000;
  int pauseMs = -1;
  int retries = runner::kDefaultRetries;
};
DeviceTiming TimingOf(const SiteLine& line, const SiteDevice& device);

// A problem in a site file: "FILE:LINE:COLUMN: KEY: MESSAGE". The key is a
// path such as lines[0].devices[1].slave (indexes from 0); empty for
// problems of the file as a whole.
struct SiteError {
  std::string file;
  Mark mark;
  std::string key;
  std::string message;

  std::string Text() const;
};

// Reads and checks a site file. Relative paths in it (port, config,
// workdir, history, events) are taken from the site file's folder and made
// absolute; "-" for events stays standard output. Returns false with every
// problem found, in file order (at most kMaxErrors of them, the last then
// saying that more were not listed); `site` is complete only on true.
bool LoadSite(const std::string& path, Site& site, std::vector<SiteError>& errors);
// The same on a text already read; `path` names it in messages and its
// folder resolves relative paths.
bool ParseSite(const std::string& text, const std::string& path, Site& site,
               std::vector<SiteError>& errors);
constexpr size_t kMaxErrors = 100;

// The one-meter runner's options as a site of one line with one device.
// Paths stay as given (relative to where korvane-host starts); an empty
// port is the simulated line.
Site SiteFromOptions(const runner::RunnerOptions& options);

// What korvane-host check --site, and the runner before it starts, find
// beyond the site file's own keys:
// - the outputs' sections, `mqtt:` and `http:`, read against their keys as
//   the outputs will read them, with the files they name (a password file
//   that other users can read, a CA file that cannot be read); in a build
//   without the outputs, that a section is there at all;
// - the files each device names: a configuration that is missing, not a
//   regular file, too large, not JSON or not a JSON object; a working
//   directory that does not exist or is not a directory.
// `file` and `mark` are the site entry concerned. A section's finding has
// its key path in `key` (mqtt.prefix) and no data id or path; a device's
// finding has `key` empty, and `jsonLine` the line in the configuration of
// a JSON error (0 otherwise).
struct SiteFinding {
  std::string file;
  Mark mark;
  uint32_t dataId = 0;
  std::string path;  // the configuration or working directory
  int jsonLine = 0;
  std::string message;
  std::string key;  // a section's key path; empty for a device's finding

  // "site.yaml:12:7: device 1203: devices/1203.json:4: not valid JSON: ..."
  // or "site.yaml:3:3: mqtt.prefx: unknown key; did you mean `prefix`?"
  std::string Text() const;
};

// Reads a regular file of at most `limit` bytes (`what` names it in the
// reason, e.g. "a site file"). The type and size are looked at before the
// file is opened (a FIFO or a device would block or never end), and the read
// stops past the limit should the file grow.
bool ReadLimited(const std::string& path, uint64_t limit, const char* what, std::string& text,
                 std::string& why);
// The folder a site file's relative paths are taken from, made absolute so
// that a later change of directory does not move them.
std::string SiteFolder(const std::string& path);

// Checks the sections, then every device of the site, in the order of the
// file; empty when all is well.
std::vector<SiteFinding> CheckSiteFiles(const Site& site);

// The docs' key tables: each heading of docs/site-file.md that has one,
// and the rows under it.
struct KeyTable {
  const char* heading;
  std::vector<const KeyInfo*> rows;
};
std::vector<KeyTable> SiteKeyTables();
// Every table with its heading, as docs/site-file.md holds them.
std::string SiteKeysMarkdown();

}  // namespace korvane::site
