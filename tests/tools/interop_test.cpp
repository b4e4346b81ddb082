// Against programs no one here wrote: mbpoll reads the simulated meter and
// sees what korvane-host decodes; korvane-host polls a pymodbus RTU server
// and publishes the server's register image.
#include "acquisition/record.h"
#include "acquisition/register_map.h"
#include "tests/tools/child_process.h"
#include "tools/sim/pty.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

namespace korvane::test {
namespace {

// Starts real programs as child processes and compares two independent accounts of the same
// registers. In the first test mbpoll and korvane-host read one simulated meter in turn, and
// mbpoll's text is matched with the bytes of the host's record. In the other two a Python server
// embedded below sits on one end of a PtyCable and korvane-host on the other, and the record is
// matched with the image the test generated. Each test waits for the serving program's first
// output line before a client opens the port. Records arrive as hex text in the host's publish
// events and are expected to be 1051 bytes long.
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kMbpoll[] = "/usr/bin/mbpoll";

// Takes two digits at a time, so "01ff" gives {0x01, 0xff}. A last unpaired digit is dropped and
// empty text gives no bytes; writing the bound as i + 1 < size keeps the unsigned arithmetic from
// wrapping on empty text.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The first record korvane-host publishes from the meter at `port`.
std::vector<uint8_t> PublishedRecord(const std::string& port) {
  ChildProcess host(
      BuiltProgram("korvane-host"),
      {"--port", port, "--interval", "0.05", "--timeout", "500", "--events", "/dev/fd/3"}, true);
  const auto publish = host.WaitFor("publish");
  host.Signal(SIGTERM);
  host.Drain();
  // EXPECT rather than ASSERT, because gtest's fatal checks return void and this function returns
  // a value.
  EXPECT_EQ(host.Wait(), 0) << host.Stderr();
  // Without a publish event the result is empty, which the callers' size check of 1051 turns into
  // the test failure.
  if (!publish) return {};
  return FromHex((*publish)["record"].asString());
}

// mbpoll's "[reference]: value" lines.
std::map<int, std::string> Mbpoll(const std::string& port, const std::string& type, int start,
                                  int count) {
  // -0 makes mbpoll count references from 0, so `start` is the register address as it goes on the
  // line; -1 polls once and exits, which Wait depends on; -B takes the high word of a 32-bit value
  // first. For the float and int types `count` is a number of values, each two registers wide, so
  // 26 floats from 256 cover registers 256 to 307.
  ChildProcess mbpoll(
      kMbpoll, {"-m", "rtu", "-b", "9600", "-P", "none", "-a", "1", "-0", "-1", "-B", "-t", type,
                "-r", std::to_string(start), "-c", std::to_string(count), port});
  EXPECT_EQ(mbpoll.Wait(), 0) << mbpoll.Stdout() << mbpoll.Stderr();
  std::map<int, std::string> values;
  std::istringstream lines(mbpoll.Stdout());
  for (std::string line; std::getline(lines, line);) {
    // Skips mbpoll's banner and other text; "[0]:" with its four characters is the shortest line
    // that can carry a reference.
    if (line.size() < 4 || line[0] != '[') continue;
    const size_t close = line.find("]:");
    if (close == std::string::npos) continue;
    std::string value = line.substr(close + 2);
    // If only blanks follow the colon, find_first_not_of gives npos and the erase leaves an empty
    // value.
    value.erase(0, value.find_first_not_of(" \t"));
    values[std::stoi(line.substr(1, close - 1))] = value;
  }
  return values;
}

// The meter is read five times in succession, four times by mbpoll and once by korvane-host, so
// the comparison holds only while its values stay the same between reads; hence --hold.
TEST(Interop, MbpollReadsWhatTheRunnerDecodes) {
  ASSERT_EQ(::access(kMbpoll, X_OK), 0) << "mbpoll is missing; scripts/bootstrap installs it";
  TempDir dir;
  const std::string link = dir.File("ttyMeter");
  ChildProcess meter(BuiltProgram("korvane-meter-sim"), {"--pty", link, "--hold"});
  ASSERT_TRUE(meter.NextStdoutLine()) << meter.Stderr();

  // The first read covers registers 256 to 339 as raw words. The next three cover the same span by
  // type: 26 floats up to 307, 8 integers from 308 to 323 and 8 floats from 324 to 339.
  const std::map<int, std::string> words = Mbpoll(link, "4:hex", 256, 84);
  const std::map<int, std::string> floats = Mbpoll(link, "4:float", 256, 26);
  const std::map<int, std::string> energies = Mbpoll(link, "4:int", 308, 8);
  const std::map<int, std::string> supplement = Mbpoll(link, "4:float", 324, 8);
  const std::vector<uint8_t> record = PublishedRecord(link);
  ASSERT_EQ(record.size(), 1051u);

  ASSERT_EQ(words.size(), 84u);
  // Register 256 lies at byte 4 of the record and each register takes two bytes, so register 308
  // is at 4 + 2 * 52 = 108, the offset the integer check below starts from.
  for (int i = 0; i < 84; ++i) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%04X",
                  LoadU16(record.data(), 4 + 2 * static_cast<size_t>(i)));
    EXPECT_EQ(words.at(256 + i), hex) << "register " << 256 + i;
  }
  ASSERT_EQ(floats.size(), 26u);
  for (int k = 0; k < 26; ++k) {
    const float decoded = LoadWordPairFloat(record.data(), 4 + 4 * static_cast<size_t>(k));
    // mbpoll prints decimal text, so an exact match cannot be expected. The margin grows with the
    // value, about 0.0023 at 230, and the fixed 1e-6 leaves some room when the value is zero.
    EXPECT_NEAR(std::stod(floats.at(256 + 2 * k)), decoded, 1e-5 * std::fabs(decoded) + 1e-6) << k;
  }
  ASSERT_EQ(energies.size(), 8u);
  for (int k = 0; k < 8; ++k)
    EXPECT_EQ(std::stol(energies.at(308 + 2 * k)),
              LoadWordPairInt(record.data(), 108 + 4 * static_cast<size_t>(k)));
  ASSERT_EQ(supplement.size(), 8u);
  for (int k = 0; k < 8; ++k) {
    const float decoded = LoadWordPairFloat(record.data(), 140 + 4 * static_cast<size_t>(k));
    EXPECT_NEAR(std::stod(supplement.at(324 + 2 * k)), decoded, 1e-5 * std::fabs(decoded) + 1e-6)
        << k;
  }

