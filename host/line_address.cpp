/*
 * Turns a line's text into a kind, host and port, and back into names and keys. ParseLineAddress
 * picks the kind by scheme, splits host from port, then checks each part. It fills a local address
 * and copies it out only at the end, so a failed parse leaves the caller's address as it was.
 */
#include "host/line_address.h"

#include <algorithm>
#include <cctype>

namespace host {

const char* LineKindName(LineKind kind) {
  switch (kind) {
    case LineKind::RtuOverTcp:
      return "rtu+tcp";
    case LineKind::ModbusTcp:
      return "tcp";
    case LineKind::Serial:
      break;
  }
  return "serial";
}

std::string LineAddress::Endpoint() const {
  std::string h = host;
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only an IPv6 host holds a colon; the brackets keep its last group apart from the port.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

namespace {

bool HostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

bool ParseLineAddress(const std::string& text, LineAddress& address, std::string& why) {
  why.clear();
  LineAddress a;
  std::string scheme;
  if (text.rfind("rtu+tcp://", 0) == 0) {
    a.kind = LineKind::RtuOverTcp;
    scheme = "rtu+tcp://";
  } else if (text.rfind("tcp://", 0) == 0) {
    a.kind = LineKind::ModbusTcp;
    scheme = "tcp://";
  } else {
    // An empty `why` tells the caller that this is another kind of text, not a malformed endpoint.
    return false;
  }
  const std::string expected = "; expected " + scheme + "HOST:PORT";
  std::string rest = text.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  size_t colon = std::string::npos;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    // A close at 1 means "[]", an empty host.
    if (close == std::string::npos || close == 1) {
      why = text + ": an IPv6 host needs its closing bracket" + expected;
      return false;
    }
    a.host = rest.substr(1, close - 1);
    if (a.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      why = text + ": " + a.host + " is no IPv6 address" + expected;
      return false;
    }
    if (close + 1 < rest.size() && rest[close + 1] != ':') {
      why = text + ": text after the IPv6 host" + expected;
      return false;
    }
    colon = close + 1 < rest.size() ? close + 1 : std::string::npos;
  } else {
    // The last colon splits, so "::1:502" leaves "::1" as host and is refused for lacking
    // brackets. Without a colon the whole rest is the host, and the port check below refuses it.
    colon = rest.rfind(':');
    a.host = rest.substr(0, colon);
    if (a.host.find(':') != std::string::npos) {
      why = text + ": an IPv6 host goes in brackets" + expected;
      return false;
    }
    // Must come before the character check, since all_of is true for an empty string.
    if (a.host.empty()) {
      why = text + ": the host is missing" + expected;
      return false;
    }
    if (!std::all_of(a.host.begin(), a.host.end(), HostChar)) {
      why = text + ": " + a.host + " is no host name or address" + expected;
      return false;
    }
  }
  if (colon == std::string::npos || colon + 1 >= rest.size()) {
    why = text + ": the port is missing" + expected;
    return false;
  }
  const std::string port = rest.substr(colon + 1);
  // Five digits at most, and the port is not empty here, so stol can neither overflow nor throw;
  // "99999" passes and fails the range check.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; })) {
    why = text + ": the port " + port + " is not a number" + expected;
    return false;
  }
  const long n = std::stol(port);
  if (n < 1 || n > 65535) {
    why = text + ": the port " + port + " is out of range 1-65535";
    return false;
  }
  a.port = static_cast<uint16_t>(n);
  address = a;
  return true;
}

}  // namespace host
