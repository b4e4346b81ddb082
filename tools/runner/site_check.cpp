#include "tools/runner/site_file.h"

#include "outputs/http/http_options.h"
#include "outputs/mqtt/settings.h"
#include "tools/runner/event_log.h"
#include "tools/runner/modbus_output.h"
#include "tools/runner/outputs_bridge.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

// What korvane-host check --site and the runner's start find about what a
// site names: the device configurations, the working directories and the
// outputs' sections with the files they name.
namespace korvane::site {
namespace fs = std::filesystem;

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

// A device's configuration, as the runner will read it.
void CheckConfig(const Site& site, const SiteDevice& d, std::vector<SiteFinding>& findings) {
  SiteFinding f{site.file, d.configMark, d.dataId, d.config, 0, "", ""};
  std::string text, why;
  if (!ReadLimited(d.config, kMaxDeviceConfigBytes, "a device configuration", text, why)) {
    f.message = "cannot read the configuration: " + why;
    findings.push_back(f);
    return;
  }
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

void CheckWorkdir(const Site& site, const SiteDevice& d, std::vector<SiteFinding>& findings) {
  SiteFinding f{site.file, d.workdirMark, d.dataId, d.workdir, 0, "", ""};
  std::error_code ec;
  const fs::file_status st = fs::status(d.workdir, ec);
  if (!fs::exists(st))
    f.message = "the working directory does not exist";
  else if (!fs::is_directory(st))
    f.message = "the working directory is not a directory";
  if (!f.message.empty()) findings.push_back(f);
}

// The outputs' sections, read as the runner's outputs will read them.
void CheckSections(const Site& site, std::vector<SiteFinding>& findings) {
  if (!site.mqtt && !site.http) return;
  Reader r(SiteFolder(site.file));
  if (const char* without = runner::OutputsMissing()) {
    if (site.mqtt) r.Report(MarkOf(*site.mqtt), "mqtt", without);
    if (site.http) r.Report(MarkOf(*site.http), "http", without);
  } else if (site.mqtt) {
    mqtt::Settings settings;
    mqtt::ReadSiteSection(*site.mqtt, r, settings, mqtt::NamedFiles::Checked);
  }
  if (!runner::OutputsMissing() && site.http) {
    http::HttpOptions options;
    http::ReadSiteSection(*site.http, r, options);
  }
  for (const Problem& p : r.problems())
    findings.push_back(SiteFinding{site.file, p.mark, 0, "", 0, p.message, p.key});
}

// The history and the event log: a FIFO or a socket would block the
// runner's start or take no file writes.
void CheckOutputs(const Site& site, std::vector<SiteFinding>& findings) {
  const struct {
    const std::string& path;
    Mark mark;
    const char* key;
    bool pipes;  // an inherited pipe (/dev/fd/N) will do
    const char* must;
  } outputs[] = {
      {site.history, site.historyMark, "history", false,
       "the history database must be a regular file"},
      {site.events, site.eventsMark, "events", true,
       "the event log must be a regular file, a character device such as /dev/null, or - for "
       "standard output"},
  };
  for (const auto& o : outputs) {
    if (o.path == "-") continue;
    const std::string kind = runner::UnsafeOutputKind(o.path, o.pipes);
    if (!kind.empty())
      findings.push_back(
          SiteFinding{site.file, o.mark, 0, "", 0, o.path + " is " + kind + "; " + o.must, o.key});
  }
}

}  // namespace

std::vector<SiteFinding> CheckSiteFiles(const Site& site) {
  std::vector<SiteFinding> findings;
  CheckSections(site, findings);
  CheckOutputs(site, findings);
  runner::CheckModbusServer(site, findings);
  for (const SiteLine& line : site.lines)
    for (const SiteDevice& d : line.devices) {
      if (!d.config.empty()) CheckConfig(site, d, findings);
      if (!d.workdir.empty()) CheckWorkdir(site, d, findings);
    }
  std::stable_sort(findings.begin(), findings.end(),
                   [](const SiteFinding& a, const SiteFinding& b) {
                     return a.mark.line != b.mark.line ? a.mark.line < b.mark.line
                                                       : a.mark.column < b.mark.column;
                   });
  return findings;
}

}  // namespace korvane::site
