// Test support for the MQTT output: a real mosquitto broker on 127.0.0.1
// with a free port, started and stopped by the test, and a libmosquitto
// subscriber that keeps what it receives. Every wait polls with a deadline.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace korvane::test {

using namespace std::chrono_literals;

// How long a test waits for something that should happen. It only runs out
// when something is broken, so it is generous: under emulation, with many
// tests at once, a step can take seconds.
constexpr std::chrono::milliseconds kDeadline = 60s;

// Configuration lines for a broker that keeps its sessions in `dir` across
// a restart.
std::string PersistenceIn(const std::string& dir);

// True as soon as `condition` holds, false when `timeout` passes first.
bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A port on 127.0.0.1 that nothing listens on right now.
int FreePort();

// Keeps a port on 127.0.0.1 bound but not listening, so that connections to
// it are refused and no other test's broker is given it, until Release().
class PortHold {
 public:
  explicit PortHold(int port = 0);  // 0: any free port
  ~PortHold() { Release(); }
  PortHold(const PortHold&) = delete;
  PortHold& operator=(const PortHold&) = delete;
  int port() const { return port_; }
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};

class Broker {
 public:
  // `extra` lines go into the configuration after the listener.
  explicit Broker(const std::string& dir, const std::string& extra = "", int port = 0);
  ~Broker();
  void Start();  // returns once the broker accepts connections
  void Stop();   // SIGTERM, then waits for it to end
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string config_;
  int port_;
  pid_t pid_ = -1;
};

struct Received {
  std::string topic, payload;
  bool retain = false;
};

class Subscriber {
 public:
  // A persistent session (clientId given, clean_session false) keeps what
  // the broker queues for it while it is away, across a broker restart
  // with persistence.
  Subscriber(int port, std::vector<std::string> filters, const std::string& clientId = "");
  ~Subscriber();

  std::vector<Received> Messages() const;
  std::vector<Received> On(const std::string& topic) const;
  // Waits until `condition` holds over the messages received so far.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& condition,
               std::chrono::milliseconds timeout = kDeadline) const;
  bool WaitSubscribed(std::chrono::milliseconds timeout = kDeadline) const;

 private:
  static void OnConnect(mosquitto*, void*, int);
  static void OnSubscribe(mosquitto*, void*, int, int, const int*);
  static void OnMessage(mosquitto*, void*, const mosquitto_message*);

  mosquitto* mosq_ = nullptr;
  std::vector<std::string> filters_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Received> messages_;
  int subscriptions_ = 0;
};

// The instant of an ISO 8601 UTC time with milliseconds, as the messages
// carry it (2026-12-21T22:41:15.123Z); nullopt for any other text.
std::optional<std::time_t> UtcInstant(const std::string& ts);

}  // namespace korvane::test
