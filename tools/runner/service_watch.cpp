/*
 * Reports the runner's state to the service manager from several threads. The lines' threads call
 * OnOnline, which records a meter's state and sends the whole status again; a thread of the
 * watch's own pings the watchdog, looks at the clock and passes on a stop. `linesMutex_` guards
 * the list of lines and `mutex_` the recorded states, and no method here holds both at once. Start
 * comes first, since it sets the lines in which OnOnline looks up a failure.
 */
#include "tools/runner/service_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace korvane::runner {

namespace {

using Clock = std::chrono::steady_clock;

// How often the clock's state is looked at for the status.
constexpr int kClockPollMs = 30000;

// "read 256/84: no answer within 1000 ms" -> "no answer".
std::string ShortReason(const std::string& failure) {
  // The prefix goes first, so that a " within " ahead of the colon cannot cut off the reason
  // itself.
  std::string why = failure;
  if (const size_t colon = why.find(": "); colon != std::string::npos) why.erase(0, colon + 2);
  if (const size_t within = why.find(" within "); within != std::string::npos) why.erase(within);
  return why.empty() ? "no round completed" : why;
}

}  // namespace

// Adds up the answer timeout, settle time, pause and 512 characters of 11 bits each. A serial line
// at 9600 baud with a 1000 ms timeout and neither pause nor settle time set takes 1.146 ms per
// character: 1000 + 293.3 + 4.0 + 586.7 is 1884.0, returned as 1885 ms. The added 1 makes up for
// the fraction cut off, and std::max keeps a baud of 0 from dividing by zero.
std::chrono::milliseconds TryBudget(const Line& line) {
  const site::SiteLine& e = line.entry;
  const double charMs = 11.0 * 1000.0 / std::max(1, line.baud);
  const double settle = e.settleMs ? *e.settleMs : std::max(20.0, 256.0 * charMs);
  const double pause = e.pauseMs ? *e.pauseMs : 3.5 * charMs;
  double ms = e.timeoutMs + settle + pause + 512.0 * charMs;
  // A TCP line's try may first make its connection.
  if (e.address.tcp()) ms += host::RtuSettings{}.connectTimeoutMs;
  return std::chrono::milliseconds(static_cast<int64_t>(ms) + 1);
}

// The offline meters are listed by ascending data id, the map's order. Meters 7 online, 8 offline
// with "no answer" and 9 unknown give "3 meters: 1 online, 1 offline (8: no answer), 1 waiting for
// a first answer".
std::string StatusText(const std::map<uint32_t, MeterStatus>& meters) {
  size_t online = 0, offline = 0, waiting = 0;
  std::string why;
  for (const auto& [dataId, m] : meters) {
    if (m.state == MeterState::Online) ++online;
    if (m.state == MeterState::Unknown) ++waiting;
    if (m.state != MeterState::Offline) continue;
    ++offline;
    why += (why.empty() ? "" : ", ") + std::to_string(dataId) + ": " + m.why;
  }
  if (meters.size() == 1) {
    const MeterStatus& m = meters.begin()->second;
    if (m.state == MeterState::Online) return "1 meter: online";
    if (m.state == MeterState::Offline) return "1 meter: offline (" + m.why + ")";
    return "1 meter: waiting for its first answer";
  }
  std::string text = Count(meters.size(), "meter") + ": " + std::to_string(online) + " online";
  if (offline > 0) text += ", " + std::to_string(offline) + " offline (" + why + ")";
  if (waiting > 0) text += ", " + std::to_string(waiting) + " waiting for a first answer";
  return text;
}

std::string StatusText(const std::map<uint32_t, MeterStatus>& meters, host::ClockSync clock) {
  return StatusText(meters) + "; clock " + ClockSyncWords(clock);
}

void ServiceWatch::Start(const Lines& lines, int stopFd, const ClockWatch* clock) {
  lines_ = &lines;
  clock_ = clock;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each device gets an entry up front, so the first status already counts meters that have not
    // answered yet.
    for (const auto& line : lines)
      for (const auto& d : line->devices) meters_[d->entry.dataId] = MeterStatus{};
  }
  if (!enabled()) return;
  notifier_.Send("READY=1");
  SendStatus();
  if (::pipe2(quit_, O_CLOEXEC) != 0) quit_[0] = quit_[1] = -1;
  thread_ = std::thread([this, stopFd] { Watch(stopFd); });
}

