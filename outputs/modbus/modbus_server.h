// The read-only Modbus TCP server: other masters (a building system, a
// SCADA poller, a technician's laptop) read each meter's last complete
// round from the runner instead of asking the meter on its RS-485 line,
// where a second master would garble the runner's exchanges. Nothing it
// does reaches a device or a line.
//
// Written here on poll() rather than with libmodbus's server side:
// libmodbus serves one socket at a time with blocking reads, each with its
// own timeout, so a bound on the connections, an idle time and a deadline
// for a whole request (not for each read) would be built around it anyway.
// One thread and one poll loop hold all three, and the framing is a page.
#pragma once

#include "base/site_schema.h"
#include "outputs/modbus/modbus_answer.h"

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::modbus {

struct ModbusServerOptions {
  std::string address = "127.0.0.1";  // numeric IPv4 or IPv6 (without brackets)
  uint16_t port = 0;                  // 0: a free port, chosen when the server starts
  // Connections open at once; one more is accepted and closed at once.
  size_t maxConnections = 16;
  // A connection without a complete request for this long is closed.
  std::chrono::milliseconds idleTimeout{30000};
  // A request must be whole this long after its first byte, and an answer
  // that the client does not take makes no progress for longer.
  std::chrono::milliseconds requestTimeout{5000};
};

// The usual port: 502 needs CAP_NET_BIND_SERVICE, which the packaged
// service does not have.
constexpr uint16_t kUsualPort = 1502;

// "ADDR:PORT", "[IPV6]:PORT" or "PORT" (then on 127.0.0.1), the address
// numeric. False with what is wrong with `text`.
bool ParseListen(const std::string& text, ModbusServerOptions& options, std::string& error);

// The keys of the site file's `modbus_server:` mapping.
const site::Table<ModbusServerOptions>& SiteKeys();

// The value of `modbus_server:`: the listen address alone, or a mapping of
// SiteKeys(). Problems go to `reader` under modbus_server or
// modbus_server.KEY; `options` is changed only on true.
bool ReadSiteSection(const YAML::Node& node, site::Reader& reader, ModbusServerOptions& options);

// Which device each unit id serves, and each device's image. The line
// threads publish, the server's thread reads; an image is swapped whole.
class ServedUnits {
 public:
  void SetUnits(std::map<uint8_t, uint32_t> unitToDataId);
  void Publish(uint32_t dataId, std::shared_ptr<const UnitImage> image);
  // The device answers 0x0B until its next Publish.
  void Withdraw(uint32_t dataId);
  UnitView Find(uint8_t unit) const;

 private:
  mutable std::mutex mutex_;
  std::map<uint8_t, uint32_t> units_;
  std::map<uint32_t, std::shared_ptr<const UnitImage>> images_;
};

class ModbusServer {
 public:
  // One line of a diagnostic, without a prefix.
  using MessageFn = std::function<void(const std::string&)>;

  ModbusServer(const ServedUnits& units, ModbusServerOptions options, MessageFn messages);
  ~ModbusServer();  // Stop()
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  // Binds and serves on a thread of its own; false with the reason when
  // the address cannot be bound.
  bool Start(std::string& error);
  // Closes every connection and joins the thread; safe to call twice.
  void Stop();

  const ModbusServerOptions& options() const { return options_; }
  uint16_t port() const { return port_; }  // the bound port, once started
  std::string Address() const;             // "127.0.0.1:1502", "[::1]:1502"

  struct Figures {
    uint64_t accepted = 0;
    uint64_t refused = 0;    // over maxConnections
    uint64_t requests = 0;   // answered, exceptions included
    uint64_t malformed = 0;  // closed for a header that is not Modbus TCP
    uint64_t timedOut = 0;   // closed idle, mid-request or not reading
  };
  Figures figures() const;

 private:
  struct Connection;
  void Run();
  void Accept(std::map<int, Connection>& connections);
  // False when the connection is to be closed.
  bool Read(Connection& c);
  bool Write(Connection& c);
  bool TakeRequests(Connection& c);
  void Say(const std::string& kind, const std::string& line);

  const ServedUnits& units_;
  ModbusServerOptions options_;
  MessageFn messages_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  bool full_ = false;  // the cap was reached and said; reset below it

  std::atomic<uint64_t> accepted_{0}, refused_{0}, requests_{0}, malformed_{0}, timedOut_{0};
  // Each kind of diagnostic is said at most once a minute, with the count
  // of those left unsaid.
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, uint64_t>> said_;
};

}  // namespace korvane::modbus
