/*
 * Turns a site into running lines: reads it from a file or from the command line's options,
 * creates and initialises each device through the plug-in, then starts each line's transport. Each
 * step hands back a SetUpStep, and the first one that does not go on ends the set-up and is passed
 * up as it is. Devices are made before their line starts, because the line's speed, the start
 * message and the simulated meters read what the initialised devices hold. The process's working
 * directory is shared state here: it changes for a device's set-up and goes back afterwards.
 */
#include "tools/runner/site_setup.h"

#include "host/modbus_tcp_transport.h"
#include "tools/common/cli.h"
#include "tools/runner/log_level.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

namespace korvane::runner {

// Says the message and builds the matching step in one go, so that a caller can write `return
// Fail(...)` wherever a check does not hold.
SetUpStep Fail(int code, const std::string& message) {
  SayOnStderr(Level::Error, message);
  return SetUpStep::Exit(code);
}

// Without a site file the options themselves become the site, and the file checks further down are
// not run for it.
SetUpStep LoadSiteFile(const RunnerOptions& options, site::Site& site) {
  if (options.site.empty()) {
    site = site::SiteFromOptions(options);
    return SetUpStep::GoOn();
  }
  // The errors are gathered and all of them said before the exit, so that one run shows the user
  // the whole list.
  std::vector<site::SiteError> errors;
  if (!site::LoadSite(options.site, site, errors)) {
    for (const site::SiteError& e : errors) SayOnStderr(Level::Error, e.Text());
    return SetUpStep::Exit(kExitUsage);
  }
  // What the entries point at, reported with the site file's line.
  const std::vector<site::SiteFinding> findings = site::CheckSiteFiles(site);
  for (const site::SiteFinding& f : findings) SayOnStderr(Level::Error, f.Text());
  if (!findings.empty()) return SetUpStep::Exit(kExitUsage);
  return SetUpStep::GoOn();
}

namespace {

// The device's configuration file as a JSON object; {} without one.
SetUpStep ReadConfig(const site::SiteDevice& entry, Json::Value& config) {
  // Set before anything can return, so that a device without a file gets an empty object, not a
  // JSON null.
  config = Json::Value(Json::objectValue);
  if (entry.config.empty()) return SetUpStep::GoOn();
  std::string text, why;
  // MakeDevice calls this before it enters the device's working directory, so a relative path
  // counts from the directory the set-up started in.
  if (!cli::ReadConfigFile(entry.config, text, why))
    return Fail(kExitUsage, "--config " + entry.config + ": " + why);
  std::string errors;
  if (!cli::ParseJson(text, config, errors)) {
    while (!errors.empty() && errors.back() == '\n') errors.pop_back();
    return Fail(kExitUsage, "--config " + entry.config + ": not valid JSON: " + errors);
  }
  // A text such as `[1]` or `3` is valid JSON and gets past the parser; it is refused here, before
  // a device sees it.
  if (!config.isObject())
    return Fail(kExitUsage,
                "--config " + entry.config + ": the configuration must be a JSON object");
  return SetUpStep::GoOn();
}

}  // namespace

// All devices of all lines are made, and the write target found, before the first line starts. A
// bad configuration or a wrong data id thus ends the run before a port is opened.
SetUpStep SiteSetUp::MakeLines(Lines& lines, const std::string& history) {
  if (SetUpStep s = MakeDevices(lines); !s.goesOn()) return s;
  if (SetUpStep s = MarkWriteTarget(lines); !s.goesOn()) return s;
  for (auto& line : lines)
    if (SetUpStep s = StartLine(*line, history); !s.goesOn()) return s;
  return SetUpStep::GoOn();
}

SetUpStep SiteSetUp::MakeDevices(Lines& lines) {
  std::error_code ec;
  // The error code keeps current_path from throwing. If it fails the text is empty, and the chdir
  // back in AddLine then fails and ends the set-up.
  const std::string started = std::filesystem::current_path(ec).string();
  std::set<std::string> workdirs;
  for (size_t i = 0; i < site_.lines.size(); ++i)
    if (SetUpStep s = AddLine(lines, i, i, started, workdirs); !s.goesOn()) return s;
  // A set of one entry means that every device names the same directory. With {"/srv/m"} the run
  // moves there; with {"", "/srv/m"} the devices differ and it stays where it started; {""} asks
  // for no move.
  if (workdirs.size() == 1 && !workdirs.begin()->empty() && ::chdir(workdirs.begin()->c_str()) != 0)
    return Fail(kExitUsage, "--workdir " + *workdirs.begin() + ": " + std::strerror(errno));
  return SetUpStep::GoOn();
}

// `entry` picks the line in the site, `index` is the number it runs under. They are equal at
// start-up and may differ when MakeLine adds a line. When a device fails, the line is already at
// the back of `lines`.
SetUpStep SiteSetUp::AddLine(Lines& lines, size_t entry, size_t index, const std::string& started,
                             std::set<std::string>& workdirs) {
  // The vector holds pointers, so this reference and the ones the callbacks keep stay valid when
  // `lines` grows.
  Line& line = *lines.emplace_back(std::make_unique<Line>());
  line.index = index;
  line.entry = site_.lines[entry];
  // Made before the devices, since each device's Init is given the controller. The controller gets
  // a bare pointer to the observer, which the line owns.
  line.controller = std::make_shared<host::ServiceController>();
  line.observer = wiring_.events(line);
  line.controller->SetObserver(line.observer.get());
  for (const site::SiteDevice& d : line.entry.devices) {
    if (SetUpStep s = MakeDevice(line, d); !s.goesOn()) return s;
    workdirs.insert(d.workdir);
    // A device's files are looked up from its own working directory while
    // it is set up; the run stays in it when every device shares it.
    if (::chdir(started.c_str()) != 0) return Fail(kExitUsage, started + ": cannot return");
  }
  return SetUpStep::GoOn();
}

// The working directories are gathered because AddLine asks for them, but none is entered for
// good: AddLine has already gone back to `started`. The write target is not marked here either.
SetUpStep SiteSetUp::MakeLine(Lines& lines, size_t entry, size_t index,
                              const std::string& history) {
  std::error_code ec;
  const std::string started = std::filesystem::current_path(ec).string();
  std::set<std::string> workdirs;
  if (SetUpStep s = AddLine(lines, entry, index, started, workdirs); !s.goesOn()) return s;
  return StartLine(*lines.back(), history);
}

// The order matters: the configuration is read before the directory changes, Init and InitSetting
// run inside it, and the device joins the line only once they have succeeded. InitDevice tells the
// line's first device by `line.devices` still being empty.
SetUpStep SiteSetUp::MakeDevice(Line& line, const site::SiteDevice& entry) {
  Json::Value config;
  if (SetUpStep s = ReadConfig(entry, config); !s.goesOn()) return s;
  if (!entry.workdir.empty() && ::chdir(entry.workdir.c_str()) != 0)
    return Fail(kExitUsage, "--workdir " + entry.workdir + ": " + std::strerror(errno));

  auto d = std::make_unique<Device>();
  d->entry = entry;
  d->timing = site::TimingOf(line.entry, entry);
  std::string error;
  d->owner = plugin_.CreateDevice(error);
  if (!d->owner) return Fail(kExitPlugin, error);
  // A second view of the object that `owner` holds, valid only as long as `owner` keeps it.
  d->modbus = dynamic_cast<SPModbus*>(d->owner.get());
  if (d->modbus == nullptr)
    return Fail(kExitPlugin, pluginPath_ + ": the device it creates is not a Modbus device");
  if (SetUpStep s = InitDevice(line, *d, config); !s.goesOn()) return s;
  line.devices.push_back(std::move(d));
  return SetUpStep::GoOn();
}

// Init and InitSetting with the device's configuration, then the site's
// slave address and line speed, which win over the configuration's.
SetUpStep SiteSetUp::InitDevice(Line& line, Device& d, const Json::Value& config) {
  const site::SiteDevice& entry = d.entry;
  std::error_code ec;
  // Built once for all the messages below. The directory shown is the one now in force, where the
  // device looks for its files.
  const std::string where = "device " + std::to_string(entry.dataId) + " (configuration " +
                            (entry.config.empty() ? "{}" : entry.config) + ", working directory " +
                            std::filesystem::current_path(ec).string() + ")";
  std::string error;
  bool initialised = false;
  // CatchAll turns an exception from the plug-in into text, so that a throw and a plain refusal
  // (false) are reported as different things.
  if (!CatchAll([&] { initialised = d.owner->Init(line.controller, entry.dataId, config); }, error))
    return Fail(kExitUsage, where + ": Init threw: " + error);
  if (!initialised) return Fail(kExitUsage, where + ": Init refused the configuration");
  bool settingsTaken = false;
  // What the device refuses, `check` names (the member, the rule file's line).
  const std::string checkHint =
      "\n(korvane-host check --config " + (entry.config.empty() ? "FILE" : entry.config) +
      (entry.workdir.empty() ? "" : " --workdir " + entry.workdir) + " names what is wrong)";
  if (!CatchAll([&] { settingsTaken = d.owner->InitSetting(config); }, error))
    return Fail(kExitUsage, where + ": InitSetting threw: " + error + checkHint);
  if (!settingsTaken)
    return Fail(kExitUsage, where + ": InitSetting refused the configuration" + checkHint);

  // Set after InitSetting, which could otherwise put the configuration's address back. Without an
  // address in the site, the one the device holds stays.
  if (entry.slaveGiven) d.modbus->slaveAddress = static_cast<uint8_t>(entry.slave);
  // The site's speed wins when it is given, else the device's own counts. That value is checked
  // for each device, also for a later one that will not run at it.
  const int baud = line.entry.baudGiven ? line.entry.baud : d.modbus->baudRate;
  if (!host::IsSupportedBaud(baud))
    return Fail(kExitUsage,
                where + ": baudRate " + std::to_string(baud) + " is not a serial line speed");
  // The line runs at its first device's speed.
  if (line.devices.empty()) line.baud = baud;
  // Later devices are brought to the line's speed. With no speed in the site, a first device at
  // 9600 and a second at 19200 both end at 9600.
  d.modbus->baudRate = line.baud;
  return SetUpStep::GoOn();
}

SetUpStep SiteSetUp::MarkWriteTarget(Lines& lines) {
  if (!options_.write) return SetUpStep::GoOn();
  Device* target = nullptr;
  size_t count = 0;
  for (auto& line : lines)
    for (auto& d : line->devices) {
      ++count;
      // With a data id the device that has it is taken. Without one the first device is taken, and
      // `count` goes on so that the check below can refuse a site where that choice would be
      // ambiguous.
      if (options_.write->dataId ? d->entry.dataId == *options_.write->dataId : count == 1)
        target = d.get();
    }
  if (!options_.write->dataId && count > 1)
    return Fail(kExitUsage, "--write on a site of several devices needs DATA_ID:REG=VALUE");
  if (!target)
    return Fail(kExitUsage, "--write: no device with data id " +
                                std::to_string(*options_.write->dataId) + " in the site");
  target->writeTarget = true;
  return SetUpStep::GoOn();
}

// The simulated meters of a line without a port, one model per device, on
// a pseudo-terminal whose other end becomes the line's `port`.
SetUpStep SiteSetUp::StartSimulator(Line& line, std::string& port) {
  const site::SiteLine& e = line.entry;
  // The pseudo-terminal and the server report trouble by throwing; it is turned into a step here
  // like any other failure.
  try {
    line.pty = std::make_unique<sim::Pty>();
    std::vector<sim::SlaveModel> slaves;
    int longestTimeoutMs = 0;
    for (auto& d : line.devices) {
      // The longest timeout sets the delay of a late answer: devices with 300 and 1000 ms give
      // 1050 ms, too late for both.
      longestTimeoutMs = std::max(longestTimeoutMs, d->timing.timeoutMs);
      const int slave = d->modbus->slaveAddress;
      // The device's own scenario goes before the line's. The line owns the models, and `slaves`
      // points at them; they are held by pointer, so the growing vector does not move them.
      line.models.push_back(
          std::make_unique<sim::MeterModel>(d->entry.scenario.value_or(e.simulated.scenario),
                                            sim::SlaveSeed(e.simulated.seed, slave)));
      line.models.back()->SetSlave(slave);
      slaves.push_back({slave, line.models.back().get()});
    }
    sim::ServerSettings s;
    // Needs at least one device on the line.
    s.slave = slaves.front().slave;
    s.baud = line.baud;
    s.parity = e.parity;
    s.stopBits = e.stopBits;
    s.pace = e.simulated.pace;
    s.faults = e.simulated.faults;
    // A late answer comes after the runner has given its request up,
    // whichever of the line's meters it is for.
    s.lateMs = longestTimeoutMs + 50;
    s.seed = e.simulated.seed;
    line.server = std::make_unique<sim::MeterServer>(slaves, s, line.pty->master());
    line.server->Start();
  } catch (const std::exception& ex) {
    return Fail(kExitUsage, std::string("cannot start the simulated meter: ") + ex.what());
  }
  // StartLine opens this path as if it were a real serial port.
  port = line.pty->slavePath();
  // The scenarios of the line's meters, each named once.
  std::string scenarios;
  for (const auto& d : line.devices) {
    const std::string name = sim::ScenarioName(d->entry.scenario.value_or(e.simulated.scenario));
    // The slashes around both sides make only whole names match: after "normal/alarms", a further
    // "alarms" is found in "/normal/alarms/" and not added again.
    if (("/" + scenarios + "/").find("/" + name + "/") == std::string::npos)
      scenarios += (scenarios.empty() ? "" : "/") + name;
  }
  line.portText =
      std::string(line.devices.size() > 1 ? "the simulated meters" : "the simulated meter") +
      " on " + port + " (scenario " + scenarios + (e.simulated.pace ? ", paced" : "") + ")";
  return SetUpStep::GoOn();
}

SetUpStep SiteSetUp::StartLine(Line& line, const std::string& history) {
  const site::SiteLine& e = line.entry;
  std::string port = e.port;
  // The start message shows this text; StartSimulator replaces it with its own description.
  line.portText = port;
  if (e.simulator)
    if (SetUpStep s = StartSimulator(line, port); !s.goesOn()) return s;
  host::RtuSettings rtu;
  rtu.device = port;
  rtu.baud = line.baud;
  rtu.parity = e.parity;
  rtu.stopBits = e.stopBits;
  rtu.responseTimeoutMs = e.timeoutMs;
  // A pause or settle time that the site leaves out is passed on as -1.
  rtu.pauseMs = e.pauseMs.value_or(-1);
  rtu.settleMs = e.settleMs.value_or(-1);
  rtu.stopFd = wiring_.stopFd;
  rtu.stopFlag = wiring_.stopFlag;
  rtu.rs485 = e.rs485;
  // Host and port are filled in for any TCP address, while the choice of transport below goes by
  // the kind alone.
  if (e.address.tcp()) {
    rtu.tcpHost = e.address.host;
    rtu.tcpPort = e.address.port;
  }
  if (e.address.kind == host::LineKind::ModbusTcp)
    line.transport = std::make_unique<host::ModbusTcpTransport>(rtu);
  else
    line.transport = std::make_unique<host::RtuTransport>(rtu);
  line.driver = std::make_unique<host::ModbusDriver>(*line.transport);
  // The callback has its own copy of the wiring's function and refers to the line, not to this
  // object, so it can be called after the SiteSetUp is gone.
  line.driver->onExchange = [exchange = wiring_.exchange, &line](const host::Exchange& ex) {
    exchange(line, ex);
  };
  // Said before the port is opened, so that a port failure is read after the line it belongs to.
  SayStart(line, history);
  return OpenPort(line);
}

// The port opened and locked before the first round. One held by another
// program ends a run of one line; on a site that line says so and keeps
// trying while the others poll. Any other failure is said once here, and
// the port's reports say when its reason changes or it works again.
SetUpStep SiteSetUp::OpenPort(Line& line) {
  // A local reference, so that the callback captures the console itself and not `this`. It runs
  // for as long as the transport reports, which may be longer than this object lives.
  Console& console = console_;
  Line* reported = &line;
  line.transport->onPortReport = [&console, reported](const host::PortReport& r) {
    reported->portDown.store(!r.worksAgain);
    Json::Value f(Json::objectValue);
    f["line"] = static_cast<Json::UInt64>(reported->index);
    f["state"] = r.worksAgain ? "works_again" : "failed";
    f["detail"] = r.text;
    if (r.worksAgain) f["attempts"] = static_cast<Json::UInt64>(r.attempts);
    console.Emit("port", f);
    console.Say("korvane-host: " + r.text, true, r.worksAgain ? Level::Notice : Level::Warning);
  };
  std::string error;
  bool inUse = false;
  if (line.transport->Open(error, inUse)) return SetUpStep::GoOn();
  // Marked by hand for this first failure, so that rounds failing for the same port are not each
  // said again.
  line.portDown.store(true);
  // The count is of the site's lines, so a port in use is fatal only where no other line could go
  // on polling.
  if (inUse && site_.lines.size() == 1) {
    console_.Say("korvane-host: " + error, false, Level::Error);
    return SetUpStep::Exit(kExitUsage);
  }
  // The same event and keys as a later report from the callback, without a count of attempts.
  Json::Value f(Json::objectValue);
  f["line"] = static_cast<Json::UInt64>(line.index);
  f["state"] = "failed";
  f["detail"] = error;
  console_.Emit("port", f);
  console_.Say("korvane-host: " + error, true, Level::Warning);
  return SetUpStep::GoOn();
}

// "korvane-host: korvane.so, data id 1, slave 1 on ..., 9600 8N1, every 1 s, ..."
void SiteSetUp::SayStart(const Line& line, const std::string& history) {
  std::ostringstream start;
  start << "korvane-host: " << pluginPath_ << ", ";
  if (line.devices.size() == 1) {
    const Device& d = *line.devices.front();
    // The int keeps the address a number: a byte sent to the stream as it is would print as a
    // character, 65 as `A`.
    start << "data id " << d.entry.dataId << ", slave " << int{d.modbus->slaveAddress};
  } else {
    start << line.devices.size() << " devices (data id/slave";
    for (const auto& d : line.devices)
      start << " " << d->entry.dataId << "/" << int{d->modbus->slaveAddress};
    start << ")";
  }
  const site::SiteLine& e = line.entry;
  start << " on " << line.portText << ", " << cli::LineText(line.baud, e.parity, 8, e.stopBits)
        << ", every " << site_.intervalSeconds << " s, "
        << (options_.rounds == 0 ? std::string("until stopped") : Count(options_.rounds, "round"));
  if (!history.empty()) start << ", history " << history;
  console_.Say(start.str(), true, Level::Notice);
}

}  // namespace korvane::runner
