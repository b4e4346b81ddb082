// How many polling rounds complete on a faulty line with 0, 1 and 2 retries
// per read: korvane-meter-sim on a pseudo-terminal with one fault kind at a
// time, polled by the host's driver over the RTU transport, each round
// ending at its first failed read as the runner's does. Every block the
// driver delivers must be the simulator's register image for its own
// request (late answers and answers after noise carry inverted registers),
// each failed try must be a fault the simulator counted, and each failed
// try but a round's last must have been tried again.
//
// The table goes to the test's output; KORVANE_COMPLETION_ROUNDS sets the
// rounds per cell (20).
#include "host/modbus_driver.h"
#include "host/recording_controller.h"
#include "host/rtu_transport.h"
#include "plugin/korvane.h"
#include "tests/tools/child_process.h"
#include "tools/sim/meter_model.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace korvane::test {
namespace {

constexpr int kReadsPerRound = 15;

struct Cell {
  const char* fault;    // a kind of --faults
  const char* counted;  // its name in the simulator's summary
  double rate;
  int retries;
  uint32_t seed;  // of the simulator's faults and values
};

struct Outcome {
  int completed = 0, abandoned = 0;
  uint64_t tries = 0, failedTries = 0, retried = 0, publications = 0;
  uint64_t simRequests = 0, injected = 0;
  std::string wrongBlock;  // the first block that is not the image's
  std::string error;       // the cell could not run
};

// "korvane-meter-sim: 45 requests, ...; injected: 0 no answer, 2 crc, ...,
// 1 noise (0 then the answer), 0 busy": the requests, and the count of the
// kind named `counted`.
bool ReadSummary(const std::string& out, const std::string& counted, Outcome& o) {
  const size_t line = out.rfind("korvane-meter-sim: ", out.rfind("injected:"));
  if (line == std::string::npos) return false;
  o.simRequests = std::strtoull(out.c_str() + line + 19, nullptr, 10);
  std::istringstream items(out.substr(out.find("injected:", line) + 9));
  for (std::string item; std::getline(items, item, ',');) {
    std::istringstream words(item);
    uint64_t n = 0;
    std::string name, word;
    words >> n;
    while (words >> word && word[0] != '(') name += (name.empty() ? "" : " ") + word;
    if (name == counted) {
      o.injected = n;
      return true;
    }
  }
  return false;
}

std::string BlockText(const host::Exchange& ex, int i, uint16_t got, uint16_t want) {
  return "read " + std::to_string(ex.request.start) + "/" + std::to_string(ex.request.count) +
         " try " + std::to_string(ex.attempt) + ": register " +
         std::to_string(ex.request.start + i) + " is " + std::to_string(got) + ", the image has " +
         std::to_string(want);
}

// Polls `rounds` rounds of the device over a transport on the simulator's line.
void Poll(const std::string& link, const Cell& c, int rounds, Outcome& o) {
  const bool late = std::string(c.fault) == "late";
  host::RtuSettings s;
  s.device = link;
  s.baud = 115200;
  s.responseTimeoutMs = 40;
  s.byteTimeoutMs = 10;
  s.pauseMs = 0;
  // The late answer (80 ms after the request) must come within the settle
  // time: RTU has nothing else that tells it from the answer to the same
  // request tried again. The margin is wide because a loaded machine can
  // wake the simulator well after its 80 ms.
  s.settleMs = late ? 400 : 20;
  host::RtuTransport transport(s);
  host::ModbusDriver driver(transport);
  sim::MeterModel image(sim::Scenario::Normal, c.seed, true);
  driver.onExchange = [&](const host::Exchange& ex) {
    ++o.tries;
    o.failedTries += ex.result.ok() ? 0 : 1;
    o.retried += ex.retried ? 1 : 0;
    if (!ex.result.ok() || !o.wrongBlock.empty()) return;
    for (int i = 0; i < ex.request.count; ++i) {
      const uint16_t want = image.Get(static_cast<uint16_t>(ex.request.start + i));
      const uint16_t got = ex.result.words[static_cast<size_t>(i)];
      if (got != want) {
        o.wrongBlock = BlockText(ex, i, got, want);
        return;
      }
    }
  };
  auto controller = std::make_shared<host::RecordingController>();
  KORVANE device;
  device.Init(controller, 1203, Json::Value(Json::objectValue));
  for (int round = 0; round < rounds; ++round) {
    device.RefreshStatus();
    int reads = 0;
    bool failed = false;
    while (!failed && device.PendingRequest()) {
      const uint64_t before = driver.failures();
      driver.Step(device, c.retries);
      failed = driver.failures() != before;
      reads += failed ? 0 : 1;
    }
    ++(failed || reads != kReadsPerRound ? o.abandoned : o.completed);
  }
  o.publications = controller->Count<host::SendSPCall>();
}

// Starts the cell's simulator; it says where it serves once the link is
// there. Under the emulator a child of this many-threaded process can hang
// before it runs (the emulator forks the whole process), so there a
// simulator that says nothing within 20 s is started once more.
std::unique_ptr<ChildProcess> StartSimulator(const Cell& c, const std::string& link,
                                             std::string& error) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%s=%g", c.fault, c.rate);
  const bool emulated = !Emulator().empty();
  for (int start = 0; start < (emulated ? 2 : 1); ++start) {
    auto sim = std::make_unique<ChildProcess>(
        BuiltProgram("korvane-meter-sim"),
        std::vector<std::string>{"--pty", link, "--baud", "115200", "--hold", "--seed",
                                 std::to_string(c.seed), "--faults", rate, "--late-ms", "80"});
    const std::optional<std::string> started =
        emulated && start == 0 ? sim->NextStdoutLine(std::chrono::seconds(20))
                               : sim->NextStdoutLine();
    if (started && started->find(link) != std::string::npos) return sim;
    error = "the simulator did not start: " + started.value_or("") + sim->Stderr();
    sim.reset();
    std::error_code ignored;
    std::filesystem::remove(link, ignored);
  }
  return nullptr;
}

