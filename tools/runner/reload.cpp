/*
 * Runs the lines on threads of their own and swaps some of them for others when the site file is
 * read again. Runner::PollLines waits on three pipes, for a stop, a reload and ended threads, and
 * calls Reload on the polling thread. Reload checks and loads the file, and ApplySite plans the
 * change, builds the new lines, and then retires the old ones and starts the new. Up to that
 * retiring a refusal leaves the running lines as they are. The plan refers to lines by position,
 * so lines_ must not be reordered until its positions have been used.
 */
#include "tools/runner/reload.h"

#include "tools/runner/modbus_output.h"
#include "tools/runner/outputs_bridge.h"
#include "tools/runner/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>

namespace korvane::runner {

LineThreads::LineThreads(LineLoop& loop) : loop_(loop) {
  // Both ends are non-blocking: Drain stops when the pipe is empty instead of waiting, and a
  // thread that ends never hangs on a full pipe.
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) pipe_[0] = pipe_[1] = -1;
}

LineThreads::~LineThreads() {
  // The threads write to the pipe as their last step, so they are joined before its descriptors
  // are closed.
  JoinAll();
  for (int fd : pipe_)
    if (fd >= 0) ::close(fd);
}

void LineThreads::Start(Line& line) {
  ++started_;
  threads_[&line] = std::thread([this, &line] {
    loop_.RunLine(line);
    // The count goes up before the byte is written. The other way round, the poller could take the
    // byte, find the count one short and then wait for a wake-up that never comes.
    ++ended_;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(pipe_[1], &byte, 1);
  });
}

// Blocks the caller until the thread has ended. A line without a thread here is left alone, so a
// second call does nothing. The retired thread stays counted in both started_ and ended_, which
// keeps allEnded() right.
void LineThreads::Retire(Line& line) {
  auto it = threads_.find(&line);
  if (it == threads_.end()) return;
  // The flag is set before the wake-up, so that the line finds it set when its wait ends.
  line.retire.store(true);
  line.controls.Wake();
  it->second.join();
  threads_.erase(it);
}

void LineThreads::JoinAll() {
  for (auto& [line, thread] : threads_)
    if (thread.joinable()) thread.join();
  threads_.clear();
}

void LineThreads::Drain() {
  char bytes[64];
  while (::read(pipe_[0], bytes, sizeof bytes) > 0) {
  }
}

namespace {

// Each rate is listed by hand: a rate missing from this list could change in the file and the line
// would still count as unchanged.
bool SameFaults(const sim::FaultRates& a, const sim::FaultRates& b) {
  return a.noAnswer == b.noAnswer && a.crc == b.crc && a.exception == b.exception &&
         a.shortFrame == b.shortFrame && a.wrongSlave == b.wrongSlave &&
         a.wrongEcho == b.wrongEcho && a.duplicate == b.duplicate && a.late == b.late &&
         a.noise == b.noise && a.busy == b.busy;
}

bool SameDevice(const site::SiteDevice& a, const site::SiteDevice& b) {
  return a.dataId == b.dataId && a.slave == b.slave && a.slaveGiven == b.slaveGiven &&
         a.config == b.config && a.workdir == b.workdir && a.scenario == b.scenario;
}

bool SameSimulator(const site::SimulatorSettings& a, const site::SimulatorSettings& b) {
  return a.scenario == b.scenario && SameFaults(a.faults, b.faults) && a.pace == b.pace &&
         a.seed == b.seed;
}

// A line's devices read the same configuration texts in both versions.
bool SameTexts(const site::SiteLine& line, const ConfigTextMap& a, const ConfigTextMap& b) {
  // The devices are those of the new line. PlanReload calls this after SameLine, so the running
  // line names the same paths in the same order. A path missing from either map counts as a
  // change.
  for (const site::SiteDevice& d : line.devices) {
    if (d.config.empty()) continue;
    const auto x = a.find(d.config), y = b.find(d.config);
    if (x == a.end() || y == b.end() || x->second != y->second) return false;
  }
  return true;
}

// The first word keeps real and simulated lines apart. A simulated line whose first device is 12
// has the key "simulated 12"; if another device takes first place in the file, the key differs and
// the line counts as removed and added, not changed.
std::string LineKey(const site::SiteLine& line) {
  if (!line.simulator) return "port " + line.port;
  return "simulated " +
         (line.devices.empty() ? std::string() : std::to_string(line.devices.front().dataId));
}

}  // namespace

