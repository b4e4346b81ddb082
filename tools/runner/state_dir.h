// The runner's state directory: where what outlives a run is kept (the MQTT
// outbox). The one named (--state-dir, the site's state_dir:), else the
// service manager's ($STATE_DIRECTORY, the unit's StateDirectory=), else
// $XDG_STATE_HOME/korvane, else ~/.local/state/korvane. Never the working
// folder unless it is named.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace korvane::runner {

// The environment as StateDirectory reads it (std::getenv by default).
using EnvFn = std::function<std::optional<std::string>(const char* name)>;

// The directory that applies, without touching the disk; "" with the
// reason in `why` when none does (no HOME either).
std::string ChooseStateDirectory(const std::string& named, const EnvFn& env, std::string& why);

// The chosen directory, made (with its parents) when missing and checked
// for writing; "" with a one-line reason naming it in `why` when it cannot
// be used.
std::string StateDirectory(const std::string& named, std::string& why, const EnvFn& env = nullptr);

}  // namespace korvane::runner
