#include "tools/runner/console.h"

#include "acquisition/record.h"
#include "tools/common/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace korvane::runner {

namespace {

// Appends `value` as printf's "%.<decimals>f" would write it.
void AppendFixed(std::string& out, double value, int decimals) {
  char text[64];
  const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (r.ec == std::errc()) {
    out.append(text, r.ptr);
  } else {
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    out += text;
  }
}

// "230.1 230.0 229.9 V | 5.1 5.0 4.9 A | 3.45 kW | alarm word 0x00000000,
// active alarms 2 (a, b)".
void AppendRecord(std::string& text, const RoundSeen& seen) {
  const uint8_t* r = seen.record->data();
  auto basic = [&](int k, int decimals, const char* after) {
    AppendFixed(text, korvane::LoadWordPairFloat(r, 4 + 4 * static_cast<size_t>(k)), decimals);
    text += after;
  };
  basic(0, 1, " ");
  basic(1, 1, " ");
  basic(2, 1, " V | ");
  basic(7, 1, " ");
  basic(8, 1, " ");
  basic(9, 1, " A | ");
  basic(13, 2, " kW | alarm word ");
  const std::vector<std::string>& active = seen.activeAlarms;
  char hex[16];
  std::snprintf(
      hex, sizeof hex, "0x%08x",
      static_cast<unsigned>(korvane::LoadWordPair(r, offsetof(KORVANE_Data_t, meterAlarmHigh))));
  text += hex;
  text += ", active alarms " + std::to_string(active.size());
  for (size_t i = 0; i < active.size() && i < 3; ++i) text += (i ? ", " : " (") + active[i];
  if (active.size() > 3) text += ", ...";
  if (!active.empty()) text += ")";
}

}  // namespace

Console::~Console() {
  Finish();
  if (consoleFd_ >= 0) {
    // What the plug-in still writes goes where the console lines went.
    ::dup2(consoleFd_, STDOUT_FILENO);
    ::close(consoleFd_);
  }
  if (pluginFd_ >= 0) ::close(pluginFd_);
}

bool Console::Open(const std::string& events, std::string& error) {
  if (!SeparateMachineOutput(events, error)) return false;
  if ((options_.service || StandardErrorIsJournal()) && !CapturePluginOutput(error)) return false;
  return events_.Open(events, error, machineFd_);
}

