// The pages, their style sheet and scripts, compiled into the program so
// that they work with no network beyond the runner itself.
#pragma once

#include <string>

namespace korvane::http {

struct Asset {
  std::string body;
  const char* type;  // Content-Type
};

const Asset& SitePage();
const Asset& DevicePage();
const Asset& StyleSheet();
const Asset& SiteScript();
const Asset& DeviceScript();

}  // namespace korvane::http
