/*
 * Picks the first non-empty name and replaces the characters an id cannot hold, so "plant 7"
 * becomes "plant_7".
 */
#include "tools/runner/site_id.h"

#include <unistd.h>

#include <cctype>
#include <climits>

namespace korvane::runner {

std::string SiteId(const std::string& given, const std::string& clientId,
                   const std::string& hostName) {
  const std::string& from = !given.empty() ? given : !clientId.empty() ? clientId : hostName;
  std::string id;
  for (char c : from)
    id += std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? c : '_';
  return id.empty() ? "korvane" : id;
}

std::string HostName() {
  // The zeroed extra byte keeps the name terminated even when gethostname fills the rest.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace korvane::runner
