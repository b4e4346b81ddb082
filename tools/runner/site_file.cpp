#include "tools/runner/site_file.h"

#include "host/rtu_transport.h"
#include "outputs/http/http_options.h"
#include "outputs/mqtt/settings.h"
#include "tools/common/cli.h"
#include "tools/runner/site_storage.h"

#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace korvane::site {
namespace fs = std::filesystem;

namespace {

std::string Bytes(uint64_t n) {
  return std::to_string(n >> 20) + " MiB (" + std::to_string(n) + " bytes)";
}

}  // namespace

bool ReadLimited(const std::string& path, uint64_t limit, const char* what, std::string& text,
                 std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why = std::string("not a regular file; ") + what + " must be one";
    return false;
  }
  auto tooLarge = [&](uint64_t size) {
    why = std::to_string(size) + " bytes; " + what + " may have at most " + Bytes(limit);
    return false;
  };
  if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge(static_cast<uint64_t>(st.st_size));
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return false;
  }
  text.clear();
  char chunk[65536];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    if (text.size() > limit) return tooLarge(text.size());
  }
  if (in.bad()) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

std::string SiteFolder(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = fs::path(path);
  return absolute.parent_path().string();
}

namespace {

// A device as read, with whether its data id and slave address were read
// (only those take part in the duplicate checks).
struct DeviceEntry {
  SiteDevice device;
  bool idRead = false;
  bool slaveRead = false;
};

template <class T, class F>
bool SetWhole(F T::*field, T& target, const Value& v) {
  target.*field = static_cast<F>(v.whole);
  return true;
}

const Table<Site> kSiteKeys = {
    "the site: keys such as interval and lines (a mapping of keys)",
    false,
    {
        {RangeKey("interval", Kind::Seconds, 0, 86400)
             .Default("1")
             .Means("the polling period of each line, start to start"),
         [](Site& s, const Value& v, std::string&) {
           s.intervalSeconds = v.number;
           return true;
         }},
        {Key("history", Kind::Section, "a path, or a mapping: the keys of `history:` below")
             .Default("none: records are kept in memory only")
             .Means("a SQLite database file that keeps the saved records (see "
                    "[history-database.md](history-database.md))")},
        {Key("events", Kind::Section, "a file, `-`, or a mapping: the keys of `events:` below")
             .Means("a file that receives the host's events as JSON lines, or `-` for "
                    "standard output ([events.md](events.md))")},
        {Key("mqtt", Kind::Section, "a mapping: the keys of `mqtt:` below")
             .Means("the MQTT output ([mqtt.md](mqtt.md))"),
         [](Site& s, const Value& v, std::string&) {
           s.mqtt = v.node;
           return true;
         }},
        {Key("http", Kind::Section, "`[ADDR:]PORT`, or a mapping: the keys of `http:` below")
             .Means("the live page, its API and /metrics ([http.md](http.md))"),
         [](Site& s, const Value& v, std::string&) {
           s.http = v.node;
           return true;
         }},
        {RangeKey("lines", Kind::List, 1, kMaxLines, "lines")
             .Required("a site needs at least one line")
             .Means("the serial lines, each with its meters")},
    }};

const Table<SiteLine> kLineKeys = {
    "a line: port, baud, devices and so on (a mapping of keys)",
    false,
    {
        {Key("port", Kind::Text, "a device path or simulator")
             .Required("a device path or simulator")
             .Means("the serial device (`/dev/ttyUSB0`), or `simulator`: the built-in simulated "
                    "meters, one per device's slave address"),
         [](SiteLine& l, const Value& v, std::string& why) {
           if (v.text.empty()) why = "expected a device path or simulator, got nothing";
           l.simulator = v.text == "simulator";
           if (!l.simulator) l.port = v.path;
           return !v.text.empty();
         }},
        {RangeKey("baud", Kind::Whole, 1, 4000000)
             .Default("9600")
             .Means("the line speed: one a serial line takes, such as 9600, 19200 or 115200"),
         [](SiteLine& l, const Value& v, std::string& why) {
           if (!host::IsSupportedBaud(static_cast<int>(v.whole))) {
             why = v.text + " is not a serial line speed (such as 9600 or 19200)";
             return false;
           }
           return SetWhole(&SiteLine::baud, l, v);
         }},
        {Key("parity", Kind::Word, "none|even|odd").Default("`none`").Means("the parity bit"),
         [](SiteLine& l, const Value& v, std::string&) {
           return cli::ParseParity(v.text, l.parity);
         }},
        {RangeKey("stop_bits", Kind::Whole, 1, 2).Default("1").Means("stop bits"),
         [](SiteLine& l, const Value& v, std::string&) {
           return SetWhole(&SiteLine::stopBits, l, v);
         }},
        {RangeKey("timeout_ms", Kind::Whole, 1, 60000)
             .Unit("ms")
             .Default("1000")
             .Means("how long an answer may take"),
         [](SiteLine& l, const Value& v, std::string&) {
           return SetWhole(&SiteLine::timeoutMs, l, v);
         }},
        {RangeKey("settle_ms", Kind::Whole, 0, 60000)
             .Unit("ms")
             .Default("the time of the longest expected answer at the line speed")
             .Means("quiet time the line must keep after a failed exchange before the next "
                    "request"),
         [](SiteLine& l, const Value& v, std::string&) {
           l.settleMs = static_cast<int>(v.whole);
           return true;
         }},
        {RangeKey("pause_ms", Kind::Whole, 0, 10000)
             .Unit("ms")
             .Default("3.5 characters at the line speed (at least 2 ms)")
             .Means("quiet time between requests"),
         [](SiteLine& l, const Value& v, std::string&) {
           l.pauseMs = static_cast<int>(v.whole);
           return true;
         }},
        {Key("rs485", Kind::Word, "auto|off")
             .Default("`auto`")
             .Means("`auto`: RS-485 mode where the port supports it"),
         [](SiteLine& l, const Value& v, std::string&) {
           l.rs485 = v.text == "auto";
           return true;
         }},
        {Key("scenario", Kind::Word, sim::ScenarioNames())
             .OnSimulator()
             .Default("`normal`")
             .Means("what the meters show, as `--scenario`"),
         [](SiteLine& l, const Value& v, std::string&) {
           return sim::ParseScenario(v.text, l.simulated.scenario);
         }},
        {Key("faults", Kind::Text, "fault rates such as noanswer=0.05,crc=0.02")
             .OnSimulator()
             .Means("fault rates, as `--faults`: e.g. "
                    "`noanswer=0.05,crc=0.02,exception=0.02,short=0.02,slave=0.01,echo=0.01`"),
         [](SiteLine& l, const Value& v, std::string& why) {
           return sim::ParseFaults(v.text, l.simulated.faults, why);
         }},
        {Key("pace", Kind::Flag)
             .OnSimulator()
             .Default("`false`")
             .Means("answers take the bytes' time on the line"),
         [](SiteLine& l, const Value& v, std::string&) {
           l.simulated.pace = v.flag;
           return true;
         }},
        {RangeKey("seed", Kind::Whole, 0, 0xFFFFFFFFll)
             .OnSimulator()
             .Default("1")
             .Means("each meter's values come from it and its slave address (slave 1 keeps it)"),
         [](SiteLine& l, const Value& v, std::string&) {
           l.simulated.seed = static_cast<uint32_t>(v.whole);
           return true;
         }},
        {RangeKey("devices", Kind::List, 1, kMaxDevicesPerLine, "devices")
             .Required("the line has no devices")
             .Means("the meters on the line")},
    }};

const Table<DeviceEntry> kDeviceKeys = {
    "a device: data_id, slave, config, workdir (a mapping of keys)",
    false,
    {
        {RangeKey("data_id", Kind::Whole, 0, 0xFFFFFFFFll)
             .Required("the device's data id")
             .Means("the device's data id; unique in the whole site"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           d.device.dataId = static_cast<uint32_t>(v.whole);
           d.idRead = true;
           return true;
         }},
        {RangeKey("slave", Kind::Whole, 1, 247)
             .Required("the device's slave address")
             .Means("Modbus slave address; unique on its line"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           d.device.slave = static_cast<int>(v.whole);
           d.slaveRead = true;
           return true;
         }},
        {Key("config", Kind::Path)
             .Default("none: the configuration is `{}`")
             .Means("the device's JSON configuration ([configuration.md](configuration.md))"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           d.device.config = v.path;
           d.device.configMark = v.keyMark;
           return true;
         }},
        {Key("workdir", Kind::Path)
             .Default("the directory `korvane-host` was started in")
             .Means("the device's working directory, whose `ini/` holds its rule file "
                    "([rule-files.md](rule-files.md))"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           d.device.workdir = v.path;
           d.device.workdirMark = v.keyMark;
           return true;
         }},
        {Key("scenario", Kind::Word, sim::ScenarioNames())
             .OnSimulator()
             .Default("the line's `scenario`")
             .Means("this slave's scenario"),
         [](DeviceEntry& d, const Value& v, std::string&) {
           sim::Scenario scenario{};
           if (!sim::ParseScenario(v.text, scenario)) return false;
           d.device.scenario = scenario;
           return true;
         }},
    }};

// The keys of a simulated line or device found where the line is not one.
template <class T>
void ReportSimulatorKeys(Reader& r, const Table<T>& table, const std::vector<Entry>& entries,
                         const std::string& path, const char* message) {
  for (const Entry& e : entries)
    if (table.rows[e.row].info.scope == Scope::Simulator)
      r.Report(MarkOf(e.keyNode), Reader::Join(path, e.key), message);
}

// Whether a list entry holds from one to its row's maximum of items; the
// problem reported otherwise.
bool ListItems(Reader& r, const Entry& e, const KeyInfo& info, const std::string& key,
               const char* none, const std::string& tooMany) {
  const Mark at = Reader::ValueMark(e);
  if (!e.value.IsSequence()) {
    r.Report(
        at, key,
        std::string("expected a list of ") + info.words + ", got " + Reader::Describe(e.value));
    return false;
  }
  if (e.value.size() == 0) {
    r.Report(at, key, none);
    return false;
  }
  if (e.value.size() > static_cast<size_t>(info.max)) {
    r.Report(at, key, std::to_string(e.value.size()) + " " + info.words + "; " + tooMany);
    return false;
  }
  return true;
}

DeviceEntry ReadDevice(Reader& r, const YAML::Node& node, const std::string& path,
                       const SiteLine& line) {
  DeviceEntry d;
  d.device.mark = MarkOf(node);
  d.device.configMark = d.device.workdirMark = d.device.mark;
  std::vector<Entry> entries;
  if (!Read(r, node, path, kDeviceKeys, d, &entries)) return d;
  if (!line.simulator && !line.port.empty())
    ReportSimulatorKeys(r, kDeviceKeys, entries, path,
                        "applies to devices on `port: simulator` only");
  return d;
}

// Reads a line; `read` gets each device's DeviceEntry flags.
void ReadLine(Reader& r, const YAML::Node& node, const std::string& path, SiteLine& line,
              std::vector<std::pair<bool, bool>>& read) {
  line.mark = MarkOf(node);
  std::vector<Entry> entries;
  if (!Read(r, node, path, kLineKeys, line, &entries)) return;
  if (Find(entries, "port") != nullptr && !line.simulator)
    ReportSimulatorKeys(r, kLineKeys, entries, path, "applies to `port: simulator` only");
  const Entry* devices = Find(entries, "devices");
  const std::string key = Reader::Join(path, "devices");
  if (devices == nullptr ||
      !ListItems(
          r, *devices, kLineKeys.rows[devices->row].info, key, "the line has no devices",
          "a line has at most " + std::to_string(kMaxDevicesPerLine) + " (one per slave address)"))
    return;
  for (size_t i = 0; i < devices->value.size() && !r.Full(); ++i) {
    DeviceEntry d = ReadDevice(r, devices->value[i], key + "[" + std::to_string(i) + "]", line);
    read.emplace_back(d.idRead, d.slaveRead);
    line.devices.push_back(std::move(d.device));
  }
}

// Across the site: a data id names one device, a port one line, and a
// slave address one device on its line.
void CheckUnique(Reader& r, const Site& site,
                 const std::vector<std::vector<std::pair<bool, bool>>>& read) {
  std::map<uint32_t, std::pair<Mark, std::string>> dataIds;
  std::map<std::string, size_t> ports;
  for (size_t i = 0; i < site.lines.size(); ++i) {
    const SiteLine& line = site.lines[i];
    const std::string linePath = "lines[" + std::to_string(i) + "]";
    if (!line.simulator && !line.port.empty()) {
      const auto [at, fresh] = ports.emplace(line.port, i);
      if (!fresh)
        r.Report(
            line.mark, linePath + ".port",
            "port " + line.port + " is also the port of lines[" + std::to_string(at->second) + "]");
    }
    std::map<int, Mark> slaves;
    for (size_t j = 0; j < line.devices.size(); ++j) {
      const SiteDevice& d = line.devices[j];
      const auto [idRead, slaveRead] = read[i][j];
      const std::string devicePath = linePath + ".devices[" + std::to_string(j) + "]";
      if (idRead) {
        const auto [id, freshId] = dataIds.emplace(d.dataId, std::make_pair(d.mark, devicePath));
        if (!freshId)
          r.Report(d.mark, devicePath + ".data_id",
                   "data id " + std::to_string(d.dataId) + " is also the data id of " +
                       id->second.second + " (line " + std::to_string(id->second.first.line) + ")");
      }
      if (!slaveRead) continue;
      const auto [slave, freshSlave] = slaves.emplace(d.slave, d.mark);
      if (!freshSlave)
        r.Report(d.mark, devicePath + ".slave",
                 "slave address " + std::to_string(d.slave) + " is also used on this line (line " +
                     std::to_string(slave->second.line) + ")");
    }
  }
}

void ReadSite(Reader& r, const YAML::Node& root, Site& site) {
  if (root.IsNull()) {
    r.Report(Mark{}, "", "the site file is empty; it needs at least `lines`");
    return;
  }
  std::vector<Entry> entries;
  if (!Read(r, root, "", kSiteKeys, site, &entries)) return;
  if (const Entry* history = Find(entries, "history")) ReadHistory(r, *history, site);
  if (const Entry* events = Find(entries, "events")) ReadEvents(r, *events, site);
  std::vector<std::vector<std::pair<bool, bool>>> read;
  const Entry* lines = Find(entries, "lines");
  if (lines != nullptr &&
      ListItems(r, *lines, kSiteKeys.rows[lines->row].info, "lines", "the site has no lines",
                "a site may have at most " + std::to_string(kMaxLines)))
    for (size_t i = 0; i < lines->value.size() && !r.Full(); ++i) {
      SiteLine line;
      ReadLine(r, lines->value[i], "lines[" + std::to_string(i) + "]", line, read.emplace_back());
      site.lines.push_back(std::move(line));
    }
  CheckUnique(r, site, read);
}

void Finish(std::vector<SiteError>& errors, bool stopped, const std::string& file) {
  std::stable_sort(errors.begin(), errors.end(), [](const SiteError& a, const SiteError& b) {
    return a.mark.line != b.mark.line ? a.mark.line < b.mark.line : a.mark.column < b.mark.column;
  });
  if (errors.size() > kMaxErrors || stopped) {
    errors.resize(std::min(errors.size(), kMaxErrors - 1));
    errors.push_back(
        SiteError{file, Mark{}, "", "more problems not listed; fix these and load the file again"});
  }
}

// Up to this many problems are collected before the file is given up on.
constexpr size_t kCollectLimit = 1000;

}  // namespace

