#include "outputs/mqtt/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace korvane::mqtt {
namespace {

// A topic level may not hold the separator or the wildcards.
bool TopicLevelChar(char c) { return c != '/' && c != '+' && c != '#' && c != '\0'; }

bool ParsePort(const std::string& text, int& port) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, port);
  return r.ec == std::errc() && r.ptr == end && port >= 1 && port <= 65535;
}

std::string Resolve(const std::string& path, const std::string& baseDir) {
  if (path.empty() || baseDir.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (std::filesystem::path(baseDir) / path).lexically_normal().string();
}

}  // namespace

std::string DefaultClientId() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "host");
  std::string id = "korvane-";
  for (const char* c = name; *c != '\0'; ++c) id += TopicLevelChar(*c) ? *c : '-';
  return id;
}

std::string Settings::EffectiveClientId() const {
  return clientId.empty() ? DefaultClientId() : clientId;
}

std::string Settings::Describe() const {
  std::string text = std::string(tls ? "mqtts://" : "mqtt://") +
                     (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                     std::to_string(port) + ", client id " + EffectiveClientId() + ", prefix " +
                     prefix;
  if (tls) text += ", CA " + (caFile.empty() ? std::string("the system's") : caFile);
  if (!username.empty()) {
    text += ", user " + username;
    if (!passwordFile.empty())
      text += ", password from " + passwordFile;
    else if (!passwordEnv.empty())
      text += ", password from $" + passwordEnv;
  }
  if (discovery) text += ", discovery under " + discoveryPrefix + "/";
  return text;
}

bool ParseUrl(const std::string& url, Settings& settings, std::string& error) {
  // A URL with a user part is shown without it: it may hold a password.
  std::string shown = url;
  const size_t at = url.find('@');
  if (at != std::string::npos) {
    const size_t scheme = url.find("://");
    const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    shown = url.substr(0, from) + "..." + url.substr(at);
  }
  auto fail = [&](const std::string& why) {
    error = "MQTT URL \"" + shown + "\": " + why;
    return false;
  };
  std::string rest;
  bool tls;
  if (url.rfind("mqtt://", 0) == 0) {
    tls = false;
    rest = url.substr(7);
  } else if (url.rfind("mqtts://", 0) == 0) {
    tls = true;
    rest = url.substr(8);
  } else {
    return fail("expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('@') != std::string::npos)
    return fail(
        "a user or password does not belong in the URL; give the user as username and the "
        "password through a password file or an environment variable");
  if (rest.find_first_of("/?#") != std::string::npos)
    return fail("a path, query or fragment means nothing to a broker");

  std::string host, port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return fail("unclosed [ of an IPv6 address");
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("expected :PORT after the IPv6 address");
      port = after.substr(1);
      if (port.empty()) return fail("empty port");
    }
  } else {
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return fail("empty port");
    }
  }
  if (host.empty()) return fail("no host");
  int number = tls ? 8883 : 1883;
  if (!port.empty() && !ParsePort(port, number))
    return fail("port \"" + port + "\" is not a number from 1 to 65535");
  settings.host = host;
  settings.port = number;
  settings.tls = tls;
  return true;
}

namespace {

// Validate, with the site file's key that the error is about in `key`.
bool ValidateKeys(const Settings& s, std::string& key, std::string& error) {
  auto level = [](const std::string& text) {
    for (char c : text)
      if (!TopicLevelChar(c)) return false;
    return true;
  };
  if (s.host.empty()) {
    key = "url";
    error = "no broker URL";
    return false;
  }
  if (s.prefix.empty() || s.prefix.front() == '/' || s.prefix.back() == '/' ||
      s.prefix.find("//") != std::string::npos ||
      s.prefix.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
    key = "prefix";
    error = "prefix \"" + s.prefix +
            "\": must be one or more topic levels without wildcards (+, #) or empty levels";
    return false;
  }
  if (!s.clientId.empty() && !level(s.clientId)) {
    key = "client_id";
    error = "client id \"" + s.clientId + "\": must not hold /, + or # (it is a topic level)";
    return false;
  }
  if (s.discoveryPrefix.empty() || !level(s.discoveryPrefix)) {
    key.clear();
    error = "discovery prefix \"" + s.discoveryPrefix + "\": must be one topic level";
    return false;
  }
  if (!s.caFile.empty() && !s.tls) {
    key = "ca_file";
    error = "a CA file is for mqtts:// only; this URL is mqtt://" + s.host;
    return false;
  }
  if (!s.passwordFile.empty() && !s.passwordEnv.empty()) {
    key = "password_env";
    error = "a password file and a password variable are both given; name one";
    return false;
  }
  if ((!s.passwordFile.empty() || !s.passwordEnv.empty()) && s.username.empty()) {
    key = s.passwordFile.empty() ? "password_env" : "password_file";
    error = "a password is given but no username";
    return false;
  }
  if (s.reconnectMinMs < 1 || s.reconnectMaxMs < s.reconnectMinMs || s.refusedRetryMs < 1) {
    key.clear();
    error = "reconnect waits must be positive and the longest not below the shortest";
    return false;
  }
  return true;
}

}  // namespace

