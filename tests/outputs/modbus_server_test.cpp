// The Modbus TCP server: the answer to each kind of request from a round's
// image, and the server on a socket: framing, the connection cap, the
// deadlines, and a header that is not Modbus TCP.
#include "outputs/modbus/modbus_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::modbus {
namespace {

using Bytes = std::vector<uint8_t>;

// Two blocks that adjoin (100-103, 104-105), a gap, and one at 200; the
// words are the register numbers, so any answer shows where it came from.
std::shared_ptr<const UnitImage> Image(uint8_t function = kReadHolding) {
  auto image = std::make_shared<UnitImage>();
  for (auto [start, count] : {std::pair<uint16_t, uint16_t>{100, 4}, {104, 2}, {200, 1}}) {
    ServedBlock b;
    b.function = function;
    b.start = start;
    for (uint16_t r = start; r < start + count; ++r) b.words.push_back(r);
    image->blocks.push_back(std::move(b));
  }
  return image;
}

Bytes Read(uint8_t function, uint16_t start, uint16_t count) {
  return {function, static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start),
          static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

// The data of an answer to registers first..first+count-1 of Image().
Bytes Registers(uint8_t function, uint16_t first, uint16_t count) {
  Bytes b = {function, static_cast<uint8_t>(count * 2)};
  for (uint16_t r = first; r < first + count; ++r) {
    b.push_back(static_cast<uint8_t>(r >> 8));
    b.push_back(static_cast<uint8_t>(r));
  }
  return b;
}

TEST(ModbusAnswer, EachRequestGetsItsAnswer) {
  const UnitView served{true, Image()};
  const UnitView offline{true, nullptr};
  const UnitView unknown{false, nullptr};
  const UnitView inputs{true, Image(kReadInput)};
  struct Case {
    const char* what;
    UnitView unit;
    Bytes request;
    Bytes answer;
  };
  const Case cases[] = {
      {"one block", served, Read(3, 100, 4), Registers(3, 100, 4)},
      {"inside a block", served, Read(3, 101, 2), Registers(3, 101, 2)},
      {"over two blocks that adjoin", served, Read(3, 102, 4), Registers(3, 102, 4)},
      {"a single register", served, Read(3, 200, 1), Registers(3, 200, 1)},
      {"past a block's end into the gap", served, Read(3, 104, 3), {0x83, 0x02}},
      {"in the gap", served, Read(3, 150, 1), {0x83, 0x02}},
      {"before the first block", served, Read(3, 99, 2), {0x83, 0x02}},
      {"to the end of the address space", served, Read(3, 65535, 2), {0x83, 0x02}},
      {"no registers", served, Read(3, 100, 0), {0x83, 0x03}},
      {"more than 125 registers", served, Read(3, 100, 126), {0x83, 0x03}},
      {"a read one byte short", served, {3, 0, 100, 0}, {0x83, 0x03}},
      {"a read one byte long", served, {3, 0, 100, 0, 1, 0}, {0x83, 0x03}},
      {"input registers of a meter read with 0x03", served, Read(4, 100, 1), {0x84, 0x01}},
      {"input registers of one read with 0x04", inputs, Read(4, 104, 2), Registers(4, 104, 2)},
      {"holding registers of one read with 0x04", inputs, Read(3, 104, 2), {0x83, 0x01}},
      {"write single register", served, {6, 0, 100, 0, 1}, {0x86, 0x01}},
      {"write multiple registers", served, {0x10, 0, 100, 0, 1, 2, 0, 7}, {0x90, 0x01}},
      {"read coils", served, {1, 0, 0, 0, 1}, {0x81, 0x01}},
      {"device identification", served, {0x2B, 0x0E, 1, 0}, {0xAB, 0x01}},
      {"offline or no round yet", offline, Read(3, 100, 1), {0x83, 0x0B}},
      {"a write to an offline meter", offline, {6, 0, 100, 0, 1}, {0x86, 0x01}},
      {"an offline meter, a bad quantity", offline, Read(3, 100, 0), {0x83, 0x03}},
      {"unknown unit", unknown, Read(3, 100, 1), {0x83, 0x0A}},
      {"unknown unit, a write", unknown, {6, 0, 100, 0, 1}, {0x86, 0x0A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AnswerPdu(c.unit, c.request.data(), c.request.size()), c.answer);
  }
}

// ---- on a socket ----

class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const Bytes& b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  // Up to `n` bytes, waiting at most `ms` for all of them; fewer at the end
  // of the stream.
  Bytes Receive(size_t n, int ms = 5000) {
    Bytes got;
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) break;
      uint8_t buffer[512];
      const ssize_t r = ::recv(fd_, buffer, std::min(sizeof buffer, n - got.size()), 0);
      if (r <= 0) break;
      got.insert(got.end(), buffer, buffer + r);
    }
    return got;
  }
  // Whether the server closed the connection within `ms`.
  bool Closed(int ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    uint8_t byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

Bytes Frame(uint16_t transaction, uint8_t unit, const Bytes& pdu, uint16_t protocol = 0) {
  const uint16_t length = static_cast<uint16_t>(pdu.size() + 1);
  Bytes b = {static_cast<uint8_t>(transaction >> 8),
             static_cast<uint8_t>(transaction),
             static_cast<uint8_t>(protocol >> 8),
             static_cast<uint8_t>(protocol),
             static_cast<uint8_t>(length >> 8),
             static_cast<uint8_t>(length),
             unit};
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

class ModbusServerTest : public ::testing::Test {
 protected:
  void Start(ModbusServerOptions options = {}) {
    options.address = "127.0.0.1";
    options.port = 0;
    units.SetUnits({{5, 1203}, {6, 1204}});
    units.Publish(1203, Image());
    server = std::make_unique<ModbusServer>(units, options,
                                            [this](const std::string& l) { said.push_back(l); });
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
  }

  ServedUnits units;
  std::unique_ptr<ModbusServer> server;
  std::vector<std::string> said;  // read after Stop()
};

// Requests sent together, split across writes, and for each unit: each
// answer in order under its own transaction id and unit.
TEST_F(ModbusServerTest, AnswersInOrderUnderTheirTransactionIds) {
  Start();
  Client c(server->port());
  ASSERT_TRUE(c.connected());
  Bytes both = Frame(0x0102, 5, Read(3, 102, 4));
  const Bytes second = Frame(0x0103, 6, Read(3, 100, 1));
  both.insert(both.end(), second.begin(), second.end());
  const Bytes third = Frame(0xFFFF, 9, Read(3, 100, 1));
  c.Send(both);
  c.Send(Bytes(third.begin(), third.begin() + 3));
  c.Send(Bytes(third.begin() + 3, third.end()));
  Bytes expected = Frame(0x0102, 5, Registers(3, 102, 4));
  for (const Bytes& b : {Frame(0x0103, 6, {0x83, 0x0B}), Frame(0xFFFF, 9, {0x83, 0x0A})})
    expected.insert(expected.end(), b.begin(), b.end());
  EXPECT_EQ(c.Receive(expected.size()), expected);

  // A new image is what the next request reads.
  auto next = std::make_shared<UnitImage>(*Image());
  next->blocks[2].words[0] = 0xBEEF;
  units.Publish(1203, next);
  c.Send(Frame(7, 5, Read(3, 200, 1)));
  EXPECT_EQ(c.Receive(11), Frame(7, 5, {3, 2, 0xBE, 0xEF}));
  units.Withdraw(1203);
  c.Send(Frame(8, 5, Read(3, 200, 1)));
  EXPECT_EQ(c.Receive(9), Frame(8, 5, {0x83, 0x0B}));
  EXPECT_EQ(server->figures().requests, 5u);
}

// A header that is not Modbus TCP closes the connection, with a line that
// names the peer and what was wrong; the other connections go on.
TEST_F(ModbusServerTest, AHeaderThatIsNotModbusTcpClosesTheConnection) {
  Start();
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"protocol id 1", Frame(1, 5, Read(3, 100, 1), 1)},
      {"length 1: no function", {0, 1, 0, 0, 0, 1, 5}},
      {"length 255", {0, 1, 0, 0, 0, 0xFF, 5, 3}},
      {"an HTTP request", {'G', 'E', 'T', ' ', '/', ' ', 'H'}},
  };
  Client steady(server->port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(server->port());
    client.Send(c.bytes);
    EXPECT_TRUE(client.Closed());
  }
  steady.Send(Frame(1, 5, Read(3, 200, 1)));
  EXPECT_EQ(steady.Receive(11), Frame(1, 5, Registers(3, 200, 1)));
  EXPECT_EQ(server->figures().malformed, 4u);
  server->Stop();
  // One line a minute of the kind: the first, named.
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("127.0.0.1:"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("protocol id 1, not 0"), std::string::npos) << said[0];
}

// Sixteen connections are served; the seventeenth is closed at once and
// said once, and a place that frees up is taken again.
TEST_F(ModbusServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  Start();
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<Client>(server->port()));
    open.back()->Send(Frame(static_cast<uint16_t>(i), 5, Read(3, 200, 1)));
    ASSERT_EQ(open.back()->Receive(11).size(), 11u) << "connection " << i + 1;
  }
  Client refused(server->port());
  EXPECT_TRUE(refused.Closed());
  Client again(server->port());
  EXPECT_TRUE(again.Closed());
  open.pop_back();  // the server sees the close, and has room for one
  for (int tries = 0;; ++tries) {
    Client next(server->port());
    next.Send(Frame(99, 5, Read(3, 200, 1)));
    if (next.Receive(11, 1000).size() == 11) break;
    ASSERT_LT(tries, 50) << "no room after a connection closed";
  }
  EXPECT_GE(server->figures().refused, 2u);
  server->Stop();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("16 connections open"), std::string::npos) << said[0];
}

