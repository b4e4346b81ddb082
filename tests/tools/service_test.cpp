// korvane-host as a notify service: the messages on a datagram socket the
// test owns as $NOTIFY_SOCKET, the watchdog's pings and their end while a
// line is held in an exchange, a stop's exit code, and the lines' levels.
#include "tests/tools/child_process.h"
#include "tools/runner/console.h"
#include "tools/runner/service_watch.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace korvane::test {
namespace {

using runner::Level;
using std::chrono::milliseconds;

// The service manager's end of the protocol.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::close(fd_);
  }
  // The next message, or "" when none comes within `limit`.
  std::string Next(milliseconds limit = milliseconds(10000)) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  // Reads until `message` (or one starting with it) comes; false if it does not.
  bool WaitFor(const std::string& message, std::string* got = nullptr) {
    for (std::string m; !(m = Next()).empty();) {
      seen.push_back(m);
      if (m.rfind(message, 0) != 0) continue;
      if (got) *got = m;
      return true;
    }
    return false;
  }
  std::vector<std::string> seen;

 private:
  int fd_ = -1;
};

// A line of one device on a fast line, as the watch sees it.
std::unique_ptr<runner::Line> WatchedLine() {
  auto line = std::make_unique<runner::Line>();
  line->portText = "the held line";
  line->baud = 115200;
  line->entry.timeoutMs = 50;
  line->entry.settleMs = 20;
  auto d = std::make_unique<runner::Device>();
  d->entry.dataId = 1205;
  line->devices.push_back(std::move(d));
  return line;
}

// The pings come while the line is alive; held in one exchange for longer
// than twice its try's budget they stop, and come again once it ends.
TEST(ServiceWatch, WatchdogPingsStopWhileALineIsHeldInAnExchange) {
  TempDir dir;
  NotifySocket manager(dir.File("notify"));
  ::setenv("WATCHDOG_USEC", "100000", 1);  // a ping every 50 ms
  runner::RunnerOptions options;
  runner::Console console(options);
  runner::Lines lines;
  lines.push_back(WatchedLine());
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::ostringstream said;
  auto* before = std::cerr.rdbuf(said.rdbuf());
  {
    runner::ServiceWatch watch(console);
    watch.Start(lines, stop[0]);
    EXPECT_EQ(manager.Next(), "READY=1");
    EXPECT_EQ(manager.Next(), "STATUS=1 meter: waiting for its first answer");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(manager.Next(), "WATCHDOG=1");

    const auto budget = runner::TryBudget(*lines[0]);
    lines[0]->heartbeat.Beat();  // an exchange that does not end
    const auto held = std::chrono::steady_clock::now();
    while (!manager.Next(2 * budget + milliseconds(200)).empty())
      ASSERT_LT(std::chrono::steady_clock::now() - held, 2 * budget + milliseconds(150));
    lines[0]->heartbeat.ExchangeEnded();
    EXPECT_EQ(manager.Next(), "WATCHDOG=1");

    const char byte = 1;
    ASSERT_EQ(::write(stop[1], &byte, 1), 1);
    EXPECT_TRUE(manager.WaitFor("STOPPING=1"));
  }
  std::cerr.rdbuf(before);
  EXPECT_NE(said.str().find("korvane-host: the held line: one exchange has taken "),
            std::string::npos)
      << said.str();
  ::close(stop[0]);
  ::close(stop[1]);
}

TEST(ServiceWatch, StatusText) {
  using runner::MeterState;
  using Meters = std::map<uint32_t, runner::MeterStatus>;
  const struct {
    Meters meters;
    const char* text;
  } kCases[] = {
      {{{1, {MeterState::Online, ""}}}, "1 meter: online"},
      {{{1, {MeterState::Offline, "no answer"}}}, "1 meter: offline (no answer)"},
      {{{1201, {MeterState::Online, ""}},
        {1202, {MeterState::Online, ""}},
        {1203, {MeterState::Online, ""}},
        {1205, {MeterState::Offline, "no answer"}}},
       "4 meters: 3 online, 1 offline (1205: no answer)"},
      {{{1, {MeterState::Online, ""}}, {2, {MeterState::Unknown, ""}}},
       "2 meters: 1 online, 1 waiting for a first answer"},
  };
  for (const auto& c : kCases) EXPECT_EQ(runner::StatusText(c.meters), c.text);
  const Meters one = {{1, {MeterState::Online, ""}}};
  EXPECT_EQ(runner::StatusText(one, host::ClockSync::Yes), "1 meter: online; clock synchronised");
  EXPECT_EQ(runner::StatusText(one, host::ClockSync::No),
            "1 meter: online; clock not synchronised");
  EXPECT_EQ(runner::StatusText(one, host::ClockSync::Unknown),
            "1 meter: online; clock synchronisation unknown");
}