bool SameLine(const site::SiteLine& a, const site::SiteLine& b) {
  if (a.simulator != b.simulator || a.port != b.port || a.baud != b.baud ||
      a.baudGiven != b.baudGiven || a.parity != b.parity || a.stopBits != b.stopBits ||
      a.timeoutMs != b.timeoutMs || a.settleMs != b.settleMs || a.pauseMs != b.pauseMs ||
      a.rs485 != b.rs485 || a.devices.size() != b.devices.size())
    return false;
  // Simulator settings count only for a simulated line. Both lines have the same simulator flag by
  // now, so testing one is enough.
  if (a.simulator && !SameSimulator(a.simulated, b.simulated)) return false;
  // Devices are compared by position, so two devices that swap places make the line a changed one.
  // The sizes were found equal above, which keeps the index within both lists.
  for (size_t i = 0; i < a.devices.size(); ++i)
    if (!SameDevice(a.devices[i], b.devices[i])) return false;
  return true;
}

ConfigTextMap ConfigTexts(const site::Site& site) {
  ConfigTextMap texts;
  for (const site::SiteLine& line : site.lines)
    for (const site::SiteDevice& d : line.devices) {
      // A path that several devices share is read once, so they are all compared against the same
      // text.
      if (d.config.empty() || texts.count(d.config)) continue;
      std::string text, why;
      if (!site::ReadLimited(d.config, site::kMaxDeviceConfigBytes, "a device configuration", text,
                             why))
        text = "\n" + why;  // no JSON text starts so: unreadable differs from any content
      texts[d.config] = std::move(text);
    }
  return texts;
}

// Works in three passes: exact matches are kept, the remaining new lines are paired by key, and
// running lines still unpaired are removed. Take running ports A and B, and a new site with A as
// it was, B at another baud rate and C. A is kept, B goes into both start and retire as changed,
// and C goes into start as added, which gives 1 kept, 1 changed, 1 added and 0 removed.
ReloadPlan PlanReload(const std::vector<const site::SiteLine*>& running,
                      const ConfigTextMap& runningTexts, const site::Site& next,
                      const ConfigTextMap& nextTexts) {
  ReloadPlan plan;
  // Each running line can be paired once: `matched` marks those taken, so two equal entries in the
  // new site cannot both claim the same one.
  std::vector<bool> matched(running.size(), false), placed(next.lines.size(), false);
  for (size_t i = 0; i < next.lines.size(); ++i)
    for (size_t j = 0; j < running.size() && !placed[i]; ++j)
      if (!matched[j] && SameLine(*running[j], next.lines[i]) &&
          SameTexts(next.lines[i], runningTexts, nextTexts)) {
        matched[j] = placed[i] = true;
        ++plan.kept;
      }
  // Pairing by key waits until the exact matches are all known. Otherwise a changed entry early in
  // the file could take a running line that a later entry matches exactly, and that line would be
  // stopped for nothing.
  for (size_t i = 0; i < next.lines.size(); ++i) {
    if (placed[i]) continue;
    plan.start.push_back(i);
    ++plan.added;
    for (size_t j = 0; j < running.size(); ++j)
      if (!matched[j] && LineKey(*running[j]) == LineKey(next.lines[i])) {
        matched[j] = true;
        plan.retire.push_back(j);
        // The line was counted as added just above; finding a counterpart moves it to changed. The
        // break keeps this to one counterpart, so the unsigned count cannot drop below zero.
        --plan.added;
        ++plan.changed;
        break;
      }
  }
  for (size_t j = 0; j < running.size(); ++j)
    if (!matched[j]) {
      plan.retire.push_back(j);
      ++plan.removed;
    }
  return plan;
}

