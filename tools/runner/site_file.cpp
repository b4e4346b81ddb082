/*
 * Turns a site file's YAML, or the command line's options for one meter, into a Site. LoadSite
 * reads the text within a size limit and hands it to ParseSite, which walks the document from site
 * to line to device with one table of keys per level. Problems gather in a shared Reader instead
 * of ending the walk, so one load can report many. The checks across lines run after the whole
 * list is read, and the errors are sorted and cut to length last.
 */
#include "tools/runner/site_file.h"

#include "outputs/http/http_options.h"
#include "outputs/modbus/modbus_server.h"
#include "outputs/mqtt/settings.h"
#include "tools/common/cli.h"
#include "tools/runner/site_keys.h"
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

// The MiB figure is rounded down, which is why the exact count follows: 1572864 gives "1 MiB
// (1572864 bytes)".
std::string Bytes(uint64_t n) {
  return std::to_string(n >> 20) + " MiB (" + std::to_string(n) + " bytes)";
}

}  // namespace

// Reads a whole regular file into `text`. On false, `why` holds the reason and `text` may be
// unchanged or hold only a part, so callers must not use it. `what` is put into the messages, as
// in "a site file may have at most".
bool ReadLimited(const std::string& path, uint64_t limit, const char* what, std::string& text,
                 std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return false;
  }
  // Tested before the file is opened: opening a FIFO to read would block until something writes to
  // it.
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
  // The last read usually comes up short and fails, yet its bytes count: 70000 bytes arrive as
  // 65536 and then 4464, and the next read gets none and ends the loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<size_t>(in.gcount()));
    // The limit is tested again here because the file can grow after stat(); the size reported is
    // then what has been read so far.
    if (text.size() > limit) return tooLarge(text.size());
  }
  if (in.bad()) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

// The path is made absolute first, since the parent of a bare "site.yaml" would be empty; started
// in /etc/site, it gives "/etc/site". If that fails, the parent of the path as written is used.
std::string SiteFolder(const std::string& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = fs::path(path);
  return absolute.parent_path().string();
}