// In service mode an error line said again and again comes once, then its
// count when another line comes.
TEST(Console, RepeatedErrorsAreCountedInServiceMode) {
  runner::RunnerOptions options;
  options.service = true;
  std::ostringstream said;
  auto* before = std::cerr.rdbuf(said.rdbuf());
  {
    runner::Console console(options);
    for (int i = 0; i < 58; ++i)
      console.Say("korvane-host: device 1: it threw", false, Level::Error);
    console.Say("korvane-host: device 2: it threw", false, Level::Error);
    console.Say("korvane-host: device 2: it threw", false, Level::Error);
  }
  std::cerr.rdbuf(before);
  EXPECT_EQ(said.str(),
            "korvane-host: device 1: it threw\n"
            "korvane-host: device 1: it threw (repeated 57 times)\n"
            "korvane-host: device 2: it threw\n"
            "korvane-host: device 2: it threw (repeated 1 time)\n");
}

std::unique_ptr<ChildProcess> Host(const std::vector<std::string>& args) {
  return std::make_unique<ChildProcess>(BuiltProgram("korvane-host"), args);
}

// A meter that never answers, stopped by SIGTERM: the summary says so, the
// exit code is 0; the manager saw the start, the offline meter and the stop.
TEST(ServiceRun, AStopWithADeadMeterIsClean) {
  TempDir dir;
  NotifySocket manager(dir.File("notify"));
  auto host = Host(
      {"--service", "--port", dir.File("no-such-tty"), "--interval", "0.05", "--timeout", "50"});
  EXPECT_TRUE(manager.WaitFor("READY=1"));
  std::string status;
  EXPECT_TRUE(manager.WaitFor("STATUS=1 meter: offline", &status));
  host->Signal(SIGTERM);
  EXPECT_TRUE(manager.WaitFor("STOPPING=1"));
  EXPECT_EQ(host->Wait(), 0) << host->Stderr();
  EXPECT_NE(host->Stdout().find(", 0 completed,"), std::string::npos) << host->Stdout();
  EXPECT_EQ(host->Stdout().find("[round "), std::string::npos) << "no round lines in service mode";
  std::string all;
  for (const std::string& m : manager.seen) all += m + " | ";
  std::cout << "notify messages: " << all << "\n";
}

// Under the journal the lines carry their priorities, debug left out; with
// --service --log-level debug the plug-in's own lines come too, as debug lines.
TEST(ServiceRun, JournalLinesCarryPriorities) {
  const std::string host = BuiltProgram("korvane-host");
  ChildProcess journal("/bin/sh", {"-c",
                                   "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/stderr) exec 2>&1 " +
                                       Emulator() + " \"$0\" --rounds 3 --interval 0",
                                   host});
  // 2>&1: standard error and output are the one stream, as in the unit.
  (void)journal.Wait();
  ChildProcess debug(host,
                     {"--service", "--rounds", "2", "--interval", "0", "--log-level", "debug"});
  EXPECT_EQ(debug.Wait(), 0);
  const std::string j = journal.Stdout(), d = debug.Stdout();
  std::cout << "journal lines:\n" << j << "\n";
  EXPECT_EQ(j.rfind("<5>korvane-host: ", 0), 0u) << j;
  EXPECT_NE(j.find("\n<6>[round 1] "), std::string::npos) << j;
  EXPECT_NE(j.find("\n<5>[meter] online\n"), std::string::npos) << j;
  EXPECT_EQ(j.find("<7>"), std::string::npos) << j;
  EXPECT_NE(d.find("\n<7>rvSize is "), std::string::npos) << d;
  for (const std::string& text : {j, d}) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << line;
  }
}

}  // namespace
}  // namespace korvane::test
