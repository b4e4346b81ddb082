/*
 * Turns a broker URL or a YAML section into checked Settings, and reads the login password when
 * asked. A section goes through a constant table of keys whose setters write into a copy of the
 * caller's settings; the url row hands its text to the same URL parser the command line's URL
 * uses. The copy then passes the checks that span several settings and, on request, the checks of
 * the named files, before it replaces the caller's. Problems go to a reader with their place in
 * the YAML, or into one error string. The section's file check and the later password load share
 * one file reader, so both apply the same rules.
 */
#include "outputs/mqtt/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace korvane::mqtt {
namespace {

// A topic level may not hold the separator or the wildcards.
bool TopicLevelChar(char c) { return c != '/' && c != '+' && c != '#' && c != '\0'; }

// from_chars skips no blanks and takes no plus sign, and the end check refuses trailing text:
// "80x" stops at the x and fails, "-1" and "70000" parse but fail the range. Since `port` may
// already be overwritten on false, the caller must not use it then.
bool ParsePort(const std::string& text, int& port) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, port);
  return r.ec == std::errc() && r.ptr == end && port >= 1 && port <= 65535;
}

}  // namespace

// The buffer is zeroed and gethostname gets one byte less than its size, so the name is terminated
// even when it fills the buffer. A failed call or an empty name falls back to "host". A host named
// a/b gives korvane-a-b, which can stand as one topic level.
std::string DefaultClientId() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') std::strcpy(name, "host");
  std::string id = "korvane-";
  for (const char* c = name; *c != '\0'; ++c) id += TopicLevelChar(*c) ? *c : '-';
  return id;
}

// Worked out anew at each call and not stored, so clientId stays empty when the default is in use.
std::string Settings::EffectiveClientId() const {
  return clientId.empty() ? DefaultClientId() : clientId;
}

bool ValidSiteId(const std::string& id) {
  if (id.empty()) return false;
  // The cast keeps bytes above 127 from reaching isalnum as negative values, for which its
  // behaviour is undefined.
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

std::string Settings::Describe() const {
  std::string text = std::string(tls ? "mqtts://" : "mqtt://") +
                     (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                     std::to_string(port) + ", client id " + EffectiveClientId() + ", prefix " +
                     prefix;
  if (!siteId.empty()) text += ", site id " + siteId;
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

// Works on local copies and writes host, port and tls together at the end, so a refused URL leaves
// the settings as they were. No other field is touched.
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
  // Tested before the path characters, so that a URL with a login gets the advice on where the
  // password goes, even if the password holds a slash.
  if (rest.find('@') != std::string::npos)
    return fail(
        "a user or password does not belong in the URL; give the user as username and the "
        "password through a password file or an environment variable");
  if (rest.find_first_of("/?#") != std::string::npos)
    return fail("a path, query or fragment means nothing to a broker");

  std::string host, port;
  // Brackets keep an address's own colons apart from the one before the port: [::1]:8884 has its
  // closing bracket at index 4, which gives host ::1 and port 8884. Without a port after the
  // bracket, `port` stays empty and the scheme's default applies.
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
    // Splits at the first colon; without one, substr up to npos takes the whole text as the host.
    // An IPv6 address without brackets does not get through: ::1 yields an empty host, and fe80::1
    // yields the port ":1", which is no number.
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port = rest.substr(colon + 1);
      if (port.empty()) return fail("empty port");
    }
  }
  if (host.empty()) return fail("no host");
  // The scheme's default stands unless the URL names a port; a port that does not parse ends the
  // call, so a half-parsed number is never stored.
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
  // True for an empty text as well; where an empty value is not allowed, the caller tests for it
  // separately.
  auto level = [](const std::string& text) {
    for (char c : text)
      if (!TopicLevelChar(c)) return false;
    return true;
  };
  // The checks run in order and the first failure ends them, so one call reports one problem.
  // Where the failing setting has no key of its own in the section, `key` is emptied and the
  // problem is reported at the section as a whole.
  if (s.host.empty()) {
    key = "url";
    error = "no broker URL";
    return false;
  }
  // Slashes may separate levels here, so plant/meters passes while /plant, plant/ and
  // plant//meters each hold an empty level and fail. The explicit length 3 is needed to get the
  // NUL into the set of refused characters; without it the string would end after the #.
  if (s.prefix.empty() || s.prefix.front() == '/' || s.prefix.back() == '/' ||
      s.prefix.find("//") != std::string::npos ||
      s.prefix.find_first_of(std::string("+#\0", 3)) != std::string::npos) {
    key = "prefix";
    error = "prefix \"" + s.prefix +
            "\": must be one or more topic levels without wildcards (+, #) or empty levels";
    return false;
  }
  // An empty client id is valid, as it stands for the default, whose characters DefaultClientId
  // has already replaced where needed.
  if (!s.clientId.empty() && !level(s.clientId)) {
    key = "client_id";
    error = "client id \"" + s.clientId + "\": must not hold /, + or # (it is a topic level)";
    return false;
  }
  if (!s.siteId.empty() && !ValidSiteId(s.siteId)) {
    key.clear();
    error = "site id \"" + s.siteId + "\": must be of A-Za-z0-9_- only";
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
  // By now at most one password source is set, so the key is that of the one given.
  if ((!s.passwordFile.empty() || !s.passwordEnv.empty()) && s.username.empty()) {
    key = s.passwordFile.empty() ? "password_env" : "password_file";
    error = "a password is given but no username";
    return false;
  }
  // A minimum of at least 1 matters because the wait grows by doubling: from 0 it would stay 0.
  if (s.reconnectMinMs < 1 || s.reconnectMaxMs < s.reconnectMinMs || s.refusedRetryMs < 1) {
    key.clear();
    error = "reconnect waits must be positive and the longest not below the shortest";
    return false;
  }
  return true;
}

}  // namespace

