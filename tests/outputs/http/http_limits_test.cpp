// Hostile clients against the server on 127.0.0.1: whatever they do, the
// server keeps to its connection limit and its memory, answers a normal
// client at once and stops at once.
#include "outputs/http/http_server.h"

#include "tests/outputs/http/demo_site.h"
#include "tests/support/device_fixture.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace korvane::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::DemoSite;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The sanitizers keep freed memory resident (quarantine, shadow): there the
// process's memory says nothing of the server's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryTold = false;
#else
constexpr bool kMemoryTold = true;
#endif

// The bounds a slower machine (the armhf emulator) gets more of.
double Slack() { return test::Emulator().empty() ? 1.0 : 5.0; }

// The resident memory of this process, in KB.
long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The sockets of this process that are the server's side of a connection
// to `port` (the clients here are in the same process: theirs have the
// port as the remote one).
int ServerSockets(uint16_t port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      const unsigned localPort = std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16);
      if (localPort == port && state != "0A") inodes.insert(inode);  // 0A: listening
    }
  }
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(dir)) {
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    const std::string t = target;
    if (t.rfind("socket:[", 0) == 0 && inodes.count(t.substr(8, t.size() - 9))) ++count;
  }
  ::closedir(dir);
  return count;
}

// The largest memory and number of the server's connections seen while it runs.
class Sampler {
 public:
  explicit Sampler(uint16_t port) : port_(port), thread_([this] { Run(); }) {}
  ~Sampler() { Finish(); }
  void Finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long maxRssKb() const { return maxRss_; }
  int maxConnections() const { return maxConnections_; }

 private:
  void Run() {
    while (!done_) {
      maxRss_ = std::max(maxRss_.load(), RssKb());
      maxConnections_ = std::max(maxConnections_.load(), ServerSockets(port_));
      std::this_thread::sleep_for(10ms);
    }
  }
  uint16_t port_;
  std::atomic<bool> done_{false};
  std::atomic<long> maxRss_{0};
  std::atomic<int> maxConnections_{0};
  std::thread thread_;
};

