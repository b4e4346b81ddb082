// CPU per device-round of the runner's outputs hub, with real documents:
// off; MQTT on (to the broker on 127.0.0.1:PORT, delivered before the clock
// stops); the live page with nobody on it; the page open on one device (its
// two requests a round, as device.js makes them at one round a second) and a
// /metrics scrape every 15 rounds. The client's own CPU is measured on its
// thread and taken out. bench/outputs_cost.sh starts the broker.
//
// usage: outputs_cost BROKER_PORT [ROUNDS]
#include "bench/workload.h"
#include "host/clock.h"
#include "tools/runner/outputs.h"

#include <httplib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using korvane::runner::Outputs;
using korvane::runner::OutputSettings;

double CpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Meter {
  uint32_t dataId;
  std::unique_ptr<korvane::bench::RoundWorkload> workload;
  std::vector<char> out = std::vector<char>(256 * 1024);
  // A polled round and its document as code 801 gives it.
  std::string_view Round() {
    workload->PolledRound();
    int returned = 0;
    if (workload->device().DeviceIoControl(801, nullptr, 0, out.data(),
                                           static_cast<int>(out.size()), returned) != 0)
      std::abort();
    return std::string_view(out.data(), static_cast<size_t>(returned));
  }
};

// Requests made after each round from a thread of their own, as a browser
// and a scraper would.
class Client {
 public:
  Client(int port, bool page) : client_("127.0.0.1", port), page_(page) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Client() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      end_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  // Asks for the requests of round `round` and waits until they are done,
  // so the client's work stays inside the measured span.
  void AfterRound(uint64_t round) {
    std::unique_lock<std::mutex> lock(mutex_);
    round_ = round;
    cv_.notify_one();
    cv_.wait(lock, [&] { return done_ == round_; });
  }
  double cpu() const { return cpu_; }

 private:
  void Run() {
    for (;;) {
      uint64_t round;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return end_ || round_ != done_; });
        if (end_) return;
        round = round_;
      }
      const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      if (page_) {
        if (!client_.Get("/api/devices/1203") || !client_.Get("/api/devices/1203/document"))
          std::abort();
      }
      if (round % 15 == 0 && !client_.Get("/metrics")) std::abort();
      cpu_ += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = round;
      }
      cv_.notify_one();
    }
  }

  httplib::Client client_;
  bool page_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t round_ = 0, done_ = 0;
  bool end_ = false;
  double cpu_ = 0;
};

enum class Mode { Off, Mqtt, HttpIdle, HttpPage };
const char* Name(Mode m) {
  switch (m) {
    case Mode::Off:
      return "outputs off";
    case Mode::Mqtt:
      return "MQTT on";
    case Mode::HttpIdle:
      return "page server, nobody reading";
    case Mode::HttpPage:
      return "page open + scrape every 15 rounds";
  }
  return "";
}

// CPU microseconds per device-round, the hub given the 801 text (`text`)
// or the parsed document.
double Measure(Mode mode, bool text, int brokerPort, int rounds) {
  std::vector<Meter> meters;
  meters.push_back({1203, std::make_unique<korvane::bench::RoundWorkload>(1)});
  meters.push_back({1204, std::make_unique<korvane::bench::RoundWorkload>(0)});
  OutputSettings settings;
  if (mode == Mode::Mqtt) {
    korvane::mqtt::Settings s;
    s.host = "127.0.0.1";
    s.port = brokerPort;
    s.clientId = "outputs-cost";
    s.bounds.memoryMessages = 100000;
    s.bounds.memoryBytes = 1u << 30;
    settings.mqtt = s;
  }
  if (mode == Mode::HttpIdle || mode == Mode::HttpPage)
    settings.http = korvane::http::HttpOptions();
  std::string error;
  std::unique_ptr<Outputs> hub = Outputs::Start(settings, error, [](const std::string&) {});
  if (!hub) {
    std::fprintf(stderr, "outputs_cost: %s\n", error.c_str());
    std::exit(1);
  }
  hub->LinesKnown({{"line 1", "simulator"}}, {{1203, 1, "line 1"}, {1204, 2, "line 1"}});
  for (const Meter& m : meters) hub->Online(m.dataId);
  // Wait for the connection, outside the measured span.
  if (mode == Mode::Mqtt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hub->publisher()->Counters().connected) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "outputs_cost: no broker on 127.0.0.1:%d\n", brokerPort);
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::unique_ptr<Client> client;
  if (mode == Mode::HttpPage) {
    const std::string url = hub->HttpUrl();
    client = std::make_unique<Client>(std::stoi(url.substr(url.rfind(':') + 1)), true);
  }

  korvane::http::CommFigures figures;
  double parsing = 0;  // the caller's parse in the Json::Value form, taken out
  const double start = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  for (int round = 1; round <= rounds; ++round) {
    for (Meter& m : meters) {
      const std::string_view doc = m.Round();
      if (mode == Mode::Off) continue;
      ++figures.roundsCompleted;
      if (text) {
        hub->DeviceRoundCompleted(m.dataId, doc, ::host::Clock::LocalTime(), figures);
      } else {
        const double parseStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        Json::Value value;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        reader->parse(doc.data(), doc.data() + doc.size(), &value, nullptr);
        parsing += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - parseStart;
        hub->DeviceRoundCompleted(m.dataId, value, ::host::Clock::LocalTime(), figures);
      }
    }
    if (client) client->AfterRound(static_cast<uint64_t>(round));
  }
  if (mode == Mode::Mqtt) {
    const uint64_t expected = 2ull * static_cast<uint64_t>(rounds);
    while (hub->publisher()->Counters().delivered < expected)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cpu =
      CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start - parsing - (client ? client->cpu() : 0.0);
  client.reset();
  hub->Stop();
  return cpu / (2.0 * rounds) * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: outputs_cost BROKER_PORT [ROUNDS]\n");
    return 1;
  }
  const int port = std::atoi(argv[1]);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 600;
  std::printf("CPU per device-round (us), %d rounds of 2 meters, process CPU incl. all threads\n",
              rounds);
  const double off = Measure(Mode::Off, true, port, rounds);
  std::printf("%-40s %8.1f\n", Name(Mode::Off), off);
  for (Mode mode : {Mode::Mqtt, Mode::HttpIdle, Mode::HttpPage}) {
    for (bool text : {true, false}) {
      const double us = Measure(mode, text, port, rounds);
      std::printf("%-40s %8.1f  (+%.1f)  hub given %s\n", Name(mode), us, us - off,
                  text ? "the 801 text" : "a Json::Value (parse not counted)");
    }
  }
  return 0;
}
