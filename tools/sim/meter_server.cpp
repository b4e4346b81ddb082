/*
 * Answers Modbus requests from simulated meters over a serial line, a given descriptor or accepted
 * TCP connections, and spoils a random share of the answers as configured. A single thread waits
 * on the line and a wake pipe together, brings requests into RTU form (address, function, data,
 * CRC) whatever the protocol, and hands them to Handle. That draws a fault, carries out the
 * request on the model, falsifies the answer and transmits it, with the protocol's framing added
 * last. The mutex guards counters, fault rates, random generator and last error; the descriptor
 * and transaction ids belong to the serving thread.
 */
#include "tools/sim/meter_server.h"

#include "base/words.h"
#include "host/rtu_transport.h"

#include <modbus/modbus-rtu.h>
#include <modbus/modbus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace korvane::sim {
namespace {

constexpr int kReadHolding = 0x03;
constexpr int kWriteSingle = 0x06;
constexpr int kWriteMultiple = 0x10;
constexpr uint8_t kIllegalFunction = 1, kIllegalAddress = 2, kIllegalValue = 3, kSlaveBusy = 6;

// High byte first, as Modbus orders registers and MBAP header fields; the CRC alone goes low byte
// first and is appended separately.
void PutBe16(std::vector<uint8_t>& f, uint16_t v) {
  f.push_back(static_cast<uint8_t>(v >> 8));
  f.push_back(static_cast<uint8_t>(v));
}

}  // namespace

namespace {

// The kinds of --faults, by their names there.
struct FaultKind {
  const char* name;
  // A member pointer lets ParseFaults set and add up the rates by walking the table, with no
  // branch for each kind.
  double FaultRates::*rate;
};
// The order here is the order in the help text. Draw and Count have their own lists of kinds, so a
// new kind needs an entry there as well.
constexpr FaultKind kFaultKinds[] = {
    {"noanswer", &FaultRates::noAnswer},    {"crc", &FaultRates::crc},
    {"exception", &FaultRates::exception},  {"short", &FaultRates::shortFrame},
    {"slave", &FaultRates::wrongSlave},     {"echo", &FaultRates::wrongEcho},
    {"duplicate", &FaultRates::duplicate},  {"late", &FaultRates::late},
    {"noise", &FaultRates::noise},          {"busy", &FaultRates::busy},
    {"tid", &FaultRates::wrongTransaction},
};

}  // namespace

const char* FaultKindNames() {
  // Built once, on the first call; the static string keeps the returned pointer valid after the
  // call.
  static const std::string names = [] {
    std::string text;
    for (const FaultKind& k : kFaultKinds) text += (text.empty() ? "" : ", ") + std::string(k.name);
    return text;
  }();
  return names.c_str();
}

const char* FaultRatesHelp() {
  static const std::string help = [] {
    std::string text = "fault rates 0-1, e.g. noanswer=0.05,crc=0.02,busy=0.01;\nkinds:";
    // The 6 is the length of "kinds:", so lineStart is where the second line of the text begins.
    size_t lineStart = text.size() - 6;
    for (const FaultKind& k : kFaultKinds) {
      // Continuation lines as wide as the first.
      if (text.size() - lineStart + std::strlen(k.name) > 56) {
        // With "kinds:" and the names up to echo the line holds 52 characters; duplicate would
        // make 52 + 9 = 61, over 56, so it opens the next line.
        text += "\n";
        lineStart = text.size();
      } else {
        text += " ";
      }
      text += k.name;
      // The last entry is recognised by its address, so k has to stay a reference into the table;
      // a copy would never match.
      if (&k != std::end(kFaultKinds) - 1) text += ",";
    }
    return text;
  }();
  return help.c_str();
}