// An idle connection and one whose request does not come whole are
// closed; a client that keeps asking is not.
TEST_F(ModbusServerTest, IdleAndUnfinishedRequestsAreClosed) {
  ModbusServerOptions options;
  options.idleTimeout = std::chrono::milliseconds(600);
  options.requestTimeout = std::chrono::milliseconds(300);
  Start(options);
  Client idle(server->port()), partial(server->port()), busy(server->port());
  partial.Send({0, 1, 0, 0, 0, 6, 5, 3});  // a header and part of a read
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(partial.Closed(5000));
  for (int i = 0; i < 6; ++i) {
    busy.Send(Frame(static_cast<uint16_t>(i), 5, Read(3, 200, 1)));
    ASSERT_EQ(busy.Receive(11).size(), 11u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(idle.Closed(5000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, options.idleTimeout);
  busy.Send(Frame(9, 5, Read(3, 200, 1)));
  EXPECT_EQ(busy.Receive(11).size(), 11u) << "a client that kept asking is still served";
  EXPECT_EQ(server->figures().timedOut, 2u);
}

TEST(ModbusServer, ATakenPortIsSaid) {
  ServedUnits units;
  ModbusServer first(units, {}, nullptr);
  std::string error;
  ASSERT_TRUE(first.Start(error)) << error;
  ModbusServerOptions same;
  same.port = first.port();
  ModbusServer second(units, same, nullptr);
  EXPECT_FALSE(second.Start(error));
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                       ": Address already in use");
}

}  // namespace
}  // namespace korvane::modbus