bool CheckInChild(const std::string& executable, const std::string& site,
                  std::vector<std::string>& output) {
  int out[2];
  // O_CLOEXEC keeps both original descriptors out of the child. It gets the write end through the
  // dup2 actions below, whose copies on standard output and error stay open across the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    output.push_back(std::string("cannot run the check: ") + std::strerror(errno));
    return false;
  }
  std::vector<std::string> args = {executable, "check", "--site", site};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so `args` must be complete before this loop and
  // must outlive the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // posix_spawn rather than fork: the polling process's memory is not
  // copied, so its line threads do not stall while the child starts.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error instead of setting errno, so it is put there for the message
  // below. The -1 in pid marks that there is no child to read from or wait for.
  if (spawned != 0) {
    pid = -1;
    errno = spawned;
  }
  // Saved now because the close that follows may change errno.
  const int forkErrno = errno;
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // Read to the end before waiting for the child: one with much to say would otherwise block on a
  // full pipe while this process waits for it to exit. The end of file comes only because the
  // write end was closed here first. After a failed spawn the loop is skipped.
  for (ssize_t n; pid > 0 && (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      text.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR)
      break;
  }
  ::close(out[0]);
  if (pid < 0) {
    output.push_back(std::string("cannot run the check: ") + std::strerror(forkErrno));
    return false;
  }
  int status = 0;
  // Collects the child's exit status so that it does not stay behind as a zombie; a wait broken
  // off by a signal is taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) output.push_back(line);
  // Only a normal exit with status 0 passes. A child killed by a signal has no exit status and
  // counts as a failed check.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // 127 is the status a spawned child ends with when the program could not be executed. With no
  // output there would be nothing to tell the user, so a line is added.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && text.empty())
    output.push_back(executable + ": the check could not be started");
  return false;
}

namespace {

constexpr const char* kSay = "korvane-host: reload: ";

// Site-wide settings stay as the run started with them: the lines' waits
// read the interval, and the history and event log stay open.
void KeepSiteWide(const site::Site& running, site::Site& next, Console& console) {
  std::vector<std::string> changed;
  // The comparisons come before the running values are copied over `next`; after that there would
  // be no difference left to report.
  if (next.intervalSeconds != running.intervalSeconds) changed.push_back("interval");
  if (next.history != running.history) changed.push_back("history");
  if (next.events != running.events) changed.push_back("events");
  next.intervalSeconds = running.intervalSeconds;
  next.history = running.history;
  next.events = running.events;
  if (changed.empty()) return;
  std::string names;
  for (const std::string& c : changed) names += (names.empty() ? "" : ", ") + c;
  console.Say(kSay + running.file + ": " + names +
                  " kept as they were (a change there takes effect at the next start)",
              false);
}

// The site file read in the polling process as well: its own keys and the
// files it names (no device code runs for this).
bool LoadAgain(const std::string& path, site::Site& next, std::vector<std::string>& output) {
  std::vector<site::SiteError> errors;
  if (!site::LoadSite(path, next, errors)) {
    for (const site::SiteError& e : errors) output.push_back(e.Text());
    return false;
  }
  const std::vector<site::SiteFinding> findings = site::CheckSiteFiles(next);
  for (const site::SiteFinding& f : findings) output.push_back(f.Text());
  // A file that loads is still refused when the check of the files it names finds anything.
  return findings.empty();
}

// A line set up for a reload that does not take place.
void DropLine(Line& line) {
  // The line was never given to LineThreads, so there is no thread to end before its devices go.
  if (line.controller) line.controller->SetObserver(nullptr);
  line.devices.clear();
  if (line.server) line.server->Stop();
}

bool SameSection(const std::optional<YAML::Node>& a, const std::optional<YAML::Node>& b) {
  // Two absent sections are the same; one absent and one present are not.
  if (!a || !b) return !a && !b;
  // The parsed content is compared as text, so a comment edited in the section does not restart
  // its output.
  return YAML::Dump(*a) == YAML::Dump(*b);
}

// "1 line kept, 1 changed, 1 added, 0 removed"
std::string PlanText(const ReloadPlan& plan) {
  return Count(plan.kept, "line") + " kept, " + std::to_string(plan.changed) + " changed, " +
         std::to_string(plan.added) + " added, " + std::to_string(plan.removed) + " removed";
}

}  // namespace