// Works on a copy, so a failed call leaves the caller's rates untouched. Kinds the text does not
// name keep the rate they had, and of a kind named twice the last rate counts.
bool ParseFaults(const std::string& text, FaultRates& rates, std::string& error) {
  FaultRates parsed = rates;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      error = "'" + item + "' is not KIND=RATE";
      return false;
    }
    const std::string kind = item.substr(0, eq);
    const std::string value = item.substr(eq + 1);
    char* end = nullptr;
    const double rate = std::strtod(value.c_str(), &end);
    // The end pointer must have reached the terminator, which refuses "0.5x". The negated range
    // test refuses NaN too, as comparisons with NaN are false.
    if (value.empty() || *end != '\0' || !(rate >= 0.0 && rate <= 1.0)) {
      error = "rate '" + value + "' of " + kind + " is not a number from 0 to 1";
      return false;
    }
    const FaultKind* k = std::find_if(std::begin(kFaultKinds), std::end(kFaultKinds),
                                      [&](const FaultKind& f) { return kind == f.name; });
    if (k == std::end(kFaultKinds)) {
      error = "unknown fault '" + kind + "' (" + FaultKindNames() + ")";
      return false;
    }
    parsed.*(k->rate) = rate;
  }
  // Draw lays the rates end to end on the range 0 to 1, so they must fit in it together: 0.6 and
  // 0.5 make 1.1 and are refused. The sum includes rates kept from before; the small tolerance
  // absorbs rounding.
  double sum = 0;
  for (const FaultKind& k : kFaultKinds) sum += parsed.*(k.rate);
  if (sum > 1.0 + 1e-9) {
    error = "the fault rates add up to more than 1";
    return false;
  }
  rates = parsed;
  return true;
}

// The first slave sets up the base constructor; an empty list throws from at(0) before anything is
// opened.
MeterServer::MeterServer(std::vector<SlaveModel> slaves, ServerSettings settings, int fd)
    : MeterServer(*slaves.at(0).model, std::move(settings), fd) {
  settings_.slave = slaves[0].slave;
  modbus_set_slave(ctx_, settings_.slave);
  // A list of one leaves slaves_ empty, and Serve takes that as the sign to use the single-slave
  // receive paths.
  if (slaves.size() > 1) slaves_ = std::move(slaves);
}

MeterServer::MeterServer(MeterModel& model, ServerSettings settings, int fd)
    : model_(&model), settings_(std::move(settings)), fd_(fd) {
  // The context is never connected, so the device name is only a label; the descriptor is put in
  // by modbus_set_socket.
  ctx_ = modbus_new_rtu("pseudo-terminal", settings_.baud, settings_.parity, settings_.dataBits,
                        settings_.stopBits);
  if (ctx_ == nullptr)
    throw std::runtime_error(std::string("modbus_new_rtu: ") + modbus_strerror(errno));
  modbus_set_socket(ctx_, fd_);
  Init();
}

MeterServer::MeterServer(MeterModel& model, ServerSettings settings, const std::string& device)
    : model_(&model), settings_(std::move(settings)), ownsPort_(true) {
  ctx_ = modbus_new_rtu(device.c_str(), settings_.baud, settings_.parity, settings_.dataBits,
                        settings_.stopBits);
  if (ctx_ == nullptr)
    throw std::runtime_error(device + ": invalid serial settings: " + modbus_strerror(errno));
  if (modbus_connect(ctx_) != 0) {
    // Saved at once, because modbus_free may change errno. The context is freed by hand since the
    // destructor does not run for a constructor that throws.
    const int err = errno;
    modbus_free(ctx_);
    ctx_ = nullptr;
    throw std::runtime_error(device + ": cannot open: " + std::strerror(err));
  }
  fd_ = modbus_get_socket(ctx_);
  Init();
}

void MeterServer::Init() {
  modbus_set_slave(ctx_, settings_.slave);
  // The generator starts from the configured seed, so the same seed, rates and sequence of
  // requests give the same faults again.
  rng_.seed(settings_.seed);
  faults_ = settings_.faults;
  // Non-blocking at both ends: WaitFor reads the pipe until it is empty, and RequestStop must not
  // hang on a full one.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
}

MeterServer::~MeterServer() {
  // The thread uses the context and the descriptor, so it has to be joined before either is
  // released.
  Stop();
  if (ownsPort_) {
    modbus_close(ctx_);
  } else {
    modbus_set_socket(ctx_, -1);  // the descriptor is not ours to close
  }
  modbus_free(ctx_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void MeterServer::Start() {
  // A thread whose loop has ended by itself stays joinable, so a new start takes effect only after
  // Stop has joined the old one.
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Serve(); });
}

void MeterServer::Stop() {
  RequestStop();
  if (thread_.joinable()) thread_.join();
}

// Only writes a byte and takes no lock. The byte stays in the pipe until WaitFor reads it, so a
// request made while the thread is busy is not lost; if the pipe is full, the bytes in it already
// wake the thread.
void MeterServer::RequestStop() {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &byte, 1);
}

