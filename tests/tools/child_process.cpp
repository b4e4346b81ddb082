/*
 * Runs a program as a child process and lets a test follow its output, events and exit. The
 * constructor spawns it with stdout on a pipe, stderr in a temporary file and, on request, a pipe
 * for JSON event lines on descriptor 3. A thread collects stdout under a mutex, while events are
 * read only when the test calls Next or a method built on it. Wait reaps the child and joins the
 * thread; the destructor kills a child that is still running and removes its temporary files.
 */
#include "tests/tools/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace korvane::test {

namespace {

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Clamped to zero because poll takes a negative timeout as "wait forever".
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           bool eventsPipe) {
  char tmpl[] = "/tmp/korvane-child-XXXXXX";
  // Only the unique name is needed here; the child opens the file itself as its stderr.
  int err = ::mkstemp(tmpl);
  if (err < 0) throw std::runtime_error("mkstemp failed");
  ::close(err);
  stderrFile_ = tmpl;
  // A state directory of the child's own: what a run keeps there (the MQTT
  // outbox) never reaches another test's run. A test that wants one kept
  // across runs names it (--state-dir).
  char stateTmpl[] = "/tmp/korvane-state-XXXXXX";
  if (::mkdtemp(stateTmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  stateDir_ = stateTmpl;
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Inherited settings are dropped so that the entry added below is the only state location in
    // the environment.
    if (entry.rfind("STATE_DIRECTORY=", 0) == 0 || entry.rfind("XDG_STATE_HOME=", 0) == 0) continue;
    envStrings.push_back(entry);
  }
  envStrings.push_back("XDG_STATE_HOME=" + stateDir_);
  std::vector<char*> envp;
  // The pointers are taken once envStrings is complete, since a later push_back could move the
  // strings.
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  int events[2] = {-1, -1};
  // O_CLOEXEC keeps the original pipe descriptors out of the child; the dup2 copies made below
  // stay open there. A stray copy of a write end would hold back end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  if (eventsPipe && ::pipe2(events, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, stderrFile_.c_str(), O_WRONLY | O_TRUNC, 0);
  if (eventsPipe) posix_spawn_file_actions_adddup2(&actions, events[1], 3);

  std::vector<std::string> argv_strings;
  std::string path = program;
#ifdef KORVANE_TOOLS_EMULATOR
  // A cross build's own programs start only through the emulator that ctest
  // uses (there is no binfmt); the machine's programs run as they are.
  if (program.rfind(KORVANE_TOOLS_DIR, 0) == 0) {
    // The emulator setting may carry arguments, so it is split at whitespace. Its first word is
    // the file to start, and the program itself follows as an argument.
    std::istringstream words(KORVANE_TOOLS_EMULATOR);
    for (std::string word; words >> word;) argv_strings.push_back(word);
    path = argv_strings.front();
  }
#endif
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent gives up its write ends; otherwise its reads would not see end of file when the
  // child exits.
  if (eventsPipe) ::close(events[1]);
  if (rc != 0) {
    ::close(out[0]);
    if (eventsPipe) ::close(events[0]);
    throw std::runtime_error("posix_spawn " + program + " failed");
  }
  eventsFd_ = events[0];
  // A pidfd becomes readable when the process ends, which gives Wait a timeout that waitpid lacks.
  // If the call fails, the value is -1 and Wait blocks in waitpid instead.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));

  const int outFd = out[0];
  // Reading all the time keeps the child from blocking on a full stdout pipe while the test is
  // busy elsewhere.
  stdoutReader_ = std::thread([this, outFd] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(outFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(stdoutMutex_);
      // An error ends the stream just as end of file does, and waiting readers are woken so that
      // they don't sit out their limit.
      if (n <= 0) {
        stdoutEnded_ = true;
        stdoutCv_.notify_all();
        break;
      }
      stdout_.append(buffer, static_cast<size_t>(n));
      stdoutCv_.notify_all();
    }
    ::close(outFd);
  });
}

