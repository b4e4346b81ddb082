// One master per port: the second opener of a locked pty is refused with
// the holder's PID, whatever name it uses and whether or not it is root.
#include "host/port_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace {

struct PtyPair {
  int master = -1;
  std::string slave;
  PtyPair() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) slave = ::ptsname(master);
  }
  ~PtyPair() {
    if (master >= 0) ::close(master);
  }
};

TEST(PortLock, ASecondOpenerIsRefusedWithTheHoldersPid) {
  PtyPair pty;
  ASSERT_FALSE(pty.slave.empty());
  const int first = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(first, 0);
  std::string error;
  ASSERT_TRUE(host::LockPort(first, pty.slave, error)) << error;

  // Another name of the same device: a link in a folder of the test's own.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("port-lock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string link = (dir / "ttyMeter").string();
  std::filesystem::remove(link);
  std::filesystem::create_symlink(pty.slave, link);

  const std::string expected = link + " is in use (held by PID " + std::to_string(::getpid()) + ")";
  const int second = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  if (second < 0) {
    // TIOCEXCL refuses the open itself (not for root, whom the flock stops).
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(host::PortInUseText(link, host::PortHolder(link)), expected);
  } else {
    EXPECT_FALSE(host::LockPort(second, link, error));
    EXPECT_EQ(error, expected);
    ::close(second);
  }

  // Closing the holder's descriptor releases the port.
  ::close(first);
  EXPECT_EQ(host::PortHolder(pty.slave), 0);
  const int third = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(host::LockPort(third, link, error)) << error;
  ::close(third);
  std::filesystem::remove_all(dir);
}

}  // namespace