void MeterServer::SetFaults(const FaultRates& faults) {
  // Draw reads the rates under the same mutex, so a request sees either the old set or the new
  // one, never a mixture.
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

ServerCounters MeterServer::Counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

std::string MeterServer::lastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

// Blocks without a time limit until fd has an event or a stop is requested. The events go back to
// the caller, which tells data from a hang-up.
MeterServer::Woken MeterServer::WaitFor(int fd, short& revents) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      lastError_ = std::string("poll: ") + std::strerror(errno);
      return Woken::Failed;
    }
    // Looked at before fd, so a stop wins even when requests keep coming. Draining the pipe makes
    // several stop requests count as one.
    if (fds[1].revents != 0) {
      char drain[16];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      return Woken::Stop;
    }
    revents = fds[0].revents;
    return Woken::Ready;
  }
}

// Returns true only for a requested stop and false when the line or connection is lost; ServeTcp
// relies on this to choose between ending and accepting the next connection.
bool MeterServer::Serve() {
  uint8_t req[MODBUS_RTU_MAX_ADU_LENGTH];
  for (;;) {
    short revents = 0;
    if (const Woken w = WaitFor(fd_, revents); w != Woken::Ready) return w == Woken::Stop;
    // A hang-up that still has data to read passes this test, so the remaining bytes are received
    // first.
    if ((revents & POLLIN) == 0) {
      // Hang-up or error without data: the line is gone.
      std::lock_guard<std::mutex> lock(mutex_);
      lastError_ = "the line hung up";
      return false;
    }
    const bool mbap = settings_.protocol == Protocol::ModbusTcp;
    // The three receivers share one convention: a positive length of a frame in RTU form with its
    // CRC, 0 for a frame to drop, negative for a failure.
    const int rc = mbap              ? ReceiveMbap(req, static_cast<int>(sizeof req))
                   : slaves_.empty() ? modbus_receive(ctx_, req)
                                     : ReceiveAnySlave(req, static_cast<int>(sizeof req));
    // Kept now, since the locking and flushing below may change errno before it is examined.
    const int err = errno;
    if (rc > 0 && slaves_.empty() && mbap && req[0] != settings_.slave) {
      // A unit id this gateway does not serve: no answer.
      std::lock_guard<std::mutex> lock(mutex_);
      ++counters_.otherSlave;
      continue;
    }
    if (rc < 0 && mbap) {
      std::lock_guard<std::mutex> lock(mutex_);
      lastError_ = "the connection closed";
      return false;
    }
    if (rc > 0 && !slaves_.empty()) {
      // The model is chosen anew for each frame, and the handlers reached through CarryOut use
      // whatever is set here. Null means that the address is not in the list.
      model_ = nullptr;
      for (const SlaveModel& s : slaves_)
        if (s.slave == req[0]) model_ = s.model;
      std::lock_guard<std::mutex> lock(mutex_);
      if (model_ == nullptr) ++counters_.otherSlave;
    }
    if (rc > 0 && model_ != nullptr) {
      Handle(req, rc);
    } else if (rc > 0) {
      // a frame for a slave this line does not simulate
    } else if (rc == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      // A 0 from libmodbus means a frame for another address, while a 0 from the two receivers
      // here means a damaged or incomplete one.
      ++(slaves_.empty() && !mbap ? counters_.otherSlave : counters_.broken);
    } else if (err == EMBBADCRC || err == ETIMEDOUT || err == EMBBADDATA || err == EMBMDATA) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.broken;
      }
      // Damage does not end the serving. The rest of the input is dropped so that the next request
      // is read from its first byte and not from the middle of a broken frame.
      FlushInput();
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      lastError_ = std::string("receive: ") + modbus_strerror(err);
      return false;
    }
  }
}

