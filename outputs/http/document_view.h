// The signal document as the pages and the metrics read it: the device's
// text turned into UTF-8 (its members and numbers left as they are), the
// parsed values, and the sections of the meter's signals with their units.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <memory>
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

// A device's document, read once and shared by the outputs: its text checked
// to be one JSON object, put in its UTF-8 form (as JsonTextToUtf8 writes
// it), and its top-level members indexed by name. A member's value is
// decoded only when it is asked for, so a round costs one pass over the text
// and the summary's few values cost a lookup each.
class DocumentView {
 public:
  // Reads `text` (as code 801 gives it, or already UTF-8) now, on the
  // caller's thread; ok() says whether it is a document.
  static std::shared_ptr<const DocumentView> Read(std::string_view text);
  // Keeps the text; it is read on first use, on the reader's thread, and
  // once only.
  explicit DocumentView(std::string text) : text_(std::move(text)) {}
  // The document itself (an object) and its UTF-8 text as a writer wrote
  // it: the values the summary and the metrics show (Main(), the alarm bits,
  // the update time) are copied from `document` now, so that those requests
  // need not read the text; it is read only for anything else.
  DocumentView(const Json::Value& document, std::string utf8);

  // False when the text is not a JSON object; error() says why.
  bool ok() const { return !picked_.empty() || Parsed().error_.empty(); }
  const std::string& error() const;
  // The document, UTF-8 JSON without a trailing line end; empty when !ok().
  const std::string& utf8() const { return picked_.empty() ? Parsed().utf8_ : text_; }

  // A real or integer member, nullopt when missing or of another type.
  std::optional<double> Number(const std::string& name) const;
  // A member as JsonCpp reads it; null when missing.
  Json::Value Member(const std::string& name) const;
  // Names of the alarm-bit signals that show "告警", in section order.
  std::vector<std::string> ActiveAlarms() const;

 private:
  struct Entry {
    std::string_view name;  // unescaped
    uint32_t valueBegin = 0, valueEnd = 0;  // in utf8_
  };
  const DocumentView& Parsed() const;
  void Scan(std::string_view text) const;
  // The value's text of the last member so named, empty when none.
  std::string_view Find(std::string_view name) const;
  // The copied value of a name the summary or the metrics show, else null.
  const Json::Value* Picked(std::string_view name) const;

  std::vector<Json::Value> picked_;  // by the order of the names; empty: none copied

  mutable std::once_flag once_;
  mutable std::string text_;  // released once read, unless the values were copied
  mutable std::string utf8_;
  mutable std::vector<Entry> members_;
  mutable std::deque<std::string> escapedNames_;  // names that held escapes, unescaped
  mutable bool sorted_ = false;  // members_ in byte order of the names, as JsonCpp writes them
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
