// korvane-host's exit codes, and what a step of its set-up says: go on, or
// end the run with one of them.
#pragma once

#include <optional>
#include <string>

namespace korvane::runner {

enum ExitCode {
  kExitDone = 0,
  kExitUsage = 1,
  kExitPlugin = 2,
  kExitWriteNotConfirmed = 3,
  kExitNoRound = 4,
  kExitOutputLost = 5,  // some event log, dump or history output could not be written
};

class SetUpStep {
 public:
  static SetUpStep GoOn() { return SetUpStep(); }
  static SetUpStep Exit(int code) {
    SetUpStep step;
    step.exit_ = code;
    return step;
  }
  bool goesOn() const { return !exit_; }
  // Only when !goesOn().
  int exitCode() const { return *exit_; }

 private:
  std::optional<int> exit_;
};

// "korvane-host: <message>" on standard error, and the step that ends the
// run with `code`.
SetUpStep Fail(int code, const std::string& message);

}  // namespace korvane::runner
