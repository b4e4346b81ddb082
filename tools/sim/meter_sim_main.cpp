// korvane-meter-sim: the simulated meter as a Modbus RTU slave on a serial
// device or on a pseudo-terminal of its own.
#include "host/rtu_transport.h"
#include "tools/common/cli.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#include "tools/sim/pty.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "0.0.0"
#endif

namespace {

using korvane::sim::MeterServer;

MeterServer* g_server = nullptr;

extern "C" void OnStopSignal(int) {
  if (g_server != nullptr) g_server->RequestStop();
}
extern "C" void OnToggleSignal(int) {
  if (g_server != nullptr) g_server->ToggleSilent();
}

const char kUsage[] =
    "usage: korvane-meter-sim [options]\n"
    "Serves the meter's register map as a Modbus RTU slave.\n"
    "  --port DEVICE        serve on a serial device\n"
    "  --pty LINK           serve on a new pseudo-terminal, linked at LINK\n"
    "                       (neither: a new pseudo-terminal, path printed)\n"
    "  --slave N            slave address, 1-247 (1)\n"
    "  --baud N             line speed (9600)\n"
    "  --parity none|even|odd  (none)\n"
    "  --stop-bits 1|2      (1)\n"
    "  --scenario NAME      normal|alarms|phase-loss (normal)\n"
    "  --faults RATES       fault rates, e.g. noanswer=0.05,crc=0.02,exception=0.02,\n"
    "                       short=0.02,slave=0.01,echo=0.01,duplicate=0.01,late=0.01\n"
    "  --late-ms N          delay of a late answer (150)\n"
    "  --faults-for N       inject faults in the first N requests only (0: all)\n"
    "  --seed N             seed of the fault and value generators (1)\n"
    "  --exception-code N   exception code of injected exceptions (4)\n"
    "  --pace               answer only after the bytes' time on the line\n"
    "  --hold               values stay as they are at start\n"
    "  --help, --version\n"
    "Signals: SIGUSR1 stops answering / answers again; SIGINT, SIGTERM end it.\n";

int Usage(const std::string& message) {
  std::cerr << "korvane-meter-sim: " << message << "\n(--help lists the options)\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port, link;
  bool usePty = false;
  korvane::sim::ServerSettings settings;
  korvane::sim::Scenario scenario = korvane::sim::Scenario::Normal;
  bool hold = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    int64_t n = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--version") {
      std::cout << "korvane-meter-sim " << KORVANE_VERSION << "\n";
      return 0;
    } else if (arg == "--pace") {
      settings.pace = true;
    } else if (arg == "--hold") {
      hold = true;
    } else if (!value(v)) {
      return Usage(arg.rfind("--", 0) == 0 ? arg + " needs a value" : "unexpected argument " + arg);
    } else if (arg == "--port") {
      port = v;
    } else if (arg == "--pty") {
      link = v;
      usePty = true;
    } else if (arg == "--slave") {
      if (!korvane::cli::ParseInt(v, 1, 247, n)) return Usage("--slave " + v + ": expected 1-247");
      settings.slave = static_cast<int>(n);
    } else if (arg == "--baud") {
      if (!korvane::cli::ParseInt(v, 1, 4000000, n) || !host::IsSupportedBaud(static_cast<int>(n)))
        return Usage("--baud " + v + ": not a serial line speed");
      settings.baud = static_cast<int>(n);
    } else if (arg == "--parity") {
      if (!korvane::cli::ParseParity(v, settings.parity))
        return Usage("--parity " + v + ": expected none, even or odd");
    } else if (arg == "--stop-bits") {
      if (!korvane::cli::ParseInt(v, 1, 2, n))
        return Usage("--stop-bits " + v + ": expected 1 or 2");
      settings.stopBits = static_cast<int>(n);
    } else if (arg == "--scenario") {
      if (!korvane::sim::ParseScenario(v, scenario))
        return Usage("--scenario " + v + ": expected " + korvane::sim::ScenarioNames());
    } else if (arg == "--faults") {
      std::string error;
      if (!korvane::sim::ParseFaults(v, settings.faults, error)) return Usage("--faults: " + error);
    } else if (arg == "--faults-for") {
      if (!korvane::cli::ParseInt(v, 0, 0x7FFFFFFFFFFFll, n))
        return Usage("--faults-for " + v + ": expected a count");
      settings.faultRequests = static_cast<uint64_t>(n);
    } else if (arg == "--seed") {
      if (!korvane::cli::ParseInt(v, 0, 0xFFFFFFFFll, n))
        return Usage("--seed " + v + ": expected 0-4294967295");
      settings.seed = static_cast<uint32_t>(n);
    } else if (arg == "--late-ms") {
      if (!korvane::cli::ParseInt(v, 0, 600000, n))
        return Usage("--late-ms " + v + ": expected milliseconds");
      settings.lateMs = static_cast<int>(n);
    } else if (arg == "--exception-code") {
      if (!korvane::cli::ParseInt(v, 1, 255, n))
        return Usage("--exception-code " + v + ": expected 1-255");
      settings.exceptionCode = static_cast<int>(n);
    } else {
      return Usage("unknown option " + arg);
    }
  }
  if (!port.empty() && usePty) return Usage("--port and --pty exclude each other");

  korvane::sim::MeterModel model(scenario, settings.seed, hold);
  std::unique_ptr<korvane::sim::Pty> pty;
  std::unique_ptr<MeterServer> server;
  std::string where;
  try {
    if (!port.empty()) {
      server = std::make_unique<MeterServer>(model, settings, port);
      where = port;
    } else {
      pty = std::make_unique<korvane::sim::Pty>();
      if (!link.empty()) pty->LinkAt(link);
      server = std::make_unique<MeterServer>(model, settings, pty->master());
      where = pty->slavePath() + (link.empty() ? "" : " (linked at " + link + ")");
    }
  } catch (const std::exception& e) {
    std::cerr << "korvane-meter-sim: " << e.what() << "\n";
    return 1;
  }

  g_server = server.get();
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGUSR1, OnToggleSignal);
  std::signal(SIGPIPE, SIG_IGN);

  std::cout << "korvane-meter-sim: slave " << settings.slave << " on " << where << ", "
            << korvane::cli::LineText(settings.baud, settings.parity, settings.dataBits,
                                      settings.stopBits)
            << ", scenario " << korvane::sim::ScenarioName(scenario)
            << (settings.pace ? ", paced" : "") << std::endl;
  const bool ok = server->Serve();
  g_server = nullptr;

  const korvane::sim::ServerCounters c = server->Counters();
  std::cout << "korvane-meter-sim: " << c.requests << " requests, " << c.answered << " answered, "
            << c.refused << " refused, " << c.otherSlave << " for other slaves, " << c.broken
            << " broken; injected: " << c.noAnswer << " no answer, " << c.crc << " crc, "
            << c.exception << " exception, " << c.shortFrame << " short, " << c.wrongSlave
            << " wrong slave, " << c.wrongEcho << " wrong echo, " << c.duplicate << " duplicate, "
            << c.late << " late" << std::endl;
  if (!ok) {
    std::cerr << "korvane-meter-sim: " << where << ": " << server->lastError() << "\n";
    return 1;
  }
  return 0;
}