Outcome RunCell(const Cell& c, int rounds) {
  Outcome o;
  TempDir dir;
  const std::string link = dir.File("meter");
  const std::unique_ptr<ChildProcess> sim = StartSimulator(c, link, o.error);
  if (!sim) return o;
  o.error.clear();
  Poll(link, c, rounds, o);
  sim->Signal(SIGTERM);
  if (sim->Wait() != 0 || !ReadSummary(sim->Stdout(), c.counted, o))
    o.error = "no summary from the simulator: " + sim->Stdout() + sim->Stderr();
  return o;
}

std::string Percent(int part, int whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%5.1f %%", whole ? 100.0 * part / whole : 0.0);
  return text;
}

// Each fault kind at 1 % and 10 %, with 0, 1 and 2 retries.
std::vector<Cell> Cells() {
  const std::pair<const char*, const char*> faults[] = {
      {"crc", "crc"},   {"short", "short"}, {"noise", "noise"},        {"slave", "wrong slave"},
      {"late", "late"}, {"busy", "busy"},   {"noanswer", "no answer"},
  };
  std::vector<Cell> cells;
  // Each kind its own seed, so that the kinds meet different sequences.
  uint32_t seed = 11;
  for (const auto& [fault, counted] : faults) {
    for (double rate : {0.01, 0.10})
      for (int retries = 0; retries <= 2; ++retries)
        cells.push_back({fault, counted, rate, retries, seed});
    ++seed;
  }
  return cells;
}

// The cells side by side, each on a simulator of its own: most of their
// time is waiting for timeouts and quiet lines.
std::vector<Outcome> RunSideBySide(const std::vector<Cell>& cells, int rounds) {
  std::vector<Outcome> outcomes(cells.size());
  std::mutex next;
  size_t taken = 0;
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (;;) {
        size_t i;
        {
          std::lock_guard<std::mutex> lock(next);
          if (taken == cells.size()) return;
          i = taken++;
        }
        outcomes[i] = RunCell(cells[i], rounds);
      }
    });
  for (std::thread& t : workers) t.join();
  return outcomes;
}

TEST(CompletionTable, RetriesCompleteRoundsAndEveryBlockIsItsOwnRequestsAnswer) {
  const char* env = std::getenv("KORVANE_COMPLETION_ROUNDS");
  const int rounds = env ? std::max(1, std::atoi(env)) : 20;
  const std::vector<Cell> cells = Cells();
  const std::vector<Outcome> outcomes = RunSideBySide(cells, rounds);
  std::ostringstream table;
  table << "completed rounds of " << kReadsPerRound << " reads, " << rounds
        << " rounds a cell\nfault      rate   retries 0  retries 1  retries 2\n";
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    const Outcome& o = outcomes[i];
    char name[64];
    std::snprintf(name, sizeof name, "%s=%g, retries %d", c.fault, c.rate, c.retries);
    SCOPED_TRACE(name);
    ASSERT_TRUE(o.error.empty()) << o.error;
    EXPECT_EQ(o.wrongBlock, "");
    EXPECT_EQ(o.completed + o.abandoned, rounds);
    EXPECT_EQ(o.publications, static_cast<uint64_t>(o.completed));
    EXPECT_EQ(o.simRequests, o.tries) << "every try reached the meter, and it heard each";
    EXPECT_EQ(o.failedTries, o.injected) << "each failed try is one fault injected";
    // A round's failed read is its last try; every other failed try went again.
    EXPECT_EQ(o.retried, o.failedTries - static_cast<uint64_t>(o.abandoned));
    if (c.retries == 2) {
      EXPECT_GE(o.completed, rounds * 9 / 10) << "two retries ride out one fault in ten";
    }
    if (c.retries == 0) {
      char head[32];
      std::snprintf(head, sizeof head, "%-9s %4.0f %%", c.fault, 100 * c.rate);
      table << head;
    }
    table << "    " << Percent(o.completed, rounds) << (c.retries == 2 ? "\n" : "");
  }
  std::cout << table.str() << std::flush;
}

}  // namespace
}  // namespace korvane::test
