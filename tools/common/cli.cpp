/*
 * Turns text into checked values and loads configuration files for the tools. The small parsers
 * report failure by returning false and write their output only on success. ReadConfigFile and
 * ParseJson form a sequence, from path to text to JSON value, and each explains a failure in a
 * string of its own.
 */
#include "tools/common/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace korvane::cli {

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t& value) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.c_str() + (hex ? 2 : 0);
  if (!hex && !(std::isdigit(static_cast<unsigned char>(*begin)) || *begin == '-')) return false;
  if (hex && !std::isxdigit(static_cast<unsigned char>(*begin))) return false;
  // strtoll reports overflow only through errno, which it does not reset on success, so it is
  // cleared first.
  errno = 0;
  char* end = nullptr;
  // The base is fixed at 10 or 16, so a leading zero does not mean octal: "010" is 10.
  const long long v = std::strtoll(begin, &end, hex ? 16 : 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  value = v;
  return true;
}

bool ParseDouble(const std::string& text, double min, double max, double& value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Reaching the end of the text rejects trailing characters such as "1.5V".
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < min || v > max) return false;
  value = v;
  return true;
}

bool ParseParity(const std::string& text, char& parity) {
  if (text == "none")
    parity = 'N';
  else if (text == "even")
    parity = 'E';
  else if (text == "odd")
    parity = 'O';
  else
    return false;
  return true;
}

const char* ParityName(char parity) {
  // Any letter other than 'E' and 'O' reads as "none".
  return parity == 'E' ? "even" : parity == 'O' ? "odd" : "none";
}

std::string LineText(int baud, char parity, int dataBits, int stopBits) {
  return std::to_string(baud) + " " + std::to_string(dataBits) + parity + std::to_string(stopBits);
}

bool ReadConfigFile(const std::string& path, std::string& text, std::string& why) {
  // Opened without blocking (a FIFO would wait for a writer), then checked
  // on the descriptor itself, so what is checked is what is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    why = std::string("cannot read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
    ok = false;
  } else if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    why = "larger than " + std::to_string(kMaxConfigBytes / (1024 * 1024)) + " MiB (" +
          std::to_string(st.st_size) + " bytes)";
    ok = false;
  }
  if (ok) {
    text.clear();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A signal can interrupt the read before any data arrives, and that is no error.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::string("cannot read: ") + std::strerror(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Checked again while reading, because the file can grow after fstat. On failure, text may
      // hold part of the file and must not be used.
      if (text.size() > kMaxConfigBytes) {
        why = "larger than " + std::to_string(kMaxConfigBytes / (1024 * 1024)) + " MiB";
        ok = false;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

bool ParseJson(const std::string& text, Json::Value& value, std::string& errors) {
  Json::CharReaderBuilder builder;
  // JsonCpp parses nested values recursively, so the limit keeps deep input from exhausting the
  // stack.
  builder["stackLimit"] = kMaxJsonDepth;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return true;
  } catch (const std::exception&) {
    // JsonCpp throws past its nesting limit.
    errors = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  }
  return false;
}

}  // namespace korvane::cli
