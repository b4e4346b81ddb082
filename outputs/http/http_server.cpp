#include "outputs/http/http_server.h"

#include "outputs/http/http_routes.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <limits>
#include <memory>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace korvane::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHead = 16 * 1024;  // the request line and the headers
constexpr size_t kMaxUri = 8 * 1024;
constexpr size_t kMaxField = 8 * 1024;  // one header, name and value
constexpr size_t kMaxPayload = 1024;    // a read-only server: no request needs a body
constexpr size_t kReadSize = 4096;
// What a connection reads after its last answer before it closes, so that
// the client gets that answer rather than a reset.
constexpr size_t kMaxLinger = 64 * 1024;
constexpr std::chrono::milliseconds kLingerTime{500};

bool IsParseError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(bhttp::error::bad_method).category();
}

}  // namespace

class HttpConnection;

// The acceptor, the list of open connections, and the workers that run
// them all.
class HttpServer::Engine {
 public:
  Engine(const SiteSnapshot& snapshot, const HttpOptions& options)
      : snapshot(snapshot),
        options(options),
        contexts_(Contexts(options.threads == 0 ? 1 : options.threads)),
        acceptor_(asio::make_strand(*contexts_.front())),
        retry_(*contexts_.front()) {}
  ~Engine() { Stop(); }

  bool Listen(std::string& error, uint16_t& port);
  void Run();
  void Stop();

  // The connection's record, kept under mutex_.
  struct Entry {
    HttpConnection* session;
    std::weak_ptr<HttpConnection> weak;
    bool waiting = true;  // for (the rest of) a request, or closing
    Clock::time_point since = Clock::now();
    bool displaced = false;
  };
  using Entries = std::list<Entry>;
  // Marks the connection as waiting for a request since now (true), or as
  // answering (false).
  void SetWaiting(Entries::iterator entry, bool waiting, Clock::time_point since = Clock::now());
  // Drops a closed connection and accepts again if the limit held it back.
  void Forget(Entries::iterator entry);
  // Whether the connection is to close for a newer one now (`answered`:
  // after its answer).
  bool StillDisplaced(Entries::iterator entry, bool answered = false);

  const SiteSnapshot& snapshot;
  const HttpOptions& options;

 private:
  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  std::shared_ptr<HttpConnection> TakeLongestWaiting();
  // One io_context a worker, each run by its thread alone: a connection's
  // steps all run on the worker it was given at accept, so no step wakes
  // another thread, which on a small CPU cost more than the answer itself.
  static std::vector<std::unique_ptr<asio::io_context>> Contexts(unsigned n);

  std::mutex mutex_;
  Entries entries_;
  bool paused_ = false;    // over the limit: no accept until one closes
  bool stopping_ = false;  // under mutex_
  // Destroyed before the entries: the connections its handlers hold
  // forget themselves as they go.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::atomic<size_t> next_{0};  // the worker of the next connection
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::vector<std::thread> threads_;
};

namespace {

using Engine = HttpServer::Engine;

}  // namespace

