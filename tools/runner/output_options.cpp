/*
 * Collects the output options while the command line is parsed, and later turns them, together
 * with the site file's sections, into one OutputSettings. The callbacks of the rows check a value
 * by itself and store it in OutputOptions; how the options fit together is left to
 * ResolveOutputSettings. That one settles MQTT first, then HTTP, then the site id, which can
 * depend on the MQTT client id. Problems are gathered in a list instead of ending the work at the
 * first one, so the user sees them together.
 */
#include "tools/runner/output_options.h"

#include "outputs/http/http_options.h"
#include "tools/common/cli.h"
#include "tools/runner/site_id.h"

#include <utility>

namespace korvane::runner {

namespace {

// A row whose value goes to `field` (not empty).
cli::Option TextRow(const char* name, const char* value, const char* help, std::string& field,
                    OutputOptions& o, const char* what) {
  // The callback runs after this function has returned. It holds references to `field` and `o` and
  // the bare pointers `name` and `what`, so what they point at has to outlive the table; the
  // callers pass string literals for the two pointers.
  return {name, value, help, [&field, &o, name, what](const std::string& v, std::string& expected) {
            if (v.empty()) {
              expected = what;
              return false;
            }
            field = v;
            // Noted for ResolveMqtt, which names the first of these options when there is no
            // broker for them or the site file has its own section.
            o.mqttGiven.push_back(std::string("--") + name);
            return true;
          }};
}

}  // namespace

void AddOutputOptions(std::vector<cli::Option>& table, OutputOptions& o) {
  table.push_back({"mqtt", "URL",
                   "publish documents, alarms, status and stats to a broker:\n"
                   "mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883)",
                   [&o](const std::string& v, std::string& expected) {
                     // Parsed into throwaway settings just to refuse a bad URL at once. The text
                     // is what is kept, and MqttFromOptions parses it again over the other
                     // options, so their order on the command line does not matter.
                     mqtt::Settings check;
                     std::string why;
                     if (!mqtt::ParseUrl(v, check, why)) {
                       expected = "!--mqtt " + v + ": " + why;
                       return false;
                     }
                     // Not added to mqttGiven: ResolveMqtt takes the entries there as options that
                     // need a URL.
                     o.mqttUrl = v;
                     return true;
                   },
                   "Outputs:"});
  table.push_back(TextRow("mqtt-cafile", "FILE", "mqtts: CA certificates to check the broker with",
                          o.mqtt.caFile, o, "a file"));
  table.push_back(TextRow("mqtt-prefix", "TEXT", "first topic level (korvane)", o.mqtt.prefix, o,
                          "a topic level"));
  table.push_back(TextRow("mqtt-client-id", "ID", "MQTT client id (korvane-HOSTNAME)",
                          o.mqtt.clientId, o, "a client id"));
  table.push_back(TextRow("mqtt-username", "NAME", "user name of the broker's login",
                          o.mqtt.username, o, "a user name"));
  table.push_back(TextRow("mqtt-password-file", "FILE",
                          "the login's password: the file's first line\n"
                          "(a file that other users cannot read)",
                          o.mqtt.passwordFile, o, "a file"));
  table.push_back(TextRow("mqtt-password-env", "NAME",
                          "the login's password: this environment variable", o.mqtt.passwordEnv, o,
                          "a variable name"));
  table.push_back({"mqtt-drain", "SECONDS",
                   "how long a stop waits for the broker to take what is\n"
                   "queued; the rest goes to the outbox (5)",
                   [&o](const std::string& v, std::string& expected) {
                     // Set before the parse, since it is the text for a failed one: 700, for
                     // example, is out of range.
                     expected = "seconds from 0 to 600";
                     if (!cli::ParseDouble(v, 0.0, 600.0, o.mqtt.drainSeconds)) return false;
                     o.mqttGiven.push_back("--mqtt-drain");
                     return true;
                   }});
  table.push_back({"mqtt-discovery", nullptr, "Home Assistant discovery under homeassistant/",
                   [&o](const std::string&, std::string&) {
                     // A switch has no value to check, so this callback cannot fail.
                     o.mqtt.discovery = true;
                     o.mqttGiven.push_back("--mqtt-discovery");
                     return true;
                   }});
  table.push_back({"mqtt-document-every", "S",
                   "the whole document every S seconds and at once on an\n"
                   "alarm change; 0: every round (300)",
                   [&o](const std::string& v, std::string& expected) {
                     expected = "seconds from 0 to 86400";
                     if (!cli::ParseDouble(v, 0.0, 86400.0, o.mqtt.documentEverySeconds))
                       return false;
                     o.mqttGiven.push_back("--mqtt-document-every");
                     return true;
                   }});
  table.push_back({"http", "[ADDR:]PORT",
                   "serve the live page, the API and /metrics (ADDR 127.0.0.1\n"
                   "when only a port is given)",
                   [&o](const std::string& v, std::string& expected) {
                     // Checked and then kept as text, like --mqtt; ResolveHttp parses it again
                     // into the real settings.
                     http::HttpOptions check;
                     std::string why;
                     if (!http::ParseListenAddress(v, check, why)) {
                       expected = "!--http " + v + ": " + why;
                       return false;
                     }
                     o.http = v;
                     return true;
                   }});
  table.push_back({"site-id", "ID",
                   "the gateway's name in MQTT topics, discovery and the page\n"
                   "(the MQTT client id, else the host name)",
                   [&o](const std::string& v, std::string& expected) {
                     expected = "a site id";
                     // An empty siteId means "not given" to ResolveOutputSettings, so an empty ID
                     // is refused here.
                     o.siteId = v;
                     return !v.empty();
                   }});
}

// Has to match the rows that AddOutputOptions appends: an option added there needs its name here
// as well.
const std::vector<std::string>& OutputOptionNames() {
  static const std::vector<std::string> names = {
      "mqtt",           "mqtt-cafile",        "mqtt-prefix",         "mqtt-client-id",
      "mqtt-username",  "mqtt-password-file", "mqtt-password-env",   "mqtt-drain",
      "mqtt-discovery", "mqtt-document-every", "http",               "site-id"};
  return names;
}

namespace {

// A site file's problems as the site file's check words them, one line each.
void AddProblems(const site::Reader& r, const std::string& siteFile,
                 std::vector<std::string>& problems) {
  for (const site::Problem& p : r.problems())
    problems.push_back(site::ProblemText(siteFile, p.mark, p.key, p.message));
}

// The MQTT settings from --mqtt and the --mqtt-* options.
bool MqttFromOptions(const OutputOptions& o, const std::string& history, mqtt::Settings& s,
                     std::string& why) {
  // The option values go in first and the URL is parsed over them, in a copy, so `o` stays as it
  // was given.
  s = o.mqtt;
  if (!mqtt::ParseUrl(*o.mqttUrl, s, why)) {
    why = "--mqtt " + *o.mqttUrl + ": " + why;
    return false;
  }
  s.legacyOutbox = history;
  if (!mqtt::Validate(s, why)) {
    why = "--mqtt: " + why;
    return false;
  }
  return true;
}

void ResolveMqtt(const OutputOptions& o, const std::optional<YAML::Node>& siteMqtt,
                 const std::string& siteFile, const std::string& siteDir,
                 const std::string& history, OutputSettings& settings,
                 std::vector<std::string>& problems) {
  // The conflicts are tested before the plain uses. --mqtt-prefix alone gives "--mqtt-prefix needs
  // --mqtt URL"; beside an mqtt: section it gives the third message; with --mqtt and a section
  // only the first is given, whatever else is in mqttGiven. With neither source and no --mqtt-*
  // option, no branch applies and settings.mqtt stays empty, which means no MQTT output.
  if (o.mqttUrl && siteMqtt) {
    problems.push_back("--mqtt: " + siteFile + " has an mqtt: section already");
  } else if (!o.mqttUrl && !o.mqttGiven.empty() && !siteMqtt) {
    problems.push_back(o.mqttGiven.front() + " needs --mqtt URL");
  } else if (siteMqtt && !o.mqttGiven.empty()) {
    problems.push_back(o.mqttGiven.front() + ": " + siteFile + " sets the MQTT output (mqtt:)");
  } else if (o.mqttUrl) {
    mqtt::Settings s;
    std::string why;
    if (MqttFromOptions(o, history, s, why))
      settings.mqtt = std::move(s);
    else
      problems.push_back(why);
  } else if (siteMqtt) {
    mqtt::Settings s;
    site::Reader r(siteDir);
    if (mqtt::ReadSiteSection(*siteMqtt, r, s, mqtt::NamedFiles::Checked)) {
      s.legacyOutbox = history;
      settings.mqtt = std::move(s);
    }
    // Outside the condition above: what the reader noted is passed on whether or not the section
    // could be read, and a single entry makes ResolveOutputSettings fail.
    AddProblems(r, siteFile, problems);
  }
}

void ResolveHttp(const OutputOptions& o, const std::optional<YAML::Node>& siteHttp,
                 const std::string& siteFile, OutputSettings& settings,
                 std::vector<std::string>& problems) {
  // No other options hang on --http, so the one conflict is having both sources; with neither,
  // settings.http stays empty.
  if (o.http && siteHttp) {
    problems.push_back("--http: " + siteFile + " has an http: section already");
  } else if (o.http) {
    http::HttpOptions h;
    std::string why;
    if (http::ParseListenAddress(*o.http, h, why))
      settings.http = std::move(h);
    else
      problems.push_back("--http " + *o.http + ": " + why);
  } else if (siteHttp) {
    http::HttpOptions h;
    site::Reader r;
    if (http::ReadSiteSection(*siteHttp, r, h)) settings.http = std::move(h);
    AddProblems(r, siteFile, problems);
  }
}

}  // namespace

bool ResolveOutputSettings(const OutputOptions& o, const std::optional<YAML::Node>& siteMqtt,
                           const std::optional<YAML::Node>& siteHttp, const std::string& siteFile,
                           const std::string& siteDir, const std::string& history,
                           const std::string& siteFileId, OutputSettings& settings,
                           std::string& error) {
  std::vector<std::string> problems;
  // Starts from empty, so nothing of an earlier call stays behind. After a failure it may be
  // partly filled, and the return value decides whether it can be used.
  settings = OutputSettings();
  ResolveMqtt(o, siteMqtt, siteFile, siteDir, history, settings, problems);
  ResolveHttp(o, siteHttp, siteFile, settings, problems);
  if (!o.siteId.empty() && !siteFileId.empty())
    problems.push_back("--site-id: " + siteFile + " names the site already (site: id)");
  // Comes after ResolveMqtt because the client id may come from the options or from the section.
  // --site-id is taken before the site file's id; if both were given, the id is still worked out
  // but the result is false.
  settings.siteId = SiteId(o.siteId.empty() ? siteFileId : o.siteId,
                           settings.mqtt ? settings.mqtt->clientId : std::string(), HostName());
  if (settings.mqtt) settings.mqtt->siteId = settings.siteId;
  if (settings.http) settings.http->siteId = settings.siteId;
  error.clear();
  for (const std::string& p : problems) error += (error.empty() ? "" : "\n") + p;
  return problems.empty();
}

}  // namespace korvane::runner
