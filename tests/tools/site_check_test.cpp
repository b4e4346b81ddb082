// korvane-host check --site and korvane-host --site refuse the same wrong
// site files with the same lines, and check --site-keys prints the key
// tables.
#include "tests/tools/child_process.h"
#include "tools/runner/site_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The problems of check --site: its output without the summary line, the
// line naming the site and each device's lines of what was found.
std::vector<std::string> CheckProblems(const std::string& out) {
  std::vector<std::string> lines = Lines(out);
  if (!lines.empty()) lines.pop_back();  // "N problems"
  std::vector<std::string> problems;
  for (const std::string& l : lines)
    if (l.rfind("korvane-host check: site ", 0) != 0 && l.find(", mode ") == std::string::npos &&
        l.rfind("  ", 0) != 0)
      problems.push_back(l);
  return problems;
}

TEST(SiteCheck, CheckAndRunnerRefuseTheSameFilesWithTheSameWords) {
  TempDir dir;
  const std::filesystem::path examples =
      std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "examples";
  // A device that checks clean, so that every problem is the site file's.
  const std::string device =
      "[{data_id: 1, slave: 1, config: " + (examples / "mode1/device.json").string() +
      ", workdir: " + (examples / "mode1").string() + "}]";
  const std::string line = "lines:\n  - port: simulator\n    devices: " + device + "\n";
  // Another line's device with the same slave address, and one whose
  // server_unit is that address.
  const std::string other =
      "[{data_id: 2, slave: 1, config: " + (examples / "mode1/device.json").string() +
      ", workdir: " + (examples / "mode1").string() + "}]";
  const std::string unit = "[{data_id: 3, slave: 4, server_unit: 1, config: " +
                           (examples / "mode1/device.json").string() +
                           ", workdir: " + (examples / "mode1").string() + "}]";
  dir.Write("shared-pw", "s3cret\n");
  ::chmod(dir.File("shared-pw").c_str(), 0644);
  const std::vector<std::string> sites = {
      "interval: 90000\n" + line,
      "lines:\n  - port: simulator\n    retries: 11\n    devices: [{data_id: 1, slave: 1, "
      "timeout_ms: 0, pause_ms: 10001}]\n",
      "lnes: []\n",
      "lines:\n  - port: simulator\n    devices: [{data_id: 1, slave: 1, config: none.json}]\n",
      "mqtt: {url: 'mqtt://b', discovry: true}\n" + line,
      "mqtt: {prefix: a/+/b, url: 'mqtt://b'}\n" + line,
      "mqtt: {url: 'mqtt://b', ca_file: ca.pem}\n" + line,
      "mqtt: {url: 'mqtts://b', ca_file: none.pem}\n" + line,
      "mqtt: {url: 'mqtt://b', username: u, password_file: shared-pw}\n" + line,
      "mqtt: {url: 'tcp://b', queue_database_mb: 0}\n" + line,
      "http: {thread: 4}\n" + line,
      "http:\n  listen: 8080\n  threads: 0\n" + line,
      "http: localhost:80\n" + line,
      "modbus_server: {listen: 1502, idle_s: 30}\n" + line,
      "modbus_server: {port: 1502}\n" + line,
      "modbus_server: localhost:1502\n" + line,
      "modbus_server: 1502\n" + line + "  - port: simulator\n    devices: " + other + "\n",
      "modbus_server: 1502\nlines:\n  - port: simulator\n    devices: " + unit + "\n" +
          "  - port: simulator\n    devices: " + other + "\n",
  };
  for (const std::string& text : sites) {
    SCOPED_TRACE(text);
    dir.Write("site.yaml", text);
    ChildProcess check(BuiltProgram("korvane-host"), {"check", "--site", dir.File("site.yaml")});
    ChildProcess runner(BuiltProgram("korvane-host"),
                        {"--site", dir.File("site.yaml"), "--rounds", "1"});
    EXPECT_EQ(check.Wait(), 1);
    EXPECT_EQ(runner.Wait(), 1);
    const std::vector<std::string> problems = CheckProblems(check.Stdout());
    EXPECT_FALSE(problems.empty()) << check.Stdout();
    std::vector<std::string> refused;
    for (const std::string& l : Lines(runner.Stderr())) {
      EXPECT_EQ(l.rfind("korvane-host: ", 0), 0u) << l;
      refused.push_back(l.substr(std::string("korvane-host: ").size()));
    }
    EXPECT_EQ(refused, problems) << check.Stdout();
  }
}

// A FIFO or a socket as the event log or the history: opening a FIFO
// without a reader blocks, so the runner would hang at its start. Refused
// at once, by check --site, the runner of the site and the one-meter
// runner alike; character devices and inherited pipes stay outputs.
TEST(SiteCheck, AFifoOrASocketAsAnOutputIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0644), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir.File("sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const struct {
    const char* key;
    const char* file;
    const char* kind;
  } cases[] = {
      {"events", "fifo", "a FIFO"},
      {"history", "fifo", "a FIFO"},
      {"events", "sock", "a socket"},
      {"history", "sock", "a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.file);
    const std::string path = dir.File(c.file);
    dir.Write("site.yaml", std::string(c.key) + ": " + c.file +
                               "\nlines:\n  - port: simulator\n    devices: [{data_id: 1, slave: 1}]\n");
    ChildProcess check(BuiltProgram("korvane-host"), {"check", "--site", dir.File("site.yaml")});
    ChildProcess site(BuiltProgram("korvane-host"),
                      {"--site", dir.File("site.yaml"), "--rounds", "1"});
    ChildProcess one(BuiltProgram("korvane-host"),
                     {std::string("--") + c.key, path, "--rounds", "1", "--interval", "0"});
    EXPECT_EQ(check.Wait(), 1);
    EXPECT_EQ(site.Wait(std::chrono::seconds(10)), 1) << site.Stderr();
    EXPECT_EQ(one.Wait(std::chrono::seconds(10)), 1) << one.Stderr();
    const std::string finding = dir.File("site.yaml") + ":1:" +
                                std::to_string(std::strlen(c.key) + 3) + ": " + c.key + ": " +
                                path + " is " + c.kind + "; ";
    EXPECT_NE(check.Stdout().find(finding), std::string::npos) << check.Stdout();
    EXPECT_NE(site.Stderr().find(finding), std::string::npos) << site.Stderr();
    EXPECT_NE(one.Stderr().find("korvane-host: --" + std::string(c.key) + " " + path + ": is " +
                                c.kind + "; "),
              std::string::npos)
        << one.Stderr();
  }
  ::close(sock);
  // Still outputs: a character device, and the pipe the runner is given.
  for (const char* events : {"/dev/null", "/dev/fd/3"}) {
    SCOPED_TRACE(events);
    ChildProcess run(BuiltProgram("korvane-host"),
                     {"--events", events, "--rounds", "1", "--interval", "0"}, true);
    EXPECT_EQ(run.Wait(), 0) << run.Stderr();
  }
}

TEST(SiteCheck, SiteKeysPrintsTheTablesOfTheDocs) {
  ChildProcess check(BuiltProgram("korvane-host"), {"check", "--site-keys"});
  EXPECT_EQ(check.Wait(), 0);
  EXPECT_EQ(check.Stdout(), site::SiteKeysMarkdown());
}

}  // namespace
}  // namespace korvane::test