// A client on a plain socket that sends what it is told.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // False once the server has closed the connection.
  bool Send(std::string_view text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
  }
  // What the server sends until it closes the connection or `limit` has
  // passed; `closed` says which.
  std::string Read(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    char buffer[65536];
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(buffer, static_cast<size_t>(n));
    }
    if (closed) *closed = false;
    return got;
  }
  bool ClosedWithin(std::chrono::milliseconds limit) {
    bool closed = false;
    Read(limit, &closed);
    return closed;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string Status(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// What the hostile clients of one kind hold while they are on.
struct Hostiles {
  std::vector<std::unique_ptr<RawClient>> clients;
  std::function<void()> stop;  // ends what sends for them, if anything does
};

struct Case {
  const char* name;
  // Opens the clients and checks what this kind must get.
  std::function<void(uint16_t port, const std::string& document, Hostiles&)> run;
};

// `count` clients each sending `request` at once.
void SendAll(uint16_t port, const std::string& request, int count, Hostiles& h) {
  for (int i = 0; i < count; ++i) {
    h.clients.push_back(std::make_unique<RawClient>(port));
    h.clients.back()->Send(request);
  }
}

// The deadlines of the server in these tests.
constexpr auto kRequestTime = 1s;
constexpr auto kIdleTime = 1s;

const Case kCases[] = {
    {"MultiRange",
     [](uint16_t port, const std::string& document, Hostiles& h) {
       // 2,700 ranges of the whole document each, from 4 clients at once:
       // each gets the document once.
       std::string ranges = "bytes=0-";
       for (int i = 1; i < 2700; ++i) ranges += ",0-";
       SendAll(port,
               "GET /api/devices/1203/document HTTP/1.1\r\nHost: x\r\nRange: " + ranges +
                   "\r\nConnection: close\r\n\r\n",
               4, h);
       for (auto& c : h.clients) {
         bool closed = false;
         const std::string answer = c->Read(10s, &closed);
         EXPECT_TRUE(closed);
         EXPECT_EQ(Status(answer), "HTTP/1.1 200 OK");
         EXPECT_NE(answer.find("Content-Length: " + std::to_string(document.size()) + "\r\n"),
                   std::string::npos);
         EXPECT_EQ(answer.find("Content-Range"), std::string::npos);
         EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), document);
       }
       // And a stop while more of them are on.
       SendAll(port,
               "GET /api/devices/1203/document HTTP/1.1\r\nHost: x\r\nRange: " + ranges +
                   "\r\n\r\n",
               8, h);
     }},
    {"ElevenHundredIdle",
     [](uint16_t port, const std::string&, Hostiles& h) {
       for (int i = 0; i < 1100; ++i) {
         h.clients.push_back(std::make_unique<RawClient>(port));
         ASSERT_TRUE(h.clients.back()->connected()) << i;
       }
       // Those displaced at once, the rest by the idle deadline, as is a
       // connection kept alive after its answer.
       RawClient kept(port);
       kept.Send("GET /api/lines HTTP/1.1\r\nHost: x\r\n\r\n");
       bool closed = false;
       EXPECT_EQ(Status(kept.Read(kIdleTime + 5s, &closed)), "HTTP/1.1 200 OK");
       EXPECT_TRUE(closed);
       for (auto& c : h.clients) EXPECT_TRUE(c->ClosedWithin(kIdleTime + 5s));
       // Idle again, for the stop.
       for (int i = 0; i < 100; ++i) h.clients.push_back(std::make_unique<RawClient>(port));
     }},
    {"TwoHundredSlow",
     [](uint16_t port, const std::string&, Hostiles& h) {
       // A byte of a never-ending head every 100 ms: no single read waits
       // long, only the whole-request deadline ends them.
       SendAll(port, "GET /api/devices HTTP/1.1\r\nHost: x\r\nX-Slow: ", 200, h);
       auto done = std::make_shared<std::atomic<bool>>(false);
       std::vector<RawClient*> clients;
       for (auto& c : h.clients) clients.push_back(c.get());
       auto sender = std::make_shared<std::thread>([clients, done] {
         while (!*done) {
           for (RawClient* c : clients) c->Send("x");
           std::this_thread::sleep_for(100ms);
         }
       });
       h.stop = [done, sender] {
         *done = true;
         sender->join();
       };
       const auto start = Clock::now();
       for (auto& c : h.clients) EXPECT_TRUE(c->ClosedWithin(kRequestTime + 5s));
       EXPECT_LT(Seconds(Clock::now() - start), Seconds(kRequestTime) + 3 * Slack());
       // Slow again, for the stop.
       SendAll(port, "GET /api/devices HTTP/1.1\r\nHost: x\r\nX-Slow: ", 40, h);
     }},
    {"OversizedHeadsAndBodies",
     [](uint16_t port, const std::string&, Hostiles& h) {
       const std::string huge(20000, 'h');
       const struct {
         std::string request;
         const char* status;
       } kinds[] = {
           {"GET /api/devices HTTP/1.1\r\nHost: x\r\nX-Filler: " + huge + "\r\n\r\n",
            "HTTP/1.1 400 Bad Request"},
           {"GET /" + huge + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 URI Too Long"},
           {"POST /api/devices HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + huge,
            "HTTP/1.1 405 Method Not Allowed"},
           {"GET /api/devices HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + huge,
            "HTTP/1.1 413 Payload Too Large"},
           {"GET /api/devices HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4e20\r\n" + huge + "\r\n0\r\n\r\n",
            "HTTP/1.1 413 Payload Too Large"},
       };
       for (const auto& k : kinds) {
         SCOPED_TRACE(k.status);
         for (int i = 0; i < 8; ++i) {
           RawClient c(port);
           c.Send(k.request);
           bool closed = false;
           EXPECT_EQ(Status(c.Read(10s, &closed)), k.status);
           EXPECT_TRUE(closed);
         }
       }
       // A body that never ends, for the stop.
       SendAll(port, "GET /api/devices HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc", 40,
               h);
     }},
};

class HttpLimitsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The clients' own sockets are in this process too.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096) {
      limit.rlim_cur = std::max<rlim_t>(4096, limit.rlim_cur);
      limit.rlim_max = std::max(limit.rlim_max, limit.rlim_cur);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) GTEST_SKIP() << "cannot open 4,096 files";
    }
    site = std::make_unique<DemoSite>(snapshot);
    site->SetClock(test::DefaultTime(), test::kDefaultEpoch);
    site->Round();
    options.readTimeout = kRequestTime;
    options.idleTimeout = kIdleTime;
    options.writeTimeout = 1s;
    server = std::make_unique<HttpServer>(snapshot, options);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
  }

  // A normal client's request on a connection of its own; its status and
  // how long the answer took.
  std::pair<int, double> NormalGet(const char* path) {
    httplib::Client client("127.0.0.1", server->port());
    client.set_connection_timeout(30);
    client.set_read_timeout(30);
    const auto start = Clock::now();
    const auto r = client.Get(path);
    return {r ? r->status : -1, Seconds(Clock::now() - start)};
  }

  SiteSnapshot snapshot;
  std::unique_ptr<DemoSite> site;
  HttpOptions options;
  std::unique_ptr<HttpServer> server;
};

TEST_P(HttpLimitsTest, KeepTheBoundsAndStopAtOnce) {
  httplib::Client client("127.0.0.1", server->port());
  const auto whole = client.Get("/api/devices/1203/document");
  ASSERT_TRUE(whole);
  const long rssBefore = RssKb();

  Sampler sampler(server->port());
  Hostiles hostiles;
  GetParam().run(server->port(), whole->body, hostiles);
  // A page and a scrape while they are on: at once.
  for (const char* path : {"/", "/api/site", "/metrics", "/api/devices/1204/document"}) {
    const auto [code, seconds] = NormalGet(path);
    EXPECT_EQ(code, 200) << path;
    EXPECT_LT(seconds, 2.0 * Slack()) << path;
  }
  site->Round();

  const auto start = Clock::now();
  server->Stop();
  const double stop = Seconds(Clock::now() - start);
  EXPECT_LT(stop, 1.5 * Slack());
  if (hostiles.stop) hostiles.stop();
  sampler.Finish();
  EXPECT_LE(sampler.maxConnections(), static_cast<int>(options.maxConnections) + 1);
  if (kMemoryTold) {
    EXPECT_LT(sampler.maxRssKb() - rssBefore, 16 * 1024) << "KB more than before";
  }
  // Every connection closed with the stop.
  EXPECT_EQ(ServerSockets(server->port()), 0);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HttpLimitsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::http
