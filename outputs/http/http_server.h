// The live page and the metrics, served from the runner's process on the
// server's own threads. It reads the SiteSnapshot only; nothing it does
// reaches a device or a line, and no request can block a round.
//
// cpp-httplib rather than Boost.Beast: a small library with a threaded
// server built in (a pool of workers, read and write timeouts, a limit on
// header and body sizes), where Beast would need the accept loop, the
// timers and the thread pool written here on top of Asio.
#pragma once

#include "outputs/http/http_options.h"
#include "outputs/http/site_snapshot.h"

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace korvane::http {

class HttpServer {
 public:
  HttpServer(const SiteSnapshot& snapshot, HttpOptions options);
  ~HttpServer();  // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving on a thread of its own; false with the reason
  // when the address cannot be bound.
  bool Start(std::string& error);
  // Ends serving and joins the threads; safe to call twice.
  void Stop();

  uint16_t port() const { return port_; }  // the bound port, once started
  // "http://ADDR:PORT" as a browser would take it.
  std::string Url() const;

 private:
  void Route();

  const SiteSnapshot& snapshot_;
  HttpOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

}  // namespace korvane::http