// libmodbus's receive keeps the frames of its one slave address only, so
// with several slaves the requests are framed here: their length follows
// from the function code (read 3 and write 6: 8 bytes, write 16: 9 plus its
// byte count; any other: until the line is quiet), and the CRC must match.
int MeterServer::ReceiveAnySlave(uint8_t* req, int max) {
  // Reading no more than the expected length leaves the bytes of a following request in the line;
  // 8 is enough to learn the function code and the byte count.
  int n = 0, want = 8;
  for (;;) {
    const ssize_t got = ::read(fd_, req + n, static_cast<size_t>(std::min(want, max) - n));
    if (got < 0 && errno != EINTR && errno != EAGAIN) return -1;
    if (got == 0 && stream_) return -1;  // the connection closed
    if (got > 0) n += static_cast<int>(got);
    if (n >= 2 && req[1] != kReadHolding && req[1] != kWriteSingle && req[1] != kWriteMultiple)
      want = max;
    // Seven bytes precede the data and two of CRC follow: two registers have the byte count 4 and
    // a frame of 13 bytes. A byte count of 255 would give 264, so the reads are capped at max.
    if (n >= 7 && req[1] == kWriteMultiple) want = 9 + req[6];
    if (n >= std::min(want, max)) break;
    pollfd fd = {fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, 20);  // the rest of a frame comes at once
    if (ready < 0 && errno != EINTR) return -1;
    if (ready == 0) {
      // Four bytes are the least that can be a frame: address, function and CRC. Any other frame
      // cut short by the quiet is reported as broken.
      if (want == max && n >= 4) break;  // an unknown function, ended by quiet
      return 0;
    }
    if ((fd.revents & POLLIN) == 0) return -1;
  }
  const uint16_t crc = ModbusCrc16(req, static_cast<size_t>(n - 2));
  if (req[n - 2] != (crc & 0xFF) || req[n - 1] != (crc >> 8)) return 0;
  return n;
}

// Turns a TCP frame into RTU form so that the code behind it needs no second version: a read
// request of 12 bytes with the length field 6 comes out as 8 bytes, the length CarryOut expects.
// Negative means that the connection ended or failed.
int MeterServer::ReceiveMbap(uint8_t* req, int max) {
  // The header, then as many bytes as it announces: the rest of a frame
  // comes within a second however the network splits it.
  uint8_t b[7 + 253];
  int n = 0, want = 7;
  while (n < want) {
    const ssize_t got = ::read(fd_, b + n, static_cast<size_t>(want - n));
    if (got == 0) return -1;
    if (got < 0 && errno != EINTR && errno != EAGAIN) return -1;
    if (got > 0) n += static_cast<int>(got);
    if (n == 7 && want == 7) {
      const int length = Be16(b + 4);
      // The length field counts the unit id and the PDU: 2 is a unit id with a bare function code,
      // 254 a unit id with the longest PDU of 253 bytes.
      if (Be16(b + 2) != 0 || length < 2 || length > 254 || length + 1 > max) {
        // With a header that makes no sense the start of the next frame cannot be found, so
        // everything pending is dropped.
        FlushInput();
        return 0;
      }
      // The unit id is the seventh byte and already read, yet the length field counts it, hence 6
      // and not 7.
      want = 6 + length;
    }
    if (n >= want) break;
    pollfd fd = {fd_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, 1000);
    if (ready < 0 && errno != EINTR) return -1;
    // The second runs afresh after each piece that arrives, so it limits the gaps and not the
    // whole frame.
    if (ready == 0) return 0;
  }
  transaction_ = Be16(b);
  const int length = n - 6;  // the unit id and the PDU
  std::memcpy(req, b + 6, static_cast<size_t>(length));
  // No later step checks this CRC; it fills the two bytes that the length checks of the RTU form
  // count.
  const uint16_t crc = ModbusCrc16(req, static_cast<size_t>(length));
  req[length] = static_cast<uint8_t>(crc & 0xFF);
  req[length + 1] = static_cast<uint8_t>(crc >> 8);
  return length + 2;
}

// Takes address and PDU without a CRC and returns the complete bytes to send. The XOR value is not
// zero, so a damaged CRC differs from the right one in every case.
std::vector<uint8_t> MeterServer::OnWire(const std::vector<uint8_t>& frame, bool badCrc) const {
  if (settings_.protocol == Protocol::Rtu) {
    std::vector<uint8_t> f = frame;
    const uint16_t crc =
        static_cast<uint16_t>(ModbusCrc16(f.data(), f.size()) ^ (badCrc ? 0x5A5A : 0));
    f.push_back(static_cast<uint8_t>(crc & 0xFF));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
  }
  std::vector<uint8_t> f;
  // Not the id of the request itself: Handle may have changed it for the wrong-transaction fault.
  PutBe16(f, answerTransaction_);
  PutBe16(f, badCrc ? 1 : 0);  // a damaged frame: no Modbus protocol id
  PutBe16(f, static_cast<uint16_t>(frame.size()));
  f.insert(f.end(), frame.begin(), frame.end());
  return f;
}