std::string SiteError::Text() const { return ProblemText(file, mark, key, message); }

std::string SiteFinding::Text() const {
  if (!key.empty()) return ProblemText(file, mark, key, message);
  std::string s = ProblemText(file, mark, "", "device " + std::to_string(dataId) + ": " + path);
  if (jsonLine > 0) s += ":" + std::to_string(jsonLine);
  return s + ": " + message;
}

bool ParseSite(const std::string& text, const std::string& path, Site& site,
               std::vector<SiteError>& errors) {
  errors.clear();
  site = Site{};
  site.file = path;
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    Mark mark;
    if (!e.mark.is_null()) mark = Mark{e.mark.line + 1, e.mark.column + 1};
    errors.push_back(SiteError{path, mark, "", "not valid YAML: " + e.msg});
    return false;
  }
  Reader reader(SiteFolder(path), kCollectLimit);
  ReadSite(reader, documents.empty() ? YAML::Node() : documents[0], site);
  if (documents.size() > 1)
    reader.Report(MarkOf(documents[1]), "", "a second YAML document; a site file holds one");
  for (const Problem& p : reader.problems())
    errors.push_back(SiteError{path, p.mark, p.key, p.message});
  Finish(errors, reader.Full(), path);
  return errors.empty();
}

bool LoadSite(const std::string& path, Site& site, std::vector<SiteError>& errors) {
  errors.clear();
  std::string text, why;
  if (!ReadLimited(path, kMaxSiteFileBytes, "a site file", text, why)) {
    site = Site{};
    errors.push_back(SiteError{path, Mark{}, "", "cannot read the site file: " + why});
    return false;
  }
  return ParseSite(text, path, site, errors);
}

