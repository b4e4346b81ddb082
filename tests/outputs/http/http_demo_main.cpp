// Serves the demo site on 127.0.0.1 for a look in a browser and for the
// screenshots in docs/: http_demo PORT [ROUNDS [on-request]]. Polls ROUNDS
// rounds (3: the alarm meter shows its alarms) before serving, then one
// round a second until stopped; with "on-request", one round each time a
// device page has fetched a document instead (headless screenshots run on
// virtual time, so a round a second would never reach them).
#include "outputs/http/http_server.h"
#include "tests/outputs/http/demo_site.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {
volatile std::sig_atomic_t stop = 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: http_demo PORT [ROUNDS]\n";
    return 1;
  }
  std::signal(SIGINT, [](int) { stop = 1; });
  std::signal(SIGTERM, [](int) { stop = 1; });
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // One round a second on a clock of its own, so that the first rounds
  // each have their own time too.
  korvane::http::SiteSnapshot snapshot;
  korvane::test::DemoSite site(snapshot);
  site.SetClock(boost::posix_time::second_clock::local_time(), std::time(nullptr) - rounds);
  for (int i = 0; i < rounds; ++i) site.Round();
  const bool onRequest = argc > 3 && std::string(argv[3]) == "on-request";
  std::mutex mutex;
  korvane::http::HttpOptions options;
  options.port = static_cast<uint16_t>(std::atoi(argv[1]));
  if (onRequest)
    options.onRequest = [&](const std::string&, const std::string& path, int status) {
      if (status != 200 || path.find("/document") == std::string::npos) return;
      std::lock_guard<std::mutex> lock(mutex);
      site.Round();
    };
  korvane::http::HttpServer server(snapshot, options);
  std::string error;
  if (!server.Start(error)) {
    std::cerr << "http_demo: " << error << "\n";
    return 1;
  }
  std::cout << server.Url() << std::endl;
  while (!stop) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the round interval, not a wait
    if (onRequest) continue;
    std::lock_guard<std::mutex> lock(mutex);
    site.Round();
  }
  return 0;
}
