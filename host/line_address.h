// What a line's `port` names: a serial device, or a TCP endpoint that
// carries the line, either as RTU frames on a raw TCP stream (a serial
// device server) or as Modbus TCP through a gateway.
#pragma once

#include "host/framework.h"

#include <cstdint>
#include <string>

namespace host {

enum class LineKind : uint8_t {
  Serial,      // a serial device: /dev/ttyUSB0
  RtuOverTcp,  // rtu+tcp://HOST:PORT: RTU frames on a TCP stream
  ModbusTcp,   // tcp://HOST:PORT: Modbus TCP (MBAP) through a gateway
};

// "serial", "rtu+tcp", "tcp": the kind as the page, the API and /metrics say it.
HOST_API const char* LineKindName(LineKind kind);

struct LineAddress {
  LineKind kind = LineKind::Serial;
  std::string host;  // a TCP line's host: a name, an IPv4 address, an IPv6 address without brackets
  uint16_t port = 0;  // a TCP line's port, 1-65535

  bool tcp() const { return kind != LineKind::Serial; }
  // The endpoint's host and port as one key: "[::1]:502", "10.0.0.5:4001"
  // (the host lower-cased), for telling two lines on one endpoint.
  std::string Endpoint() const;
};

// Reads "rtu+tcp://HOST:PORT" or "tcp://HOST:PORT" (an IPv6 host in
// brackets). Returns true with `address` for either form; false with `why`
// for a text that starts with one of the two schemes but is no endpoint
// ("tcp://gateway: the port is missing; expected tcp://HOST:PORT"); false
// with `why` empty for any other text, which is a serial device's path.
HOST_API bool ParseLineAddress(const std::string& text, LineAddress& address, std::string& why);

}  // namespace host
