/*
 * Reads the `http` setting of a YAML site file into HttpOptions. A bare scalar goes through the
 * listen row alone, while anything else is read as a map against the key table, whose first row is
 * that same listen row, so both forms reach one address parser. Values gather in a copy of the
 * caller's options, which replaces them only when the reader has gained no problem. ParseHttpNode
 * runs the same path with a reader of its own and turns the first problem into one error line.
 */
#include "outputs/http/http_options.h"

#include <arpa/inet.h>
#include <limits.h>

#include <charconv>

namespace korvane::http {

namespace {

// The whole text must be digits: from_chars takes no leading space or sign, and the test against
// `end` turns down a tail as in "80x". A number too big for `unsigned` fails through r.ec, and 0
// is accepted. `port` is left alone on failure.
bool ParsePort(const std::string& text, uint16_t& port, std::string& error) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, value);
  if (text.empty() || r.ec != std::errc() || r.ptr != end || value > 65535) {
    error = "port \"" + text + "\" is not a number from 0 to 65535";
    return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool ParseListenAddress(const std::string& text, HttpOptions& options, std::string& error) {
  std::string address = "127.0.0.1";
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The length is tested before text[close + 1] is read, since "[::1]" ends at its bracket.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "\"" + text + "\": expected [IPV6]:PORT";
      return false;
    }
    address = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr a6{};
    if (inet_pton(AF_INET6, address.c_str(), &a6) != 1) {
      error = "\"" + address + "\" is not a numeric IPv6 address";
      return false;
    }
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    address = text.substr(0, colon);
    port = text.substr(colon + 1);
    in_addr a4{};
    // The split is at the last colon, so a bare "::1" leaves ":" here and gets the hint about
    // brackets instead of the IPv4 message.
    if (address.find(':') != std::string::npos) {
      error = "\"" + text + "\": write an IPv6 address in brackets, [ADDR]:PORT";
      return false;
    }
    if (inet_pton(AF_INET, address.c_str(), &a4) != 1) {
      error = "\"" + address + "\" is not a numeric IPv4 address";
      return false;
    }
  }
  uint16_t number = 0;
  if (!ParsePort(port, number, error)) {
    error = "\"" + text + "\": " + error;
    return false;
  }
  options.address = address;
  options.port = number;
  return true;
}

namespace {

using site::Kind;

// What `http: 9100` means: the listen address alone.
const site::Row<HttpOptions> kListen = {
    site::Key("listen", Kind::Text, "[ADDR:]PORT")
        .Required("")
        .Means("where the page is served: a numeric address and port, 127.0.0.1 when only "
               "a port is given"),
    [](HttpOptions& o, const site::Value& v, std::string& why) {
      return ParseListenAddress(v.text, o, why);
    }};

const site::Table<HttpOptions> kSiteKeys = {
    "ADDR:PORT or a map with listen",
    true,
    {
        kListen,
        {site::RangeKey("threads", Kind::Whole, 1, 64)
             .Default("4")
             .Means("the workers that serve the connections"),
         [](HttpOptions& o, const site::Value& v, std::string&) {
           o.threads = static_cast<unsigned>(v.whole);
           return true;
         }},
        // Well inside the 1,024 descriptors of the service (libmosquitto's
        // select() takes none at or above 1,024).
        {site::RangeKey("max_connections", Kind::Whole, 1, 256)
             .Default("32")
             .Means("connections open at once; a new one beyond them displaces the one "
                    "waiting longest for its request"),
         [](HttpOptions& o, const site::Value& v, std::string&) {
           o.maxConnections = static_cast<unsigned>(v.whole);
           return true;
         }},
    }};

// ParseHttpNode's words as they have always been for a listen address that
// is not a single value and a thread count that is not one of the range.
std::string NodeLine(const site::Problem& p, const std::string& file) {
  std::string message = p.message;
  // Taken by position: the threads row must stay second in kSiteKeys, or the message would quote
  // another key's range.
  const site::KeyInfo& threads = kSiteKeys.rows[1].info;
  if (p.key == "http.threads" && p.fault != site::Fault::Other)
    message = "expected a number from " + std::to_string(threads.min) + " to " +
              std::to_string(threads.max);
  else if (p.key == "http.listen" && p.fault == site::Fault::Shape)
    message = "expected ADDR:PORT";
  return file + ":" + std::to_string(p.mark.line) + ": " + p.key + ": " + message;
}

}  // namespace

const site::Table<HttpOptions>& SiteKeys() { return kSiteKeys; }

bool ReadSiteSection(const YAML::Node& node, site::Reader& r, HttpOptions& options) {
  // The reader may already hold problems from elsewhere, so only a rise in the count means that
  // this section failed.
  const size_t before = r.Count();
  HttpOptions parsed = options;
  if (node.IsScalar())
    site::Apply(r, kListen, site::Entry{0, "http", node, node}, "http", parsed);
  else
    site::Read(r, node, "http", kSiteKeys, parsed);
  if (r.Count() > before) return false;
  options = parsed;
  return true;
}

bool ParseHttpNode(const YAML::Node& node, const std::string& file, HttpOptions& options,
                   std::string& error) {
  site::Reader reader;
  if (ReadSiteSection(node, reader, options)) return true;
  // The reader started empty, so a failure means it holds at least one problem and front() is
  // valid; later ones are not reported.
  error = NodeLine(reader.problems().front(), file);
  return false;
}

}  // namespace korvane::http
