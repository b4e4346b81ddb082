// korvane-host against a hostile meter: answers twice, late, dribbled,
// exceptions of every code, byte counts off, noise and write echoes that
// answer another request. In every case each block of every published
// record must hold the answer to its own request (the serial number the
// meter writes into every register), and the fault must be counted as what
// it was on the line.
#include "acquisition/register_map.h"
#include "tests/tools/child_process.h"
#include "tests/tools/hostile_meter.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>

namespace korvane::test {
namespace {

using Kind = HostileFault::Kind;

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Every block of every record is the answer to its own request, and the
// fifteen requests of a record are consecutive ones (a completed round has
// no failed exchange in between).
void ExpectEveryBlockAnswersItsOwnRequest(const std::vector<Json::Value>& publishes,
                                          const std::vector<HostileRequest>& log) {
  for (const Json::Value& p : publishes) {
    const std::vector<uint8_t> record = FromHex(p["record"].asString());
    ASSERT_EQ(record.size(), sizeof(KORVANE_Data_t));
    uint32_t previous = 0;
    for (const RegisterBlock& b : kRegisterBlocks) {
      SCOPED_TRACE("block " + std::to_string(b.start) + "/" + std::to_string(b.count));
      uint16_t serial = 0;
      std::memcpy(&serial, record.data() + b.offset, 2);
      for (uint16_t i = 1; i < b.count; ++i) {
        uint16_t w = 0;
        std::memcpy(&w, record.data() + b.offset + 2 * i, 2);
        ASSERT_EQ(w, serial) << "a block made of two answers";
      }
      ASSERT_GE(serial, 1);
      ASSERT_LE(serial, log.size());
      const HostileRequest& r = log[serial - 1u];
      EXPECT_EQ(r.function, 0x03);
      EXPECT_EQ(r.start, b.start) << "the block holds the answer to request " << serial;
      EXPECT_EQ(r.count, b.count) << "the block holds the answer to request " << serial;
      if (previous != 0) {
        EXPECT_EQ(serial, previous + 1);
      }
      previous = serial;
    }
  }
}

struct Expected {
  uint64_t timeouts = 0, crc = 0, wrongLength = 0, noise = 0, mismatch = 0;
  int exception = -1;  // the code counted, -1: none
  bool late = false;   // bytes came after the failed exchange was given up
  bool stray = false;  // input waited before a request
};

struct Case {
  const char* name;
  uint32_t serial;  // the request that gets the fault
  HostileFault fault;
  Expected counted;
  const char* detail;  // in the error event
};

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      // 438/1 answered twice: the copy must not become 439/1's answer.
      {"duplicate answer",
       14,
       {Kind::Duplicate, 0, 0},
       Expected{0, 0, 0, 0, 0, -1, false, true},
       nullptr},
      {"late answer, busy meter",
       1,
       {Kind::LateBusy, 200, 0},
       Expected{1, 0, 0, 0, 0, -1, true, false},
       "came after the exchange was given up"},
      {"late answer, queuing meter",
       1,
       {Kind::LateQueue, 200, 0},
       Expected{1, 0, 0, 0, 0, -1, true, false},
       "came after the exchange was given up"},
      {"dribbling answer",
       2,
       {Kind::Dribble, 40, 0},
       Expected{1, 0, 0, 0, 0, -1, true, false},
       "incomplete at the exchange deadline"},
      {"byte count 2 too large",
       5,
       {Kind::ByteCountOff, 0, 2},
       Expected{0, 0, 1, 0, 0, -1, false, false},
       "byte count 14 for 6 registers"},
      {"byte count 255, more than a frame holds",
       1,
       {Kind::ByteCountOff, 0, 87},
       Expected{0, 0, 1, 0, 0, -1, false, false},
       "byte count 255 for 84 registers"},
      {"noise",
       2,
       {Kind::Noise, 400, 0},
       Expected{0, 0, 0, 1, 0, -1, true, false},
       "no Modbus frame"},
  };
  for (int code = 0; code <= 12; ++code) {
    const bool valid = code >= 1 && code <= 11 && code != 9;
    static std::vector<std::string> texts(13);
    texts[static_cast<size_t>(code)] = valid ? "exception " + std::to_string(code) + " ("
                                             : "invalid exception code " + std::to_string(code);
    static std::vector<std::string> names(13);
    names[static_cast<size_t>(code)] = "exception " + std::to_string(code);
    cases.push_back({names[static_cast<size_t>(code)].c_str(),
                     2,
                     {Kind::Exception, 0, code},
                     Expected{0, 0, 0, 0, 0, code, false, false},
                     texts[static_cast<size_t>(code)].c_str()});
  }
  return cases;
}