namespace {

// The keys of a simulated line or device found where the line is not one.
template <class T>
void ReportSimulatorKeys(Reader& r, const Table<T>& table, const std::vector<Entry>& entries,
                         const std::string& path, const char* message) {
  // `e.row` is an index into the table the entries were read with, so `entries` and `table` must
  // belong together.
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
  // The maximum comes from the key's row in the table, while `tooMany` only words it; the two have
  // to be changed together.
  if (e.value.size() > static_cast<size_t>(info.max)) {
    r.Report(at, key, std::to_string(e.value.size()) + " " + info.words + "; " + tooMany);
    return false;
  }
  return true;
}

// Reads one device of `line`, whose own keys must have been read already. Returns what could be
// read even after a problem, so the caller can keep its lists in step.
DeviceEntry ReadDevice(Reader& r, const YAML::Node& node, const std::string& path,
                       const SiteLine& line) {
  DeviceEntry d;
  d.device.mark = MarkOf(node);
  // Set before the keys are read, so that both marks point at the device from the outset.
  d.device.configMark = d.device.workdirMark = d.device.mark;
  std::vector<Entry> entries;
  if (!Read(r, node, path, DeviceKeys(), d, &entries)) return d;
  // With an empty port it is not known what kind of line this is, so the simulator's keys are not
  // reported.
  if (!line.simulator && !line.port.empty())
    ReportSimulatorKeys(r, DeviceKeys(), entries, path,
                        "applies to devices on `port: simulator` only");
  return d;
}

// Reads a line; `read` gets each device's DeviceEntry flags.
void ReadLine(Reader& r, const YAML::Node& node, const std::string& path, SiteLine& line,
              std::vector<std::pair<bool, bool>>& read) {
  line.mark = MarkOf(node);
  std::vector<Entry> entries;
  if (!Read(r, node, path, LineKeys(), line, &entries)) return;
  // A line without the `port` key is passed over here, as nothing shows yet whether it was meant
  // to be simulated.
  if (Find(entries, "port") != nullptr && !line.simulator)
    ReportSimulatorKeys(r, LineKeys(), entries, path, "applies to `port: simulator` only");
  const Entry* devices = Find(entries, "devices");
  const std::string key = Reader::Join(path, "devices");
  if (devices == nullptr ||
      !ListItems(
          r, *devices, LineKeys().rows[devices->row].info, key, "the line has no devices",
          "a line has at most " + std::to_string(kMaxDevicesPerLine) + " (one per slave address)"))
    return;
  for (size_t i = 0; i < devices->value.size() && !r.Full(); ++i) {
    DeviceEntry d = ReadDevice(r, devices->value[i], key + "[" + std::to_string(i) + "]", line);
    // Added together with the device, because CheckUnique looks up the flags by the device's
    // index.
    read.emplace_back(d.idRead, d.slaveRead);
    line.devices.push_back(std::move(d.device));
  }
}

// What makes two lines one: a TCP line's host and port (whichever of the
// two kinds), a serial device after its links are resolved.
std::string LineIdentity(const SiteLine& line) {
  if (line.address.tcp()) return "endpoint " + line.address.Endpoint();
  std::error_code ec;
  // A link under /dev and the device it points to come out as the same path. weakly_canonical also
  // accepts a path that does not exist, such as an adapter that is unplugged.
  const fs::path resolved = fs::weakly_canonical(line.port, ec);
  return "device " + (ec ? line.port : resolved.string());
}

// Across the site: a data id names one device, a port one line, and a
// slave address one device on its line.
void CheckUnique(Reader& r, const Site& site,
                 const std::vector<std::vector<std::pair<bool, bool>>>& read) {
  // The first holder of an id or port stays in its map, so later duplicates are all reported
  // against it: with data ids 7, 8, 7, 7 the third and fourth device each name the first.
  // Simulated lines are left out of the port check.
  std::map<uint32_t, std::pair<Mark, std::string>> dataIds;
  std::map<std::string, size_t> ports;
  for (size_t i = 0; i < site.lines.size(); ++i) {
    const SiteLine& line = site.lines[i];
    const std::string linePath = "lines[" + std::to_string(i) + "]";
    if (!line.simulator && !line.port.empty()) {
      const std::string identity = LineIdentity(line);
      const auto [at, fresh] = ports.emplace(identity, i);
      const SiteLine& other = site.lines[at->second];
      if (!fresh)
        r.Report(
            line.mark, linePath + ".port",
            "port " + line.port + " is also the port of lines[" + std::to_string(at->second) + "]" +
                (other.port == line.port ? ""
                                         : " (" + other.port + ", the same " + identity + ")"));
    }
    // Made anew for each line, since the same slave address on two lines is no conflict.
    std::map<int, Mark> slaves;
    for (size_t j = 0; j < line.devices.size(); ++j) {
      const SiteDevice& d = line.devices[j];
      const auto [idRead, slaveRead] = read[i][j];
      const std::string devicePath = linePath + ".devices[" + std::to_string(j) + "]";
      // Without this test, devices whose id was not read would be compared by a value that is not
      // from the file.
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
  // Stands for a file with no content or only comments, which would otherwise fail with a less
  // helpful message.
  if (root.IsNull()) {
    r.Report(Mark{}, "", "the site file is empty; it needs at least `lines`");
    return;
  }
  std::vector<Entry> entries;
  if (!Read(r, root, "", SiteKeys(), site, &entries)) return;
  if (const Entry* named = Find(entries, "site")) Read(r, named->value, "site", SiteSectionKeys(), site);
  if (const Entry* history = Find(entries, "history")) ReadHistory(r, *history, site);
  if (const Entry* events = Find(entries, "events")) ReadEvents(r, *events, site);
  std::vector<std::vector<std::pair<bool, bool>>> read;
  const Entry* lines = Find(entries, "lines");
  if (lines != nullptr &&
      ListItems(r, *lines, SiteKeys().rows[lines->row].info, "lines", "the site has no lines",
                "a site may have at most " + std::to_string(kMaxLines)))
    for (size_t i = 0; i < lines->value.size() && !r.Full(); ++i) {
      SiteLine line;
      // Flags and line are added once per round even when the line could not be read, so `read[i]`
      // belongs to `site.lines[i]`.
      ReadLine(r, lines->value[i], "lines[" + std::to_string(i) + "]", line, read.emplace_back());
      site.lines.push_back(std::move(line));
    }
  // Runs even after earlier problems, on the lines that were read, so duplicates show up in the
  // same load.
  CheckUnique(r, site, read);
}

// Puts the errors in file order, then shortens the list, so the ones kept are the earliest in the
// file. The closing note takes up one place: were kMaxErrors 20, then 20 errors would all be
// listed, but 21 would become 19 and the note. With `stopped` the note is added however few there
// are.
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

// Replaces `site` and `errors` entirely. `path` is not opened; it names the file in messages and
// gives the folder handed to the Reader. On false, `site` holds whatever was read up to then and
// is not fit to run.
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
    // The YAML library counts lines and columns from 0, the messages from 1.
    if (!e.mark.is_null()) mark = Mark{e.mark.line + 1, e.mark.column + 1};
    errors.push_back(SiteError{path, mark, "", "not valid YAML: " + e.msg});
    return false;
  }
  Reader reader(SiteFolder(path), kCollectLimit);
  // Text without a document becomes a null node, which ReadSite reports as an empty file.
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
    // Clears the caller's site, so that none of its earlier contents outlive a failed load.
    site = Site{};
    errors.push_back(SiteError{path, Mark{}, "", "cannot read the site file: " + why});
    return false;
  }
  return ParseSite(text, path, site, errors);
}

