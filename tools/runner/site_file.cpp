#include "tools/runner/site_file.h"

#include "base/nearest_name.h"
#include "host/rtu_transport.h"
#include "tools/common/cli.h"

#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>

namespace korvane::site {
namespace fs = std::filesystem;

namespace {

std::string Where(const std::string& file, const Mark& mark) {
  std::string s = file.empty() ? std::string("(command line)") : file;
  if (mark.line > 0) s += ":" + std::to_string(mark.line) + ":" + std::to_string(mark.column);
  return s;
}

std::string Quoted(const std::string& s) { return "`" + s + "`"; }

std::string Bytes(uint64_t n) {
  return std::to_string(n >> 20) + " MiB (" + std::to_string(n) + " bytes)";
}

// Reads a regular file of at most `limit` bytes. The type and size are
// looked at before the file is opened (a FIFO or a device would block or
// never end), and the read stops past the limit should the file grow.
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

Mark MarkOf(const YAML::Node& node) {
  const YAML::Mark m = node.Mark();
  if (m.is_null() || m.line < 0) return Mark{};
  return Mark{m.line + 1, m.column + 1};
}

// The keys of a mapping, each with its value, after checking that every key
// is known and given once.
struct Entry {
  std::string key;
  YAML::Node keyNode;
  YAML::Node value;
};

class Parser {
 public:
  Parser(std::string file, fs::path folder, std::vector<SiteError>& errors)
      : file_(std::move(file)), folder_(std::move(folder)), errors_(errors) {}

  bool Full() const { return stopped_; }

  void Error(const Mark& mark, const std::string& key, const std::string& message) {
    if (stopped_) return;
    if (errors_.size() >= kCollectLimit) {
      stopped_ = true;
      return;
    }
    errors_.push_back(SiteError{file_, mark, key, message});
  }
  void Error(const YAML::Node& node, const std::string& key, const std::string& message) {
    Error(MarkOf(node), key, message);
  }

  // The entries of a mapping whose keys are among `known`; unknown and
  // repeated keys are reported. False when `node` is not a mapping.
  bool Entries(const YAML::Node& node, const std::string& path,
               std::initializer_list<const char*> known, std::vector<Entry>& entries,
               const char* what) {
    if (!node.IsMap()) {
      Error(node, path, std::string("expected ") + what + " (a mapping of keys)");
      return false;
    }
    std::map<std::string, Mark> seen;
    for (const auto& kv : node) {
      if (Full()) return false;
      const YAML::Node& k = kv.first;
      const std::string name = k.IsScalar() ? k.Scalar() : std::string();
      const std::string keyPath = Join(path, name.empty() ? "?" : name);
      if (!k.IsScalar()) {
        Error(k, path, "a key must be a plain word");
        continue;
      }
      const bool isKnown = std::any_of(known.begin(), known.end(),
                                       [&](const char* candidate) { return name == candidate; });
      if (!isKnown) {
        const char* nearest = NearestName(name, known);
        std::string message = "unknown key";
        if (nearest != nullptr) message += "; did you mean " + Quoted(nearest) + "?";
        Error(k, keyPath, message);
        continue;
      }
      const auto first = seen.find(name);
      if (first != seen.end()) {
        Error(k, keyPath, "given twice (first at line " + std::to_string(first->second.line) + ")");
        continue;
      }
      seen.emplace(name, MarkOf(k));
      entries.push_back(Entry{name, k, kv.second});
    }
    return true;
  }

  // Where a value's problem is shown: at the value, or at its key when the
  // value is empty (yaml-cpp places an empty value where the next token is).
  static Mark ValueMark(const Entry& e) {
    const Mark m = MarkOf(e.value);
    return m.line > 0 && !e.value.IsNull() ? m : MarkOf(e.keyNode);
  }

  bool Scalar(const Entry& e, const std::string& path, const char* expected, std::string& out) {
    if (!e.value.IsScalar()) {
      Error(ValueMark(e), path, std::string("expected ") + expected + ", got " + Describe(e.value));
      return false;
    }
    out = e.value.Scalar();
    return true;
  }

  // A number must be written as one, not quoted.
  bool Plain(const Entry& e, const std::string& path, const char* expected, std::string& out) {
    if (!Scalar(e, path, expected, out)) return false;
    if (e.value.Tag() == "!") {
      Error(ValueMark(e), path, std::string("expected ") + expected + ", got a quoted string");
      return false;
    }
    return true;
  }

