/*
 * Runs a mosquitto broker as a child process on a loopback port and records what it delivers
 * through a libmosquitto client. The broker's port and configuration are fixed at construction, so
 * a Start after Stop brings it back at the same address and the subscriber reconnects by itself.
 * Process start and end are awaited by polling. Messages arrive on libmosquitto's own thread,
 * whose callbacks fill the shared state under one mutex and wake the waiting test thread.
 */
#include "tests/outputs/mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace korvane::test {

// The condition is tested before the clock, so it runs at least once even with a zero timeout.
bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed again, so the port is not reserved; PortHold keeps one.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  socklen_t n = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

PortHold::PortHold(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Lets the bind succeed while old connections of a broker just stopped on this port are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = Loopback(port);
  socklen_t n = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot hold port " + std::to_string(port));
  }
  port_ = ntohs(a.sin_port);
}

void PortHold::Release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless: the destructor calls this again, when the number may already
  // belong to another descriptor.
  fd_ = -1;
}

std::string PersistenceIn(const std::string& dir) {
  return "persistence true\npersistence_location " + dir + "/\n";
}

Broker::Broker(const std::string& dir, const std::string& extra, int port)
    : dir_(dir), config_(dir + "/mosquitto.conf"), port_(port ? port : FreePort()) {
  std::ofstream conf(config_);
  // As root the broker would switch to its own user, which cannot read the
  // test's files.
  conf << "listener " << port_ << " 127.0.0.1\n"
       << (::geteuid() == 0 ? "user root\n" : "") << extra;
}

Broker::~Broker() { Stop(); }

void Broker::Start() {
  const std::string log = dir_ + "/mosquitto.log";
  pid_ = ::fork();
  if (pid_ == 0) {
    // Appended, so the log keeps the output of every run across restarts.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execlp("mosquitto", "mosquitto", "-c", config_.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // On a throw pid_ stays set, so Stop() still ends and reaps the child.
  if (!PollUntil([&] { return Accepts(port_); }, kDeadline))
    throw std::runtime_error("mosquitto did not start; see " + log);
}

void Broker::Stop() {
  // Covers never started, already stopped and a failed fork. kill() must not see these values: 0
  // would signal the test's own process group, -1 every process it may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // With WNOHANG waitpid gives 0 while the child runs and its pid once it is reaped.
  if (!PollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, kDeadline)) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

Subscriber::Subscriber(int port, std::vector<std::string> filters, const std::string& clientId)
    : filters_(std::move(filters)) {
  mosquitto_lib_init();
  // Without a client id the library makes one up, which it allows only for a clean session.
  mosq_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clientId.empty(), this);
  mosquitto_connect_callback_set(mosq_, &Subscriber::OnConnect);
  mosquitto_subscribe_callback_set(mosq_, &Subscriber::OnSubscribe);
  mosquitto_message_callback_set(mosq_, &Subscriber::OnMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("subscriber cannot connect");
  // Started last, so the callbacks are in place before the thread handles the broker's reply.
  mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber() {
  mosquitto_disconnect(mosq_);
  // The thread must be gone before the client and the members its callbacks use are destroyed.
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
}

void Subscriber::OnConnect(mosquitto* m, void* self, int rc) {
  if (rc != 0) return;
  // Subscribed on every connection, so a broker restart is followed.
  for (const std::string& f : static_cast<Subscriber*>(self)->filters_)
    mosquitto_subscribe(m, nullptr, f.c_str(), 1);
}

void Subscriber::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard<std::mutex> lock(s->mutex_);
  ++s->subscriptions_;
  s->cv_.notify_all();
}

void Subscriber::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  auto* s = static_cast<Subscriber*>(self);
  std::lock_guard<std::mutex> lock(s->mutex_);
  // Copied by length, since the payload may hold zero bytes and the library frees the message
  // after the callback.
  s->messages_.push_back(
      {m->topic,
       std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
       m->retain});
  s->cv_.notify_all();
}

std::vector<Received> Subscriber::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<Received> Subscriber::On(const std::string& topic) const {
  std::vector<Received> out;
  for (const Received& r : Messages())
    if (r.topic == topic) out.push_back(r);
  return out;
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<Received>&)>& condition,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition runs with mutex_ held, so it must use the list it is given: calling Messages()
  // or On() from it would deadlock.
  return cv_.wait_for(lock, timeout, [&] { return condition(messages_); });
}

bool Subscriber::WaitSubscribed(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Each filter is subscribed on its own, so two filters need two acknowledgements. The count goes
  // on growing with reconnects.
  return cv_.wait_for(lock, timeout,
                      [&] { return subscriptions_ >= static_cast<int>(filters_.size()); });
}

std::optional<std::time_t> UtcInstant(const std::string& ts) {
  std::tm tm{};
  int ms = -1;
  char z = 0;
  if (ts.size() != 24 ||
      std::sscanf(ts.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, &z) != 8 ||
      z != 'Z')
    return std::nullopt;
  // A second of 60 passes, as in a leap second.
  if (tm.tm_year < 2000 || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 || tm.tm_mday > 31 ||
      tm.tm_hour >= 24 || tm.tm_min >= 60 || tm.tm_sec >= 61 || ms < 0)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11. The
  // milliseconds are checked but not part of the result, so 22:41:15.123 gives the instant of
  // 22:41:15.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return ::timegm(&tm);
}

}  // namespace korvane::test