Site SiteFromOptions(const runner::RunnerOptions& o) {
  Site site;
  site.intervalSeconds = o.intervalSeconds;
  site.history = o.history;
  site.events = o.events;

  SiteLine line;
  line.simulator = o.port.empty();
  line.port = o.port;
  line.baud = o.baud;
  line.baudGiven = o.baudGiven;
  line.parity = o.parity;
  line.stopBits = o.stopBits;
  line.timeoutMs = o.timeoutMs;
  if (o.pauseMs >= 0) line.pauseMs = o.pauseMs;
  if (o.settleMs >= 0) line.settleMs = o.settleMs;
  line.rs485 = o.rs485;
  line.simulated.scenario = o.scenario;
  line.simulated.faults = o.faults;
  line.simulated.pace = o.pace;
  line.simulated.seed = o.seed;

  SiteDevice device;
  device.dataId = o.dataId;
  device.slave = o.slave;
  device.slaveGiven = o.slaveGiven;
  device.config = o.config;
  device.workdir = o.workdir;
  line.devices.push_back(std::move(device));
  site.lines.push_back(std::move(line));
  return site;
}

std::vector<KeyTable> SiteKeyTables() {
  return {
      {"Keys of the site", kSiteKeys.Infos()},       {"Keys of a line", kLineKeys.Infos()},
      {"Keys of a device", kDeviceKeys.Infos()},     {"Keys of `mqtt:`", mqtt::SiteKeys().Infos()},
      {"Keys of `http:`", http::SiteKeys().Infos()}, {"Keys of `history:`", HistoryKeys().Infos()},
      {"Keys of `events:`", EventsKeys().Infos()},
  };
}

std::string SiteKeysMarkdown() {
  std::string s;
  for (const KeyTable& t : SiteKeyTables())
    s += (s.empty() ? "## " : "\n## ") + std::string(t.heading) + "\n\n" + MarkdownTable(t.rows);
  return s;
}

}  // namespace korvane::site