  bool Int(const Entry& e, const std::string& path, int64_t min, int64_t max, int64_t& out) {
    const std::string range = std::to_string(min) + "-" + std::to_string(max);
    const std::string expected = "a whole number " + range;
    std::string text;
    if (!Plain(e, path, expected.c_str(), text)) return false;
    int64_t v = 0;
    if (!cli::ParseInt(text, INT64_MIN, INT64_MAX, v)) {
      Error(ValueMark(e), path, "expected " + expected + ", got " + Quoted(text));
      return false;
    }
    if (v < min || v > max) {
      Error(ValueMark(e), path, text + " is out of range " + range);
      return false;
    }
    out = v;
    return true;
  }

  bool Path(const Entry& e, const std::string& path, std::string& out) {
    std::string text;
    if (!Scalar(e, path, "a path", text)) return false;
    if (e.value.IsNull() || text.empty()) {
      Error(ValueMark(e), path, "expected a path, got nothing");
      return false;
    }
    out = Resolve(text);
    return true;
  }

  bool Word(const Entry& e, const std::string& path, std::initializer_list<const char*> words,
            std::string& out) {
    std::string expected;
    for (const char* w : words) expected += (expected.empty() ? "" : "|") + std::string(w);
    std::string text;
    if (!Scalar(e, path, expected.c_str(), text)) return false;
    for (const char* w : words)
      if (text == w) {
        out = text;
        return true;
      }
    Error(ValueMark(e), path, "expected " + expected + ", got " + Quoted(text));
    return false;
  }

  std::string Resolve(const std::string& text) const {
    const fs::path p(text);
    return (p.is_absolute() ? p : folder_ / p).lexically_normal().string();
  }

  static std::string Join(const std::string& path, const std::string& key) {
    return path.empty() ? key : path + "." + key;
  }

  static std::string Describe(const YAML::Node& node) {
    if (node.IsNull()) return "nothing";
    if (node.IsSequence()) return "a list";
    if (node.IsMap()) return "a mapping";
    return Quoted(node.Scalar());
  }

  void ParseTop(const YAML::Node& root, Site& site);

 private:
  void ParseLine(const YAML::Node& node, const std::string& path, SiteLine& line);
  // Whether the device's data id and slave address were read (only those
  // take part in the duplicate checks).
  std::pair<bool, bool> ParseDevice(const YAML::Node& node, const std::string& path,
                                    const SiteLine& line, SiteDevice& device);

  static constexpr size_t kCollectLimit = 1000;