// One connection: waits for a request, reads it, answers, and again while
// the client keeps it alive. Every step runs on the connection's strand.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, Engine& engine)
      : stream_(std::move(socket)), engine_(engine), buffer_(2 * kMaxHead) {}
  ~HttpConnection() {
    // The descriptor is given back before the count drops.
    beast::error_code ec;
    stream_.socket().close(ec);
    if (registered_) engine_.Forget(entry_);
  }

  void Register(Engine::Entries::iterator entry) {
    entry_ = entry;
    registered_ = true;
  }
  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->WaitRequest(); });
  }
  // Closes the connection for a newer one, or after its answer when it
  // has begun one.
  void Displace() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->engine_.StillDisplaced(self->entry_)) self->Close();
    });
  }

 private:
  void WaitRequest() {
    engine_.SetWaiting(entry_, true);
    if (buffer_.size() > 0) return ReadHead();  // the next request came with the last one
    stream_.expires_after(engine_.options.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->buffer_.commit(n);
                              if (ec) return self->Close();
                              self->ReadHead();
                            });
  }

  void ReadHead() {
    // The whole request from its first byte, however slowly it comes.
    stream_.expires_after(engine_.options.readTimeout);
    parser_.emplace();
    parser_->header_limit(kMaxHead);
    // A body is refused by the method or its length first, below (no limit
    // here: Beast compares a length with an empty limit as over it).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
  }

  void OnHead(const beast::error_code& ec) {
    // The request line is too long when the parser did not get to its end.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
      return Refuse(parser_->get().target().empty() ? 414 : 400);
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message)
      return Close();
    if (ec) return IsParseError(ec) ? Refuse(400) : Close();  // a timeout, a reset
    const auto& req = parser_->get();
    if (req.target().size() > kMaxUri) return Refuse(414);
    for (const auto& field : req)
      if (field.name_string().size() + field.value().size() > kMaxField) return Refuse(400);
    // Before any body is read.
    if (req.method() != bhttp::verb::get && req.method() != bhttp::verb::head) return Refuse(405);
    if (parser_->content_length() && *parser_->content_length() > kMaxPayload) return Refuse(413);
    if (parser_->is_done()) return Respond();
    parser_->body_limit(kMaxPayload);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec == bhttp::error::body_limit) return self->Refuse(413);
                        if (ec) return IsParseError(ec) ? self->Refuse(400) : self->Close();
                        self->Respond();
                      });
  }

  void Respond() {
    engine_.SetWaiting(entry_, false);
    const auto& req = parser_->get();
    const std::string_view target(req.target().data(), req.target().size());
    answer_ = Route(engine_.snapshot, engine_.options, target);
    method_ = std::string(req.method_string());
    path_ = RequestPath(target);
    Send(req.version() == 10 ? 10 : 11, req.keep_alive(), req.method() == bhttp::verb::head);
  }

  // Answers a request that is not served and closes the connection: what
  // it sent is not all read.
  void Refuse(int status) {
    engine_.SetWaiting(entry_, false);
    answer_ = Refusal(status);
    method_.clear();
    path_.clear();
    if (parser_ && parser_->is_header_done()) {
      const auto& req = parser_->get();
      method_ = std::string(req.method_string());
      path_ = RequestPath(std::string_view(req.target().data(), req.target().size()));
    }
    Send(11, false, false);
  }

  void Send(unsigned version, bool keepAlive, bool head) {
    response_.emplace();
    Response& res = *response_;
    res.version(version);
    res.result(static_cast<unsigned>(answer_.status));
    for (const auto& [name, value] : CommonHeaders()) res.set(name, value);
    res.set(bhttp::field::content_type, answer_.type);
    for (const auto& [name, value] : answer_.headers) res.set(name, value);
    res.keep_alive(keepAlive);
    res.content_length(answer_.body().size());
    // HEAD: the length of the body, not the body.
    res.body() = Response::body_type::value_type(answer_.body().data(),
                                                 head ? 0 : answer_.body().size());
    stream_.expires_after(engine_.options.writeTimeout);
    bhttp::async_write(stream_, res,
                       [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                         self->OnSent(ec, keepAlive);
                       });
  }

  void OnSent(const beast::error_code& ec, bool keepAlive) {
    if (engine_.options.onRequest) engine_.options.onRequest(method_, path_, answer_.status);
    response_.reset();
    answer_ = Answer();
    if (ec) return Close();
    if (!keepAlive || engine_.StillDisplaced(entry_, true)) return Linger();
    parser_.reset();
    WaitRequest();
  }

  // Sends no more and reads what the client still sends for a moment, so
  // that the answer is not lost to a reset; then closes.
  void Linger() {
    engine_.SetWaiting(entry_, true, Clock::time_point::min());  // the first to go for a newer one
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    stream_.expires_after(kLingerTime);
    Drain();
  }

  void Drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(kReadSize),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > kMaxLinger) return self->Close();
                              self->Drain();
                            });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  using Response = bhttp::response<bhttp::span_body<const char>>;

  beast::tcp_stream stream_;
  Engine& engine_;
  Engine::Entries::iterator entry_;
  bool registered_ = false;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Answer answer_;
  std::optional<Response> response_;
  std::string method_, path_;  // for options.onRequest
  size_t lingered_ = 0;
};

