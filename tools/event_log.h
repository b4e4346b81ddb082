// Host events as JSON lines: one object per line, each with "event" and the
// local "time", written and flushed at once so a reader sees it as it
// happens.
#pragma once

#include <json/json.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>

namespace korvane::runner {

class EventLog {
 public:
  // "" writes nothing, "-" writes to standard output, anything else is a file
  // (created or truncated). False with the reason in `error` when the file
  // cannot be opened.
  bool Open(const std::string& target, std::string& error);
  bool enabled() const { return out_ != nullptr; }

  // Writes {"event": name, "time": ..., fields...}.
  void Emit(const char* name, const Json::Value& fields = Json::Value(Json::objectValue));

  // One-line JSON text of a value, UTF-8 unescaped.
  static std::string Line(const Json::Value& value);
  // Local time with milliseconds, e.g. 2024-03-05T07:04:09.120.
  static std::string Now();

 private:
  std::ofstream file_;
  std::ostream* out_ = nullptr;
};

}  // namespace korvane::runner
