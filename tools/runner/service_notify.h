// The service manager's notification protocol: one datagram per message to
// the Unix socket named by $NOTIFY_SOCKET ("READY=1", "STATUS=...",
// "WATCHDOG=1", "RELOADING=1", "STOPPING=1"). Without the variable (not run
// as a notify service) every call does nothing. Written here rather than
// linked from libsystemd: it is one sendto(), and the controller's build
// needs no further library for it.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::runner {

class ServiceNotifier {
 public:
  // Reads $NOTIFY_SOCKET and $WATCHDOG_USEC once.
  ServiceNotifier();
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool enabled() const { return fd_ >= 0; }
  // The watchdog's period as the manager set it; 0 without a watchdog.
  uint64_t watchdogUsec() const { return watchdogUsec_; }

  // Sends `message` (lines "KEY=VALUE"); false when it could not be sent.
  bool Send(const std::string& message) const;

 private:
  int fd_ = -1;
  std::string address_;  // the socket's path; a leading '@' is the abstract namespace
  uint64_t watchdogUsec_ = 0;
};

}  // namespace korvane::runner
