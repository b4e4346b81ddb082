// The live page and the metrics, served from the runner's process on the
// server's own threads. It reads the SiteSnapshot only; nothing it does
// reaches a device or a line, and no request can block a round.
//
// Boost.Beast on Asio: `threads` workers run every connection, each of
// which costs a socket and its buffers but no thread, so that clients that
// are slow, idle or hostile hold up no one else. The server keeps these
// bounds whatever the clients do:
//   - at most `maxConnections` connections: at the limit a new one
//     displaces the one that has waited longest for its request (idle or
//     sending slowly), or is closed at once when every one is answering;
//   - a request's head and body within `readTimeout` of its first byte, the
//     next request of a kept-alive connection within `idleTimeout`, an
//     answer taken within `writeTimeout`;
//   - a head of 16 KB, a URI of 8 KB, a body of 1 KB, an answer of
//     kMaxAnswer; Range is ignored (the whole body, 200);
//   - Stop() closes every connection at once.
#pragma once

#include "outputs/http/http_options.h"
#include "outputs/http/site_snapshot.h"

#include <cstdint>
#include <memory>
#include <string>

namespace korvane::http {

class HttpServer {
 public:
  HttpServer(const SiteSnapshot& snapshot, HttpOptions options);
  ~HttpServer();  // stops the server
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving on threads of its own; false with the reason
  // when the address cannot be bound. After Stop() it may start again.
  bool Start(std::string& error);
  // Closes every connection and joins the threads; safe to call twice.
  void Stop();

  uint16_t port() const { return port_; }  // the bound port, once started
  // "http://ADDR:PORT" as a browser would take it.
  std::string Url() const;

  class Engine;  // the acceptor, the connections and the workers

 private:
  const SiteSnapshot& snapshot_;
  HttpOptions options_;
  std::unique_ptr<Engine> engine_;
  uint16_t port_ = 0;
};

}  // namespace korvane::http
