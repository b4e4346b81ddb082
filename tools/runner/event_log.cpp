#include "tools/runner/event_log.h"

#include "host/clock.h"
#include "tools/runner/log_level.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

namespace korvane::runner {

void OutputHealth::Lost(const std::string& reason, uint64_t items) {
  lost_ += items;
  lostInSpell_ += items;
  if (failing_) return;
  failing_ = true;
  SayOnStderr(Level::Error, what_ + ": " + reason + "; output is lost until it works again");
}

void OutputHealth::Worked() {
  if (!failing_) return;
  SayOnStderr(Level::Notice,
              what_ + ": working again after " + std::to_string(lostInSpell_) + " lost");
  failing_ = false;
  lostInSpell_ = 0;
}

namespace {

// The file system of pipes that have no name (linux/magic.h).
constexpr long kPipeFs = 0x50495045;

}  // namespace

std::string UnsafeOutputKind(const std::string& path, bool inheritedPipes) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (!S_ISFIFO(st.st_mode)) return {};
  struct statfs fs {};
  if (inheritedPipes && ::statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kPipeFs)
    return {};
  return "a FIFO";
}

int WriteWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

EventLog::~EventLog() {
  if (fd_ >= 0 && ownsFd_) ::close(fd_);
}

bool EventLog::Open(const std::string& target, std::string& error, int stdoutFd) {
  if (target.empty()) return true;
  if (target == "-") {
    fd_ = stdoutFd;
    health_ = OutputHealth("event log on standard output");
    return true;
  }
  const auto refuse = [&](const std::string& kind) {
    error = "--events " + target + ": is " + kind +
            "; the event log must be a regular file, a character device such as /dev/null, or - "
            "for standard output";
    return false;
  };
  if (const std::string kind = UnsafeOutputKind(target); !kind.empty()) return refuse(kind);
  // Appended to, never truncated: a restarted service keeps the events that
  // came before, and logrotate's copytruncate leaves no hole in the file.
  // O_NONBLOCK: a FIFO put there since the stat fails at once (ENXIO
  // without a reader) or is refused below, instead of blocking the start.
  fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd_ < 0) {
    error = "--events " + target + ": cannot open for writing: " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  struct statfs fs {};
  if (::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode) &&
      !(::fstatfs(fd_, &fs) == 0 && static_cast<long>(fs.f_type) == kPipeFs)) {
    ::close(fd_);
    fd_ = -1;
    return refuse("a FIFO");
  }
  // Writes wait as they always did (a terminal, a device).
  if (const int fl = ::fcntl(fd_, F_GETFL); fl >= 0) ::fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK);
  ownsFd_ = true;
  health_ = OutputHealth("event log " + target);
  return true;
}

std::string EventLog::Line(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  builder["precision"] = 15;
  return Json::writeString(builder, value);
}

std::string EventLog::Now() {
  const boost::posix_time::ptime t = host::Clock::LocalTime();
  const auto date = t.date();
  const auto tod = t.time_of_day();
  // The zone's offset now, as localtime_r gives it (daylight saving included).
  const std::time_t epoch = host::Clock::EpochSeconds();
  std::tm local{};
  ::localtime_r(&epoch, &local);
  const long offset = local.tm_gmtoff / 60;  // minutes east of UTC
  const long absOffset = offset < 0 ? -offset : offset;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld",
                static_cast<int>(date.year()), static_cast<int>(date.month().as_number()),
                static_cast<int>(date.day()), static_cast<int>(tod.hours()),
                static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                static_cast<int>(tod.fractional_seconds() * 1000 /
                                 boost::posix_time::time_duration::ticks_per_second()),
                offset < 0 ? '-' : '+', absOffset / 60, absOffset % 60);
  return text;
}

bool EventLog::IsRoundEvent(const char* name) {
  static const char* const kRound[] = {"round", "publish",   "history",       "document",
                                       "batch", "threshold", "threshold_bool"};
  for (const char* k : kRound)
    if (std::strcmp(name, k) == 0) return true;
  return false;
}

bool EventLog::Wants(const char* name) const {
  return enabled() && (everyRound_ || !IsRoundEvent(name));
}

void EventLog::Emit(const char* name, const Json::Value& fields) {
  if (!Wants(name)) return;
  Json::Value event(Json::objectValue);
  event["event"] = name;
  event["time"] = Now();
  for (const std::string& key : fields.getMemberNames()) event[key] = fields[key];
  const std::string line = Line(event) + '\n';
  // The lines' threads write here side by side: each line whole.
  std::lock_guard<std::mutex> lock(mutex_);
  // One write per line: a line is in the file whole or not at all (a short
  // write is finished, or the rest reported).
  if (const int err = WriteWhole(fd_, line); err != 0) {
    health_.Lost(std::string("cannot write: ") + std::strerror(err));
    return;
  }
  health_.Worked();
}

}  // namespace korvane::runner