  std::string file_;
  fs::path folder_;
  std::vector<SiteError>& errors_;
  bool stopped_ = false;
  std::vector<std::vector<std::pair<bool, bool>>> read_;  // per line, per device
};

void Parser::ParseTop(const YAML::Node& root, Site& site) {
  std::vector<Entry> entries;
  if (root.IsNull()) {
    Error(Mark{}, "", "the site file is empty; it needs at least `lines`");
    return;
  }
  if (!Entries(root, "", {"interval", "history", "events", "mqtt", "http", "lines"}, entries,
               "the site: keys such as interval and lines"))
    return;
  bool haveLines = false;
  for (const Entry& e : entries) {
    if (Full()) return;
    const std::string& key = e.key;
    if (key == "interval") {
      std::string text;
      if (!Plain(e, key, "seconds 0-86400", text)) continue;
      double d = 0;
      if (!cli::ParseDouble(text, -1e300, 1e300, d))
        Error(ValueMark(e), key, "expected seconds 0-86400, got " + Quoted(text));
      else if (!cli::ParseDouble(text, 0.0, 86400.0, d))
        Error(ValueMark(e), key, text + " is out of range 0-86400");
      else
        site.intervalSeconds = d;
    } else if (key == "history") {
      Path(e, key, site.history);
    } else if (key == "events") {
      std::string text;
      if (!Scalar(e, key, "a file or -", text)) continue;
      if (text == "-")
        site.events = "-";
      else
        Path(e, key, site.events);
    } else if (key == "mqtt") {
      site.mqtt = e.value;
    } else if (key == "http") {
      site.http = e.value;
    } else if (key == "lines") {
      haveLines = true;
      if (!e.value.IsSequence()) {
        Error(ValueMark(e), key, "expected a list of lines, got " + Describe(e.value));
        continue;
      }
      if (e.value.size() == 0) {
        Error(ValueMark(e), key, "the site has no lines");
        continue;
      }
      if (e.value.size() > kMaxLines) {
        Error(ValueMark(e), key,
              std::to_string(e.value.size()) + " lines; a site may have at most " +
                  std::to_string(kMaxLines));
        continue;
      }
      for (size_t i = 0; i < e.value.size() && !Full(); ++i) {
        SiteLine line;
        read_.emplace_back();
        ParseLine(e.value[i], key + "[" + std::to_string(i) + "]", line);
        site.lines.push_back(std::move(line));
      }
    }
  }
  if (!haveLines) Error(MarkOf(root), "lines", "missing: a site needs at least one line");

  // Across the site: a data id names one device, a port one line, and a
  // slave address one device on its line.
  std::map<uint32_t, std::pair<Mark, std::string>> dataIds;
  std::map<std::string, size_t> ports;
  for (size_t i = 0; i < site.lines.size(); ++i) {
    const SiteLine& line = site.lines[i];
    const std::string linePath = "lines[" + std::to_string(i) + "]";
    if (!line.simulator && !line.port.empty()) {
      const auto [at, fresh] = ports.emplace(line.port, i);
      if (!fresh)
        Error(
            line.mark, linePath + ".port",
            "port " + line.port + " is also the port of lines[" + std::to_string(at->second) + "]");
    }
    std::map<int, Mark> slaves;
    for (size_t j = 0; j < line.devices.size(); ++j) {
      const SiteDevice& d = line.devices[j];
      const auto [idRead, slaveRead] = read_[i][j];
      const std::string devicePath = linePath + ".devices[" + std::to_string(j) + "]";
      if (idRead) {
        const auto [id, freshId] = dataIds.emplace(d.dataId, std::make_pair(d.mark, devicePath));
        if (!freshId)
          Error(d.mark, devicePath + ".data_id",
                "data id " + std::to_string(d.dataId) + " is also the data id of " +
                    id->second.second + " (line " + std::to_string(id->second.first.line) + ")");
      }
      if (!slaveRead) continue;
      const auto [slave, freshSlave] = slaves.emplace(d.slave, d.mark);
      if (!freshSlave)
        Error(d.mark, devicePath + ".slave",
              "slave address " + std::to_string(d.slave) + " is also used on this line (line " +
                  std::to_string(slave->second.line) + ")");
    }
  }
}

void Parser::ParseLine(const YAML::Node& node, const std::string& path, SiteLine& line) {
  line.mark = MarkOf(node);
  std::vector<Entry> entries;
  if (!Entries(node, path,
               {"port", "baud", "parity", "stop_bits", "timeout_ms", "settle_ms", "pause_ms",
                "rs485", "scenario", "faults", "pace", "seed", "devices"},
               entries, "a line: port, baud, devices and so on"))
    return;
  const Entry* devices = nullptr;
  bool havePort = false;
  std::vector<const Entry*> simulatorOnly;
  for (const Entry& e : entries) {
    if (Full()) return;
    const std::string key = Join(path, e.key);
    int64_t n = 0;
    std::string text;
    if (e.key == "port") {
      havePort = true;
      if (!Scalar(e, key, "a device path or simulator", text)) continue;
      if (e.value.IsNull() || text.empty())
        Error(ValueMark(e), key, "expected a device path or simulator, got nothing");
      else if (text == "simulator")
        line.simulator = true;
      else
        line.port = Resolve(text);
    } else if (e.key == "baud") {
      if (!Int(e, key, 1, 4000000, n)) continue;
      if (!host::IsSupportedBaud(static_cast<int>(n)))
        Error(ValueMark(e), key,
              std::to_string(n) + " is not a serial line speed (such as 9600 or 19200)");
      else
        line.baud = static_cast<int>(n);
    } else if (e.key == "parity") {
      if (Word(e, key, {"none", "even", "odd"}, text)) cli::ParseParity(text, line.parity);
    } else if (e.key == "stop_bits") {
      if (Int(e, key, 1, 2, n)) line.stopBits = static_cast<int>(n);
    } else if (e.key == "timeout_ms") {
      if (Int(e, key, 1, 60000, n)) line.timeoutMs = static_cast<int>(n);
    } else if (e.key == "settle_ms") {
      if (Int(e, key, 0, 60000, n)) line.settleMs = static_cast<int>(n);
    } else if (e.key == "pause_ms") {
      if (Int(e, key, 0, 10000, n)) line.pauseMs = static_cast<int>(n);
    } else if (e.key == "rs485") {
      if (Word(e, key, {"auto", "off"}, text)) line.rs485 = text == "auto";
    } else if (e.key == "scenario") {
      simulatorOnly.push_back(&e);
      if (Scalar(e, key, sim::ScenarioNames(), text) &&
          !sim::ParseScenario(text, line.simulated.scenario))
        Error(ValueMark(e), key,
              std::string("expected ") + sim::ScenarioNames() + ", got " + Quoted(text));
    } else if (e.key == "faults") {
      simulatorOnly.push_back(&e);
      std::string why;
      if (Scalar(e, key, "fault rates such as noanswer=0.05,crc=0.02", text) &&
          !sim::ParseFaults(text, line.simulated.faults, why))
        Error(ValueMark(e), key, why);
    } else if (e.key == "pace") {
      simulatorOnly.push_back(&e);
      if (Word(e, key, {"true", "false"}, text)) line.simulated.pace = text == "true";
    } else if (e.key == "seed") {
      simulatorOnly.push_back(&e);
      if (Int(e, key, 0, 0xFFFFFFFFll, n)) line.simulated.seed = static_cast<uint32_t>(n);
    } else if (e.key == "devices") {
      devices = &e;
    }
  }
  if (!havePort) Error(line.mark, Join(path, "port"), "missing: a device path or simulator");
  if (havePort && !line.simulator)
    for (const Entry* e : simulatorOnly)
      Error(MarkOf(e->keyNode), Join(path, e->key), "applies to `port: simulator` only");

  const std::string key = Join(path, "devices");
  if (devices == nullptr) {
    Error(line.mark, key, "missing: the line has no devices");
    return;
  }
  const YAML::Node& list = devices->value;
  if (!list.IsSequence()) {
    Error(ValueMark(*devices), key, "expected a list of devices, got " + Describe(list));
    return;
  }
  if (list.size() == 0) {
    Error(ValueMark(*devices), key, "the line has no devices");
    return;
  }
  if (list.size() > kMaxDevicesPerLine) {
    Error(ValueMark(*devices), key,
          std::to_string(list.size()) + " devices; a line has at most " +
              std::to_string(kMaxDevicesPerLine) + " (one per slave address)");
    return;
  }
  for (size_t i = 0; i < list.size() && !Full(); ++i) {
    SiteDevice device;
    read_.back().push_back(ParseDevice(list[i], key + "[" + std::to_string(i) + "]", line, device));
    line.devices.push_back(std::move(device));
  }
}

std::pair<bool, bool> Parser::ParseDevice(const YAML::Node& node, const std::string& path,
                                          const SiteLine& line, SiteDevice& device) {
  device.mark = MarkOf(node);
  device.configMark = device.workdirMark = device.mark;
  std::vector<Entry> entries;
  if (!Entries(node, path, {"data_id", "slave", "config", "workdir", "scenario"}, entries,
               "a device: data_id, slave, config, workdir"))
    return {false, false};
  bool haveDataId = false, haveSlave = false, idRead = false, slaveRead = false;
  for (const Entry& e : entries) {
    if (Full()) return {false, false};
    const std::string key = Join(path, e.key);
    int64_t n = 0;
    std::string text;
    if (e.key == "data_id") {
      haveDataId = true;
      idRead = Int(e, key, 0, 0xFFFFFFFFll, n);
      if (idRead) device.dataId = static_cast<uint32_t>(n);
    } else if (e.key == "slave") {
      haveSlave = true;
      slaveRead = Int(e, key, 1, 247, n);
      if (slaveRead) device.slave = static_cast<int>(n);
    } else if (e.key == "config") {
      device.configMark = MarkOf(e.keyNode);
      Path(e, key, device.config);
    } else if (e.key == "workdir") {
      device.workdirMark = MarkOf(e.keyNode);
      Path(e, key, device.workdir);
    } else if (e.key == "scenario") {
      if (!line.simulator && !line.port.empty()) {
        Error(MarkOf(e.keyNode), key, "applies to devices on `port: simulator` only");
        continue;
      }
      sim::Scenario scenario{};
      if (!Scalar(e, key, sim::ScenarioNames(), text)) continue;
      if (!sim::ParseScenario(text, scenario))
        Error(ValueMark(e), key,
              std::string("expected ") + sim::ScenarioNames() + ", got " + Quoted(text));
      else
        device.scenario = scenario;
    }
  }
  if (!haveDataId) Error(device.mark, Join(path, "data_id"), "missing: the device's data id");
  if (!haveSlave) Error(device.mark, Join(path, "slave"), "missing: the device's slave address");
  return {idRead, slaveRead};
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

}  // namespace

std::string SiteError::Text() const {
  return Where(file, mark) + ": " + (key.empty() ? "" : key + ": ") + message;
}

std::string SiteFinding::Text() const {
  std::string s = Where(file, mark) + ": device " + std::to_string(dataId) + ": " + path;
  if (jsonLine > 0) s += ":" + std::to_string(jsonLine);
  return s + ": " + message;
}

bool ParseSite(const std::string& text, const std::string& path, Site& site,
               std::vector<SiteError>& errors) {
  errors.clear();
  site = Site{};
  site.file = path;
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = fs::path(path);
  Parser parser(path, absolute.parent_path(), errors);

  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    Mark mark;
    if (!e.mark.is_null()) mark = Mark{e.mark.line + 1, e.mark.column + 1};
    errors.push_back(SiteError{path, mark, "", "not valid YAML: " + e.msg});
    return false;
  }
  if (documents.empty()) {
    parser.ParseTop(YAML::Node(), site);
  } else {
    parser.ParseTop(documents[0], site);
    if (documents.size() > 1)
      parser.Error(documents[1], "", "a second YAML document; a site file holds one");
  }
  Finish(errors, parser.Full(), path);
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

namespace {

// The JSON reader's message "* Line 3, Column 5\n  Syntax error: ..." as
// the line and the words.
void JsonError(const std::string& errors, SiteFinding& f) {
  const size_t at = errors.find("Line ");
  if (at != std::string::npos) f.jsonLine = std::atoi(errors.c_str() + at + 5);
  const size_t newline = errors.find('\n');
  std::string words = newline == std::string::npos ? errors : errors.substr(newline + 1);
  words = words.substr(0, words.find('\n'));
  const size_t first = words.find_first_not_of(" \t");
  f.message = "not valid JSON: " + (first == std::string::npos ? errors : words.substr(first));
}

}  // namespace

std::vector<SiteFinding> CheckSiteFiles(const Site& site) {
  std::vector<SiteFinding> findings;
  for (const SiteLine& line : site.lines) {
    for (const SiteDevice& d : line.devices) {
      if (!d.config.empty()) {
        SiteFinding f{site.file, d.configMark, d.dataId, d.config, 0, ""};
        std::string text, why;
        if (!ReadLimited(d.config, kMaxDeviceConfigBytes, "a device configuration", text, why)) {
          f.message = "cannot read the configuration: " + why;
          findings.push_back(f);
        } else {
          Json::CharReaderBuilder builder;
          std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
          Json::Value value;
          std::string errors;
          bool parsed = false;
          try {
            parsed = reader->parse(text.data(), text.data() + text.size(), &value, &errors);
          } catch (const std::exception& e) {  // e.g. nested deeper than the reader's limit
            errors = e.what();
          }
          if (!parsed) {
            JsonError(errors, f);
            findings.push_back(f);
          } else if (!value.isObject()) {
            f.jsonLine = 1;
            f.message = "the configuration must be a JSON object";
            findings.push_back(f);
          }
        }
      }
      if (!d.workdir.empty()) {
        SiteFinding f{site.file, d.workdirMark, d.dataId, d.workdir, 0, ""};
        std::error_code ec;
        const fs::file_status st = fs::status(d.workdir, ec);
        if (!fs::exists(st))
          f.message = "the working directory does not exist";
        else if (!fs::is_directory(st))
          f.message = "the working directory is not a directory";
        if (!f.message.empty()) findings.push_back(f);
      }
    }
  }
  return findings;
}

}  // namespace korvane::site