  meter.Signal(SIGTERM);
  EXPECT_EQ(meter.Wait(), 0) << meter.Stderr();
}

// Two pseudo-terminals joined back to back, like a null-modem cable: what
// one side's program writes, the other side's program reads.
class PtyCable {
 public:
  // The pipe is made before the thread starts, since Relay polls its read end from the first pass.
  // A failed pipe throws while there is still no thread to join.
  PtyCable() {
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe failed");
    relay_ = std::thread([this] { Relay(); });
  }
  // Relay blocks in poll without a time limit, so a byte in the pipe is what wakes it. The join
  // comes before any close, and the two pseudo-terminals are destroyed only after this body, so
  // the thread never uses a closed descriptor.
  ~PtyCable() {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_[1], &b, 1);
    relay_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  sim::Pty a, b;

 private:
  void Relay() {
    char buffer[512];
    for (;;) {
      pollfd fds[3] = {{a.master(), POLLIN, 0}, {b.master(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) return;
      // The two masters hold places 0 and 1 of fds, so 1 - i is the opposite end: what is read
      // from a goes to b, and the reverse.
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) continue;
        [[maybe_unused]] const ssize_t written =
            ::write(fds[1 - i].fd, buffer, static_cast<size_t>(n));
      }
    }
  }
  int stop_[2];
  std::thread relay_;
};

// Arguments are the port and a JSON file with the register values. zero_mode makes the address in
// a request the index into the image, without pymodbus's usual shift by one, and single=True
// serves this one image whatever slave address is asked. The flush matters because Python buffers
// output to a pipe, and the test waits for "ready".
constexpr char kPymodbusServer[] = R"(
import asyncio, json, sys
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusSerialServer
from pymodbus.transaction import ModbusRtuFramer

async def main():
    image = json.load(open(sys.argv[2]))
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, image), zero_mode=True)
    server = ModbusSerialServer(ModbusServerContext(slaves=store, single=True),
                                framer=ModbusRtuFramer, port=sys.argv[1], baudrate=9600)
    await server.start()
    print("ready", flush=True)
    await server.serve_forever()

asyncio.run(main())
)";

TEST(Interop, RunnerPublishesTheImageOfAPymodbusServer) {
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pymodbus.server.async_io' 2>/dev/null"), 0)
      << "python3-pymodbus is missing; scripts/bootstrap installs it";
  TempDir dir;
  // The image is indexed by register address without a bounds check further down, so it must reach
  // past the last register of kRegisterBlocks.
  std::vector<uint16_t> image(1400, 0);
  std::ostringstream json;
  json << "[";
  for (size_t i = 0; i < image.size(); ++i) {
    // An odd multiplier gives distinct results modulo 65536, so a block read from a shifted
    // address cannot match. Registers 0, 1 and 2 hold 17, 40520 and 15487.
    image[i] = static_cast<uint16_t>(i * 40503u + 17u);  // distinct, all bits used
    json << (i ? "," : "") << image[i];
  }
  json << "]";
  dir.Write("image.json", json.str());
  dir.Write("server.py", kPymodbusServer);

  // Declared before the server so that it is destroyed after it.
  PtyCable cable;
  ChildProcess server(kPython,
                      {dir.File("server.py"), cable.b.slavePath(), dir.File("image.json")});
  const auto ready = server.NextStdoutLine();
  ASSERT_TRUE(ready && *ready == "ready") << server.Stderr();

  const std::vector<uint8_t> record = PublishedRecord(cable.a.slavePath());
  ASSERT_EQ(record.size(), 1051u);
  for (const RegisterBlock& b : kRegisterBlocks)
    for (uint16_t i = 0; i < b.count; ++i)
      ASSERT_EQ(LoadU16(record.data(), b.offset + 2u * i), image[b.start + i])
          << "register " << b.start + i;
  EXPECT_EQ(LoadU16(record.data(), 0), 1u);  // data id 1
  server.Signal(SIGTERM);
  server.Wait();
}