// The same checks for a caller that has no YAML node to point at; the key is dropped.
bool Validate(const Settings& s, std::string& error) {
  std::string key;
  return ValidateKeys(s, key, error);
}

namespace {

using site::Kind;

// The queue's bounds are written in MiB; 1 TiB is far beyond any disk the
// controller has.
constexpr int64_t kMaxQueueMiB = 1024 * 1024;

// Returns true so that a setter for plain text is a single return statement: nothing about the
// text can fail here, and what it may hold is checked later by ValidateKeys.
bool SetText(std::string Settings::*field, Settings& s, const std::string& text) {
  s.*field = text;
  return true;
}

// Each row pairs a key's description with the setter that stores its value; a setter returns false
// with the reason in `why`. The password row has no setter, since its kind is refused. The Default
// texts repeat the initial values in Settings and QueueBounds, so a change to one needs the same
// change to the other.
const site::Table<Settings> kSiteKeys = {
    "a mapping of settings (url, prefix, ...)",
    true,
    {
        {site::Key("url", Kind::Text, "mqtt://HOST[:PORT] or mqtts://HOST[:PORT]")
             .Required("")
             .Means("the broker: port 1883 for mqtt://, 8883 for mqtts://"),
         [](Settings& s, const site::Value& v, std::string& why) {
           // Sets host, port and tls in one go, which is why the section has no separate keys for
           // port and tls.
           return ParseUrl(v.text, s, why);
         }},
        {site::Key("ca_file", Kind::Path)
             .Default("the system's")
             .Means("mqtts: the CA certificates to check the broker with"),
         [](Settings& s, const site::Value& v, std::string&) {
           return SetText(&Settings::caFile, s, v.path);
         }},
        {site::Key("prefix", Kind::Text, "topic levels")
             .Default("`korvane`")
             .Means("the first topic levels, without wildcards or empty levels"),
         [](Settings& s, const site::Value& v, std::string&) {
           return SetText(&Settings::prefix, s, v.text);
         }},
        {site::Key("client_id", Kind::Text, "a client id")
             .Default("`korvane-` and the host name")
             .Means("the MQTT client id, also a topic level"),
         [](Settings& s, const site::Value& v, std::string&) {
           return SetText(&Settings::clientId, s, v.text);
         }},
        {site::Key("username", Kind::Text, "a user name").Means("the user of the broker's login"),
         [](Settings& s, const site::Value& v, std::string&) {
           return SetText(&Settings::username, s, v.text);
         }},
        {site::Key("password_file", Kind::Path)
             .Means("the login's password: the file's first line; other users may not read it"),
         [](Settings& s, const site::Value& v, std::string&) {
           return SetText(&Settings::passwordFile, s, v.path);
         }},
        {site::Key("password_env", Kind::Text, "a variable name")
             .Means("the login's password: this environment variable"),
         [](Settings& s, const site::Value& v, std::string&) {
           return SetText(&Settings::passwordEnv, s, v.text);
         }},
        {site::Key("password", Kind::Refused,
                   "a password is not kept in the site file; name a file (password_file) or an "
                   "environment variable (password_env) holding it")
             .Means("refused: the password comes from `password_file` or `password_env`")},
        {site::Key("discovery", Kind::Flag)
             .Default("`false`")
             .Means("Home Assistant discovery under `homeassistant/`"),
         [](Settings& s, const site::Value& v, std::string&) {
           s.discovery = v.flag;
           return true;
         }},
        {site::RangeKey("document_every", Kind::Seconds, 0, 86400)
             .Default("300")
             .Means("the whole document every this many seconds, and at once when an alarm "
                    "changes; 0: every round"),
         [](Settings& s, const site::Value& v, std::string&) {
           s.documentEverySeconds = v.number;
           return true;
         }},
        {site::RangeKey("values_full_s", Kind::Seconds, 0, 86400)
             .Default("300")
             .Means("a full `values` message every this many seconds, only the values that "
                    "moved beyond their deadband in between; 0: always full"),
         [](Settings& s, const site::Value& v, std::string&) {
           s.valuesFullSeconds = v.number;
           return true;
         }},
        {site::RangeKey("queue_memory_mb", Kind::Whole, 1, kMaxQueueMiB)
             .Unit("MiB")
             .Default("16")
             .Means("documents and alarms the queue keeps in memory while the broker is away "
                    "(and at most 2,000 messages)"),
         [](Settings& s, const site::Value& v, std::string&) {
           // A shift by 20 turns MiB into bytes: 16 becomes 16,777,216. The largest value allowed,
           // 2^20 MiB, gives 2^40, which fits 64 bits but not a 32-bit size_t, hence the cap at
           // SIZE_MAX before the cast.
           s.bounds.memoryBytes = static_cast<size_t>(
               std::min<uint64_t>(static_cast<uint64_t>(v.whole) << 20, SIZE_MAX));
           return true;
         }},
        {site::RangeKey("queue_database_mb", Kind::Whole, 1, kMaxQueueMiB)
             .Unit("MiB")
             .Default("256")
             .Means("the size on disk of the outbox (`mqtt-outbox.db` in the state directory, "
                    "with its write-ahead log), which takes the queue beyond memory and what a "
                    "stop leaves"),
         [](Settings& s, const site::Value& v, std::string&) {
           // No cap is needed here: outboxBytes has 64 bits on every platform.
           s.bounds.outboxBytes = static_cast<uint64_t>(v.whole) << 20;
           return true;
         }},
        {site::RangeKey("drain_s", Kind::Seconds, 0, 600)
             .Default("5")
             .Means("how long a stop waits for the broker to take what is queued; the rest goes "
                    "to the outbox"),
         [](Settings& s, const site::Value& v, std::string&) {
           s.drainSeconds = v.number;
           return true;
         }},
    }};

// A password file as LoadPassword takes it: a regular file that other
// users cannot read, whose first line is the password.
bool ReadPasswordFile(const std::string& path, std::string& password, std::string& error) {
  struct stat st {};
  const std::string what = "MQTT password file " + path + ": ";
  // stat follows symbolic links, so type and permissions are those of the file a link points to.
  if (::stat(path.c_str(), &st) != 0) {
    error = what + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = what + "not a regular file";
    return false;
  }
  // Tests the read bit of other users alone: mode 0640 passes, 0644 is refused.
  if ((st.st_mode & S_IROTH) != 0) {
    error = what +
            "other users can read it; make it readable by its owner (and group) only, e.g. "
            "chmod 600";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = what + "cannot open: " + std::strerror(errno);
    return false;
  }
  std::getline(in, password);
  // getline removes the newline but leaves the carriage return of a file with CRLF line ends,
  // which would otherwise become part of the password.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // Also reached for a file without content, where getline reads nothing.
  if (password.empty()) {
    error = what + "the first line is empty";
    return false;
  }
  return true;
}

// A problem of the settings as a whole, at the key it is about.
void ReportAt(site::Reader& r, const YAML::Node& node, const std::vector<site::Entry>& entries,
              const std::string& key, const std::string& why) {
  // With no entry found for the key, as for the empty key ValidateKeys gives, the problem is
  // placed at the section itself.
  const site::Entry* e = site::Find(entries, key);
  if (e != nullptr)
    r.Report(site::Reader::ValueMark(*e), "mqtt." + key, why);
  else
    r.Report(site::MarkOf(node), "mqtt", why);
}

// The files the settings name, as the publisher takes them; false once
// reported.
bool CheckNamedFiles(const Settings& s, site::Reader& r, const YAML::Node& node,
                     const std::vector<site::Entry>& entries) {
  // Both files are looked at even when the first one fails, so a single run reports both problems.
  bool ok = true;
  std::string why;
  if (!s.passwordFile.empty()) {
    std::string password;
    if (!ReadPasswordFile(s.passwordFile, password, why)) {
      ReportAt(r, node, entries, "password_file", why);
      ok = false;
    }
    std::fill(password.begin(), password.end(), '\0');
  }
  // ValidateKeys has already refused a CA file without tls for a section read from YAML, so the
  // tls test makes no difference on that path.
  if (s.tls && !s.caFile.empty() && ::access(s.caFile.c_str(), R_OK) != 0) {
    ReportAt(r, node, entries, "ca_file", "MQTT CA file " + s.caFile + ": " + std::strerror(errno));
    ok = false;
  }
  return ok;
}

// ParseYaml's words as they have always been: any value that is not a
// single one "expected a single value", the queue bounds in MiB.
std::string YamlLine(const site::Problem& p, const std::string& file) {
  std::string message = p.message;
  // The queue keys come first, so a list given for one of them gets the MiB wording and not
  // "expected a single value". Problems of the kind Other keep their own message, and so does a
  // wrong shape of the whole section, whose key is plain mqtt.
  const bool queue = p.key == "mqtt.queue_memory_mb" || p.key == "mqtt.queue_database_mb";
  if (queue && p.fault != site::Fault::Other)
    message = "expected a whole number of MiB from 1, not \"" + p.text + "\"";
  else if (p.fault == site::Fault::Shape && p.key != "mqtt")
    message = "expected a single value";
  // A mark without a positive line prints as a question mark, giving for example site.yaml:?:
  // mqtt.url: and the message.
  return file + ":" + (p.mark.line > 0 ? std::to_string(p.mark.line) : "?") + ": " + p.key + ": " +
         message;
}

}  // namespace

