// The simulated meter as a Modbus RTU slave on libmodbus: it answers reads
// (function 3) and writes (functions 6 and 16) from a MeterModel, can emulate
// the time the bytes take on the line, and injects faults at given rates
// from a seeded generator, so a run can be repeated.
#pragma once

#include "tools/sim/meter_model.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

struct _modbus;

namespace korvane::sim {

// Share of requests (0 to 1) that get each fault; at most one per request.
struct FaultRates {
  double noAnswer = 0;    // the request is not answered
  double crc = 0;         // the answer's CRC is wrong
  double exception = 0;   // an exception answer (ServerSettings::exceptionCode)
  double shortFrame = 0;  // a read answer one register short (byte count to match)
  double wrongSlave = 0;  // the answer comes from another slave address
  double wrongEcho = 0;   // a write answer echoes another value (or count)
  // The answer, then a second copy of it right after. The copy's registers
  // are inverted, so a master that takes it for another request's answer
  // publishes something the register image does not hold.
  double duplicate = 0;
  // The answer only after ServerSettings::lateMs, like a meter that is busy:
  // requests that come meanwhile are not heard. Its registers are inverted
  // (it answers a request the master has given up).
  double late = 0;
  // Bytes that form no frame (a noisy line): half of them instead of the
  // answer, half right before it. An answer after noise is no answer, its
  // frame being broken: its registers are inverted.
  double noise = 0;
  double busy = 0;  // exception 6, slave device busy
  // Modbus TCP only: the answer under another transaction id than its
  // request's (a gateway that mixes its requests up). Its registers are
  // inverted. On RTU there is no transaction id, and no such fault.
  double wrongTransaction = 0;
};

// "noanswer=0.1,crc=0.05,exception=0.02,short=0.02,slave=0.01,echo=0.01,
// duplicate=0.01,late=0.01,noise=0.01,busy=0.01,tid=0.01".
// On failure returns false and says why in `error`.
bool ParseFaults(const std::string& text, FaultRates& rates, std::string& error);
// "noanswer, crc, exception, short, slave, echo, duplicate, late, noise, busy, tid"
const char* FaultKindNames();
// The help text of a --faults option: an example and the kinds.
const char* FaultRatesHelp();

// How the frames are carried: RTU (on a serial line, a pseudo-terminal or
// a raw TCP stream), or Modbus TCP's MBAP frames (on a TCP connection),
// where the unit id is the slave address and a CRC fault is a header no
// master may take (another protocol id).
enum class Protocol { Rtu, ModbusTcp };

struct ServerSettings {
  Protocol protocol = Protocol::Rtu;
  int slave = 1;
  int baud = 9600;
  char parity = 'N';
  int dataBits = 8;
  int stopBits = 1;
  bool pace = false;  // hold each answer for the bytes' time on the line
  FaultRates faults;
  uint64_t faultRequests = 0;  // faults only in the first N requests (0: in all)
  uint32_t seed = 1;
  int exceptionCode = 4;  // slave device failure
  int lateMs = 150;       // delay of a late answer
};

struct ServerCounters {
  uint64_t requests = 0;    // whole frames for this slave
  uint64_t answered = 0;    // answers sent, faulty ones included
  uint64_t otherSlave = 0;  // frames for another slave, ignored
  uint64_t broken = 0;      // frames that did not arrive whole
  uint64_t refused = 0;     // exception answers from the register map itself
  uint64_t silent = 0;      // requests left unanswered while silent
  // Injected faults, by kind; noiseThenAnswer of the noise came before an answer.
  uint64_t noAnswer = 0, crc = 0, exception = 0, shortFrame = 0, wrongSlave = 0, wrongEcho = 0,
           duplicate = 0, late = 0, noise = 0, noiseThenAnswer = 0, busy = 0, wrongTransaction = 0;
  uint64_t connections = 0;  // TCP connections served (ServeTcp)
};

// One simulated meter of a line: its slave address and its values.
struct SlaveModel {
  int slave = 1;
  MeterModel* model = nullptr;
};

class MeterServer {
 public:
  // Several meters on one line, each answering at its own slave address
  // (settings.slave is ignored); serves on a descriptor that stays its
  // owner's.
  MeterServer(std::vector<SlaveModel> slaves, ServerSettings settings, int fd);
  // Serves on a descriptor that stays its owner's (a pseudo-terminal master).
  MeterServer(MeterModel& model, ServerSettings settings, int fd);
  // Opens a serial device and serves on it; throws std::runtime_error.
  MeterServer(MeterModel& model, ServerSettings settings, const std::string& device);
  ~MeterServer();
  MeterServer(const MeterServer&) = delete;
  MeterServer& operator=(const MeterServer&) = delete;

