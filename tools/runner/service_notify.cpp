/*
 * Sends datagrams to the Unix socket that the environment names. The constructor decides once
 * whether there is such a socket; while `fd_` stays at -1, Send returns false without doing
 * anything.
 */
#include "tools/runner/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace korvane::runner {

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || (socket[0] != '/' && socket[0] != '@')) return;
  address_ = socket;
  // The longest accepted path leaves one byte of sun_path for the terminating zero.
  if (address_.size() >= sizeof(sockaddr_un::sun_path)) return;
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (const char* usec = std::getenv("WATCHDOG_USEC")) {
    // The period is meant for this process only when WATCHDOG_PID is unset
    // or names it.
    const char* pid = std::getenv("WATCHDOG_PID");
    if (pid == nullptr || std::strtol(pid, nullptr, 10) == static_cast<long>(::getpid()))
      watchdogUsec_ = std::strtoull(usec, nullptr, 10);
  }
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

bool ServiceNotifier::Send(const std::string& message) const {
  if (fd_ < 0) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address_.data(), address_.size());
  if (to.sun_path[0] == '@') to.sun_path[0] = '\0';
  // The length counts the name's own bytes and no terminator, because an abstract name is compared
  // over its whole length: "@abc" becomes a zero byte and "abc", four bytes in sun_path.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  ssize_t sent;
  do {
    sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&to), length);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace korvane::runner
