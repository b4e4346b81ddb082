// Command-line helpers shared by korvane-host and korvane-meter-sim: strict
// number parsing and the serial settings that both take.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::cli {

// Whole decimal number (or 0x-prefixed hexadecimal) within [min, max].
bool ParseInt(const std::string& text, int64_t min, int64_t max, int64_t& value);
// Decimal number, fractions allowed, within [min, max].
bool ParseDouble(const std::string& text, double min, double max, double& value);
// none|even|odd -> 'N'|'E'|'O'.
bool ParseParity(const std::string& text, char& parity);
const char* ParityName(char parity);

// "9600 8N1"
std::string LineText(int baud, char parity, int dataBits, int stopBits);

}  // namespace korvane::cli
