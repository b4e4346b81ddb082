// Settings of the MQTT output and their two sources: the command line's URL
// and the site file's `mqtt:` section. Both fill the same Settings, and
// every error says what is wrong and where (the option, or the file, line
// and key).
//
// The password is never part of a URL, an option value or a YAML value: it
// is read from a file or an environment variable named in the settings, and
// no text made here contains it.
#pragma once

#include "base/site_schema.h"

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::mqtt {

// Bounds of the queue that keeps documents and alarms while the broker is
// away. The memory part holds at most `memoryMessages` messages and
// `memoryBytes` bytes of topics and payloads, alarms and documents alike;
// with an outbox it then spills there, whose file (with its write-ahead
// log) stays within `outboxBytes` on disk. Beyond that the oldest documents
// are dropped, then alarms are lost; each is counted and reported.
struct QueueBounds {
  size_t memoryMessages = 2000;
  size_t memoryBytes = 16u << 20;     // 16 MiB: about 500 documents of a meter
  uint64_t outboxBytes = 256u << 20;  // 256 MiB: about 7,000 documents
};

struct Settings {
  // From the URL: mqtt://host[:port] (1883) or mqtts://host[:port] (8883).
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string caFile;  // mqtts: the CA certificates to check the broker with; "" = the system's

  std::string prefix = "korvane";
  std::string clientId;  // "" = DefaultClientId()
  std::string username;
  std::string passwordFile;  // a file whose first line is the password
  std::string passwordEnv;   // or the name of an environment variable holding it
  bool discovery = false;    // Home Assistant discovery under discoveryPrefix
  std::string discoveryPrefix = "homeassistant";

  // The gateway's name in topics and discovery, of A-Za-z0-9_- only; the
  // runner resolves it (its SiteId). Start() refuses an empty one.
  std::string siteId;

  // The publish policy (publish_policy.h): the whole document every this
  // many seconds (0: every round) and at once on an alarm change; a full
  // values message every valuesFullSeconds, the moved keys in between.
  double documentEverySeconds = 300;
  double valuesFullSeconds = 300;

  // The outbox: the SQLite database file the queue spills to while the
  // broker is away and keeps what a stop leaves in ("" = memory only); the
  // runner's is mqtt-outbox.db in its state directory.
  std::string outbox;
  // A database that may hold the queue table of earlier versions (the
  // runner's history database): moved into the outbox once.
  std::string legacyOutbox;
  QueueBounds bounds;
  // How long a stop waits for the broker to take what is queued.
  double drainSeconds = 5;

  // Waits between connection attempts: from reconnectMinMs, doubled after
  // each failure up to reconnectMaxMs; a refused login waits refusedRetryMs.
  int reconnectMinMs = 1000;
  int reconnectMaxMs = 60000;
  int refusedRetryMs = 300000;
  int keepaliveSeconds = 30;

  // The client id in use: clientId, or the default.
  std::string EffectiveClientId() const;
  // One line for the runner's start-up message: URL, client id, user,
  // where the password comes from (never the password itself).
  std::string Describe() const;
};

// "korvane-" and the host name, with every character that a topic level
// cannot hold replaced by '-'.
std::string DefaultClientId();

// Fills host, port and tls from `url`; false with the reason in `error`.
bool ParseUrl(const std::string& url, Settings& settings, std::string& error);

// The keys of the site file's `mqtt:` section, one row each.
const site::Table<Settings>& SiteKeys();

// Whether reading a section also checks the files it names.
enum class NamedFiles { Unchecked, Checked };

// Reads a site file's `mqtt:` section into `settings`, every problem going
// to `reader` under the key path mqtt.KEY; relative paths are taken from
// the reader's folder. Then what Validate checks, at the key concerned;
// then, with NamedFiles::Checked, the files as the publisher takes them:
// the password file as LoadPassword reads it, a CA file it can read.
// `settings` is changed only on true.
bool ReadSiteSection(const YAML::Node& node, site::Reader& reader, Settings& settings,
                     NamedFiles files);

// ReadSiteSection without the files, its problems as one
// "FILE:LINE: mqtt.KEY: ..." line each in `error` (`file` names the site
// file, `baseDir` its folder).
bool ParseYaml(const YAML::Node& node, const std::string& file, const std::string& baseDir,
               Settings& settings, std::string& error);

// Whether `id` can be a site id: one or more of A-Za-z0-9_-.
bool ValidSiteId(const std::string& id);

// Checks what ParseUrl and ParseYaml cannot see on their own (prefix and
// client id usable as topic levels, a site id if given, a CA file only with
// mqtts, one password source); false with the reason.
bool Validate(const Settings& settings, std::string& error);

// Reads the password from the file or the environment variable the
// settings name: true with `password` empty when none is named. The file
// must be a regular file that other users cannot read. Errors name the
// file or variable, never the content.
bool LoadPassword(const Settings& settings, std::string& password, std::string& error);

}  // namespace korvane::mqtt
