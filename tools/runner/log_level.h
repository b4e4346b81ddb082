// The levels of the lines korvane-host writes, and how they go out. Under
// the journal (standard error is the stream $JOURNAL_STREAM names) or with
// --log-level, each line starts with its syslog priority, "<3>" to "<7>",
// and the lines below the chosen level are dropped; elsewhere the lines go
// out as they are, every one of them.
#pragma once

#include <optional>
#include <string>

namespace korvane::runner {

// The syslog priorities.
enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

struct LogSettings {
  bool prefixes = false;           // "<N>" before each line
  Level threshold = Level::Debug;  // the lines of a higher number are dropped
};

// "error", "warning", "notice", "info", "debug".
bool ParseLevel(const std::string& text, Level& level);

// Whether standard error is the journal's stream ($JOURNAL_STREAM's
// "device:inode" is that of descriptor 2).
bool StandardErrorIsJournal();

// The settings for a run: `given` is --log-level's level, if any.
LogSettings ChooseLogSettings(const std::optional<Level>& given, bool journal);

// Set once, before the run's first line.
void SetLogSettings(const LogSettings& settings);
const LogSettings& CurrentLogSettings();

// The line as it goes out (with its prefix, without the newline), or
// nullopt when its level is dropped.
std::optional<std::string> Leveled(Level level, const std::string& text);

// "korvane-host: <text>" on standard error at `level`, for the lines said
// before the console opens (or without one).
void SayOnStderr(Level level, const std::string& text);

}  // namespace korvane::runner
