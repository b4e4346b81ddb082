// The runner's Modbus TCP server (outputs/modbus): each device's registers
// of its last complete round, served under a unit id, to other masters.
// A round observer: a completed round's record becomes the device's image
// whole, an offline meter's image is withdrawn. No request of the server
// ever goes on a line.
#pragma once

#include "outputs/modbus/modbus_server.h"
#include "tools/runner/console.h"
#include "tools/runner/exit_code.h"
#include "tools/runner/round_observer.h"
#include "tools/runner/runner_options.h"
#include "tools/runner/site_file.h"
#include "tools/runner/site_lines.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvane::runner {

// A device as its unit id is given: its own server_unit, or its slave
// address. `key` is its entry's path (lines[0].devices[1]).
struct UnitClaim {
  uint32_t dataId = 0;
  int slave = 1;
  std::optional<int> unit;
  std::string key;
  site::Mark mark;      // the device's entry
  site::Mark unitMark;  // its server_unit key
};

struct UnitProblem {
  site::Mark mark;
  std::string key;
  std::string message;
};

// Each unit id with its device. A device without a server_unit is served
// under its slave address unless another device is served under that
// number too: then the later of them is a problem that asks for a
// server_unit, naming both devices. A server_unit given twice is a problem
// too. No device of a clash is served under any unit.
std::map<uint8_t, uint32_t> AssignServerUnits(const std::vector<UnitClaim>& claims,
                                              std::vector<UnitProblem>& problems);
std::vector<UnitClaim> ClaimsOf(const site::Site& site);

// What korvane-host check --site finds in `modbus_server:` and, when the
// site has that section, in the devices' unit ids.
void CheckModbusServer(const site::Site& site, std::vector<site::SiteFinding>& findings);

// The server's settings from --modbus-server or the site's section (nullopt
// when neither gives them); false with the problem when both do or the
// section is wrong.
bool ResolveModbusServer(const RunnerOptions& options, const site::Site& site,
                         std::optional<modbus::ModbusServerOptions>& settings, std::string& error);

// A completed round's record as the registers it was read from (every
// block of the register map, function 0x03); null for a record that is not
// one of the plug-in's.
std::shared_ptr<const modbus::UnitImage> RoundImage(const std::vector<uint8_t>& record);

class ModbusOutput : public RoundObserver {
 public:
  explicit ModbusOutput(Console& console) : console_(console) {}
  ~ModbusOutput() override;

  // Starts the server when the options or the site ask for it.
  SetUpStep Start(const RunnerOptions& options, const site::Site& site);
  // The unit ids of the site's devices (a device with its slave address
  // from its configuration, in the one-meter site, read in `lines`). With
  // the server on, a problem ends the start (`atStart`) or, at a reload,
  // is said and its device left out.
  SetUpStep SiteKnown(const site::Site& site, const Lines& lines, bool atStart);
  // A reload whose modbus_server: changed: started, restarted or stopped
  // as `next` asks ("modbus-server restarted" in `done`); one that cannot
  // start is said and the one before goes on.
  void Restart(const RunnerOptions& options, const site::Site& next,
               std::vector<std::string>& done);
  // A device of a line that a reload stopped: it answers 0x0B until its
  // new line completes a round.
  void Withdraw(uint32_t dataId) { units_.Withdraw(dataId); }

  bool serving() const { return server_ != nullptr; }
  uint16_t port() const { return server_ ? server_->port() : 0; }

  // A completed round's record becomes its device's image while serving.
  void OnDeviceRound(uint32_t dataId, size_t line, bool completed, const Json::Value* document,
                     const RunStats& stats, double ms, const RoundFacts& round) override;
  // The record the device published in a completed round (every block of it).
  void OnRoundRecord(uint32_t dataId, size_t line, const std::vector<uint8_t>& record);
  void OnOnline(uint32_t dataId, size_t line, bool online) override;
  void OnRunEnd() override { Stop(); }

 private:
  std::unique_ptr<modbus::ModbusServer> MakeServer(const modbus::ModbusServerOptions& settings,
                                                   std::string& error);
  void Describe();
  void Stop();

  Console& console_;
  modbus::ServedUnits units_;
  std::unique_ptr<modbus::ModbusServer> server_;
  std::map<uint8_t, uint32_t> unitMap_;  // as said at the start
  // Serving: the line threads read it after each round.
  std::atomic<bool> on_{false};
};

}  // namespace korvane::runner
