// The site id: the gateway's name in MQTT topics and discovery and on the
// live page. One rule resolves it for both outputs.
#pragma once

#include <string>

namespace korvane::runner {

// `given` (the site file's site: id or --site-id) when there is one, else
// the MQTT client id when one is given, else the host name; every
// character outside A-Za-z0-9_- becomes '_'. Never empty.
std::string SiteId(const std::string& given, const std::string& clientId,
                   const std::string& hostName);

// This machine's host name ("" when it has none).
std::string HostName();

}  // namespace korvane::runner
