/*
 * Serves the last published meter images over Modbus TCP from one thread, which polls a wake pipe,
 * a listening socket and the open clients. Other threads meet that thread through ServedUnits,
 * whose mutex guards the unit map and the images, and through the wake pipe and the atomic
 * counters. Bytes read into a connection's `in` are cut into requests, answered by AnswerPdu from
 * the unit's view and queued in `out`, which is sent when poll reports room. The site section
 * readers at the top fill the options a server is built with.
 */
#include "outputs/modbus/modbus_server.h"

#include "outputs/http/http_options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace korvane::modbus {

// ---- settings ----

bool ParseListen(const std::string& text, ModbusServerOptions& options, std::string& error) {
  // The page's listen address takes the same forms: one parser for both.
  http::HttpOptions parsed;
  if (!http::ParseListenAddress(text, parsed, error)) return false;
  options.address = parsed.address;
  options.port = parsed.port;
  return true;
}

namespace {

using site::Kind;

const site::Row<ModbusServerOptions> kListen = {
    site::Key("listen", Kind::Text, "[ADDR:]PORT")
        .Required("")
        .Means("where the registers are served: a numeric address and port, 127.0.0.1 when "
               "only a port is given; 1502 is the usual port (502 needs CAP_NET_BIND_SERVICE)"),
    [](ModbusServerOptions& o, const site::Value& v, std::string& why) {
      return ParseListen(v.text, o, why);
    }};

const site::Table<ModbusServerOptions> kSiteKeys = {
    "ADDR:PORT or a map with listen", true, {kListen}};

}  // namespace

const site::Table<ModbusServerOptions>& SiteKeys() { return kSiteKeys; }

bool ReadSiteSection(const YAML::Node& node, site::Reader& r, ModbusServerOptions& options) {
  const size_t before = r.Count();
  // The keys are parsed into a copy, and a rise in the reader's problem count means failure, so a
  // section with one bad key leaves `options` as it was.
  ModbusServerOptions parsed = options;
  if (node.IsScalar())
    site::Apply(r, kListen, site::Entry{0, "modbus_server", node, node}, "modbus_server", parsed);
  else
    site::Read(r, node, "modbus_server", kSiteKeys, parsed);
  if (r.Count() > before) return false;
  options = parsed;
  return true;
}

// ---- the units ----

void ServedUnits::SetUnits(std::map<uint8_t, uint32_t> unitToDataId) {
  // The whole unit map is replaced, while images_ is keyed by data id and stays. Units and images
  // may therefore arrive in either order.
  std::lock_guard<std::mutex> lock(mutex_);
  units_ = std::move(unitToDataId);
}

void ServedUnits::Publish(uint32_t dataId, std::shared_ptr<const UnitImage> image) {
  std::lock_guard<std::mutex> lock(mutex_);
  images_[dataId] = std::move(image);
}

void ServedUnits::Withdraw(uint32_t dataId) {
  std::lock_guard<std::mutex> lock(mutex_);
  images_.erase(dataId);
}

// Gives one of three results: an unknown unit (`known` false), a known unit whose device has no
// image now, or a known unit with its image. The pointer is copied under the lock, so a later
// Publish swaps the map's entry and leaves this view alone.
UnitView ServedUnits::Find(uint8_t unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  UnitView view;
  const auto u = units_.find(unit);
  if (u == units_.end()) return view;
  view.known = true;
  const auto i = images_.find(u->second);
  if (i != images_.end()) view.image = i->second;
  return view;
}

// ---- the server ----

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMbapHeader = 7;  // transaction, protocol, length, unit
// Answers waiting beyond this stop the reading of further requests.
constexpr size_t kOutputHigh = 1024;
// One recv takes at most this much. The longest request is 6 + 254 = 260 bytes, so it fits in one
// read, and the other connections get their turn between chunks.
constexpr size_t kReadChunk = 512;
constexpr auto kSayEvery = std::chrono::seconds(60);

std::string PeerText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