class LineFaults : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Host(const HostileMeter& meter, std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", meter.path(), "--baud", "9600", "--interval", "0",
                               "--timeout", "150", "--events", "/dev/fd/3"});
    return std::make_unique<ChildProcess>(BuiltProgram("korvane-host"), args, true);
  }
  static void ExpectCounted(const Json::Value& s, const Expected& e) {
    EXPECT_EQ(s["timeouts"].asUInt64(), e.timeouts);
    EXPECT_EQ(s["crc"].asUInt64(), e.crc);
    EXPECT_EQ(s["wrong_length"].asUInt64(), e.wrongLength);
    EXPECT_EQ(s["noise"].asUInt64(), e.noise);
    EXPECT_EQ(s["mismatch"].asUInt64(), e.mismatch);
    EXPECT_EQ(s["port"].asUInt64(), 0u) << "no fault of the line is a port failure";
    if (e.exception < 0) {
      EXPECT_EQ(s["exceptions"].size(), 0u);
    } else {
      EXPECT_EQ(s["exceptions"].size(), 1u);
      EXPECT_EQ(s["exceptions"][std::to_string(e.exception)].asUInt64(), 1u);
    }
    EXPECT_EQ(s["late_answers"].asUInt64() > 0, e.late);
    EXPECT_EQ(s["stray_inputs"].asUInt64() > 0, e.stray);
    EXPECT_EQ(s["discarded_bytes"].asUInt64() > 0, e.late || e.stray);
  }
  // One case of the table; its assertions end only that case. The faulty
  // exchange is not tried again: one fault, one failed exchange.
  void Run(const Case& c, std::vector<std::string> args = {}) {
    HostileMeter meter({{c.serial, c.fault}});
    args.insert(args.begin(), {"--rounds", "3", "--retries", "0"});
    auto host = Host(meter, args);
    const auto stats = host->WaitFor("stats");
    ASSERT_TRUE(stats);
    host->Drain();
    EXPECT_EQ(host->Wait(), 0) << host->Stderr();
    const std::vector<HostileRequest> log = meter.Requests();
    const auto publishes = host->EventsNamed("publish");
    ExpectEveryBlockAnswersItsOwnRequest(publishes, log);
    const Expected& e = c.counted;
    const bool failed =
        e.exception >= 0 || e.timeouts + e.crc + e.wrongLength + e.noise + e.mismatch > 0;
    // The round with the fault is abandoned, the others complete.
    EXPECT_EQ((*stats)["rounds_completed"].asUInt64(), failed ? 2u : 3u);
    EXPECT_EQ(publishes.size(), failed ? 2u : 3u);
    ExpectCounted(*stats, e);
    const auto errors = host->EventsNamed("error");
    ASSERT_EQ(errors.size(), failed ? 1u : 0u);
    if (!failed) return;
    EXPECT_EQ(errors[0]["start"].asInt(), log[c.serial - 1].start)
        << "the error names the request that failed";
    if (c.detail) {
      EXPECT_NE(errors[0]["detail"].asString().find(c.detail), std::string::npos)
          << errors[0]["detail"].asString();
    }
  }
};

TEST_F(LineFaults, NoBlockEverHoldsAnotherRequestsAnswerAndEachFaultIsNamed) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Run(c);
  }
}

// A short pause is one wait on the line alone, which the copy ends early;
// a long one also watches the stop. Either way the copy is discarded.
TEST_F(LineFaults, AnAnswerGivenTwiceIsDiscardedWhateverThePause) {
  const Case duplicate = Cases()[0];
  for (const char* pause : {"1", "40"}) {
    SCOPED_TRACE(std::string("--pause ") + pause);
    Run(duplicate, {"--pause", pause});
  }
}

TEST_F(LineFaults, AWriteEchoOfAnotherRequestIsNeverConfirmed) {
  const struct {
    const char* name;
    Kind kind;
    const char* detail;
  } cases[] = {
      {"echo of the next register", Kind::EchoRegister, "the echo names register 41 = 1234"},
      {"echo of another value", Kind::EchoValue, "the echo names register 40 = 1235"},
      {"answer with another function", Kind::EchoFunction, "an answer with function 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The write follows the first round's fifteen reads.
    HostileMeter meter({{16, {c.kind, 0, 0}}});
    auto host = Host(meter, {"--rounds", "2", "--write", "40=1234"});
    const auto write = host->WaitFor("write");
    ASSERT_TRUE(write);
    const auto stats = host->WaitFor("stats");
    ASSERT_TRUE(stats);
    host->Drain();
    EXPECT_EQ(host->Wait(), 3) << host->Stderr();
    EXPECT_NE((*write)["status"].asInt(), 1);
    const std::vector<HostileRequest> log = meter.Requests();
    ASSERT_GE(log.size(), 16u);
    EXPECT_EQ(log[15].function, 0x06);
    ExpectEveryBlockAnswersItsOwnRequest(host->EventsNamed("publish"), log);
    ExpectCounted(*stats, Expected{0, 0, 0, 0, 1, -1, false, false});
    const auto errors = host->EventsNamed("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["kind"].asString(), "mismatch");
    EXPECT_NE(errors[0]["detail"].asString().find(c.detail), std::string::npos)
        << errors[0]["detail"].asString();
  }
}

TEST_F(LineFaults, StopInTheMiddleOfADribblingAnswerEndsTheRunWhole) {
  TempDir dir;
  // Round 2's first answer dribbles; with a 20 s timeout it would hold the
  // exchange for about 7 s.
  HostileMeter meter({{16, {Kind::Dribble, 40, 0}}});
  const std::string events = dir.File("events.jsonl");
  auto host = std::make_unique<ChildProcess>(
      BuiltProgram("korvane-host"),
      std::vector<std::string>{"--port", meter.path(), "--interval", "0", "--timeout", "20000",
                               "--events", events, "--history", dir.File("h.db")});
  ASSERT_TRUE(meter.WaitForRequests(16, std::chrono::seconds(30)));
  host->Signal(SIGINT);
  EXPECT_EQ(host->Wait(std::chrono::seconds(3)), 0) << "the stop waited for the exchange";
  std::ifstream in(events);
  std::vector<Json::Value> lines;
  for (std::string line; std::getline(in, line);) {
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream text(line);
    ASSERT_TRUE(Json::parseFromStream(b, text, &v, &errors)) << line;
    lines.push_back(v);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"].asString(), "stats");
  EXPECT_EQ(lines.back()["rounds_completed"].asUInt64(), 1u);
  EXPECT_EQ(lines.back()["history_saved"].asUInt64(), 1u);
}

}  // namespace
}  // namespace korvane::test