const site::Table<Settings>& SiteKeys() { return kSiteKeys; }

bool ReadSiteSection(const YAML::Node& node, site::Reader& r, Settings& settings,
                     NamedFiles files) {
  // The reader may already hold problems of other sections, so success is judged by whether the
  // count grew during this call, not by whether it is zero.
  const size_t before = r.Count();
  // Starting from the caller's settings keeps its values for what the section does not set, such
  // as siteId, and lets ValidateKeys judge the two together.
  Settings s = settings;
  std::vector<site::Entry> entries;
  if (!site::Read(r, node, "mqtt", kSiteKeys, s, &entries) || r.Count() > before) return false;
  std::string key, why;
  // Runs after the whole section is read, because rules such as one password source or a CA file
  // only with mqtts depend on several keys, whatever their order.
  if (!ValidateKeys(s, key, why)) {
    ReportAt(r, node, entries, key, why);
    return false;
  }
  if (files == NamedFiles::Checked && !CheckNamedFiles(s, r, node, entries)) return false;
  settings = s;
  return true;
}

bool ParseYaml(const YAML::Node& node, const std::string& file, const std::string& baseDir,
               Settings& settings, std::string& error) {
  // A reader of its own, so the problems listed below are those of this section alone. They are
  // joined by newlines with none at the end, and `error` is empty when there are none.
  site::Reader reader(baseDir);
  const bool ok = ReadSiteSection(node, reader, settings, NamedFiles::Unchecked);
  error.clear();
  for (const site::Problem& p : reader.problems())
    error += (error.empty() ? "" : "\n") + YamlLine(p, file);
  return ok;
}

bool LoadPassword(const Settings& s, std::string& password, std::string& error) {
  // Cleared first, so a value from an earlier call cannot pass for this one's when no source is
  // named or the read fails.
  password.clear();
  if (!s.passwordEnv.empty()) {
    const char* value = std::getenv(s.passwordEnv.c_str());
    // A variable that is set but empty counts as not set, just as an empty first line fails for a
    // file. The variable is looked at before the file; settings that passed Validate name at most
    // one of them.
    if (value == nullptr || *value == '\0') {
      error = "MQTT password: the environment variable " + s.passwordEnv + " is not set";
      return false;
    }
    password = value;
    return true;
  }
  if (s.passwordFile.empty()) return true;
  return ReadPasswordFile(s.passwordFile, password, error);
}

}  // namespace korvane::mqtt
