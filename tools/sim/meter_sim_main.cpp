// korvane-meter-sim: the simulated meter as a Modbus RTU slave on a serial
// device or on a pseudo-terminal of its own, or on TCP: RTU frames on the
// stream (a serial device server) or Modbus TCP (a gateway).
#include "host/rtu_transport.h"
#include "tools/common/cli.h"
#include "tools/common/options.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#include "tools/sim/pty.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifndef KORVANE_VERSION
// Printed by --version when the build defines no KORVANE_VERSION of its own.
#define KORVANE_VERSION "0.0.0"
#endif

namespace {

using korvane::sim::MeterServer;

// A signal handler takes no context argument, so the server reaches it through this global. It is
// set before the handlers are installed and cleared once serving ends; both handlers check it for
// null.
MeterServer* g_server = nullptr;

// The signal only asks the server to stop. Serve() or ServeTcp() then returns into main, which
// still prints the summary.
extern "C" void OnStopSignal(int) {
  if (g_server != nullptr) g_server->RequestStop();
}
extern "C" void OnToggleSignal(int) {
  if (g_server == nullptr) return;
  g_server->ToggleSilent();
  // write() is safe in a signal handler; the line says the new state.
  static const char kSilent[] = "korvane-meter-sim: SIGUSR1: not answering now\n";
  static const char kAnswering[] = "korvane-meter-sim: SIGUSR1: answering again\n";
  const bool silent = g_server->Silent();
  // sizeof counts the terminating NUL, so 1 is taken off to keep it out of the output. The result
  // goes into an unused variable because a handler could do nothing about a failed write.
  [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, silent ? kSilent : kAnswering,
                                       (silent ? sizeof kSilent : sizeof kAnswering) - 1);
}

// Returns the exit code, so a caller can report an error and leave in one return statement.
int Usage(const std::string& message) {
  std::cerr << "korvane-meter-sim: " << message << "\n(--help lists the options)\n";
  return 1;
}

// The option takers write straight into this through references, so an instance has to outlive
// every table built on it.
struct SimOptions {
  std::string port, link;
  bool usePty = false;
  std::string listenHost;  // --listen-tcp; empty: not on TCP
  // This field decides whether to serve on TCP, as ":5020" leaves listenHost empty and sets this
  // to "5020".
  std::string listenPort;
  korvane::sim::ServerSettings settings;
  korvane::sim::Scenario scenario = korvane::sim::Scenario::Normal;
  // Given to each meter's model when it is built.
  bool hold = false;
  std::vector<int> slaves;  // --slaves; empty: settings.slave alone
};

// "1,2,5": distinct addresses 1-247.
bool ParseSlaves(const std::string& text, std::vector<int>& slaves) {
  // A repeated --slaves replaces the earlier list. After a failure the list holds the addresses
  // read so far.
  slaves.clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    int64_t n = 0;
    // For the last item comma is npos, so the count is huge and substr cuts it at the end of the
    // text. In "1,2,5" the items start at 0, 2 and 4. After a trailing comma start equals the
    // text's size, which substr accepts, giving an empty item.
    if (!korvane::cli::ParseInt(text.substr(start, comma - start), 1, 247, n)) return false;
    for (int s : slaves)
      if (s == n) return false;
    slaves.push_back(static_cast<int>(n));
    // This has to come before start moves on: npos + 1 wraps to 0, and the scan would begin again
    // at the first item.
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// "ADDR:PORT", "[::1]:PORT", ":PORT" (every address); port 0-65535.
bool ParseListen(const std::string& text, std::string& host, std::string& port) {
  // The last colon separates the port, so those of an IPv6 address stay in the host: "[::1]:5020"
  // splits at index 5 into "[::1]" and "5020", and the host then loses its brackets.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // The number is only checked, then dropped; the port stays text because getaddrinfo takes it as
  // text.
  int64_t n = 0;
  return korvane::cli::ParseInt(port, 0, 65535, n);
}

// An option's taker for a whole number from min to max into `field`.
template <typename Field>
auto Integer(Field& field, int64_t min, int64_t max, const char* what) {
  // The limits are copied into the taker but the field is held by reference, so the field must
  // outlive it.
  return [&field, min, max, what](const std::string& v, std::string& expected) {
    int64_t n = 0;
    // Filled in before parsing, so the text is there on the failing return.
    expected = what;
    if (!korvane::cli::ParseInt(v, min, max, n)) return false;
    // The cast loses nothing as long as max fits Field; the largest seed, 0xFFFFFFFF, just fills
    // its uint32_t.
    field = static_cast<Field>(n);
    return true;
  };
}

// The line and its meters.
std::vector<korvane::cli::Option> LineOptions(SimOptions& o) {
  using korvane::cli::ParseInt;
  korvane::sim::ServerSettings& s = o.settings;
  // Takers that accept any text assign and then return true: by the comma operator for --port, and
  // for --pty by the value of the assignment to usePty itself.
  return {
      {"port", "DEVICE", "serve on a serial device",
       [&o](const std::string& v, std::string&) { return o.port = v, true; }},
      {"pty", "LINK",
       "serve on a new pseudo-terminal, linked at LINK\n"
       "(neither: a new pseudo-terminal, path printed)",
       [&o](const std::string& v, std::string&) { return o.link = v, o.usePty = true; }},
      {"listen-tcp", "ADDR:PORT",
       "serve on TCP instead, one connection at a time\n"
       "(port 0: a free one; the address to poll is printed)",
       [&o](const std::string& v, std::string& expected) {
         expected = "ADDR:PORT, such as 127.0.0.1:5020";
         return ParseListen(v, o.listenHost, o.listenPort);
       }},
      {"protocol", "rtu|tcp",
       "on TCP: RTU frames on the stream (rtu+tcp://), or\n"
       "Modbus TCP, the unit id being the slave address (tcp://) (rtu)",
       [&s](const std::string& v, std::string& expected) {
         expected = "rtu or tcp";
         if (v != "rtu" && v != "tcp") return false;
         // Only "tcp" needs testing, since anything but the two names has already been turned
         // down.
         s.protocol = v == "tcp" ? korvane::sim::Protocol::ModbusTcp : korvane::sim::Protocol::Rtu;
         return true;
       }},
      {"slave", "N", "slave address, 1-247 (1)", Integer(s.slave, 1, 247, "1-247")},
      {"slaves", "N,N,...",
       "several meters on the line, one per slave address, each\n"
       "with values of its own (from the seed and its address)",
       [&o](const std::string& v, std::string& expected) {
         expected = "distinct slave addresses 1-247 separated by commas";
         return ParseSlaves(v, o.slaves);
       }},
      {"baud", "N", "line speed (9600)",
       [&s](const std::string& v, std::string& expected) {
         int64_t n = 0;
         expected = "a serial line speed";
         // The range check runs first, so the number is known to fit an int before it is cast for
         // the baud check.
         if (!ParseInt(v, 1, 4000000, n) || !host::IsSupportedBaud(static_cast<int>(n)))
           return false;
         s.baud = static_cast<int>(n);
         return true;
       }},
      {"parity", "none|even|odd", "(none)",
       [&s](const std::string& v, std::string& expected) {
         expected = "none, even or odd";
         return korvane::cli::ParseParity(v, s.parity);
       }},
      {"stop-bits", "1|2", "(1)", Integer(s.stopBits, 1, 2, "1 or 2")},
      {"scenario", "NAME", "normal|alarms|phase-loss (normal)",
       [&o](const std::string& v, std::string& expected) {
         expected = korvane::sim::ScenarioNames();
         return korvane::sim::ParseScenario(v, o.scenario);
       }},
  };
}

// The faults and the values.
std::vector<korvane::cli::Option> FaultOptions(SimOptions& o) {
  korvane::sim::ServerSettings& s = o.settings;
  return {
      {"faults", "RATES", korvane::sim::FaultRatesHelp(),
       [&s](const std::string& v, std::string& expected) {
         std::string why;
         if (korvane::sim::ParseFaults(v, s.faults, why)) return true;
         // ParseFaults knows which part of the text was wrong, so its reason is passed on instead
         // of a fixed list of accepted values.
         expected = "!--faults: " + why;
         return false;
       }},
      {"late-ms", "N", "delay of a late answer (150)",
       Integer(s.lateMs, 0, 600000, "milliseconds")},
      {"faults-for", "N", "inject faults in the first N requests only (0: all)",
       Integer(s.faultRequests, 0, 0x7FFFFFFFFFFFll, "a count")},
      {"seed", "N", "seed of the fault and value generators (1)",
       Integer(s.seed, 0, 0xFFFFFFFFll, "0-4294967295")},
      {"exception-code", "N", "exception code of injected exceptions (4)",
       Integer(s.exceptionCode, 1, 255, "1-255")},
      {"pace", nullptr, "answer only after the bytes' time on the line",
       [&s](const std::string&, std::string&) { return s.pace = true; }},
      {"hold", nullptr, "values stay as they are at start",
       [&o](const std::string&, std::string&) { return o.hold = true; }},
  };
}

std::vector<korvane::cli::Option> Table(SimOptions& o) {
  std::vector<korvane::cli::Option> table = LineOptions(o);
  // The loop keeps the vector returned by FaultOptions alive until it ends, so its elements can be
  // moved out one by one.
  for (korvane::cli::Option& option : FaultOptions(o)) table.push_back(std::move(option));
  return table;
}

std::string SimUsage() {
  // The table's takers need an object to refer to, even when the table only serves to print the
  // help.
  SimOptions unused;
  return "usage: korvane-meter-sim [options]\n"
         "Serves the meter's register map as a Modbus RTU slave (or Modbus TCP).\n" +
         korvane::cli::OptionsHelp(Table(unused)) +
         "  --help, --version\n"
         "Signals: SIGUSR1 stops answering / answers again; SIGINT, SIGTERM end it.\n";
}

// The options, or the exit code when there is nothing to serve: --help,
// --version, or an error (said on stderr).
std::optional<int> ParseCommandLine(int argc, char** argv, SimOptions& o) {
  std::string error;
  // The list starts at argv + 1 to leave out the program's name.
  switch (korvane::cli::ParseOptions({argv + 1, argv + argc}, Table(o), true, nullptr, error)) {
    case korvane::cli::ParseOutcome::Help:
      std::cout << SimUsage();
      return 0;
    case korvane::cli::ParseOutcome::Version:
      std::cout << "korvane-meter-sim " << KORVANE_VERSION << "\n";
      return 0;
    case korvane::cli::ParseOutcome::Error:
      return Usage(error);
    case korvane::cli::ParseOutcome::Run:
      break;
  }
  // Conflicts between options are checked once all are parsed, so their order on the command line
  // does not matter.
  if (!o.port.empty() && o.usePty) return Usage("--port and --pty exclude each other");
  if (!o.listenPort.empty() && (!o.port.empty() || o.usePty))
    return Usage("--listen-tcp serves on TCP, not on --port or --pty");
  if (o.listenPort.empty() && o.settings.protocol == korvane::sim::Protocol::ModbusTcp)
    return Usage("--protocol tcp serves on --listen-tcp only");
  // The server's constructor for a serial device takes a single model, while the one for several
  // meters takes an open descriptor.
  if (!o.port.empty() && !o.slaves.empty())
    return Usage("--slaves serves on a pseudo-terminal (--pty), not on --port");
  // No value means go on and serve. It differs from 0, which ends the program with success after
  // --help or --version.
  return std::nullopt;
}

// The meters of the line: `model` alone, or with --slaves one model per
// address, the first being `model`. Every meter's values follow from the
// seed and its address.
struct Meters {
  // With "1,2,5", `model` is seeded for address 1, `others` owns the models of 2 and 5, and
  // `slaves` lists all three. Without --slaves, `model` takes the plain seed and `slaves` stays
  // empty, which OpenLine reads as a single meter.
  explicit Meters(const SimOptions& o)
      : model(o.scenario,
              o.slaves.empty() ? o.settings.seed
                               : korvane::sim::SlaveSeed(o.settings.seed, o.slaves[0]),
              o.hold) {
    for (int slave : o.slaves) {
      korvane::sim::MeterModel* m = &model;
      // Empty only on the first pass, when the address belongs to `model`, already built with that
      // address's seed.
      if (!slaves.empty()) {
        others.push_back(std::make_unique<korvane::sim::MeterModel>(
            o.scenario, korvane::sim::SlaveSeed(o.settings.seed, slave), o.hold));
        m = others.back().get();
      }
      m->SetSlave(slave);
      slaves.push_back({slave, m});
    }
  }

  korvane::sim::MeterModel model;
  // Held by pointer, so the models stay where they are when the vector grows; `slaves` keeps their
  // raw addresses.
  std::vector<std::unique_ptr<korvane::sim::MeterModel>> others;
  // The first entry points at this object's own `model`, so moving a Meters would leave it
  // pointing at the old object.
  std::vector<korvane::sim::SlaveModel> slaves;
};

// The server on the serial device, or on a new pseudo-terminal (linked at
// --pty's path), and where it serves.
struct Served {
  // Stays -1 unless serving on TCP; main picks ServeTcp() or Serve() by it.
  int listenFd = -1;
  std::unique_ptr<korvane::sim::Pty> pty;
  // Declared after `pty` and therefore destroyed before it, since the server works on the
  // descriptor that the pseudo-terminal owns.
  std::unique_ptr<MeterServer> server;
  std::string where;
};

// The listening socket of --listen-tcp, and the address to poll it at
// ("rtu+tcp://127.0.0.1:5020"); -1 after saying why.
int Listen(const SimOptions& o, std::string& where) {
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are accepted.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE turns a null host, as from ":5020", into the wildcard address; AI_NUMERICSERV keeps
  // the port from being looked up as a service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(o.listenHost.empty() ? nullptr : o.listenHost.c_str(),
                                o.listenPort.c_str(), &hints, &found);
  if (gai != 0) {
    std::cerr << "korvane-meter-sim: --listen-tcp " << o.listenHost << ": " << ::gai_strerror(gai)
              << "\n";
    return -1;
  }
  int fd = -1, err = 0;
  // Tries the addresses in turn and stops at the first that can be bound and listened on.
  for (const addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    const int on = 1;
    // Lets a restarted simulator bind its port again while connections of the previous run are
    // still in TIME_WAIT.
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd >= 0 && (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 4) != 0)) {
      // Saved before close(), which may overwrite errno.
      err = errno;
      ::close(fd);
      // Back to -1, so the loop goes on to the next address and the check after it sees the
      // failure.
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    std::cerr << "korvane-meter-sim: --listen-tcp " << o.listenHost << ":" << o.listenPort << ": "
              << std::strerror(err) << "\n";
    return -1;
  }
  // The address is read back from the socket because with port 0 the system chooses the port, and
  // the printed address has to show the real one.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  char host[NI_MAXHOST], port[NI_MAXSERV];
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  ::getnameinfo(reinterpret_cast<sockaddr*>(&bound), length, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
  // An IPv6 address contains colons, so it gets brackets to set it apart from the port: "::1"
  // becomes "[::1]".
  const std::string h = std::string(host).find(':') != std::string::npos
                            ? "[" + std::string(host) + "]"
                            : std::string(host);
  where = (o.settings.protocol == korvane::sim::Protocol::ModbusTcp ? "tcp://" : "rtu+tcp://") + h +
          ":" + port;
  return fd;
}

// False (after saying why) when the line cannot be opened.
bool OpenLine(const SimOptions& o, Meters& meters, Served& served) {
  // The server's constructor for a device throws when it fails; the outer catch turns that into a
  // message and false.
  try {
    if (!o.listenPort.empty()) {
      served.listenFd = Listen(o, served.where);
      if (served.listenFd < 0) return false;
      // There is no descriptor to give yet, hence -1: ServeTcp() gets the listening socket later
      // and serves its connections.
      served.server = meters.slaves.empty()
                          ? std::make_unique<MeterServer>(meters.model, o.settings, -1)
                          : std::make_unique<MeterServer>(meters.slaves, o.settings, -1);
      return true;
    }
    if (!o.port.empty()) {
      served.server = std::make_unique<MeterServer>(meters.model, o.settings, o.port);
      served.where = o.port;
      return true;
    }
    served.pty = std::make_unique<korvane::sim::Pty>();
    // A path that exists may be another simulator's link: refused, never taken over.
    if (!o.link.empty()) {
      try {
        served.pty->LinkAt(o.link, false);
      } catch (const std::system_error& e) {
        // Only an existing path gets the message below; any other error is rethrown to the outer
        // catch.
        if (e.code().value() != EEXIST) throw;
        std::cerr << "korvane-meter-sim: --pty " << o.link
                  << ": the path exists (another simulator's link?); remove it or choose "
                     "another\n";
        return false;
      }
    }
    // The descriptor stays the pseudo-terminal's, so `served` keeps both objects together.
    const int master = served.pty->master();
    served.server = meters.slaves.empty()
                        ? std::make_unique<MeterServer>(meters.model, o.settings, master)
                        : std::make_unique<MeterServer>(meters.slaves, o.settings, master);
    served.where = served.pty->slavePath() + (o.link.empty() ? "" : " (linked at " + o.link + ")");
    return true;
  } catch (const std::exception& e) {
    std::cerr << "korvane-meter-sim: " << e.what() << "\n";
    return false;
  }
}

void PrintStart(const SimOptions& o, const Meters& meters, const std::string& where) {
  const korvane::sim::ServerSettings& settings = o.settings;
  std::string slaveText = "slave " + std::to_string(settings.slave);
  // A single address given with --slaves also prints as "slave N", from settings.slave, which main
  // has set to it. "1,2,5" prints as "slaves 1,2,5".
  if (meters.slaves.size() > 1) {
    slaveText = "slaves";
    for (size_t i = 0; i < meters.slaves.size(); ++i)
      slaveText += (i ? "," : " ") + std::to_string(meters.slaves[i].slave);
  }
  // std::endl flushes the line, so a program reading it through a pipe learns the path or port
  // before serving blocks this thread.
  std::cout << "korvane-meter-sim: " << slaveText << " on " << where << ", "
            << korvane::cli::LineText(settings.baud, settings.parity, settings.dataBits,
                                      settings.stopBits)
            << ", scenario " << korvane::sim::ScenarioName(o.scenario)
            << (settings.pace ? ", paced" : "") << std::endl;
}

// Refusals come from the register map itself and are listed apart from the injected exceptions,
// which follow "injected:".
void PrintSummary(const korvane::sim::ServerCounters& c) {
  std::cout << "korvane-meter-sim: " << c.requests << " requests, " << c.answered << " answered, "
            << c.refused << " refused, " << c.otherSlave << " for other slaves, " << c.broken
            << " broken; injected: " << c.noAnswer << " no answer, " << c.crc << " crc, "
            << c.exception << " exception, " << c.shortFrame << " short, " << c.wrongSlave
            << " wrong slave, " << c.wrongEcho << " wrong echo, " << c.duplicate << " duplicate, "
            << c.late << " late, " << c.noise << " noise (" << c.noiseThenAnswer
            << " then the answer), " << c.busy << " busy, " << c.wrongTransaction
            << " wrong transaction id" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions o;
  // Tests whether there is a value, not whether it is nonzero, so the 0 of --help ends the program
  // too.
  if (const std::optional<int> exit = ParseCommandLine(argc, argv, o)) return *exit;
  // Declared before `served` so that it is destroyed after it: the server holds pointers to these
  // models.
  Meters meters(o);
  // Done before OpenLine, which hands the settings to the server, and before PrintStart, which
  // prints this address.
  if (!meters.slaves.empty()) o.settings.slave = meters.slaves[0].slave;
  Served served;
  if (!OpenLine(o, meters, served)) return 1;

  // Set before the handlers are installed, so the first signal they catch already finds the
  // server.
  g_server = served.server.get();
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGUSR1, OnToggleSignal);
  // Writing to a TCP connection that the master has closed would otherwise end the process; with
  // the signal ignored, the write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  PrintStart(o, meters, served.where);
  const bool ok =
      served.listenFd >= 0 ? served.server->ServeTcp(served.listenFd) : served.server->Serve();
  // The handlers stay installed, so a signal during the summary finds null and does nothing.
  g_server = nullptr;
  PrintSummary(served.server->Counters());
  // The summary is printed in either case; a failed line also gives its reason and exit code 1,
  // while a requested stop ends with 0.
  if (!ok) {
    std::cerr << "korvane-meter-sim: " << served.where << ": " << served.server->lastError()
              << "\n";
    return 1;
  }
  return 0;
}
