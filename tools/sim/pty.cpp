/*
 * Opens a pseudo-terminal pair, sets it to raw mode and can publish the slave path under a
 * symlink, which the destructor removes before closing both descriptors.
 */
#include "tools/sim/pty.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace korvane::sim {

namespace {

// Reads errno, so nothing that may change it can run between the failed call and this one.
[[noreturn]] void Fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

Pty::Pty() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) Fail("posix_openpt");
  if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    // A throwing constructor never runs the destructor, so master_ is closed by hand; errno is
    // saved because close may overwrite it.
    const int err = errno;
    ::close(master_);
    errno = err;
    Fail("grantpt/unlockpt");
  }
  char name[128];
  if (::ptsname_r(master_, name, sizeof name) != 0) {
    const int err = errno;
    ::close(master_);
    errno = err;
    Fail("ptsname_r");
  }
  slavePath_ = name;
  keepSlave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (keepSlave_ < 0) {
    const int err = errno;
    ::close(master_);
    errno = err;
    Fail("open " + slavePath_);
  }
  // The settings belong to the terminal, not the descriptor, so programs that open the path later
  // get raw mode too.
  termios tio{};
  ::tcgetattr(keepSlave_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(keepSlave_, TCSANOW, &tio);
}

Pty::~Pty() {
  // Only a link that is still ours: another terminal may have taken the path.
  if (!link_.empty()) {
    char target[4096];
    const ssize_t n = ::readlink(link_.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, hence the explicit length.
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == slavePath_) ::unlink(link_.c_str());
  }
  HangUp();
}

void Pty::LinkAt(const std::string& link, bool replace) {
  if (replace) ::unlink(link.c_str());
  if (::symlink(slavePath_.c_str(), link.c_str()) != 0) Fail("symlink " + link);
  link_ = link;
}

void Pty::HangUp() {
  if (keepSlave_ >= 0) ::close(keepSlave_);
  if (master_ >= 0) ::close(master_);
  // With -1 stored, the destructor's call after an explicit HangUp can't close a reused descriptor
  // number.
  keepSlave_ = master_ = -1;
}

}  // namespace korvane::sim
