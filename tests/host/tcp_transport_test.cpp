// The transports of a TCP line against a peer the test scripts answer by
// answer: what a stream may do that a serial line never does (split an
// answer with long gaps, close the connection), and what Modbus TCP's
// transaction ids tell apart.
#include "host/modbus_tcp_transport.h"
#include "host/rtu_frame.h"
#include "host/rtu_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

using Bytes = std::vector<uint8_t>;

ModbusRequest Read(int start, int count) {
  ModbusRequest r;
  r.start = start;
  r.count = count;
  return r;
}

// A listener on 127.0.0.1 whose thread accepts one connection after another
// and hands each request (as it came) to `answer`, which writes what the
// case wants; an empty request list closes the connection.
class ScriptedPeer {
 public:
  // Gets the request's bytes and the connection; returns false to close it.
  using Answer = std::function<bool(const Bytes& request, int fd)>;

  explicit ScriptedPeer(Answer answer) : answer_(std::move(answer)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    [[maybe_unused]] ssize_t n = ::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {listen_, stop_[0], stop_[1]}) ::close(fd);
  }
  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  bool Wait(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(fds, 2, 10000) > 0 && (fds[1].revents & POLLIN) == 0;
  }
  void Serve() {
    while (Wait(listen_)) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      ++connections_;
      uint8_t b[300];
      for (;;) {
        if (!Wait(fd)) break;
        const ssize_t n = ::read(fd, b, sizeof b);
        if (n <= 0 || !answer_(Bytes(b, b + n), fd)) break;
      }
      ::close(fd);
    }
  }

  Answer answer_;
  int listen_ = -1, port_ = 0, stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

void Send(int fd, const Bytes& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), ssize_t(b.size())); }

// The MBAP answer to a read of 2 registers under transaction id `id`.
Bytes MbapRead(uint16_t id, uint8_t unit, uint16_t first, uint16_t protocol = 0) {
  const auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  const auto lo = [](uint16_t v) { return static_cast<uint8_t>(v); };
  return {hi(id), lo(id), hi(protocol), lo(protocol), 0, 7, unit, 3, 4, hi(first), lo(first), 0, 2};
}

RtuSettings Tcp(int port, const char* scheme) {
  RtuSettings s;
  s.device = std::string(scheme) + "127.0.0.1:" + std::to_string(port);
  s.tcpHost = "127.0.0.1";
  s.tcpPort = port;
  s.responseTimeoutMs = 500;
  s.reopenFirstMs = 10;
  return s;
}

TEST(ModbusTcpTransport, AnswersAreTheirRequestsByTransactionIdUnitAndHeader) {
  const struct {
    const char* name;
    // What the gateway sends for a request under `id` to unit 1.
    std::function<Bytes(uint16_t id)> answer;
    TransportError error;
    uint32_t discarded;
  } cases[] = {
      {"an earlier request's answer, then ours: ours is taken",
       [](uint16_t id) {
         Bytes b = MbapRead(static_cast<uint16_t>(id - 1), 1, 0xDEAD);
         const Bytes ours = MbapRead(id, 1, 7);
         b.insert(b.end(), ours.begin(), ours.end());
         return b;
       },
       TransportError::None, 1},
      {"our transaction id from another unit", [](uint16_t id) { return MbapRead(id, 9, 7); },
       TransportError::Mismatch, 0},
      {"another protocol id", [](uint16_t id) { return MbapRead(id, 1, 7, 1); },
       TransportError::Noise, 0},
      {"another transaction id alone", [](uint16_t id) { return MbapRead(id ^ 0x8000, 1, 7); },
       TransportError::Timeout, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](const Bytes& request, int fd) {
      Send(fd, c.answer(static_cast<uint16_t>(request[0] << 8 | request[1])));
      return true;
    });
    ModbusTcpTransport transport(Tcp(peer.port(), "tcp://"));
    const TransportResult r = transport.Execute(1, Read(256, 2));
    EXPECT_EQ(r.error, c.error) << r.detail;
    EXPECT_EQ(r.discardedAnswers, c.discarded);
    if (r.ok()) {
      EXPECT_EQ(r.words, (std::vector<uint16_t>{7, 2}));
    }
  }
}

// A stream may deliver an answer in pieces far apart: only the exchange's
// deadline limits it, never a gap between bytes.
TEST(RtuOverTcpTransport, AnAnswerInPiecesWithLongGapsIsWhole) {
  ScriptedPeer peer([](const Bytes&, int fd) {
    Bytes frame = {1, 3, 4, 0, 7, 0, 2};
    const uint16_t crc = ModbusCrc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    for (size_t i = 0; i < frame.size(); i += 3) {
      Send(fd, Bytes(frame.begin() + i, frame.begin() + std::min(frame.size(), i + 3)));
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
    }
    return true;
  });
  RtuTransport transport(Tcp(peer.port(), "rtu+tcp://"));
  const TransportResult r = transport.Execute(1, Read(256, 2));
  ASSERT_TRUE(r.ok()) << r.detail;
  EXPECT_EQ(r.words, (std::vector<uint16_t>{7, 2}));
}

// A connection closed by the other end is a port failure, made again at
// the next request; nothing of it is a request's answer.
TEST(RtuOverTcpTransport, AClosedConnectionIsAPortFailureAndIsMadeAgain) {
  int requests = 0;
  ScriptedPeer peer([&](const Bytes&, int fd) {
    if (++requests == 1) return false;  // closes without an answer
    Bytes frame = {1, 3, 4, 0, 7, 0, 2};
    const uint16_t crc = ModbusCrc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    Send(fd, frame);
    return true;
  });
  RtuTransport transport(Tcp(peer.port(), "rtu+tcp://"));
  std::vector<PortReport> reports;
  transport.onPortReport = [&](const PortReport& p) { reports.push_back(p); };
  const TransportResult lost = transport.Execute(1, Read(256, 2));
  EXPECT_EQ(lost.error, TransportError::Port) << lost.detail;
  EXPECT_NE(lost.detail.find("rtu+tcp://127.0.0.1:" + std::to_string(peer.port()) + ": "),
            std::string::npos)
      << lost.detail;
  EXPECT_FALSE(transport.IsOpen());
  const TransportResult again = transport.Execute(1, Read(256, 2));
  ASSERT_TRUE(again.ok()) << again.detail;
  EXPECT_EQ(peer.connections(), 2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_FALSE(reports[0].worksAgain);
  EXPECT_TRUE(reports[1].worksAgain);
}

}  // namespace
}  // namespace host