// Descriptor 1 becomes a pipe that Say() reads before each line; the
// console lines go to what descriptor 1 was. Room for 1 MiB, where the
// system allows it: a device that writes more than that between two lines
// of the runner waits.
bool Console::CapturePluginOutput(std::string& error) {
  std::cout.flush();
  std::fflush(stdout);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = std::string("cannot make the pipe for the device's output: ") + std::strerror(errno);
    return false;
  }
  consoleFd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (consoleFd_ < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
    error = std::string("cannot read the device's output: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  ::close(fds[1]);
  pluginFd_ = fds[0];
  ::fcntl(pluginFd_, F_SETFL, O_NONBLOCK);
  [[maybe_unused]] const int size = ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
  return true;
}

// The device's complete lines so far, each a debug line; with `all` the
// last one without its newline too.
void Console::DrainPlugin(bool all) {
  if (pluginFd_ < 0) return;
  std::fflush(stdout);
  std::cout.flush();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pluginFd_, buffer, sizeof buffer);
    if (n > 0) {
      pluginPartial_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  size_t from = 0;
  for (size_t nl; (nl = pluginPartial_.find('\n', from)) != std::string::npos; from = nl + 1)
    Write(pluginPartial_.substr(from, nl - from), true, Level::Debug);
  pluginPartial_.erase(0, from);
  if (all && !pluginPartial_.empty()) {
    Write(pluginPartial_, true, Level::Debug);
    pluginPartial_.clear();
  }
}

void Console::DrainDevice() {
  std::lock_guard<std::mutex> lock(outputMutex_);
  DrainPlugin(false);
}

void Console::Finish() {
  std::lock_guard<std::mutex> lock(outputMutex_);
  DrainPlugin(true);
  SayRepeats();
  repeated_.clear();
}

bool Console::SeparateMachineOutput(const std::string& events, std::string& error) {
  if (!options_.dump && events != "-") return true;
  std::cout.flush();
  std::fflush(stdout);
  machineFd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (machineFd_ < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    error = std::string("cannot keep standard output for JSON: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void Console::Say(const std::string& text, bool toStdout, Level level) {
  std::lock_guard<std::mutex> lock(outputMutex_);
  DrainPlugin(false);
  if (HeldAsRepeat(text, level)) return;
  Write(text, toStdout, level);
  if (level == Level::Error && options_.service) repeatedToStdout_ = toStdout;
}

void Console::Write(const std::string& text, bool toStdout, Level level) {
  const std::optional<std::string> line = Leveled(level, text);
  if (!line) return;
  // One write of the whole line: the event log may share standard output.
  if (consoleFd_ >= 0)
    WriteWhole(toStdout ? consoleFd_ : STDERR_FILENO, *line + '\n');
  else
    (toStdout ? std::cout : std::cerr) << (*line + '\n') << std::flush;
}

// In service mode: the same error line as the one before is counted, not
// said, until another line comes or a minute has gone by.
bool Console::HeldAsRepeat(const std::string& text, Level level) {
  if (!options_.service) return false;
  const auto now = std::chrono::steady_clock::now();
  if (level == Level::Error && !repeated_.empty() && text == repeated_) {
    ++repeats_;
    if (now - repeatSince_ >= std::chrono::minutes(1)) SayRepeats();
    return true;
  }
  SayRepeats();
  repeated_ = level == Level::Error ? text : std::string();
  repeatSince_ = now;
  return false;
}

void Console::SayRepeats() {
  if (repeats_ > 0)
    Write(repeated_ + " (repeated " + Count(repeats_, "time") + ")", repeatedToStdout_,
          Level::Error);
  repeats_ = 0;
  repeatSince_ = std::chrono::steady_clock::now();
}

void Console::WriteDocument(size_t line, uint32_t dataId, const std::string& text) {
  Json::Value document;
  std::string errors;
  if (!options_.dumpRaw && !cli::ParseJson(text, document, errors)) {
    Say("korvane-host: device " + std::to_string(dataId) + ": its signal document is not JSON (" +
            errors + "); --dump raw prints it as it is",
        false);
    return;
  }
  if (events_.onStdout()) {
    // Beside the events: a line that says what it is.
    Json::Value f = DeviceFields(line, dataId);
    if (options_.dumpRaw)
      f["text"] = text;
    else
      f["document"] = std::move(document);
    events_.Emit("document", f);
    return;
  }
  std::string out;
  if (options_.dumpRaw) {
    out = text + '\n';
  } else if (options_.pretty) {
    // Members in the document's order: the device writes them sorted, as
    // JsonCpp keeps them.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    out = Json::writeString(builder, document) + '\n';
  } else {
    out = std::string(documentWriter_.Write(document, JsonForm::kUtf8));
  }
  std::lock_guard<std::mutex> lock(outputMutex_);
  if (const int err = WriteWhole(machineFd_, out); err != 0)
    dumpHealth_.Lost(std::string("cannot write: ") + std::strerror(err));
  else
    dumpHealth_.Worked();
}

Json::Value DeviceFields(size_t line, uint32_t dataId) {
  Json::Value f(Json::objectValue);
  f["data_id"] = dataId;
  f["line"] = static_cast<Json::UInt64>(line);
  return f;
}

std::string Count(uint64_t n, const char* noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Written every round: numbers through to_chars (the text printf's %.Nf
// gives, at a fraction of its cost), so the runner's share stays small.
std::string RoundLine(uint64_t round, uint32_t dataId, bool several, const RoundSeen* seen,
                      double ms, const std::string& failure) {
  std::string text = "[round " + std::to_string(round) + "] ";
  if (several) text += "device " + std::to_string(dataId) + ": ";
  if (seen) {
    AppendRecord(text, *seen);
    text += " | ";
    AppendFixed(text, ms, 0);
    text += " ms";
  } else {
    text += "abandoned after ";
    AppendFixed(text, ms, 0);
    text += " ms: " + failure;
  }
  return text;
}

}  // namespace korvane::runner