void ServiceWatch::Finish() {
  if (!enabled()) return;
  Stopping();
  // The byte wakes poll() in Watch. The join comes before the close below, so the thread does not
  // poll a descriptor number that is closed or reused.
  if (thread_.joinable()) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(quit_[1], &byte, 1);
    thread_.join();
  }
  for (int& fd : quit_)
    if (fd >= 0) ::close(std::exchange(fd, -1));
}

void ServiceWatch::Reloading() {
  const auto usec =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
  // The monotonic clock's time tells a newer service manager which reload this is.
  notifier_.Send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec.count()));
}

void ServiceWatch::Reloaded() {
  notifier_.Send("READY=1");
  SendStatus();
}

void ServiceWatch::OnOnline(uint32_t dataId, size_t line, bool online) {
  MeterStatus status;
  status.state = online ? MeterState::Online : MeterState::Offline;
  // On the line's own thread: its device's failure is readable here.
  if (!online && lines_ != nullptr) {
    // Released before `mutex_` is taken below, so the two locks do not nest.
    std::lock_guard<std::mutex> lock(linesMutex_);
    for (const auto& l : *lines_)
      if (l && l->index == line)
        if (const Device* d = l->Find(dataId)) status.why = ShortReason(d->roundFailure);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    meters_[dataId] = status;
  }
  SendStatus();
}

void ServiceWatch::SendStatus() {
  const host::ClockSync clock = clock_ ? clock_->Sync() : host::ClockSync::Unknown;
  // Held across the send, so that a status made from older states cannot go out after a newer one.
  std::lock_guard<std::mutex> lock(mutex_);
  clockSaid_ = clock;
  notifier_.Send("STATUS=" + (clock_ ? StatusText(meters_, clock) : StatusText(meters_)));
}

void ServiceWatch::Stopping() {
  // Watch and Finish both come here; the exchange lets only the first of them send.
  if (!stopping_.exchange(true)) notifier_.Send("STOPPING=1");
}

// The pings at half the watchdog's period; the stop, as soon as it comes.
void ServiceWatch::Watch(int stopFd) {
  const uint64_t usec = notifier_.watchdogUsec();
  // Half the period in milliseconds: 30000000 microseconds give 15000. Without a watchdog and
  // without a clock it stays -1, and poll() waits until a descriptor is ready.
  int periodMs = usec == 0 ? -1 : static_cast<int>(std::max<uint64_t>(1, usec / 2000));
  if (clock_) periodMs = periodMs < 0 ? kClockPollMs : std::min(periodMs, kClockPollMs);
  pollfd fds[2] = {{stopFd, POLLIN, 0}, {quit_[0], POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, periodMs);
    if (n < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      Stopping();
      fds[0].fd = -1;  // stays readable: looked at no more
    }
    if (usec != 0 && LinesAlive()) notifier_.Send("WATCHDOG=1");
    if (clock_) {
      const host::ClockSync clock = clock_->Sync();
      bool changed;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        changed = clock != clockSaid_;
      }
      // Called with `mutex_` released, because SendStatus locks it again and the mutex is not
      // recursive.
      if (changed) SendStatus();
    }
  }
}

// Each line's try against twice its budget; a line found stuck is said
// once, until it is alive again.
bool ServiceWatch::LinesAlive() {
  const auto now = Clock::now();
  bool alive = true;
  std::lock_guard<std::mutex> lock(linesMutex_);
  for (const auto& line : *lines_) {
    if (!line) continue;
    const auto in = line->heartbeat.InExchange(now);
    const auto limit = 2 * TryBudget(*line);
    bool& said = stuckSaid_[line->index];
    if (in <= limit) {
      said = false;
      continue;
    }
    // The loop goes on past a stuck line, so that others stuck at the same time are reported too.
    alive = false;
    if (said) continue;
    said = true;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(in).count();
    console_.Say("korvane-host: " + line->portText + ": one exchange has taken " +
                     std::to_string(ms) + " ms, more than twice the " +
                     std::to_string(TryBudget(*line).count()) +
                     " ms it may; the service manager's watchdog is no longer told the "
                     "service is alive",
                 false, Level::Error);
  }
  return alive;
}

}  // namespace korvane::runner