bool Engine::Listen(std::string& error, uint16_t& port) {
  auto fail = [&](const beast::error_code& ec) {
    error = "cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " +
            ec.message();
    return false;
  };
  beast::error_code ec;
  const asio::ip::address address = asio::ip::make_address(options.address, ec);
  if (ec) return fail(ec);
  const tcp::endpoint endpoint(address, options.port);
  // SO_REUSEADDR lets a restart bind at once; with no SO_REUSEPORT a second
  // runner on the same port fails rather than sharing it.
  if (acceptor_.open(endpoint.protocol(), ec)) return fail(ec);
  if (acceptor_.set_option(asio::socket_base::reuse_address(true), ec)) return fail(ec);
  if (acceptor_.bind(endpoint, ec)) return fail(ec);
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec)) return fail(ec);
  port = acceptor_.local_endpoint(ec).port();
  return !ec || fail(ec);
}

std::vector<std::unique_ptr<asio::io_context>> Engine::Contexts(unsigned n) {
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < n; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  return contexts;
}

void Engine::Run() {
  for (auto& context : contexts_) work_.push_back(asio::make_work_guard(*context));
  Accept();
  for (auto& context : contexts_)
    threads_.emplace_back([this, &ioc = *context] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception&) {
          // A handler threw (out of memory, say): that connection is lost,
          // the others go on.
        }
      }
    });
}

void Engine::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  for (auto& context : contexts_) context->stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // The connections close as the stopped io_context drops their handlers,
  // at the latest when it is destroyed with the engine.
}

void Engine::Accept() {
  asio::io_context& worker = *contexts_[next_++ % contexts_.size()];
  acceptor_.async_accept(asio::make_strand(worker),
                         [this](const beast::error_code& ec, tcp::socket socket) {
                           OnAccept(ec, std::move(socket));
                         });
}

void Engine::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors, say: try again in a moment, not in a busy loop.
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([this](const beast::error_code& e) {
      if (!e) Accept();
    });
    return;
  }
  std::shared_ptr<HttpConnection> displaced;
  bool admit = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    admit = entries_.size() < options.maxConnections || (displaced = TakeLongestWaiting());
  }
  if (!admit) {
    // Every connection is answering: this one is closed at once.
    beast::error_code ignored;
    socket.close(ignored);
    return Accept();
  }
  auto session = std::make_shared<HttpConnection>(std::move(socket), *this);
  bool more = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session->Register(entries_.insert(entries_.end(), Entry{session.get(), session}));
    // One over the limit until the displaced one has closed.
    more = entries_.size() <= options.maxConnections;
    paused_ = !more;
  }
  session->Start();
  if (displaced) displaced->Displace();
  if (more) Accept();
}

std::shared_ptr<HttpConnection> Engine::TakeLongestWaiting() {
  Entry* oldest = nullptr;
  std::shared_ptr<HttpConnection> session;
  for (Entry& e : entries_) {
    if (!e.waiting || e.displaced || (oldest && oldest->since <= e.since)) continue;
    if (auto s = e.weak.lock()) {
      oldest = &e;
      session = std::move(s);
    }
  }
  if (oldest) oldest->displaced = true;
  return session;
}

void Engine::SetWaiting(Entries::iterator entry, bool waiting, Clock::time_point since) {
  std::lock_guard<std::mutex> lock(mutex_);
  entry->waiting = waiting;
  entry->since = since;
}

bool Engine::StillDisplaced(Entries::iterator entry, bool answered) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One that began to answer finishes its answer first.
  return entry->displaced && (answered || entry->waiting);
}

void Engine::Forget(Entries::iterator entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(entry);
  if (paused_ && !stopping_ && entries_.size() <= options.maxConnections) {
    paused_ = false;
    asio::post(acceptor_.get_executor(), [this] { Accept(); });
  }
}

HttpServer::HttpServer(const SiteSnapshot& snapshot, HttpOptions options)
    : snapshot_(snapshot), options_(std::move(options)) {}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::Url() const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + options_.address + "]" : options_.address) + ":" +
         std::to_string(port_);
}

bool HttpServer::Start(std::string& error) {
  if (engine_) return true;
  auto engine = std::make_unique<Engine>(snapshot_, options_);
  uint16_t port = 0;
  if (!engine->Listen(error, port)) return false;
  port_ = port;
  engine_ = std::move(engine);
  engine_->Run();
  return true;
}

void HttpServer::Stop() {
  if (!engine_) return;
  engine_->Stop();
  engine_.reset();
}

}  // namespace korvane::http