void MeterServer::Write(const std::vector<uint8_t>& bytes) {
  // A connection the master closed is no signal, just a failed send.
  [[maybe_unused]] ssize_t n = stream_ ? ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                       : ::write(fd_, bytes.data(), bytes.size());
}

// Drops what has arrived but was not read. A stream has no terminal queue to flush, so it is read
// empty without waiting.
void MeterServer::FlushInput() {
  if (!stream_) {
    if (ctx_ != nullptr && settings_.protocol == Protocol::Rtu) modbus_flush(ctx_);
    return;
  }
  uint8_t drain[256];
  while (::recv(fd_, drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
}

void MeterServer::StartTcp(int listenFd) {
  if (thread_.joinable()) return;
  thread_ = std::thread([this, listenFd] { ServeTcp(listenFd); });
}

// Serves one connection at a time; further masters wait in the listen queue until the current one
// closes. The listening descriptor is not closed here.
bool MeterServer::ServeTcp(int listenFd) {
  for (;;) {
    short revents = 0;
    if (const Woken w = WaitFor(listenFd, revents); w != Woken::Ready) return w == Woken::Stop;
    const int connection = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // These concern one attempt only, such as a client that left before it was accepted, so the
      // wait goes on.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      lastError_ = std::string("accept: ") + std::strerror(errno);
      return false;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counters_.connections;
    }
    fd_ = connection;
    stream_ = true;
    modbus_set_socket(ctx_, fd_);
    const bool stopped = Serve();
    // Detached before the close, so the context does not hold a number that the system may give to
    // another descriptor.
    modbus_set_socket(ctx_, -1);
    ::close(connection);
    fd_ = -1;
    if (stopped) return true;
  }
}

// Takes the mutex itself, so the caller must not hold it. At most one fault comes out for a
// request.
MeterServer::Fault MeterServer::Draw() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Handle has already counted the current request, so a limit of 10 lets requests 1 to 10 draw a
  // fault and spares the eleventh; 0 means no limit.
  if (settings_.faultRequests != 0 && counters_.requests > settings_.faultRequests)
    return Fault::None;
  const double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  const std::pair<double, Fault> kinds[] = {{faults_.noAnswer, Fault::NoAnswer},
                                            {faults_.crc, Fault::Crc},
                                            {faults_.exception, Fault::Exception},
                                            {faults_.shortFrame, Fault::ShortFrame},
                                            {faults_.wrongSlave, Fault::WrongSlave},
                                            {faults_.wrongEcho, Fault::WrongEcho},
                                            {faults_.duplicate, Fault::Duplicate},
                                            {faults_.late, Fault::Late},
                                            {faults_.noise, Fault::Noise},
                                            {faults_.busy, Fault::Busy},
                                            {faults_.wrongTransaction, Fault::WrongTransaction}};
  // The rates become adjoining intervals: with noanswer=0.05 and crc=0.02, a draw below 0.05 gives
  // no answer, one from 0.05 to below 0.07 a wrong CRC, and one beyond the last edge no fault. A
  // rate of 0 is an empty interval.
  double edge = 0.0;
  for (const auto& [rate, fault] : kinds) {
    edge += rate;
    if (u >= edge) continue;
    // Half the noise comes before the answer.
    if (fault == Fault::Noise && std::bernoulli_distribution(0.5)(rng_))
      return Fault::NoiseThenAnswer;
    return fault;
  }
  return Fault::None;
}

std::vector<uint8_t> MeterServer::NoiseBytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uniform_int_distribution<int> length(3, 12), byte(0, 255), nonAddress(248, 255);
  std::vector<uint8_t> noise(static_cast<size_t>(length(rng_)));
  for (uint8_t& b : noise) b = static_cast<uint8_t>(byte(rng_));
  // Slave addresses end at 247, so a first byte of 248 to 255 cannot pass for the start of a
  // slave's answer.
  noise[0] = static_cast<uint8_t>(nonAddress(rng_));
  return noise;
}

