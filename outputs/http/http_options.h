// Where and how the live page and the metrics are served: `--http ADDR:PORT`
// on the command line, `http:` in the site file.
#pragma once

#include "base/site_schema.h"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace korvane::http {

struct HttpOptions {
  std::string address = "127.0.0.1";  // numeric IPv4 or IPv6 (without brackets)
  uint16_t port = 0;                  // 0: a free port, chosen when the server starts
  unsigned threads = 4;               // the workers that serve every connection
  // Connections open at once; at the limit a new one displaces the one that
  // has waited longest for its request, or is closed when all are answering.
  unsigned maxConnections = 32;
  // The whole request, its head and body, from its first byte.
  std::chrono::milliseconds readTimeout{5000};
  // The whole answer, until the client has taken its last byte.
  std::chrono::milliseconds writeTimeout{5000};
  // A kept-alive connection that starts no request for this long is closed.
  std::chrono::milliseconds idleTimeout{5000};
  // How often the pages ask for a new round.
  std::chrono::milliseconds pagePoll{1000};
  // The gateway's name, as the runner resolved it: the page's title, the
  // `site` of /api/site and the `site` label of every metric.
  std::string siteId;
  // Called after every response (method, path, status), on the server's thread.
  std::function<void(const std::string&, const std::string&, int)> onRequest;
};

// "ADDR:PORT", "[IPV6]:PORT" or "PORT" (then on 127.0.0.1). The address
// must be numeric: a name would need a lookup at start-up. On error returns
// false and says what is wrong with `text`.
bool ParseListenAddress(const std::string& text, HttpOptions& options, std::string& error);

// The keys of the site file's `http:` section when it is a mapping.
const site::Table<HttpOptions>& SiteKeys();

// Reads the value of the site file's `http:` key into `options`: the listen
// address as a single value, or a mapping of SiteKeys(). Every problem goes
// to `reader` under the key path http or http.KEY; `options` is changed
// only on true.
bool ReadSiteSection(const YAML::Node& node, site::Reader& reader, HttpOptions& options);

// ReadSiteSection with its first problem as "FILE:LINE: http.KEY: what is
// wrong" in `error`.
bool ParseHttpNode(const YAML::Node& node, const std::string& file, HttpOptions& options,
                   std::string& error);

}  // namespace korvane::http