void Runner::PollLines() {
  threads_ = std::make_unique<LineThreads>(loop_);
  for (auto& line : lines_) threads_->Start(*line);
  for (;;) {
    pollfd fds[3] = {
        {stopPipe_[0], POLLIN, 0}, {reloadPipe_[0], POLLIN, 0}, {threads_->endedFd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested ahead of the reload, so a stop wins when both are waiting.
    if (stop_.load() || (fds[0].revents & POLLIN)) break;
    if (fds[1].revents & POLLIN) {
      char bytes[64];
      // The waiting bytes are all taken before Reload() runs: several requests close together give
      // one reload, and a byte written while it runs wakes the next poll.
      while (::read(reloadPipe_[0], bytes, sizeof bytes) > 0) {
      }
      reload_.store(false);
      Reload();
      // Reload() may have started and ended threads, so the third descriptor is looked at after a
      // fresh poll.
      continue;
    }
    if (fds[2].revents & POLLIN) {
      threads_->Drain();
      // Retired lines write to this pipe too, so a byte alone does not mean that the run is over.
      // With 3 lines started, then one retired and its replacement started, the counts are 4
      // started and 1 ended, and polling goes on.
      if (threads_->allEnded()) break;
    }
  }
  // A stop: the lines' waits end on the stop flag once woken.
  for (auto& line : lines_) line->controls.Wake();
  threads_->JoinAll();
}

void Runner::Reload() {
  // Tells systemd that a reload is under way. It waits for READY=1 after this, so the early return
  // sends that as well as the end of the method.
  Notify("RELOADING=1");
  Json::Value f(Json::objectValue);
  if (options_.site.empty()) {
    console_.Say(std::string(kSay) +
                     "no site file to read again (the meter is given on the command line); "
                     "going on as before",
                 false);
    f["result"] = "no site file";
    console_.Emit("reload", f);
    Notify("READY=1");
    return;
  }
  f["file"] = site_.file;
  std::vector<std::string> output;
  site::Site next;
  // The file is loaded in this process only once the child's check has passed. What the child
  // printed is shown only when the reload is refused.
  if (!CheckInChild(executable_, sitePath_, output) || !LoadAgain(sitePath_, next, output)) {
    for (const std::string& line : output) console_.Say(kSay + line, false);
    console_.Say(kSay + site_.file + ": refused; the site goes on as it was", false);
    f["result"] = "refused";
    console_.Emit("reload", f);
  } else {
    // The new lines get the path of the history that is already open, since a reload does not
    // change the history.
    ApplySite(next, history_ && history_->isOpen() ? history_->path() : std::string());
  }
  Notify("READY=1");
}
void Runner::ApplySite(site::Site& next, const std::string& history) {
  KeepSiteWide(site_, next, console_);
  // The texts are read once, used for the plan and stored when the reload is done. After a refusal
  // configTexts_ still describes the lines that run.
  const ConfigTextMap texts = ConfigTexts(next);
  std::vector<const site::SiteLine*> running;
  for (auto& line : lines_) running.push_back(&line->entry);
  const ReloadPlan plan = PlanReload(running, configTexts_, next, texts);
  Lines made;
  // All new lines are set up before any running one is stopped, so a failure here costs no rounds.
  // Those made so far are in `made` and are dropped.
  if (!MakeReloadLines(next, plan, history, made)) {
    for (auto& line : made) DropLine(*line);
    console_.Say(
        kSay + site_.file + ": refused, a line could not be set up; the site goes on as it was",
        false);
    Json::Value f(Json::objectValue);
    f["file"] = site_.file;
    f["result"] = "refused";
    console_.Emit("reload", f);
    return;
  }
  // A changed line has the same port as the one it replaces, so the old lines are retired and
  // their transports released before any new thread starts.
  for (size_t j : plan.retire) RetireLine(*lines_[j]);
  // The thread refers to the Line object itself, which stays where it is when its pointer moves
  // into lines_ below.
  for (auto& line : made) threads_->Start(*line);
  {
    // The service's watch reads the list from its own thread.
    std::lock_guard<std::mutex> lock(service_.linesMutex());
    // Moving a pointer out leaves a null in its place, so the plan's other positions stay valid.
    // The nulls are removed once the last position has been used.
    for (size_t j : plan.retire) retired_.push_back(std::move(lines_[j]));
    lines_.erase(std::remove(lines_.begin(), lines_.end(), nullptr), lines_.end());
    for (auto& line : made) lines_.push_back(std::move(line));
    std::sort(lines_.begin(), lines_.end(),
              [](const auto& a, const auto& b) { return a->index < b->index; });
  }
  const std::string outputs = ReloadOutputs(next);
  // Just the lines are taken over here: ReloadOutputs has already adopted the output sections it
  // acted on, and the site-wide settings are the running ones.
  site_.lines = next.lines;
  if (modbus_) modbus_->SiteKnown(site_, lines_, false);
  configTexts_ = texts;
  console_.Say(kSay + site_.file + ": " + PlanText(plan) + "; " + outputs, false);
  Json::Value f(Json::objectValue);
  f["file"] = site_.file;
  f["result"] = "applied";
  f["kept"] = static_cast<Json::UInt64>(plan.kept);
  f["changed"] = static_cast<Json::UInt64>(plan.changed);
  f["added"] = static_cast<Json::UInt64>(plan.added);
  f["removed"] = static_cast<Json::UInt64>(plan.removed);
  // ReloadOutputs returns either "outputs kept" or a text that begins with "outputs: ", so the cut
  // leaves the list alone, such as "mqtt restarted".
  f["outputs"] = outputs == "outputs kept" ? "kept" : outputs.substr(std::strlen("outputs: "));
  console_.Emit("reload", f);
}

// The changed and added lines, set up as at start-up but not yet polled;
// false (said) when one cannot be.
bool Runner::MakeReloadLines(const site::Site& next, const ReloadPlan& plan,
                             const std::string& history, Lines& made) {
  // The indexes of the lines that stay. They keep theirs even when the new file has them in
  // another place.
  std::set<size_t> used;
  for (size_t j = 0; j < lines_.size(); ++j)
    if (std::find(plan.retire.begin(), plan.retire.end(), j) == plan.retire.end())
      used.insert(lines_[j]->index);
  SiteSetUp setUp(options_, next, *plugin_, pluginPath_, console_, Wiring());
  for (size_t i : plan.start) {
    // A new line keeps its place in the file as its index unless a kept
    // line has that index already.
    size_t index = i;
    if (used.count(index))
      for (index = 0; used.count(index);) ++index;
    used.insert(index);
    // On failure the lines made before this one stay in `made` for the caller to drop.
    if (!setUp.MakeLine(made, i, index, history).goesOn()) return false;
    // Done before the line's thread starts, so its first round already finds what the history
    // gave.
    if (history_ && history_->isOpen())
      for (auto& d : made.back()->devices) loop_.ReloadFromHistory(*made.back(), *d, *history_);
  }
  return true;
}

// Stops the line after its round in progress; it stays among the retired
// lines for the figures. `line` becomes null in lines_.
void Runner::RetireLine(Line& line) {
  // The thread is joined first, so no round is in progress when the transport is released and the
  // server stopped.
  threads_->Retire(line);
  if (modbus_)
    for (auto& d : line.devices) modbus_->Withdraw(d->entry.dataId);
  if (line.transport) line.transport->Release();
  if (line.server) line.server->Stop();
}

// A changed mqtt: or http: section starts, restarts or stops that output,
// and a changed site id restarts both; one that cannot start is said and
// the running one goes on (its section stays the one compared with at the
// next reload).
std::string Runner::ReloadOutputs(const site::Site& next) {
  const bool renamed = site_.siteId != next.siteId;
  const bool mqtt = renamed || !SameSection(site_.mqtt, next.mqtt);
  const bool http = renamed || !SameSection(site_.http, next.http);
  // A changed site id does not count here, unlike for the two outputs above.
  const bool modbus = !SameSection(site_.modbusServer, next.modbusServer);
  if (!mqtt && !http && !modbus) return "outputs kept";
  std::vector<std::string> done;
  if (outputs_ && (mqtt || http))
    outputs_->Restart(options_, next, mqtt, http, console_, done);
  else if (mqtt || http)
    console_.Say(kSay + site_.file + ": " + (mqtt ? "mqtt: " : "http: ") + OutputsMissing(), false);
  if (modbus && modbus_) modbus_->Restart(options_, next, done);
  std::string text;
  for (const std::string& d : done) {
    text += (text.empty() ? "" : ", ") + d;
    // A section is adopted only when `done` names its output. One that failed to start keeps its
    // old section here, so the next reload sees the difference again and tries once more.
    if (d.rfind("mqtt", 0) == 0) site_.mqtt = next.mqtt;
    if (d.rfind("http", 0) == 0) site_.http = next.http;
    if (d.rfind("modbus-server", 0) == 0) site_.modbusServer = next.modbusServer;
  }
  if (!done.empty()) site_.siteId = next.siteId;
  return text.empty() ? "outputs kept" : "outputs: " + text;
}
}  // namespace korvane::runner