// Builds a site of one line with one device, so that a run without a site file can use the same
// structures. Nothing is reported from here; the options must have been checked before.
Site SiteFromOptions(const runner::RunnerOptions& o) {
  Site site;
  site.intervalSeconds = o.intervalSeconds;
  site.history = o.history;
  site.stateDir = o.stateDir;
  site.events = o.events;

  SiteLine line;
  line.simulator = o.port.empty();
  line.port = o.port;
  std::string why;  // the options have checked the TCP forms
  host::ParseLineAddress(o.port, line.address, why);
  line.baud = o.baud;
  line.baudGiven = o.baudGiven;
  line.parity = o.parity;
  line.stopBits = o.stopBits;
  line.timeoutMs = o.timeoutMs;
  // Negative means not given, so the optional stays empty and the default is worked out later; 0
  // is a real value and is kept.
  if (o.pauseMs >= 0) line.pauseMs = o.pauseMs;
  if (o.settleMs >= 0) line.settleMs = o.settleMs;
  line.retries = o.retries;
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

// The device's own value wins over the line's. With a line timeout of 1000 and a device timeout of
// 3000 the result is 3000; a pause set on neither becomes -1, the "not given" of RunnerOptions.
DeviceTiming TimingOf(const SiteLine& line, const SiteDevice& device) {
  DeviceTiming t;
  t.timeoutMs = device.timeoutMs.value_or(line.timeoutMs);
  t.pauseMs = device.pauseMs.value_or(line.pauseMs.value_or(-1));
  t.retries = device.retries.value_or(line.retries);
  return t;
}

// The tables for site, line and device are the ones the reading above uses, so a key added there
// appears here too. A new section needs its own entry in this list.
std::vector<KeyTable> SiteKeyTables() {
  return {
      {"Keys of the site", SiteKeys().Infos()},      {"Keys of `site:`", SiteSectionKeys().Infos()},
      {"Keys of a line", LineKeys().Infos()},
      {"Keys of a device", DeviceKeys().Infos()},    {"Keys of `mqtt:`", mqtt::SiteKeys().Infos()},
      {"Keys of `http:`", http::SiteKeys().Infos()}, {"Keys of `history:`", HistoryKeys().Infos()},
      {"Keys of `events:`", EventsKeys().Infos()},
      {"Keys of `modbus_server:`", modbus::SiteKeys().Infos()},
  };
}

std::string SiteKeysMarkdown() {
  std::string s;
  for (const KeyTable& t : SiteKeyTables())
    s += (s.empty() ? "## " : "\n## ") + std::string(t.heading) + "\n\n" + MarkdownTable(t.rows);
  return s;
}

}  // namespace korvane::site