// Sleeps for the whole exchange before the answer is written. At 9600 baud and 10 bits a
// character, a request of 8 bytes and an answer of 9 make 20.5 characters, about 21 ms.
void MeterServer::Pace(size_t requestBytes, size_t answerBytes) const {
  if (!settings_.pace) return;
  const int bits = host::BitsPerCharacter(settings_.dataBits, settings_.parity, settings_.stopBits);
  // The request on the line, the quiet time of 3.5 characters, the answer.
  const double characters = static_cast<double>(requestBytes + answerBytes) + 3.5;
  const double seconds = characters * bits / settings_.baud;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void MeterServer::SendNoise(std::vector<uint8_t> noise, const std::vector<uint8_t>& answer) {
  if (settings_.protocol == Protocol::ModbusTcp) {
    // Not even by chance an MBAP header: a protocol id that is not 0.
    if (noise.size() < 4) noise.resize(4, 0x5A);
    // Bytes 2 and 3 are where the protocol id would stand; setting the top bit keeps it from being
    // 0 whatever was drawn.
    noise[2] |= 0x80;
    noise.insert(noise.end(), answer.begin(), answer.end());
    Write(noise);
    return;
  }
  // The index of the last noise byte, taken before the answer is appended: the loop below may
  // alter only the noise, never the answer.
  const size_t last = noise.size() - 1;
  noise.insert(noise.end(), answer.begin(), answer.end());
  // Not even by chance a frame that ends in a matching CRC (the master
  // would take it for another request's answer, not for noise).
  for (;;) {
    const uint16_t crc = ModbusCrc16(noise.data(), noise.size() - 2);
    if (noise[noise.size() - 2] != (crc & 0xFF) || noise.back() != (crc >> 8)) break;
    // One change is enough: a single altered byte either changes the computed CRC or is itself
    // part of the compared one.
    noise[last] ^= 0x5A;
  }
  Write(noise);
}

void MeterServer::Send(std::vector<uint8_t> frame, bool badCrc) {
  if (stream_ || settings_.protocol != Protocol::Rtu) {
    Write(OnWire(frame, badCrc));
  } else if (badCrc) {
    // libmodbus would add a correct CRC, so the damaged one is appended by hand and the frame
    // written straight to the descriptor.
    const uint16_t crc = static_cast<uint16_t>(ModbusCrc16(frame.data(), frame.size()) ^ 0x5A5A);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    [[maybe_unused]] ssize_t n = ::write(fd_, frame.data(), frame.size());
  } else {
    // libmodbus adds the CRC; the address is the frame's own first byte.
    modbus_send_raw_request(ctx_, frame.data(), static_cast<int>(frame.size()));
  }
}

// Counts the fault drawn for a request, and a refusal by the register map.
void MeterServer::Count(Fault fault, bool refused) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (fault) {
    case Fault::None:
      break;
    case Fault::NoAnswer:
      ++counters_.noAnswer;
      break;
    case Fault::Crc:
      ++counters_.crc;
      break;
    case Fault::Exception:
      ++counters_.exception;
      break;
    case Fault::ShortFrame:
      ++counters_.shortFrame;
      break;
    case Fault::WrongSlave:
      ++counters_.wrongSlave;
      break;
    case Fault::WrongEcho:
      ++counters_.wrongEcho;
      break;
    case Fault::Duplicate:
      ++counters_.duplicate;
      break;
    case Fault::Late:
      ++counters_.late;
      break;
    case Fault::NoiseThenAnswer:
      // Counted twice on purpose of the totals: noise covers both kinds, and this counter tells
      // how many of them had an answer behind.
      ++counters_.noiseThenAnswer;
      [[fallthrough]];
    case Fault::Noise:
      ++counters_.noise;
      break;
    case Fault::Busy:
      ++counters_.busy;
      break;
    case Fault::WrongTransaction:
      ++counters_.wrongTransaction;
      break;
  }
  if (refused) ++counters_.refused;
}

// The read: function 3 of 1-125 registers in the map.
void MeterServer::ReadHolding(const uint8_t* req, Answer& a) {
  const uint16_t start = Be16(req + 2), count = Be16(req + 4);
  std::vector<uint16_t> words;
  // At 125 registers the byte count is 250, which still fits the single byte it has in the answer.
  if (count < 1 || count > 125) {
    a.refusal = kIllegalValue;
  } else if (!model_->Read(start, count, words)) {
    a.refusal = kIllegalAddress;
  } else {
    // The address is in the frame already, so the register data starts at index 3; Falsify and
    // Transmit depend on that layout.
    a.isRead = true;
    a.frame.push_back(kReadHolding);
    a.frame.push_back(static_cast<uint8_t>(2 * count));
    for (uint16_t w : words) PutBe16(a.frame, w);
  }
}

