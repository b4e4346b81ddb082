/*
 * Writes a line's bytes unformatted, so a percent sign prints as itself.
 */
#include "base/diagnostics.h"

#include <cstdio>

namespace korvane {

void LogLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace korvane
