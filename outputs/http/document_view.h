// The signal document as the pages and the metrics read it: the device's
// text turned into UTF-8 (its members and numbers left as they are), the
// parsed values, and the sections of the meter's signals with their units.
#pragma once

#include <json/json.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {

// The text with every \uXXXX escape of a non-ASCII character (surrogate
// pairs included) written as that character in UTF-8. Everything else stays
// byte for byte, so member order and number forms are the device's own.
// Escapes of ASCII characters and lone surrogates stay escaped.
std::string JsonTextToUtf8(std::string_view text);

enum class ShownAs : uint8_t { Number, Lamp, Bit, Text };

struct SignalInfo {
  std::string name;
  const char* unit;  // "" when the value has none
  ShownAs shownAs;
};

struct Section {
  const char* title;
  std::vector<SignalInfo> signals;  // in the order the device builds them
};

// The meter's sections, in the order the device builds the document,
// formatted once.
const std::vector<Section>& Sections();

class DocumentView {
 public:
  // Keeps the device's text; it is parsed on first use, on the reader's
  // thread, and once only.
  explicit DocumentView(std::string text) : text_(std::move(text)) {}

  // False when the text is not a JSON object; error() says why.
  bool ok() const { return Parsed().error_.empty(); }
  const std::string& error() const { return Parsed().error_; }
  const std::string& utf8() const { return Parsed().utf8_; }  // the document, UTF-8 JSON
  const Json::Value& value() const { return Parsed().value_; }

  // A real or integer member, nullopt when missing or of another type.
  std::optional<double> Number(const std::string& name) const;
  // Names of the alarm-bit signals that show "告警", in section order.
  std::vector<std::string> ActiveAlarms() const;

 private:
  const DocumentView& Parsed() const;

  mutable std::once_flag once_;
  mutable std::string text_;  // released once parsed
  mutable std::string utf8_;
  mutable Json::Value value_;
  mutable std::string error_;
};

// The names of the main electrical values, as the document has them.
struct MainSignals {
  std::string voltage[3], lineVoltage[3], current[3], frequency;
  std::string activePower[4], reactivePower[4], apparentPower[4], powerFactor[4];  // A B C total
  std::string activeEnergy[4], reactiveEnergy[4];
  std::string neutralEarthVoltage, leakageCurrent, neutralCurrent;
  std::string voltageUnbalance, currentUnbalance, temperature, humidity, updateTime;
};
const MainSignals& Main();

}  // namespace korvane::http
