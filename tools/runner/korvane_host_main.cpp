// korvane-host: runs a device plug-in against a meter, as the controller
// would, with one command; "history" decodes what a run kept, "check"
// reports what a configuration and its rule file get wrong.
#include "tools/check/rule_check.h"
#include "tools/history/history_command.h"
#include "tools/runner/runner.h"
#include "tools/runner/runner_options.h"

#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "0.0.0"
#endif

namespace {

extern "C" void OnStopSignal(int signal) {
  korvane::runner::Runner::RequestStop();
  // A second signal ends the program at once.
  std::signal(signal, SIG_DFL);
}

// SIGHUP: the site file is read again; the run goes on whatever it holds.
extern "C" void OnReloadSignal(int) { korvane::runner::Runner::RequestReload(); }

std::string ExecutablePath(const char* argv0) {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) return std::string(path, static_cast<size_t>(n));
  return argv0;
}

int History(const std::vector<std::string>& args, const char* argv0) {
  korvane::runner::HistoryOptions options;
  std::string error;
  switch (korvane::runner::ParseHistoryOptions(args, options, error)) {
    case korvane::runner::ParseOutcome::Help:
      std::cout << korvane::runner::HistoryUsage();
      return 0;
    case korvane::runner::ParseOutcome::Run:
      break;
    default:
      std::cerr << "korvane-host history: " << error << "\n(history --help lists the options)"
                << std::endl;
      return korvane::runner::kHistoryBadUsage;
  }
  // A reader that goes away (| head) ends the output, quietly.
  std::signal(SIGPIPE, SIG_IGN);
  return korvane::runner::RunHistory(options, ExecutablePath(argv0), 1);
}

int Check(const std::vector<std::string>& args) {
  korvane::check::CheckOptions options;
  std::string error;
  switch (korvane::check::ParseCheckOptions(args, options, error)) {
    case korvane::runner::ParseOutcome::Help:
      std::cout << korvane::check::kCheckUsage;
      return 0;
    case korvane::runner::ParseOutcome::Run:
      break;
    default:
      std::cerr << "korvane-host check: " << error << "\n(check --help lists the options)"
                << std::endl;
      return 1;
  }
  return korvane::check::RunCheck(options, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  korvane::runner::RunnerOptions options;
  std::string error;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "history")
    return History({args.begin() + 1, args.end()}, argv[0]);
  if (!args.empty() && args[0] == "check") return Check({args.begin() + 1, args.end()});
  switch (korvane::runner::ParseRunnerOptions(args, options, error)) {
    case korvane::runner::ParseOutcome::Help:
      std::cout << korvane::runner::RunnerUsage();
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
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGHUP, OnReloadSignal);
  std::signal(SIGPIPE, SIG_IGN);
  korvane::runner::Runner runner(options, ExecutablePath(argv[0]));
  return runner.Run();
}