  // Serves on the calling thread until RequestStop(). Returns false when the
  // line failed (the reason in lastError()).
  bool Serve();
  // Serves the connections of a listening TCP socket (that stays its
  // owner's), one at a time, each until it closes, until RequestStop();
  // the meters, faults and counters go on from one connection to the next.
  // Returns false when the socket failed.
  bool ServeTcp(int listenFd);
  // Serves on a thread of its own; Stop() ends it.
  void Start();
  void StartTcp(int listenFd);
  void Stop();
  // Ends Serve(); safe to call from a signal handler.
  void RequestStop();

  // While silent, no request is answered. Both are safe from a signal handler.
  void SetSilent(bool silent) { silent_.store(silent); }
  void ToggleSilent() { silent_.store(!silent_.load()); }
  bool Silent() const { return silent_.load(); }

  void SetFaults(const FaultRates& faults);
  ServerCounters Counters() const;
  std::string lastError() const;

  const ServerSettings& settings() const { return settings_; }

 private:
  // Waits until `fd` is readable (its poll events in `revents`) or a stop
  // is asked; Failed with lastError() set when poll fails.
  enum class Woken { Ready, Stop, Failed };
  Woken WaitFor(int fd, short& revents);

  enum class Fault {
    None,
    NoAnswer,
    Crc,
    Exception,
    ShortFrame,
    WrongSlave,
    WrongEcho,
    Duplicate,
    Late,
    Noise,            // noise instead of the answer
    NoiseThenAnswer,  // noise, then the answer
    Busy,
    WrongTransaction
  };

  // What the register map makes of a request: the answer without its CRC,
  // or the exception code that refuses the request.
  struct Answer {
    std::vector<uint8_t> frame;
    uint8_t refusal = 0;
    bool isRead = false, isWrite = false;
  };

  void Init();
  // One request: carried out on the model, answered as the drawn fault has it.
  void Handle(const uint8_t* req, int length);
  Answer CarryOut(const uint8_t* req, int length);
  void ReadHolding(const uint8_t* req, Answer& a);
  void WriteSingle(const uint8_t* req, Answer& a);
  void WriteMultiple(const uint8_t* req, int length, Answer& a);
  void Falsify(Fault fault, uint8_t slave, uint8_t function, Answer& a) const;
  void Transmit(Fault fault, const Answer& a, int requestLength);
  void Count(Fault fault, bool refused);
  // A whole request frame for any of slaves_ (several slaves): its length,
  // 0 for a broken frame, -1 when the line failed.
  int ReceiveAnySlave(uint8_t* req, int max);
  // A whole MBAP request, as the RTU frame of its unit id and PDU (with a
  // CRC, so the rest goes as on RTU); its transaction id kept for the
  // answer. 0 for a broken frame, -1 when the connection failed or closed.
  int ReceiveMbap(uint8_t* req, int max);
  // The frame (without CRC) as it goes on the wire: with its CRC (a wrong
  // one for badCrc) on RTU, after its MBAP header on Modbus TCP.
  std::vector<uint8_t> OnWire(const std::vector<uint8_t>& frame, bool badCrc) const;
  void Write(const std::vector<uint8_t>& bytes);
  // Throws away what the master sent meanwhile.
  void FlushInput();
  Fault Draw();
  // 3-12 bytes that start no frame: the first is no slave address.
  std::vector<uint8_t> NoiseBytes();
  void Send(std::vector<uint8_t> frame, bool badCrc);
  // The noise, then `answer` (a whole frame, or nothing), in one write.
  void SendNoise(std::vector<uint8_t> noise, const std::vector<uint8_t>& answer);
  void Pace(size_t requestBytes, size_t answerBytes) const;

  MeterModel* model_;               // the model of the slave whose request is handled
  std::vector<SlaveModel> slaves_;  // several slaves on the line; empty for one
  ServerSettings settings_;
  _modbus* ctx_ = nullptr;
  bool ownsPort_ = false;
  int fd_ = -1;
  bool stream_ = false;             // serving a TCP connection
  uint16_t transaction_ = 0;        // Modbus TCP: the request's transaction id
  uint16_t answerTransaction_ = 0;  // and the answer's
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> silent_{false};
  mutable std::mutex mutex_;  // faults, counters, error
  FaultRates faults_;
  std::mt19937 rng_;
  ServerCounters counters_;
  std::string lastError_;
};

}  // namespace korvane::sim