bool Validate(const Settings& s, std::string& error) {
  std::string key;
  return ValidateKeys(s, key, error);
}

bool ParseYaml(const YAML::Node& node, const std::string& file, const std::string& baseDir,
               Settings& settings, std::string& error) {
  error.clear();
  auto report = [&](const YAML::Mark& mark, const std::string& key, const std::string& why) {
    if (!error.empty()) error += '\n';
    error += file + ":" + (mark.line >= 0 ? std::to_string(mark.line + 1) : "?") + ": mqtt" +
             (key.empty() ? "" : "." + key) + ": " + why;
  };
  if (!node.IsMap()) {
    report(node.Mark(), "", "expected a mapping of settings (url, prefix, ...)");
    return false;
  }
  Settings s = settings;
  bool urlSeen = false;
  std::set<std::string> seen;
  std::map<std::string, YAML::Mark> marks;
  for (const auto& item : node) {
    const std::string key = item.first.Scalar();
    const YAML::Node& value = item.second;
    const YAML::Mark mark = item.first.Mark();
    if (!seen.insert(key).second) {
      report(mark, key, "given twice");
      continue;
    }
    if (!value.IsScalar()) {
      report(value.Mark(), key, "expected a single value");
      continue;
    }
    const std::string text = value.Scalar();
    marks[key] = value.Mark();
    if (key == "url") {
      std::string why;
      if (ParseUrl(text, s, why))
        urlSeen = true;
      else
        report(value.Mark(), key, why);
    } else if (key == "ca_file") {
      s.caFile = Resolve(text, baseDir);
    } else if (key == "prefix") {
      s.prefix = text;
    } else if (key == "client_id") {
      s.clientId = text;
    } else if (key == "username") {
      s.username = text;
    } else if (key == "password_file") {
      s.passwordFile = Resolve(text, baseDir);
    } else if (key == "password_env") {
      s.passwordEnv = text;
    } else if (key == "password") {
      report(mark, key,
             "a password is not kept in the site file; name a file (password_file) or an "
             "environment variable (password_env) holding it");
    } else if (key == "discovery") {
      bool on = false;
      if (YAML::convert<bool>::decode(value, on))
        s.discovery = on;
      else
        report(value.Mark(), key, "expected true or false, not \"" + text + "\"");
    } else if (key == "queue_memory_mb" || key == "queue_database_mb") {
      uint64_t mb = 0;
      const char* end = text.data() + text.size();
      const auto r = std::from_chars(text.data(), end, mb);
      if (r.ec != std::errc() || r.ptr != end || mb < 1 || mb > 1024 * 1024) {
        report(value.Mark(), key, "expected a whole number of MiB from 1, not \"" + text + "\"");
      } else if (key == "queue_memory_mb") {
        s.bounds.memoryBytes = static_cast<size_t>(std::min<uint64_t>(mb << 20, SIZE_MAX));
      } else {
        s.bounds.databaseBytes = mb << 20;
      }
    } else {
      report(mark, key,
             "unknown key (known: url, ca_file, prefix, client_id, username, password_file, "
             "password_env, discovery, queue_memory_mb, queue_database_mb)");
    }
  }
  if (!urlSeen && seen.count("url") == 0) report(node.Mark(), "url", "missing");
  if (!error.empty()) return false;
  std::string why, about;
  if (!ValidateKeys(s, about, why)) {
    const auto it = marks.find(about);
    report(it != marks.end() ? it->second : node.Mark(), it != marks.end() ? about : "", why);
    return false;
  }
  settings = s;
  return true;
}

bool LoadPassword(const Settings& s, std::string& password, std::string& error) {
  password.clear();
  if (!s.passwordEnv.empty()) {
    const char* value = std::getenv(s.passwordEnv.c_str());
    if (value == nullptr || *value == '\0') {
      error = "MQTT password: the environment variable " + s.passwordEnv + " is not set";
      return false;
    }
    password = value;
    return true;
  }
  if (s.passwordFile.empty()) return true;
  const std::string& path = s.passwordFile;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    error = "MQTT password file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = "MQTT password file " + path + ": not a regular file";
    return false;
  }
  if ((st.st_mode & S_IROTH) != 0) {
    error = "MQTT password file " + path +
            ": other users can read it; make it readable by its owner (and group) only, e.g. "
            "chmod 600";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "MQTT password file " + path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    error = "MQTT password file " + path + ": the first line is empty";
    return false;
  }
  return true;
}

}  // namespace korvane::mqtt
