/*
 * Decides under which unit id a device is served, and keeps the server and the register images
 * behind it in step with the rounds. Start resolves the settings and opens the server, and
 * SiteKnown fills the unit table. After that the line threads put images of completed rounds into
 * units_ while on_ is true, and take a device's image out when it goes offline. Restart exchanges
 * the server object alone: units_ lives on, so unit ids and images carry over to the new server.
 */
#include "tools/runner/modbus_output.h"

#include "acquisition/record.h"
#include "acquisition/register_map.h"

#include <cstring>
#include <set>

namespace korvane::runner {

namespace {

constexpr const char* kSay = "korvane-host: modbus-server: ";

std::string Named(const UnitClaim& c) {
  return "device " + std::to_string(c.dataId) + " (" + c.key + ")";
}

}  // namespace

std::map<uint8_t, uint32_t> AssignServerUnits(const std::vector<UnitClaim>& claims,
                                              std::vector<UnitProblem>& problems) {
  std::map<uint8_t, uint32_t> units;
  // Both maps remember the first claimant of a number, as pointers into `claims`, which does not
  // change here.
  std::map<int, const UnitClaim*> given, bySlave;
  // The devices of a clash: none of them is served, so that no client
  // reads one meter for another.
  std::set<uint32_t> clashing;
  // The server_unit claims are gone through first, over the whole list, so that a slave address is
  // compared with all of them whatever the order of the devices.
  for (const UnitClaim& c : claims) {
    if (!c.unit) continue;
    // emplace leaves the first claimant in place when the number is taken, and `first` then names
    // that device for the message.
    const auto [first, fresh] = given.emplace(*c.unit, &c);
    if (fresh) {
      units[static_cast<uint8_t>(*c.unit)] = c.dataId;
      continue;
    }
    clashing.insert({c.dataId, first->second->dataId});
    problems.push_back({c.unitMark, c.key + ".server_unit",
                        "unit " + std::to_string(*c.unit) + " is also the server_unit of " +
                            Named(*first->second)});
  }
  for (const UnitClaim& c : claims) {
    if (c.unit) continue;
    const std::string slave = std::to_string(c.slave);
    if (const auto g = given.find(c.slave); g != given.end()) {
      clashing.insert(c.dataId);
      problems.push_back({c.mark, c.key,
                          "device " + std::to_string(c.dataId) +
                              " would be served under its slave address " + slave +
                              ", which is the server_unit of " + Named(*g->second) +
                              "; give it a server_unit"});
      continue;
    }
    // Only slave addresses that no server_unit has taken get here. With devices 1 and 2 both at
    // slave 3, device 1 takes unit 3, device 2 finds it taken, both go into `clashing`, and the
    // problem is put on device 2's entry.
    const auto [first, fresh] = bySlave.emplace(c.slave, &c);
    if (fresh) {
      units[static_cast<uint8_t>(c.slave)] = c.dataId;
      continue;
    }
    clashing.insert({c.dataId, first->second->dataId});
    problems.push_back({c.mark, c.key,
                        "device " + std::to_string(c.dataId) + " and " + Named(*first->second) +
                            " both have slave address " + slave +
                            "; give one of them a server_unit, the unit id the Modbus server "
                            "serves it under"});
  }
  // The first device of a clash has its unit already when the second turns up, so such units are
  // taken out at the end. erase returns the next iterator, which keeps the walk valid.
  for (auto it = units.begin(); it != units.end();)
    it = clashing.count(it->second) ? units.erase(it) : std::next(it);
  return units;
}

// In the site's order, which decides who counts as the earlier device in a clash.
std::vector<UnitClaim> ClaimsOf(const site::Site& site) {
  std::vector<UnitClaim> claims;
  for (size_t i = 0; i < site.lines.size(); ++i)
    for (size_t j = 0; j < site.lines[i].devices.size(); ++j) {
      const site::SiteDevice& d = site.lines[i].devices[j];
      claims.push_back({d.dataId, d.slave, d.serverUnit,
                        "lines[" + std::to_string(i) + "].devices[" + std::to_string(j) + "]",
                        d.mark, d.serverUnitMark});
    }
  return claims;
}

void CheckModbusServer(const site::Site& site, std::vector<site::SiteFinding>& findings) {
  if (!site.modbusServer) return;
  site::Reader r(site::SiteFolder(site.file));
  modbus::ModbusServerOptions options;
  modbus::ReadSiteSection(*site.modbusServer, r, options);
  for (const site::Problem& p : r.problems())
    findings.push_back(site::SiteFinding{site.file, p.mark, 0, "", 0, p.message, p.key});
  // The unit ids are looked at even when the section itself has problems, so one check shows both
  // kinds.
  std::vector<UnitProblem> problems;
  AssignServerUnits(ClaimsOf(site), problems);
  for (const UnitProblem& p : problems)
    findings.push_back(site::SiteFinding{site.file, p.mark, 0, "", 0, p.message, p.key});
}

bool ResolveModbusServer(const RunnerOptions& options, const site::Site& site,
                         std::optional<modbus::ModbusServerOptions>& settings, std::string& error) {
  settings.reset();
  if (options.modbusServer && site.modbusServer) {
    error = site.file +
            ": modbus_server: given in the site file and as --modbus-server; "
            "give it one way";
    return false;
  }
  // Filled apart from `settings`, so that a failed parse leaves the caller with nullopt and not
  // with half-read settings.
  modbus::ModbusServerOptions s;
  if (options.modbusServer) {
    if (!modbus::ParseListen(*options.modbusServer, s, error)) {
      error = "--modbus-server: " + error;
      return false;
    }
    settings = s;
    return true;
  }
  if (!site.modbusServer) return true;
  site::Reader r(site::SiteFolder(site.file));
  if (!modbus::ReadSiteSection(*site.modbusServer, r, s)) {
    // Only the first problem is told here; CheckModbusServer lists them all.
    const site::Problem& p = r.problems().front();
    error = site::ProblemText(site.file, p.mark, p.key, p.message);
    return false;
  }
  settings = s;
  return true;
}

std::shared_ptr<const modbus::UnitImage> RoundImage(const std::vector<uint8_t>& record) {
  // The copies below use the register map's offsets without a check of their own, so the size has
  // to be settled first.
  if (record.size() != kRecordSize) return nullptr;
  auto image = std::make_shared<modbus::UnitImage>();
  image->blocks.reserve(kBlockCount);
  for (const RegisterBlock& b : kRegisterBlocks) {
    modbus::ServedBlock block;
    block.function = modbus::kReadHolding;  // the plug-in reads every block with 0x03
    block.start = b.start;
    // The words need their room before the copy: a block of 10 registers takes 20 bytes of the
    // record.
    block.words.resize(b.count);
    // The record keeps each block's words as they came, unaligned.
    std::memcpy(block.words.data(), record.data() + b.offset, size_t{b.count} * 2);
    image->blocks.push_back(std::move(block));
  }
  return image;
}

// The server's message callback holds `this`, so the server has to be gone before the members are.
ModbusOutput::~ModbusOutput() { Stop(); }

// Hands back a server only once it runs, and leaves server_ to the caller, so that Restart can try
// new settings while it still has the old server.
std::unique_ptr<modbus::ModbusServer> ModbusOutput::MakeServer(
    const modbus::ModbusServerOptions& settings, std::string& error) {
  auto server = std::make_unique<modbus::ModbusServer>(
      units_, settings,
      [this](const std::string& line) { console_.Say("korvane-host: " + line, false); });
  if (!server->Start(error)) return nullptr;
  return server;
}

SetUpStep ModbusOutput::Start(const RunnerOptions& options, const site::Site& site) {
  std::optional<modbus::ModbusServerOptions> settings;
  std::string error;
  if (!ResolveModbusServer(options, site, settings, error)) return Fail(kExitUsage, error);
  if (!settings) return SetUpStep::GoOn();
  server_ = MakeServer(*settings, error);
  if (!server_) return Fail(kExitUsage, "modbus-server: " + error);
  // Set only once the server runs; until then OnDeviceRound makes no images.
  on_.store(true);
  return SetUpStep::GoOn();
}

SetUpStep ModbusOutput::SiteKnown(const site::Site& site, const Lines& lines, bool atStart) {
  // The claims are corrected below before the unit ids are given out, since the configured slave
  // address can cause a clash or remove one.
  std::vector<UnitClaim> claims = ClaimsOf(site);
  // The one-meter site without --slave: the slave address is the device
  // configuration's.
  for (UnitClaim& c : claims)
    for (const auto& line : lines)
      for (const auto& d : line->devices)
        if (d->entry.dataId == c.dataId && !d->entry.slaveGiven) c.slave = d->modbus->slaveAddress;
  std::vector<UnitProblem> problems;
  std::map<uint8_t, uint32_t> units = AssignServerUnits(claims, problems);
  // Without a server the problems stop nothing and are not said, but the units are still stored
  // below, where a server started by a later Restart finds them.
  if (server_ && !problems.empty()) {
    std::string text;
    for (const UnitProblem& p : problems)
      text += (text.empty() ? "" : "\n") + site::ProblemText(site.file, p.mark, p.key, p.message);
    if (atStart) return Fail(kExitUsage, text);
    console_.Say(kSay + std::string("reload: ") + text + "; such devices are not served", false);
  }
  units_.SetUnits(units);
  unitMap_ = std::move(units);
  if (server_) Describe();
  return SetUpStep::GoOn();
}

// Needs server_ to be set, which SiteKnown checks before the call.
void ModbusOutput::Describe() {
  std::string units;
  for (const auto& [unit, dataId] : unitMap_)
    units += (units.empty() ? "" : ", ") + std::to_string(unit) + " (device " +
             std::to_string(dataId) + ")";
  console_.Say(
      kSay + server_->Address() + ", read-only (0x03), units " + (units.empty() ? "none" : units),
      false, Level::Info);
}

void ModbusOutput::Restart(const RunnerOptions& options, const site::Site& next,
                           std::vector<std::string>& done) {
  std::optional<modbus::ModbusServerOptions> settings;
  std::string error;
  if (!ResolveModbusServer(options, next, settings, error)) {
    console_.Say(kSay + std::string("reload: ") + error + "; the server goes on as it was", false);
    return;
  }
  // Read before Stop, which clears server_.
  const bool was = server_ != nullptr;
  if (!settings) {
    Stop();
    if (was) done.push_back("modbus-server stopped");
    return;
  }
  // The same address cannot be bound twice: the old server gives it up
  // first, and takes it again when the new one cannot start.
  const bool same = was && server_->options().address == settings->address &&
                    server_->options().port == settings->port && settings->port != 0;
  modbus::ModbusServerOptions before;
  if (was) before = server_->options();
  if (same) server_->Stop();
  std::unique_ptr<modbus::ModbusServer> fresh = MakeServer(*settings, error);
  if (!fresh) {
    console_.Say(kSay + std::string("reload: ") + error + "; the server goes on as it was", false);
    if (same) {
      std::string again;
      server_ = MakeServer(before, again);
      if (!server_) {
        // No server is left, so later rounds need not be turned into images.
        on_.store(false);
        console_.Say(
            kSay + std::string("reload: the server before it did not start again: ") + again,
            false);
      }
    }
    return;
  }
  // With another address the old server has kept serving until the new one runs, and gives way
  // only here.
  if (server_) server_->Stop();
  server_ = std::move(fresh);
  on_.store(true);
  done.push_back(std::string("modbus-server ") + (was ? "restarted" : "started"));
}

void ModbusOutput::Stop() {
  on_.store(false);
  if (server_) server_->Stop();
  server_.reset();
}

void ModbusOutput::OnDeviceRound(uint32_t dataId, size_t line, bool completed, const Json::Value*,
                                 const RunStats&, double, const RoundFacts& round) {
  // A round that did not complete leaves the last image as it is.
  if (!completed || !on_.load()) return;
  if (round.record == nullptr)
    units_.Withdraw(dataId);  // not a record of the device's size
  else
    OnRoundRecord(dataId, line, *round.record);
}

void ModbusOutput::OnRoundRecord(uint32_t dataId, size_t, const std::vector<uint8_t>& record) {
  std::shared_ptr<const modbus::UnitImage> image = RoundImage(record);
  // Without an image the old one is withdrawn, so that clients are not given registers of an
  // earlier round as if they were current.
  if (image)
    units_.Publish(dataId, std::move(image));
  else
    units_.Withdraw(dataId);
}

void ModbusOutput::OnOnline(uint32_t dataId, size_t, bool online) {
  // Coming online needs nothing here: the next completed round publishes an image.
  if (!online) units_.Withdraw(dataId);
}

}  // namespace korvane::runner
