// korvane-host's work: load the plug-in, create and set up the device, and
// poll it on a fixed period against a serial meter or the built-in
// simulated one, reporting what the host sees.
//
// One thread drives the device. Control calls are queued (ControlQueue) and
// carried out on that thread between two Modbus exchanges, never during
// one: Runner::Exchange() is the one place where the device meets the line.
#pragma once

#include "host/control_queue.h"
#include "host/history_store.h"
#include "host/modbus_driver.h"
#include "host/rtu_transport.h"
#include "host/service_controller.h"
#include "tools/runner/event_log.h"
#include "tools/runner/plugin_loader.h"
#include "tools/runner/runner_options.h"
#include "tools/sim/meter_model.h"
#include "tools/sim/meter_server.h"
#include "tools/sim/pty.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::runner {

enum ExitCode {
  kExitDone = 0,
  kExitUsage = 1,
  kExitPlugin = 2,
  kExitWriteNotConfirmed = 3,
  kExitNoRound = 4,
  kExitOutputLost = 5,  // some event log, dump or history output could not be written
};

using host::ControlQueue;

// Records kept while the history database cannot take them (about 270 KB):
// four minutes of rounds at one a second.
constexpr size_t kHistoryQueue = 256;

// Round times of completed rounds in constant memory: exact count, minimum
// and maximum, and the P-square estimate of the median (five markers;
// exact up to five rounds), from Boost.Accumulators.
class RoundTimes {
 public:
  RoundTimes();
  ~RoundTimes();
  void Add(double ms);
  uint64_t count() const { return count_; }
  double min() const { return min_; }
  double max() const { return max_; }
  double median() const;

 private:
  struct Estimator;
  std::unique_ptr<Estimator> estimator_;
  uint64_t count_ = 0;
  double min_ = 0, max_ = 0;
  double first_[5] = {};
};

struct RunStats {
  uint64_t requests = 0, timeouts = 0, crc = 0, wrongLength = 0, noise = 0, mismatch = 0, port = 0,
           plugin = 0;
  std::map<int, uint64_t> exceptions;  // by exception code
  uint64_t roundsCompleted = 0, roundsAbandoned = 0;
  // Saves written, attempts that failed (their records stay queued), and
  // records lost (dropped from a full queue, or still unsaved at the end).
  uint64_t historySaved = 0, historyFailed = 0, historyLost = 0;
  RoundTimes roundMs;  // completed rounds
};

class Runner {
 public:
  // `executable` is the path the program runs from (the default plug-in is
  // korvane.so beside it).
  Runner(RunnerOptions options, std::string executable);
  ~Runner();

  // Everything from start-up to the statistics; returns the exit code.
  int Run();

  // Ends the polling loop at once, in the middle of an exchange or a round
  // (which is then abandoned); safe from a signal handler.
  static void RequestStop();

  ControlQueue& controls() { return controls_; }

 private:
  class Observer;
  enum class LineState { Unknown, Online, Offline };

  int SetUp();
  void OpenHistory();
  void ReloadFromHistory();
  void SaveHistory(SMDVDevice& device, const std::vector<uint8_t>& bytes, Json::Value& fields);
  void ReportHistoryError(const std::string& error);
  // Writes the queued records in order while the database takes them;
  // reopens it (and notices a deleted or replaced file) with growing waits.
  void FlushHistory(bool final);
  void HistoryRetryLater();
  void Loop();
  bool WaitForNextRound(std::chrono::steady_clock::time_point start);
  bool RunRound(uint64_t round);
  bool Exchange();
  bool Guarded(const char* what, const std::function<void()>& call);
  void DumpDocument();
  void WriteRegister();
  void ReportRound(uint64_t round, bool completed, double ms);
  void ReportStats();
  bool OutputLost() const {
    return events_.lost() > 0 || dumpHealth_.lost() > 0 || stats_.historyLost > 0;
  }
  void OnExchange(const host::Exchange& exchange);

  RunnerOptions options_;
  std::string executable_;
  // Readable progress lines on standard output (no documents or events there).
  bool human_;
  EventLog events_;
  ControlQueue controls_;
  RunStats stats_;

  std::unique_ptr<sim::Pty> pty_;
  std::unique_ptr<sim::MeterModel> model_;
  std::unique_ptr<sim::MeterServer> server_;
  std::unique_ptr<host::RtuTransport> transport_;
  std::unique_ptr<host::ModbusDriver> driver_;
  std::shared_ptr<host::ServiceController> controller_;
  std::unique_ptr<Observer> observer_;
  std::unique_ptr<host::HistoryStore> history_;
  // Set while a saved record is handed back: its save is not stored again.
  bool reloading_ = false;
  std::string historyError_;  // the last save error reported, "" while saves work
  struct PendingRecord {
    uint32_t dataId;
    std::string saved;
    int32_t type;
    std::vector<uint8_t> bytes;
  };
  // Records not yet in the database, oldest first; at most kHistoryQueue.
  std::deque<PendingRecord> historyQueue_;
  std::chrono::steady_clock::time_point historyRetry_{};
  int historyWaitMs_ = 0;
  OutputHealth dumpHealth_{"--dump on standard output"};
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<SMDVDevice> deviceOwner_;
  SPModbus* device_ = nullptr;

  bool exchangeFailed_ = false;
  std::string roundFailure_;
  uint64_t consecutiveFailures_ = 0;
  LineState line_ = LineState::Unknown;
  bool writeDone_ = false;
  bool writeConfirmed_ = false;

  static std::atomic<bool> stop_;
  // Readable once a stop was requested: the transport's waits and the wait
  // between rounds end on it.
  static int stopPipe_[2];
};

}  // namespace korvane::runner
