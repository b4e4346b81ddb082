/*
 * Settles on one directory for what outlives a run, in two stages: the first candidate that
 * applies is chosen from the given name and the environment, then it is made absolute, created if
 * missing and checked for access. An empty result means failure in either stage, with the reason
 * in `why`.
 */
#include "tools/runner/state_dir.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace korvane::runner {

namespace {

// A variable set to nothing counts as not set. Another EnvFn must keep to this, as the choice
// below looks at the first character of a value.
std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string ChooseStateDirectory(const std::string& named, const EnvFn& env, std::string& why) {
  if (!named.empty()) return named;
  // systemd gives one directory per StateDirectory= entry, separated by ':'.
  if (const auto dirs = env("STATE_DIRECTORY")) return dirs->substr(0, dirs->find(':'));
  // A relative XDG_STATE_HOME is invalid and ignored, as the convention asks.
  if (const auto xdg = env("XDG_STATE_HOME"); xdg && xdg->front() == '/') return *xdg + "/korvane";
  if (const auto home = env("HOME")) return *home + "/.local/state/korvane";
  why =
      "no state directory: none named (--state-dir, the site's state_dir:), and neither "
      "$STATE_DIRECTORY, $XDG_STATE_HOME nor $HOME is set";
  return "";
}

std::string StateDirectory(const std::string& named, std::string& why, const EnvFn& env) {
  const std::string dir = ChooseStateDirectory(named, env ? env : EnvFn(GetEnv), why);
  if (dir.empty()) return dir;
  std::error_code ec;
  // A relative name counts from the working directory at the time of the call, so a chdir before
  // it changes the result.
  const std::string absolute = std::filesystem::absolute(dir, ec).lexically_normal().string();
  const std::string shown = ec ? dir : absolute;
  if (std::filesystem::exists(shown, ec) && !std::filesystem::is_directory(shown, ec)) {
    why = "state directory " + shown + ": not a directory";
    return "";
  }
  std::filesystem::create_directories(shown, ec);
  if (ec) {
    why = "state directory " + shown + ": cannot be made: " + ec.message();
    return "";
  }
  // Making files in a directory takes both the write and the search permission.
  if (::access(shown.c_str(), W_OK | X_OK) != 0) {
    why = "state directory " + shown + ": cannot be written: " + std::strerror(errno);
    return "";
  }
  // A trailing separator left by a path such as "dir/" goes.
  std::string clean = shown;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

}  // namespace korvane::runner
