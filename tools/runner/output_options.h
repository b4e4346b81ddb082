// korvane-host's options of the MQTT output and the live page, as rows of
// the command-line table, and how they combine with a site file's `mqtt:`
// and `http:` sections into the settings the outputs start from.
#pragma once

#include "tools/common/options.h"
#include "tools/runner/outputs.h"

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane::runner {

// What the command line gave, kept as given until ResolveOutputSettings.
struct OutputOptions {
  std::optional<std::string> mqttUrl;  // --mqtt
  mqtt::Settings mqtt;                 // the other --mqtt-* values
  std::vector<std::string> mqttGiven;  // the --mqtt-* options given, for the messages
  std::optional<std::string> http;     // --http
  std::string siteId;                  // --site-id, as given
};

// Appends the rows of --mqtt, --mqtt-cafile, --mqtt-prefix, --mqtt-client-id,
// --mqtt-username, --mqtt-password-file, --mqtt-password-env,
// --mqtt-drain, --mqtt-discovery, --mqtt-document-every, --http and
// --site-id; they fill `options`, which must outlive the parse.
void AddOutputOptions(std::vector<cli::Option>& table, OutputOptions& options);

// The names of those options (without "--"): they also apply with --site.
const std::vector<std::string>& OutputOptionNames();

// The settings from the command line and, when a site file is used, its
// `mqtt:` and `http:` nodes (`siteFile` names it in messages, `siteDir`
// resolves its relative paths). A section given both ways is an error, as
// is an --mqtt-* option without --mqtt. `history` is the runner's history
// database: a queue that earlier versions kept there is moved into the
// outbox (whose path the caller sets from the state directory). The sections
// are read as CheckSiteFiles reads them, the files they name included. The
// site id comes from --site-id or the site file's `site: id` (`siteFileId`;
// not both) as SiteId resolves it, and goes to both outputs. False with every
// problem in `error`, one line each; a section's as the site file's check
// words it ("FILE:LINE:COLUMN: mqtt.KEY: ...").
bool ResolveOutputSettings(const OutputOptions& options, const std::optional<YAML::Node>& siteMqtt,
                           const std::optional<YAML::Node>& siteHttp, const std::string& siteFile,
                           const std::string& siteDir, const std::string& history,
                           const std::string& siteFileId, OutputSettings& settings,
                           std::string& error);

}  // namespace korvane::runner
