#include "outputs/http/document_view.h"

#include "acquisition/alarm_bits.h"
#include "signals/signal_document.h"
#include "signals/signal_table.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>

namespace korvane::http {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at text[i] (i at the backslash), or -1.
long Escape(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int d = HexDigit(text[i + k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

}  // namespace

// Written here rather than by parsing and writing again with JsonCpp: its
// writer would order the members by name and print the numbers its own way,
// and the page shows the document as the device wrote it.
std::string JsonTextToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      out += text[i++];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] != 'u') {  // \" \\ \n ...: kept as they are
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    const long unit = Escape(text, i);
    if (unit < 0x80) {  // ASCII escapes (or a malformed one) stay
      out += text[i++];
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long low = Escape(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        AppendUtf8(out, 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) +
                            (static_cast<unsigned long>(low) - 0xDC00));
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {  // a lone surrogate has no UTF-8 form
      out.append(text, i, 6);
    } else {
      AppendUtf8(out, static_cast<unsigned long>(unit));
    }
    i += 6;
  }
  return out;
}

namespace {

// Units of the electrical block, row by row of kElectricalSignals.
constexpr const char* kElectricalUnits[] = {
    "V",     "V",  "V",  "V",    "V",    "V",    "Hz",   "A",   "A",     "A",     "kW",
    "kW",    "kW", "kW", "kvar", "kvar", "kvar", "kvar", "kVA", "kVA",   "kVA",   "kVA",
    "",      "",   "",   "",     "kWh",  "kWh",  "kWh",  "kWh", "kvarh", "kvarh", "kvarh",
    "kvarh", "V",  "mA", "A",    "%",    "%",    "%",    "%",   "%",
};
static_assert(std::size(kElectricalUnits) == std::size(kElectricalSignals));
// The fundamental and harmonic power blocks: active, reactive, apparent.
constexpr const char* kPowerUnits[] = {"W",   "W",   "W",  "W",  "var", "var",
                                       "var", "var", "VA", "VA", "VA",  "VA"};
static_assert(std::size(kPowerUnits) == std::size(kFundamentalPowerSignals));

std::string LineName(const char* format) {
  NameBuffer name;
  FormatLineName(name, format, kLinePrefix, kLineSide);
  return name;
}

std::vector<Section> BuildSections() {
  std::vector<Section> sections;
  auto rows = [&](const char* title, const SignalRow* begin, const SignalRow* end,
                  const char* const* units, ShownAs shownAs) {
    Section s{title, {}};
    for (const SignalRow* r = begin; r != end; ++r)
      s.signals.push_back({LineName(r->name), units ? units[r - begin] : "", shownAs});
    sections.push_back(std::move(s));
  };
  auto alarms = [&](const char* title, size_t from, size_t to) {
    Section s{title, {}};
    for (size_t i = from; i < to; ++i) s.signals.push_back({kAlarmBits[i].name, "", ShownAs::Lamp});
    sections.push_back(std::move(s));
  };
  const auto* e = std::begin(kElectricalSignals);
  rows("Incoming line: voltages, currents, powers", e, e + kInlineBasicSignals, kElectricalUnits,
       ShownAs::Number);
  rows("Incoming line: energies", e + kInlineBasicSignals,
       e + kInlineBasicSignals + kInlineEnergySignals, kElectricalUnits + kInlineBasicSignals,
       ShownAs::Number);
  rows("Incoming line: earth, leakage, unbalance, load",
       e + kInlineBasicSignals + kInlineEnergySignals, std::end(kElectricalSignals),
       kElectricalUnits + kInlineBasicSignals + kInlineEnergySignals, ShownAs::Number);
  static constexpr const char* kCabinetUnits[] = {"°C", "%RH"};
  rows("Cabinet", std::begin(kCabinetSignals), std::end(kCabinetSignals), kCabinetUnits,
       ShownAs::Number);
  alarms("Meter alarms", 0, kMeterAlarmBits);
  rows("Main module inputs and outputs", std::begin(kModuleIoSignals), std::end(kModuleIoSignals),
       nullptr, ShownAs::Bit);
  alarms("Main module alarms", kMeterAlarmBits, kMeterAlarmBits + kModuleAlarmBits);
  static constexpr const char* kPercent[] = {"%", "%", "%", "%", "%", "%"};
  rows("Total harmonic content", std::begin(kThdSignals), std::end(kThdSignals), kPercent,
       ShownAs::Number);
  static constexpr const char* kArrayTitles[] = {
      "Voltage harmonics, phase A", "Voltage harmonics, phase B", "Voltage harmonics, phase C",
      "Current harmonics, phase A", "Current harmonics, phase B", "Current harmonics, phase C"};
  static_assert(std::size(kArrayTitles) == std::size(kHarmonicArrays));
  for (size_t a = 0; a < std::size(kHarmonicArrays); ++a) {
    Section s{kArrayTitles[a], {}};
    for (int i = 0; i < kHarmonicOrders; ++i) {
      NameBuffer name;
      FormatHarmonicName(name, kHarmonicArrays[a].pattern, kFirstHarmonicOrder + i);
      s.signals.push_back({name, "%", ShownAs::Number});
    }
    sections.push_back(std::move(s));
  }
  rows("Fundamental powers", std::begin(kFundamentalPowerSignals),
       std::end(kFundamentalPowerSignals), kPowerUnits, ShownAs::Number);
  rows("Harmonic powers", std::begin(kHarmonicPowerSignals), std::end(kHarmonicPowerSignals),
       kPowerUnits, ShownAs::Number);
  alarms("Slave communication alarms", kMeterAlarmBits + kModuleAlarmBits, kAlarmBitCount);
  sections.push_back({"Round", {{kUpdateTimeName, "", ShownAs::Text}}});
  return sections;
}

}  // namespace

const std::vector<Section>& Sections() {
  static const std::vector<Section> sections = BuildSections();
  return sections;
}

const MainSignals& Main() {
  static const MainSignals main = [] {
    MainSignals m;
    auto at = [](size_t row) { return LineName(kElectricalSignals[row].name); };
    for (size_t k = 0; k < 3; ++k) {
      m.voltage[k] = at(k);
      m.lineVoltage[k] = at(3 + k);
      m.current[k] = at(7 + k);
    }
    m.frequency = at(6);
    for (size_t k = 0; k < 4; ++k) {
      m.activePower[k] = at(10 + k);
      m.reactivePower[k] = at(14 + k);
      m.apparentPower[k] = at(18 + k);
      m.powerFactor[k] = at(22 + k);
      m.activeEnergy[k] = at(26 + k);
      m.reactiveEnergy[k] = at(30 + k);
    }
    m.neutralEarthVoltage = at(34);
    m.leakageCurrent = at(35);
    m.neutralCurrent = at(36);
    m.voltageUnbalance = at(37);
    m.currentUnbalance = at(38);
    m.temperature = kCabinetSignals[0].name;
    m.humidity = kCabinetSignals[1].name;
    m.updateTime = kUpdateTimeName;
    return m;
  }();
  return main;
}

const DocumentView& DocumentView::Parsed() const {
  std::call_once(once_, [this] {
    utf8_ = JsonTextToUtf8(text_);
    std::string().swap(text_);
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    if (!reader->parse(utf8_.data(), utf8_.data() + utf8_.size(), &value_, &errors)) {
      while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
      std::replace(errors.begin(), errors.end(), '\n', ' ');
      error_ = "the document is not valid JSON: " + errors;
    } else if (!value_.isObject()) {
      error_ = "the document is not a JSON object";
    }
    if (!error_.empty()) value_ = Json::Value(Json::objectValue);
    while (!utf8_.empty() && (utf8_.back() == '\n' || utf8_.back() == '\r')) utf8_.pop_back();
  });
  return *this;
}

std::optional<double> DocumentView::Number(const std::string& name) const {
  const Json::Value* v = value().find(name.data(), name.data() + name.size());
  if (v == nullptr || !v->isNumeric() || v->isBool()) return std::nullopt;
  return v->asDouble();
}

std::vector<std::string> DocumentView::ActiveAlarms() const {
  std::vector<std::string> active;
  for (const Section& s : Sections())
    for (const SignalInfo& signal : s.signals) {
      if (signal.shownAs != ShownAs::Lamp) continue;
      const Json::Value* v =
          value().find(signal.name.data(), signal.name.data() + signal.name.size());
      if (v != nullptr && v->isString() && v->asString() == kAlarmActiveText)
        active.push_back(signal.name);
    }
  return active;
}

}  // namespace korvane::http
