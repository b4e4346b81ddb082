#include "host/port_lock.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace host {

namespace {

// The holder of a FLOCK on the inode (dev, ino), read from /proc/locks:
// "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF". A lock waiting for
// another ("1: -> FLOCK ...") is not a holder.
pid_t HolderOf(dev_t dev, ino_t ino) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream in(line);
    std::string ordinal, kind, mode, access, where;
    long pid = 0;
    if (!(in >> ordinal >> kind) || kind == "->" || kind != "FLOCK") continue;
    if (!(in >> mode >> access >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (makedev(major, minor) == dev && inode == static_cast<unsigned long long>(ino))
      return static_cast<pid_t>(pid);
  }
  return 0;
}

}  // namespace

std::string PortInUseText(const std::string& device, pid_t holder) {
  std::string text = device + " is in use";
  if (holder > 0) text += " (held by PID " + std::to_string(holder) + ")";
  return text;
}

pid_t PortHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return HolderOf(st.st_dev, st.st_ino);
}

bool LockPort(int fd, const std::string& device, std::string& error, bool* inUse) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      error = device + ": cannot lock the port: " + std::strerror(errno);
      return false;
    }
    struct stat st {};
    const pid_t holder = ::fstat(fd, &st) == 0 ? HolderOf(st.st_dev, st.st_ino) : 0;
    error = PortInUseText(device, holder);
    if (inUse != nullptr) *inUse = true;
    return false;
  }
  // Other opens fail while the descriptor is open (root's excepted, which
  // the flock stops). Not every device is a tty that knows it.
  [[maybe_unused]] const int excl = ::ioctl(fd, TIOCEXCL);
  return true;
}

}  // namespace host
