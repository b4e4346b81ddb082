// A pseudo-terminal that stands in for a serial line: its creator serves on
// the master end, and another program opens the slave end by its path like a
// serial port. The creator keeps a raw-mode descriptor of the slave end
// open, so the line neither hangs up nor falls back to cooked mode while the
// other side closes and reopens it.
#pragma once

#include <string>

namespace korvane::sim {

class Pty {
 public:
  Pty();  // throws std::system_error
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }

  // Makes `link` a symbolic link to the slave end; with `replace`, an
  // existing link is replaced (a replugged adapter in tests), else an
  // existing path fails with EEXIST. The link is removed again with the Pty
  // while it still points at this slave end. Throws std::system_error.
  void LinkAt(const std::string& link, bool replace = true);
  // Closes both ends now: whoever has the slave end open sees the line hang up.
  void HangUp();

 private:
  int master_ = -1;
  int keepSlave_ = -1;
  std::string slavePath_;
  std::string link_;
};

}  // namespace korvane::sim