void MeterServer::WriteSingle(const uint8_t* req, Answer& a) {
  const uint16_t address = Be16(req + 2), value = Be16(req + 4);
  if (!model_->Write(address, &value, 1)) {
    a.refusal = kIllegalAddress;
  } else {
    a.isWrite = true;
    a.frame.push_back(kWriteSingle);
    PutBe16(a.frame, address);
    PutBe16(a.frame, value);
  }
}

// Function 16 of 1-123 registers, its byte count matching the count and the frame.
void MeterServer::WriteMultiple(const uint8_t* req, int length, Answer& a) {
  const uint16_t start = Be16(req + 2), count = Be16(req + 4);
  const uint8_t bytes = req[6];
  // Two registers need the byte count 4 and a request of 13 bytes with its CRC. The check comes
  // before the values are read, so the loop below stays inside the frame.
  if (count < 1 || count > 123 || bytes != 2 * count || length != 9 + bytes) {
    a.refusal = kIllegalValue;
    return;
  }
  std::vector<uint16_t> values(count);
  for (uint16_t i = 0; i < count; ++i) values[i] = Be16(req + 7 + 2 * i);
  // The model writes all of the registers or none, so a refusal leaves no partial change behind.
  if (!model_->Write(start, values.data(), count)) {
    a.refusal = kIllegalAddress;
  } else {
    a.isWrite = true;
    a.frame.push_back(kWriteMultiple);
    PutBe16(a.frame, start);
    PutBe16(a.frame, count);
  }
}

// The length includes the CRC. The answer frame starts with the address and the handlers append
// the rest without a CRC; after a refusal it holds the address alone until Falsify builds the
// exception.
MeterServer::Answer MeterServer::CarryOut(const uint8_t* req, int length) {
  const uint8_t function = req[1];
  Answer a;
  a.frame = {req[0]};
  if (function == kReadHolding && length == 8) {
    ReadHolding(req, a);
  } else if (function == kWriteSingle && length == 8) {
    WriteSingle(req, a);
  } else if (function == kWriteMultiple && length >= 9) {
    WriteMultiple(req, length, a);
  } else {
    // A known function with the wrong length is an illegal value; only an unknown function code is
    // an illegal function.
    a.refusal = function == kReadHolding || function == kWriteSingle || function == kWriteMultiple
                    ? kIllegalValue
                    : kIllegalFunction;
  }
  return a;
}

// Turns the answer into the one the fault makes of it: an exception answer
// (also for a refusal), a read one register short, another echo, another
// slave's address.
void MeterServer::Falsify(Fault fault, uint8_t slave, uint8_t function, Answer& a) const {
  // Comes first because an exception replaces the whole frame. For a drawn fault the request has
  // been carried out all the same, so a write answered with an exception has still changed the
  // registers.
  if (fault == Fault::Exception || fault == Fault::Busy || a.refusal != 0) {
    const uint8_t code = fault == Fault::Exception ? static_cast<uint8_t>(settings_.exceptionCode)
                         : fault == Fault::Busy    ? kSlaveBusy
                                                   : a.refusal;
    a.frame = {slave, static_cast<uint8_t>(function | 0x80), code};
  } else if (fault == Fault::ShortFrame) {
    // Two registers, 7 bytes with the byte count 4, become 5 bytes with the byte count 2. The
    // frame stays consistent and gets a valid CRC, so only a comparison with the requested count
    // reveals it.
    a.frame.resize(a.frame.size() - 2);
    a.frame[2] = static_cast<uint8_t>(a.frame[2] - 2);
  } else if (fault == Fault::WrongEcho) {
    // Function 6 echoes the value, function 16 the count: both in bytes 4-5.
    const uint16_t echoed = static_cast<uint16_t>(Be16(&a.frame[4]) + 1);
    a.frame[4] = static_cast<uint8_t>(echoed >> 8);
    a.frame[5] = static_cast<uint8_t>(echoed);
  }
  // Stays within 1 to 247 and differs from the real address: 1 becomes 2, and 247 becomes 1. Done
  // last, so it marks exception answers too.
  if (fault == Fault::WrongSlave) a.frame[0] = static_cast<uint8_t>(slave % 247 + 1);
}

