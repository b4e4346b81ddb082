// The rows of the site file's own keys: the site's, a line's and a
// device's. site_file.cpp reads a site file against them, and the docs'
// key tables come from them.
#pragma once

#include "base/site_schema.h"
#include "tools/runner/site_file.h"

namespace korvane::site {

// A device as read, with whether its data id and slave address were read
// (only those take part in the duplicate checks).
struct DeviceEntry {
  SiteDevice device;
  bool idRead = false;
  bool slaveRead = false;
};

const Table<Site>& SiteKeys();
// The keys of `site:`.
const Table<Site>& SiteSectionKeys();
const Table<SiteLine>& LineKeys();
const Table<DeviceEntry>& DeviceKeys();

}  // namespace korvane::site