// Reads a big-endian word: bytes 0x01 0x02 give 258. There is no range check; TakeRequests calls
// it only once seven header bytes are there.
uint16_t Word(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

// Lives in Run's map and is touched by the server's thread alone, so it needs no lock. Destroying
// it does not close `fd`; Run closes the descriptor before it erases the entry.
struct ModbusServer::Connection {
  int fd = -1;
  std::string peer;
  std::vector<uint8_t> in;          // the request being read, and any after it
  std::vector<uint8_t> out;         // answers not yet written
  Clock::time_point lastRequest;    // the connection's start, then each whole request
  Clock::time_point requestBegun;   // the first byte of the request not yet whole
  Clock::time_point writeProgress;  // the last byte written, while answers wait
  std::string malformed;            // what was wrong with a header that closed it
};

// `units` is kept by reference and must outlive the server.
ModbusServer::ModbusServer(const ServedUnits& units, ModbusServerOptions options,
                           MessageFn messages)
    : units_(units), options_(std::move(options)), messages_(std::move(messages)) {}

ModbusServer::~ModbusServer() { Stop(); }

std::string ModbusServer::Address() const {
  const std::string host = options_.address.find(':') != std::string::npos
                               ? "[" + options_.address + "]"
                               : options_.address;
  return host + ":" + std::to_string(port_);
}

ModbusServer::Figures ModbusServer::figures() const {
  // Each counter is loaded on its own, so figures taken while the server runs may be a request or
  // a connection apart from one another.
  return Figures{accepted_.load(), refused_.load(), requests_.load(), malformed_.load(),
                 timedOut_.load()};
}

bool ModbusServer::Start(std::string& error) {
  if (thread_.joinable()) return true;
  // A numeric IPv4 address has no colon, so a colon is enough to choose IPv6.
  const bool v6 = options_.address.find(':') != std::string::npos;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (v6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(options_.port);
    inet_pton(AF_INET6, options_.address.c_str(), &a.sin6_addr);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(options_.port);
    if (inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr) != 1) {
      error = "\"" + options_.address + "\" is not a numeric address";
      return false;
    }
    length = sizeof a;
  }
  const std::string where =
      (v6 ? "[" + options_.address + "]" : options_.address) + ":" + std::to_string(options_.port);
  // The listener must not block: Accept loops until accept4 fails, and on a blocking socket that
  // last call would hold up the whole poll loop.
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    if (errno == EACCES && options_.port < 1024)
      error += " (a port below 1024 needs CAP_NET_BIND_SERVICE; 1502 is the usual port)";
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // With port 0 the system picks the port, so the bound one is read back for port() and Address().
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(bound).sin_port);
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot serve: ") + std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  // The thread starts last because Run uses listenFd_ and wake_ from its first pass on.
  thread_ = std::thread([this] { Run(); });
  return true;
}

void ModbusServer::Stop() {
  if (!thread_.joinable()) return;
  const char byte = 1;
  // The byte makes the pipe readable, which ends Run's poll at once instead of at its next
  // deadline. The descriptors are closed after the join, since until then the thread still polls
  // them.
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
  thread_.join();
  for (int* fd : {&listenFd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void ModbusServer::Say(const std::string& kind, const std::string& line) {
  if (!messages_) return;
  const Clock::time_point now = Clock::now();
  // A kind not seen before starts with a zero time and is said at once. If one is said at 0 s and
  // two more come at 10 s and 20 s, the next at 61 s is said with "and 2 more". Accept and Run
  // call this on the server's thread, so said_ has no lock.
  auto& [last, unsaid] = said_[kind];
  if (last != Clock::time_point{} && now - last < kSayEvery) {
    ++unsaid;
    return;
  }
  std::string text = line;
  if (unsaid > 0) text += " (and " + std::to_string(unsaid) + " more like it in the last minute)";
  last = now;
  unsaid = 0;
  messages_(text);
}

void ModbusServer::Accept(std::map<int, Connection>& connections) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or a connection that went away meanwhile
    if (connections.size() >= options_.maxConnections) {
      // Closed at once: the client sees the refusal rather than a connect
      // that hangs in the backlog.
      ::close(fd);
      ++refused_;
      // One burst of refusals gives one message; Run clears full_ once a place is free again.
      if (!full_)
        Say("full", "modbus-server: " + std::to_string(options_.maxConnections) +
                        " connections open; " + PeerText(peer) +
                        " and any further ones are refused until one closes");
      full_ = true;
      continue;
    }
    ++accepted_;
    Connection& c = connections[fd];
    c.fd = fd;
    c.peer = PeerText(peer);
    // The idle time runs from here until a first whole request. requestBegun needs no value yet,
    // as it is read only while `in` holds bytes, and Read sets it then.
    c.lastRequest = Clock::now();
  }
}

// Does one recv a round. Whatever is left in the socket makes the next poll report it again, so a
// busy client cannot keep the loop to itself.
bool ModbusServer::Read(Connection& c) {
  uint8_t buffer[kReadChunk];
  const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
  if (n == 0) return false;  // the client closed
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // Set only when the buffer was empty: a client that sends a request byte by byte does not move
  // its deadline.
  if (c.in.empty()) c.requestBegun = Clock::now();
  c.in.insert(c.in.end(), buffer, buffer + n);
  return TakeRequests(c);
}

// Answers every whole request in the buffer. A header that is not Modbus
// TCP (a protocol id other than 0, a length outside 2-254) closes the
// connection: nothing after it can be framed.
bool ModbusServer::TakeRequests(Connection& c) {
  // Counts the bytes already answered. They are erased together after the loop, so several
  // requests in one read do not shift the buffer each time.
  size_t used = 0;
  while (c.in.size() - used >= kMbapHeader) {
    const uint16_t transaction = Word(c.in, used), protocol = Word(c.in, used + 2),
                   length = Word(c.in, used + 4);
    // The length counts the unit id and the PDU, so 2 is a unit and a function code alone. It is
    // checked before the body has come, so a bad header does not wait for bytes.
    if (protocol != 0 || length < 2 || length > kMaxPdu + 1) {
      ++malformed_;
      c.malformed = protocol != 0 ? "protocol id " + std::to_string(protocol) + ", not 0"
                                  : "length " + std::to_string(length) + ", not 2-254";
      return false;
    }
    // Six bytes come before what the length counts. With length 6 a request is whole at 12 bytes,
    // and its PDU is the 5 bytes after the unit id; with fewer, the rest is left for a later read.
    if (c.in.size() - used < size_t{6} + length) break;
    const uint8_t unit = c.in[used + 6];
    const std::vector<uint8_t> pdu =
        AnswerPdu(units_.Find(unit), c.in.data() + used + kMbapHeader, length - 1u);
    const uint16_t answerLength = static_cast<uint16_t>(pdu.size() + 1);
    // The write clock starts when answers begin to wait. Further answers do not restart it, or a
    // client that keeps asking but never reads would not time out.
    if (c.out.empty()) c.writeProgress = Clock::now();
    c.out.insert(
        c.out.end(),
        {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction & 0xFF), 0, 0,
         static_cast<uint8_t>(answerLength >> 8), static_cast<uint8_t>(answerLength & 0xFF), unit});
    c.out.insert(c.out.end(), pdu.begin(), pdu.end());
    ++requests_;
    used += size_t{6} + length;
    c.lastRequest = Clock::now();
    // Bytes still in the buffer belong to the next request, which gets its full time from now.
    c.requestBegun = c.lastRequest;
  }
  c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
  return true;
}