// Sends the answer as the fault has it: late, twice, after noise, not at
// all for noise alone, or once (with a wrong CRC for Fault::Crc).
void MeterServer::Transmit(Fault fault, const Answer& a, int requestLength) {
  // A copy nobody may take: the read answer's registers inverted.
  auto poisoned = [&] {
    std::vector<uint8_t> copy = a.frame;
    // Exception answers and write echoes hold no register data and are copied unchanged.
    if (a.isRead && fault != Fault::Exception && fault != Fault::Busy && a.refusal == 0)
      for (size_t i = 3; i < copy.size(); ++i) copy[i] = static_cast<uint8_t>(~copy[i]);
    return copy;
  };
  const bool noisy = fault == Fault::Noise || fault == Fault::NoiseThenAnswer;
  std::vector<uint8_t> noise = noisy ? NoiseBytes() : std::vector<uint8_t>{};
  const std::vector<uint8_t> answer =
      fault == Fault::NoiseThenAnswer ? OnWire(poisoned(), false) : std::vector<uint8_t>{};
  // The 2 is for the CRC that the frame still lacks; noise and the answer behind it are complete
  // already.
  Pace(static_cast<size_t>(requestLength),
       noisy ? noise.size() + answer.size() : a.frame.size() + 2);
  if (fault == Fault::Late) {
    std::vector<uint8_t> late = poisoned();
    // The wake pipe serves as a sleep that a stop can cut short. Its byte is not read here, so
    // WaitFor still finds it and ends the loop.
    pollfd wake = {wake_[0], POLLIN, 0};
    ::poll(&wake, 1, settings_.lateMs);
    Send(std::move(late), false);
    // Busy until now: what the master sent meanwhile was not heard (the
    // input only: the answer just written must stay on its way).
    if (stream_)
      FlushInput();
    else
      ::tcflush(fd_, TCIFLUSH);
  } else if (fault == Fault::Duplicate) {
    // Both copies in one write: back to back on the line, as a meter sends them.
    std::vector<uint8_t> both = OnWire(a.frame, false);
    // Framed with a valid CRC of its own, so a master that takes the second copy shows it by its
    // inverted registers.
    const std::vector<uint8_t> copy = OnWire(poisoned(), false);
    both.insert(both.end(), copy.begin(), copy.end());
    Write(both);
  } else if (fault == Fault::WrongTransaction) {
    Send(poisoned(), false);
  } else if (noisy) {
    SendNoise(std::move(noise), answer);
  } else {
    Send(a.frame, fault == Fault::Crc);
  }
}

void MeterServer::Handle(const uint8_t* req, int length) {
  const uint8_t slave = req[0];
  const bool broadcast = slave == 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.requests;
    // A silent meter counts the request but does not carry it out, so neither writes nor new
    // rounds happen meanwhile.
    if (silent_.load()) {
      ++counters_.silent;
      return;
    }
  }
  // The lock above is released by now, as Draw takes the same mutex.
  Fault fault = broadcast ? Fault::None : Draw();
  // Carried out whatever the fault: a write that gets no answer has still been done, and a read
  // from register 256 has still begun a round.
  Answer a = CarryOut(req, length);
  if (broadcast) return;  // broadcasts are carried out, never answered

  // A fault that does not fit the answer is dropped and not drawn again, so such kinds occur less
  // often than their rate when other requests are mixed in.
  if (fault == Fault::ShortFrame && !a.isRead) fault = Fault::None;
  if (fault == Fault::WrongTransaction && settings_.protocol != Protocol::ModbusTcp)
    fault = Fault::None;
  // Another transaction id, far from the ones a master uses next.
  answerTransaction_ = fault == Fault::WrongTransaction
                           ? static_cast<uint16_t>(transaction_ ^ 0x8000)
                           : transaction_;
  if (fault == Fault::WrongEcho && !a.isWrite) fault = Fault::None;
  // After the changes above, so only faults that take place are counted. A refusal hidden by a
  // drawn exception or busy answer is counted as that fault alone.
  Count(fault, a.refusal != 0 && fault != Fault::Exception && fault != Fault::Busy);
  if (fault == Fault::NoAnswer) return;
  Falsify(fault, slave, req[1], a);
  Transmit(fault, a, length);
  if (fault == Fault::Noise) return;  // noise is no answer
  std::lock_guard<std::mutex> lock(mutex_);
  // Includes falsified and late answers; requests left without an answer or given noise alone have
  // returned before.
  ++counters_.answered;
}

}  // namespace korvane::sim
