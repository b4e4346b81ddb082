// The plug-in's diagnostic lines: one line on standard output, a line end and
// a flush. Every fixed text the plug-in writes goes through here.
#pragma once

#include <string_view>

namespace korvane {

void LogLine(std::string_view line);

}  // namespace korvane