// As the server above, but with one image file for each of the slave addresses 1 and 2;
// single=False makes the address in the request choose the image.
constexpr char kPymodbusTwoSlaves[] = R"(
import asyncio, json, sys
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusSerialServer
from pymodbus.transaction import ModbusRtuFramer

async def main():
    slaves = {}
    for address, name in ((1, sys.argv[2]), (2, sys.argv[3])):
        image = json.load(open(name))
        slaves[address] = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, image), zero_mode=True)
    server = ModbusSerialServer(ModbusServerContext(slaves=slaves, single=False),
                                framer=ModbusRtuFramer, port=sys.argv[1], baudrate=9600)
    await server.start()
    print("ready", flush=True)
    await server.serve_forever()

asyncio.run(main())
)";

// A site of two devices on one line against a pymodbus server with two
// slave addresses: each record is its own slave's image, under its data id.
TEST(Interop, SiteOfTwoSlavesOnAPymodbusServer) {
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import pymodbus.server.async_io' 2>/dev/null"), 0)
      << "python3-pymodbus is missing; scripts/bootstrap installs it";
  TempDir dir;
  std::map<int, std::vector<uint16_t>> images;
  for (int slave : {1, 2}) {
    std::vector<uint16_t>& image = images[slave];
    std::ostringstream json;
    json << "[";
    for (size_t i = 0; i < 1400; ++i) {
      // The slave number shifts the whole image by 17: register 0 holds 17 for slave 1 and 34 for
      // slave 2. The same register always differs between the two, so an answer from the wrong
      // slave fails at the first register compared.
      image.push_back(static_cast<uint16_t>(i * 40503u + 17u * static_cast<unsigned>(slave)));
      json << (i ? "," : "") << image.back();
    }
    json << "]";
    dir.Write("image" + std::to_string(slave) + ".json", json.str());
  }
  dir.Write("server.py", kPymodbusTwoSlaves);

  PtyCable cable;
  ChildProcess server(kPython, {dir.File("server.py"), cable.b.slavePath(), dir.File("image1.json"),
                                dir.File("image2.json")});
  const auto ready = server.NextStdoutLine();
  ASSERT_TRUE(ready && *ready == "ready") << server.Stderr();
  dir.Write("site.yaml",
            "interval: 0\nevents: /dev/fd/3\nlines:\n  - port: " + cable.a.slavePath() +
                "\n    timeout_ms: 500\n    devices:\n"
                "      - {data_id: 501, slave: 1}\n      - {data_id: 502, slave: 2}\n");
  // With --rounds 2 the host ends by itself, so no signal is sent here, unlike in PublishedRecord.
  ChildProcess host(BuiltProgram("korvane-host"),
                    {"--site", dir.File("site.yaml"), "--rounds", "2"}, true);
  ASSERT_TRUE(host.WaitFor("stats"));
  host.Drain();
  EXPECT_EQ(host.Wait(), 0) << host.Stderr();
  std::map<uint32_t, int> seen;
  for (const Json::Value& p : host.EventsNamed("publish")) {
    const uint32_t dataId = p["data_id"].asUInt();
    // Any id other than 501 is compared with slave 2's image; an unexpected id still fails at the
    // final comparison of `seen`.
    const std::vector<uint16_t>& image = images.at(dataId == 501 ? 1 : 2);
    const std::vector<uint8_t> record = FromHex(p["record"].asString());
    ASSERT_EQ(record.size(), 1051u);
    EXPECT_EQ(LoadU16(record.data(), 0), dataId);
    for (const RegisterBlock& b : kRegisterBlocks)
      for (uint16_t i = 0; i < b.count; ++i)
        ASSERT_EQ(LoadU16(record.data(), b.offset + 2u * i), image[b.start + i])
            << "device " << dataId << " register " << b.start + i;
    ++seen[dataId];
  }
  // Comparing the whole map also catches a device that is missing, an extra id and a record too
  // many or too few.
  EXPECT_EQ(seen, (std::map<uint32_t, int>{{501, 2}, {502, 2}}));
  server.Signal(SIGTERM);
  server.Wait();
}

}  // namespace
}  // namespace korvane::test