ChildProcess::~ChildProcess() {
  if (!ended_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  // The thread uses this object's members, so it must finish before they are destroyed.
  if (stdoutReader_.joinable()) stdoutReader_.join();
  if (eventsFd_ >= 0) ::close(eventsFd_);
  if (pidfd_ >= 0) ::close(pidfd_);
  ::unlink(stderrFile_.c_str());
  std::error_code ec;
  std::filesystem::remove_all(stateDir_, ec);
}

std::optional<Json::Value> ChildProcess::Next(std::chrono::milliseconds limit) {
  if (eventsFd_ < 0) return std::nullopt;
  // The deadline is set once, so a line arriving in pieces does not extend the wait. Lines already
  // buffered are returned without polling, and an unfinished one stays in eventBuffer_ for a later
  // call.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const size_t nl = eventBuffer_.find('\n');
    if (nl != std::string::npos) {
      const std::string line = eventBuffer_.substr(0, nl);
      eventBuffer_.erase(0, nl + 1);
      Json::Value value;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::istringstream in(line);
      // A line that is not JSON becomes an "unparsed" event holding its text, so it still shows up
      // in events_.
      if (!Json::parseFromStream(builder, in, &value, &errors)) {
        value = Json::Value(Json::objectValue);
        value["event"] = "unparsed";
        value["line"] = line;
      }
      events_.push_back(value);
      return value;
    }
    pollfd p{eventsFd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[8192];
    const ssize_t n = ::read(eventsFd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    eventBuffer_.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<Json::Value> ChildProcess::WaitFor(const std::string& name,
                                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // All the calls share one deadline. Events with other names are passed over here but remain in
    // events_, where EventsNamed finds them.
    std::optional<Json::Value> e = Next(std::chrono::milliseconds(RemainingMs(deadline)));
    if (!e) return std::nullopt;
    if ((*e)["event"].asString() == name) return e;
  }
}

void ChildProcess::Drain() {
  // Ends at the first call that yields nothing, whether through end of file or its default limit.
  while (Next()) {
  }
}

std::vector<Json::Value> ChildProcess::EventsNamed(const std::string& name) const {
  std::vector<Json::Value> out;
  for (const Json::Value& e : events_)
    if (e["event"].asString() == name) out.push_back(e);
  return out;
}

std::optional<std::string> ChildProcess::NextStdoutLine(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(stdoutMutex_);
  std::optional<std::string> line;
  // The predicate also takes the line, under the lock. With "a\nb" in stdout_ it returns "a" and
  // moves stdoutConsumed_ to 2; "b" has to wait for its newline. stdout_ itself is not shortened,
  // so Stdout still returns everything.
  stdoutCv_.wait_for(lock, limit, [&] {
    const size_t nl = stdout_.find('\n', stdoutConsumed_);
    if (nl != std::string::npos) {
      line = stdout_.substr(stdoutConsumed_, nl - stdoutConsumed_);
      stdoutConsumed_ = nl + 1;
      return true;
    }
    return stdoutEnded_;
  });
  return line;
}

void ChildProcess::Signal(int signal) {
  // Once the child has been reaped, its pid may belong to another process, so nothing is sent.
  if (!ended_ && pid_ > 0) ::kill(pid_, signal);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (ended_) return exitCode_;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    // On a timeout the child is left running and unreaped, so Wait can be called again.
    if (ready == 0) return -1;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ended_ = true;
  // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // After the join, Stdout holds the complete output.
  if (stdoutReader_.joinable()) stdoutReader_.join();
  return exitCode_;
}

std::string ChildProcess::Stdout() {
  std::lock_guard<std::mutex> lock(stdoutMutex_);
  return stdout_;
}

std::string ChildProcess::Stderr() const {
  // The file is read afresh on each call, so during a run this gives what has been written so far.
  std::ifstream in(stderrFile_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/korvane-tools-XXXXXX";
  const char* made = ::mkdtemp(tmpl);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempDir::Write(const std::string& name, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the content is written out before
  // a child is started.
  std::ofstream(p, std::ios::binary) << content;
}

std::string BuiltProgram(const char* name) { return std::string(KORVANE_TOOLS_DIR) + "/" + name; }

std::string Emulator() {
#ifdef KORVANE_TOOLS_EMULATOR
  return KORVANE_TOOLS_EMULATOR;
#else
  // An empty string means that built programs start directly.
  return "";
#endif
}

}  // namespace korvane::test
