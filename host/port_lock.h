// One master per serial port: the runner takes the port it opened with an
// exclusive flock on its descriptor, which holds against every other
// process (root included, and whatever name or link it opened the device
// by), and sets TIOCEXCL so that further opens of the tty fail at once.
// Nothing is written anywhere: the lock lives as long as the descriptor.
#pragma once

#include "host/framework.h"

#include <sys/types.h>
#include <string>

namespace host {

// Takes the lock on `fd`, the port opened as `device`. False with a message
// when another descriptor holds it: "DEVICE is in use (held by PID N)",
// or "DEVICE is in use" when the holder cannot be found (`inUse` set), or
// when the lock cannot be taken at all.
HOST_API bool LockPort(int fd, const std::string& device, std::string& error,
                       bool* inUse = nullptr);

// The process that holds a flock on the file at `path`; 0 when none is
// found (no lock, or /proc/locks does not tell).
HOST_API pid_t PortHolder(const std::string& path);

// "DEVICE is in use (held by PID N)" for a port another program holds.
HOST_API std::string PortInUseText(const std::string& device, pid_t holder);

}  // namespace host
