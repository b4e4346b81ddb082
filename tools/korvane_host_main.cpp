// korvane-host: runs a device plug-in against a meter, as the controller
// would, with one command.
#include "tools/runner.h"
#include "tools/runner_options.h"

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "0.0.0"
#endif

namespace {

// The handler only asks the running Runner to stop; main still returns through runner.Run().
extern "C" void OnStopSignal(int signal) {
  korvane::runner::Runner::RequestStop();
  // A second signal ends the program at once.
  std::signal(signal, SIG_DFL);
}

// readlink adds no terminating zero, so the string is built from the returned byte count. If the
// link can't be read, argv[0] is returned as typed, which may be a relative path.
std::string ExecutablePath(const char* argv0) {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) return std::string(path, static_cast<size_t>(n));
  return argv0;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::runner::RunnerOptions options;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (korvane::runner::ParseRunnerOptions(args, options, error)) {
    case korvane::runner::ParseOutcome::Help:
      std::cout << korvane::runner::kRunnerUsage;
      return 0;
    case korvane::runner::ParseOutcome::Version:
      std::cout << "korvane-host " << KORVANE_VERSION << std::endl;
      return 0;
    case korvane::runner::ParseOutcome::Error:
      std::cerr << "korvane-host: " << error << "\n(--help lists the options)" << std::endl;
      return korvane::runner::kExitUsage;
    case korvane::runner::ParseOutcome::Run:
      break;
  }
  // Handlers go in only once a run is certain; help, version and usage errors leave with the
  // default signal behaviour.
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
  // the process.
  std::signal(SIGPIPE, SIG_IGN);
  korvane::runner::Runner runner(options, ExecutablePath(argv[0]));
  return runner.Run();
}
