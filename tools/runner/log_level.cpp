/*
 * Keeps one LogSettings for the whole process and shapes lines by it: ChooseLogSettings picks the
 * settings, SetLogSettings stores them, and from then on Leveled decides whether a line goes out
 * and with which prefix.
 */
#include "tools/runner/log_level.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace korvane::runner {

namespace {

// Read without a lock, so it has to be set before other threads write lines.
LogSettings settings;

}  // namespace

bool ParseLevel(const std::string& text, Level& level) {
  static const struct {
    const char* name;
    Level level;
  } kNames[] = {{"error", Level::Error},
                {"warning", Level::Warning},
                {"notice", Level::Notice},
                {"info", Level::Info},
                {"debug", Level::Debug}};
  for (const auto& n : kNames)
    if (text == n.name) {
      level = n.level;
      return true;
    }
  return false;
}

bool StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (stream == nullptr || ::fstat(STDERR_FILENO, &st) != 0) return false;
  // Device 8 and inode 4711 give "8:4711"; a standard error redirected elsewhere after the
  // variable was set does not match it.
  const std::string expected = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                               std::to_string(static_cast<unsigned long long>(st.st_ino));
  return expected == stream;
}

LogSettings ChooseLogSettings(const std::optional<Level>& given, bool journal) {
  LogSettings s;
  if (!given && !journal) return s;
  s.prefixes = true;
  s.threshold = given.value_or(Level::Info);
  return s;
}

void SetLogSettings(const LogSettings& s) { settings = s; }

const LogSettings& CurrentLogSettings() { return settings; }

std::optional<std::string> Leveled(Level level, const std::string& text) {
  if (!settings.prefixes) return text;
  // A higher number is less urgent: at threshold Info (6) a Debug line (7) is dropped.
  if (static_cast<int>(level) > static_cast<int>(settings.threshold)) return std::nullopt;
  return "<" + std::to_string(static_cast<int>(level)) + ">" + text;
}

void SayOnStderr(Level level, const std::string& text) {
  if (const std::optional<std::string> line = Leveled(level, "korvane-host: " + text))
    std::cerr << (*line + '\n') << std::flush;
}

}  // namespace korvane::runner
