#include "outputs/http/http_options.h"

#include <arpa/inet.h>

#include <charconv>

namespace korvane::http {

namespace {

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

bool ParseHttpNode(const YAML::Node& node, const std::string& file, HttpOptions& options,
                   std::string& error) {
  auto fail = [&](const YAML::Node& at, const std::string& key, const std::string& what) {
    error = file + ":" + std::to_string(at.Mark().line + 1) + ": " + key + ": " + what;
    return false;
  };
  HttpOptions parsed = options;
  std::string why;
  if (node.IsScalar()) {
    if (!ParseListenAddress(node.Scalar(), parsed, why)) return fail(node, "http", why);
    options = parsed;
    return true;
  }
  if (!node.IsMap()) return fail(node, "http", "expected ADDR:PORT or a map with listen");
  bool listen = false;
  for (const auto& item : node) {
    const std::string key = item.first.IsScalar() ? item.first.Scalar() : std::string("?");
    const YAML::Node& value = item.second;
    if (key == "listen") {
      if (!value.IsScalar() || !ParseListenAddress(value.Scalar(), parsed, why))
        return fail(value, "http.listen", value.IsScalar() ? why : "expected ADDR:PORT");
      listen = true;
    } else if (key == "threads") {
      unsigned n = 0;
      const std::string text = value.IsScalar() ? value.Scalar() : std::string();
      const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
      if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || n < 1 ||
          n > 64)
        return fail(value, "http.threads", "expected a number from 1 to 64");
      parsed.threads = n;
    } else {
      return fail(item.first, "http." + key, "unknown key (known: listen, threads)");
    }
  }
  if (!listen) return fail(node, "http.listen", "missing");
  options = parsed;
  return true;
}

}  // namespace korvane::http
