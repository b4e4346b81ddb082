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
#include "signals/json_text.h"
#include "tools/runner/event_log.h"
#include "tools/runner/plugin_loader.h"
#include "tools/runner/runner_options.h"
#include "tools/runner/site_file.h"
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
  RoundTimes roundMs;  // completed rounds
};

// What the outputs (MQTT, HTTP) hook into: called on the line's thread,
// after the runner's own reporting. A device's document is fetched only for
// an observer that asks for it (wantsDocument).
class RoundObserver {
 public:
  virtual ~RoundObserver() = default;
  // Whether the device's document is fetched after its completed round.
  virtual bool wantsDocument(uint32_t /*dataId*/) const { return false; }
  // A device's round ended after `ms`; `document` is its signal document (the
  // text of code 801) when the round completed and wantsDocument(), else
  // empty. `stats` are the device's figures with this round counted.
  virtual void OnDeviceRound(uint32_t, size_t /*line*/, bool /*completed*/,
                             const std::string& /*document*/, const RunStats& /*stats*/,
                             double /*ms*/) {}
  virtual void OnAlarm(uint32_t, size_t /*line*/, const std::string& /*id*/,
                       const host::AlarmState&) {}
  virtual void OnOnline(uint32_t, size_t /*line*/, bool /*online*/) {}
  // Once a minute per device: the fields of the device in the stats event.
  virtual void OnDeviceStats(uint32_t, size_t /*line*/, const Json::Value&) {}
  // At the end of the run: the stats event's fields.
  virtual void OnStats(const Json::Value&) {}
  // After OnStats, and after a stop too: the last call.
  virtual void OnRunEnd() {}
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

  // Before Run(); not owned.
  void AddObserver(RoundObserver* observer) { roundObservers_.push_back(observer); }

 private:
  class Observer;
  struct Device;
  struct Line;
  enum class MeterState { Unknown, Online, Offline };

  int SetUp();
  int LoadSiteFile();
  // Starts what --mqtt/--http and the site's mqtt:/http: ask for.
  int StartOutputs();
  void ReportDeviceStats(Line& line, Device& d);
  Json::Value DeviceStatsFields(const Line& line, const Device& d) const;
  int SetUpDevice(Line& line, const site::SiteDevice& entry, Device*& made);
  int SetUpLine(Line& line);
  void OpenHistory();
  void ReloadFromHistory(Line& line, Device& d);
  void SaveHistory(Line& line, SMDVDevice& device, const std::vector<uint8_t>& bytes,
                   Json::Value& fields);
  void ReportHistoryError(const std::string& error);
  // Writes the queued records in order while the database takes them;
  // reopens it (and notices a deleted or replaced file) with growing waits.
  // Called with historyMutex_ held.
  void FlushHistory(bool final);
  void HistoryRetryLater();
  void RunLines();
  void Loop(Line& line);
  bool WaitForNextRound(Line& line, std::chrono::steady_clock::time_point start);
  bool RunRound(Line& line, Device& d);
  bool Exchange(Line& line, Device& d);
  bool Guarded(Device& d, const char* what, const std::function<void()>& call);
  void DumpDocument(Line& line, Device& d);
  void WriteRegister(Line& line, Device& d);
  void ReportRound(Line& line, Device& d, uint64_t round, bool completed, double ms);
  void ReportOnline(Line& line, Device& d, bool completed);
  void NoteNoAnswer(Line& line, Device& d);
  void NoteSlowRound(Line& line, std::chrono::steady_clock::time_point start);
  void ReportStats();
  std::string SummaryText(const RunStats& s, const host::RtuCounters* c) const;
  Json::Value StatsFields(const RunStats& s, const host::RtuCounters* c) const;
  void Totals(RunStats& total, host::RtuCounters& counters) const;
  bool OutputLost() const;
  void OnExchange(Line& line, const host::Exchange& exchange);
  // Writes one line whole: `toStdout` on the console (standard output, which
  // is the real standard error while JSON goes to the real standard output),
  // else on standard error.
  //
  // JSON on standard output (--events -, --dump): the real standard output
  // is kept as machineFd_ for the JSON alone, and descriptor 1 becomes
  // standard error, so the device's own lines and the readable ones stay
  // off it. Returns false with the reason when that cannot be arranged.
  bool SeparateMachineOutput(std::string& error);
  // A document as --dump prints it: one JSON line (or indented, --pretty),
  // the device's own text with --dump raw, or a "document" event beside the
  // events on standard output.
  void WriteDocument(Line& line, Device& d, const std::string& text);
  void Say(const std::string& text, bool toStdout);
  Json::Value DeviceFields(const Line& line, uint32_t dataId) const;

  RunnerOptions options_;
  std::string executable_;
  // The real standard output while it carries JSON only; -1 otherwise.
  int machineFd_ = -1;
  JsonTextWriter documentWriter_;  // under outputMutex_
  site::Site site_;
  std::string pluginPath_;
  EventLog events_;
  std::vector<RoundObserver*> roundObservers_;
  // MQTT and the live page, when asked for: an observer like any other.
  std::unique_ptr<RoundObserver> outputs_;
  std::mutex outputMutex_;
  std::vector<std::unique_ptr<Line>> lines_;
  // Several devices on several lines: their prefix in the readable lines.
  bool several_ = false;

  std::mutex historyMutex_;  // the store, the queue and the history figures
  std::unique_ptr<host::HistoryStore> history_;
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
  uint64_t historySaved_ = 0, historyFailed_ = 0, historyLost_ = 0;
  OutputHealth dumpHealth_{"--dump on standard output"};
  std::unique_ptr<Plugin> plugin_;

  static std::atomic<bool> stop_;
  // Readable once a stop was requested: the transport's waits and the wait
  // between rounds end on it.
  static int stopPipe_[2];
};

}  // namespace korvane::runner
