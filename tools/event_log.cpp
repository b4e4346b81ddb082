/*
 * Formats host events as one-line JSON objects and writes them to the stream chosen by Open. Emit
 * does nothing while out_ is null, so a caller may emit without checking whether a target was
 * given. For a file target, out_ points at the object's own file_; for "-" it borrows std::cout.
 */
#include "tools/event_log.h"

#include "host/clock.h"

#include <cstdio>
#include <iostream>

namespace korvane::runner {

bool EventLog::Open(const std::string& target, std::string& error) {
  if (target.empty()) return true;
  if (target == "-") {
    out_ = &std::cout;
    return true;
  }
  // Appended to, never truncated: a restarted service keeps the events that
  // came before, and logrotate's copytruncate leaves no hole in the file.
  file_.open(target, std::ios::out | std::ios::app);
  if (!file_) {
    error = "--events " + target + ": cannot open for writing";
    return false;
  }
  out_ = &file_;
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
  char text[96];
  // Multiplying before dividing keeps the milliseconds in integer arithmetic: at 1000000 ticks per
  // second, 120000 * 1000 / 1000000 gives 120, where dividing first would give 0.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                static_cast<int>(date.year()), static_cast<int>(date.month().as_number()),
                static_cast<int>(date.day()), static_cast<int>(tod.hours()),
                static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()),
                static_cast<int>(tod.fractional_seconds() * 1000 /
                                 boost::posix_time::time_duration::ticks_per_second()));
  return text;
}

void EventLog::Emit(const char* name, const Json::Value& fields) {
  if (out_ == nullptr) return;
  Json::Value event(Json::objectValue);
  event["event"] = name;
  event["time"] = Now();
  // Copied after the two fixed keys, so a field named "event" or "time" replaces the value set
  // above.
  for (const std::string& key : fields.getMemberNames()) event[key] = fields[key];
  *out_ << Line(event) << '\n' << std::flush;
}

}  // namespace korvane::runner
