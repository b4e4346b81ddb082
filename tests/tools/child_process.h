// Test support: a program run as a child process, with its standard output
// and error kept in files and, when asked, a pipe on which it writes JSON
// event lines (its descriptor 3, named /dev/fd/3 on its command line).
// Reads wait on the pipe itself, never by sleeping; a time limit only
// guards against a child that hangs.
#pragma once

#include <json/json.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

class ChildProcess {
 public:
  static constexpr std::chrono::seconds kLimit{60};

  // Starts `program` with `args`, its $XDG_STATE_HOME a fresh directory of
  // its own (and no $STATE_DIRECTORY). With `eventsPipe`, descriptor 3 of
  // the child is the write end of a pipe that Next()/WaitFor() read.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               bool eventsPipe = false);
  ~ChildProcess();  // kills a child that still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next event line, parsed; nullopt at the end of the pipe or after the limit.
  std::optional<Json::Value> Next(std::chrono::milliseconds limit = kLimit);
  // Reads events until one named `name` comes (returned) or the pipe ends.
  std::optional<Json::Value> WaitFor(const std::string& name,
                                     std::chrono::milliseconds limit = kLimit);
  // Reads the rest of the events.
  void Drain();
  // Every event read so far, in order.
  const std::vector<Json::Value>& events() const { return events_; }
  std::vector<Json::Value> EventsNamed(const std::string& name) const;

  // The next line the child writes on standard output (for children that
  // announce themselves there); nullopt at its end or after the limit.
  std::optional<std::string> NextStdoutLine(std::chrono::milliseconds limit = kLimit);

  void Signal(int signal);
  // Waits for the child's end; its exit code, or 128 + signal, or -1 when
  // it did not end within the limit.
  int Wait(std::chrono::milliseconds limit = kLimit);
  // Standard output so far (all of it after Wait), standard error after Wait.
  std::string Stdout();
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int eventsFd_ = -1;
  std::string eventBuffer_;
  std::string stderrFile_;
  std::string stateDir_;  // the child's $XDG_STATE_HOME, removed with it
  std::vector<Json::Value> events_;
  int exitCode_ = -1;
  bool ended_ = false;

  // Standard output is drained by a thread of its own, so a chatty child
  // never blocks on a full pipe.
  std::thread stdoutReader_;
  std::mutex stdoutMutex_;
  std::condition_variable stdoutCv_;
  std::string stdout_;
  size_t stdoutConsumed_ = 0;
  bool stdoutEnded_ = false;
};

// A file name in a fresh temporary directory that goes away with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string BuiltProgram(const char* name);  // path of a program built with the tests
// The emulator a cross build's programs run through ("qemu-arm -L /"), ""
// for a native build: a built program that starts another built program
// (the runner its own check) needs binfmt there, which these machines lack.
std::string Emulator();

}  // namespace korvane::test
