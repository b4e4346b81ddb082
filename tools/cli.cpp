/*
 * Parses numbers and parity words from text and formats serial line settings; the parsers return
 * false on bad input and leave the output argument untouched.
 */
#include "tools/cli.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace korvane::cli {

bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t& value) {
  if (text.empty()) return false;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.c_str() + (hex ? 2 : 0);
  // strtoll would skip leading blanks and accept "+", so the first character is checked
  // beforehand. A lone "-" passes here but fails below, where end still points at it.
  if (!hex && !(std::isdigit(static_cast<unsigned char>(*begin)) || *begin == '-')) return false;
  if (hex && !std::isxdigit(static_cast<unsigned char>(*begin))) return false;
  errno = 0;
  char* end = nullptr;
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
  // NaN needs its own test, because both range comparisons are false for it.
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
  return parity == 'E' ? "even" : parity == 'O' ? "odd" : "none";
}

std::string LineText(int baud, char parity, int dataBits, int stopBits) {
  // parity is a char and is appended as a letter: 9600, 'E', 8 and 1 give "9600 8E1".
  return std::to_string(baud) + " " + std::to_string(dataBits) + parity + std::to_string(stopBits);
}

}  // namespace korvane::cli
