// What korvane-host writes for people and programs: the readable lines on
// the console, the JSON event log, and the documents of --dump.
//
// With JSON on standard output (--events -, --dump) the real standard
// output is kept for the JSON alone, and descriptor 1 becomes standard
// error, so that the device's own lines and the readable ones stay off it.
//
// Under the journal or in service mode, descriptor 1 is a pipe instead:
// what the plug-in writes there comes out as debug lines, read before each
// of the runner's lines so that the order stays.
#pragma once

#include "host/service_controller.h"
#include "signals/json_text.h"
#include "tools/runner/event_log.h"
#include "tools/runner/log_level.h"
#include "tools/runner/runner_options.h"

#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::runner {

class Console {
 public:
  explicit Console(const RunnerOptions& options) : options_(options) {}
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Arranges standard output for JSON when --events - or --dump asks for
  // it, then opens the event log (`events`: "", "-" or a file). False with
  // the reason when either cannot be done.
  bool Open(const std::string& events, std::string& error);

  // Several devices in the site: readable lines then name the device.
  void SetSeveral(bool several) { several_ = several; }
  bool several() const { return several_; }

  // Writes one line whole: `toStdout` on the console (standard output,
  // which is the real standard error while JSON goes to the real standard
  // output), else on standard error.
  // Console lines are info, standard error's warnings, unless `level`
  // says otherwise. In service mode an error line said again and again is
  // held and counted: "... (repeated N times)" once it stops, and at
  // least once a minute.
  void Say(const std::string& text, bool toStdout) {
    Say(text, toStdout, toStdout ? Level::Info : Level::Warning);
  }
  void Say(const std::string& text, bool toStdout, Level level);
  // The count of a held error line, and the plug-in's last output.
  void Finish();

  EventLog& events() { return events_; }
  const EventLog& events() const { return events_; }
  void Emit(const char* name, const Json::Value& fields) { events_.Emit(name, fields); }

  // A document as --dump prints it: one JSON line (or indented, --pretty),
  // the device's own text with --dump raw, or a "document" event beside the
  // events on standard output.
  void WriteDocument(size_t line, uint32_t dataId, const std::string& text);
  uint64_t documentsLost() const { return dumpHealth_.lost(); }

  // Writes out the device's lines read so far (at debug level). Called
  // each round where no round line is said, so that the pipe they come
  // through never fills and blocks the device's writes.
  void DrainDevice();

 private:
  bool SeparateMachineOutput(const std::string& events, std::string& error);
  bool CapturePluginOutput(std::string& error);
  // Under outputMutex_.
  void DrainPlugin(bool all);
  void Write(const std::string& text, bool toStdout, Level level);
  bool HeldAsRepeat(const std::string& text, Level level);
  void SayRepeats();

  const RunnerOptions& options_;
  bool several_ = false;
  // The real standard output while it carries JSON only; -1 otherwise.
  int machineFd_ = -1;
  // While the plug-in's descriptor 1 is a pipe: its read end, what came
  // without its newline yet, and where the console lines go instead.
  int pluginFd_ = -1;
  std::string pluginPartial_;
  int consoleFd_ = -1;
  // The error line held as a repeat, how often it came again, since when.
  std::string repeated_;
  bool repeatedToStdout_ = false;
  uint64_t repeats_ = 0;
  std::chrono::steady_clock::time_point repeatSince_{};
  EventLog events_;
  std::mutex outputMutex_;         // the console and the dumped documents
  JsonTextWriter documentWriter_;  // under outputMutex_
  OutputHealth dumpHealth_{"--dump on standard output"};
};

// The fields every event about a device starts with.
Json::Value DeviceFields(size_t line, uint32_t dataId);

// "1 round", "2 rounds".
std::string Count(uint64_t n, const char* noun);

// printf's "%.<decimals>f".
std::string Fixed(double value, int decimals);

// What a round line says of a completed round: the record's main values,
// the alarm word and the device's active alarms.
struct RoundSeen {
  const std::vector<uint8_t>* record = nullptr;  // the round's publication
  std::vector<std::string> activeAlarms;
};

// The readable line of a device's round: "[round 3] 230.1 230.0 ... | 61 ms",
// or "[round 3] abandoned after 200 ms: <why>". `seen` is null for an
// abandoned round or a record not of the device's size.
std::string RoundLine(uint64_t round, uint32_t dataId, bool several, const RoundSeen* seen,
                      double ms, const std::string& failure);

}  // namespace korvane::runner