bool ModbusServer::Write(Connection& c) {
  // send may take only a part, and the rest stays in `out` for the next round. MSG_NOSIGNAL turns
  // a write to a closed peer into an error instead of a SIGPIPE, which would end the process by
  // default.
  const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  c.out.erase(c.out.begin(), c.out.begin() + n);
  c.writeProgress = Clock::now();
  return true;
}

void ModbusServer::Run() {
  std::map<int, Connection> connections;
  std::vector<pollfd> fds;
  for (;;) {
    const Clock::time_point now = Clock::now();
    // The nearest deadline of any connection bounds the wait.
    Clock::time_point next = now + options_.idleTimeout;
    for (auto& [fd, c] : connections) {
      next = std::min(next, c.lastRequest + options_.idleTimeout);
      if (!c.in.empty()) next = std::min(next, c.requestBegun + options_.requestTimeout);
      if (!c.out.empty()) next = std::min(next, c.writeProgress + options_.requestTimeout);
    }
    fds.clear();
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    for (auto& [fd, c] : connections) {
      short events = 0;
      // A client that does not take its answers is not read from until `out` falls below the mark,
      // which bounds what it can pile up.
      if (c.out.size() < kOutputHigh) events |= POLLIN;
      if (!c.out.empty()) events |= POLLOUT;
      fds.push_back({fd, events, 0});
    }
    // The cast cuts off part milliseconds, so 1 is added: a deadline 2.7 ms away waits 3 ms, not
    // 2, and the loop does not wake just before it and spin.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 0) + 1));
    if (ready < 0 && errno != EINTR) {
      Say("poll", std::string("modbus-server: stops serving: ") + std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) break;

    // Entries 0 and 1 are the wake pipe and the listener. After an interrupted poll the revents
    // are still 0, so this pass checks the deadlines alone.
    for (size_t i = 2; i < fds.size(); ++i) {
      Connection& c = connections[fds[i].fd];
      bool keep = true;
      // A hangup or an error goes to Read as well, because recv tells whether the connection is
      // over.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) keep = Read(c);
      if (keep && (fds[i].revents & POLLOUT)) keep = Write(c);
      const Clock::time_point t = Clock::now();
      if (keep && t - c.lastRequest >= options_.idleTimeout) {
        keep = false;
        ++timedOut_;  // idle: the usual end of a poller that went away, not said
      } else if (keep && !c.in.empty() && t - c.requestBegun >= options_.requestTimeout) {
        keep = false;
        ++timedOut_;
        Say("deadline", "modbus-server: " + c.peer + " closed: a request not whole within " +
                            std::to_string(options_.requestTimeout.count()) + " ms");
      } else if (keep && !c.out.empty() && t - c.writeProgress >= options_.requestTimeout) {
        keep = false;
        ++timedOut_;
        Say("deadline", "modbus-server: " + c.peer + " closed: its answers not taken within " +
                            std::to_string(options_.requestTimeout.count()) + " ms");
      }
      if (keep) continue;
      if (!c.malformed.empty())
        Say("malformed",
            "modbus-server: " + c.peer + " closed: not Modbus TCP (" + c.malformed + ")");
      ::close(c.fd);
      connections.erase(fds[i].fd);
    }
    if (connections.size() < options_.maxConnections) full_ = false;
    // Accepting comes after the loop above: a new connection may get the number of a descriptor
    // closed in this round, and `fds` still holds the old events for it. Places freed in this
    // round can also be filled at once.
    if (fds[1].revents & POLLIN) Accept(connections);
  }
  for (auto& [fd, c] : connections) ::close(fd);
}

}  // namespace korvane::modbus
