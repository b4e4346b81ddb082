// Command-line helpers shared by korvane-host and korvane-meter-sim: strict
// number parsing and the serial settings that both take.
#pragma once

#include <json/json.h>

#include <cstddef>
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

// The largest device configuration read, and the deepest nesting parsed.
constexpr size_t kMaxConfigBytes = 4 * 1024 * 1024;
constexpr int kMaxJsonDepth = 200;

// Reads a configuration file whole; refuses, before reading, what is not a
// regular file (a device, a pipe, a directory) or is larger than
// kMaxConfigBytes. False with the reason in `why`.
bool ReadConfigFile(const std::string& path, std::string& text, std::string& why);
// Parses JSON text without throwing: false with JsonCpp's message (line and
// column) in `errors`, also for nesting deeper than kMaxJsonDepth.
bool ParseJson(const std::string& text, Json::Value& value, std::string& errors);

}  // namespace korvane::cli
