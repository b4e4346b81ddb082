/*
 * Gives read access by signal name to a device's JSON document, and builds the fixed lists of
 * signals that the document is shown by. A view starts in one of two ways: from a parsed document,
 * whose values for a fixed list of names are copied at once while its text waits unscanned, or
 * from text alone. The Scanner checks such text, rewrites its non-ASCII escapes as UTF-8 and notes
 * where the top-level members lie; Scan turns that into a table of names. Number, Member and
 * ActiveAlarms ask the copied values first and the table second. The scan runs once per view,
 * under once_, so code that reads its results must go through Parsed() first.
 */
#include "outputs/http/document_view.h"

#include "acquisition/alarm_bits.h"
#include "signals/signal_document.h"
#include "signals/signal_table.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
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
  // The length test also covers an i beyond the end, which happens when the caller looks for a
  // second escape after the last one in the text.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int d = HexDigit(text[i + k]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// For code points from 0x80 up; ASCII would get a wrong two-byte form. The branches write all but
// the last byte, which has the same shape for each length. U+00B0 becomes C2 B0, U+20AC becomes E2
// 82 AC.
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
  // Enough for the whole result: six characters of escape become at most three bytes, and the
  // twelve of a surrogate pair become four.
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
        // Each half gives ten bits: D83D and DE00 make 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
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
// Units are matched to signals by position alone. The assertion catches a row added to one table
// only, but not two rows that changed places.
static_assert(std::size(kElectricalUnits) == std::size(kElectricalSignals));
// The fundamental and harmonic power blocks: active, reactive, apparent.
constexpr const char* kPowerUnits[] = {"W",   "W",   "W",  "W",  "var", "var",
                                       "var", "var", "VA", "VA", "VA",  "VA"};
static_assert(std::size(kPowerUnits) == std::size(kFundamentalPowerSignals));

// Returns a std::string, so the name outlives the local buffer it is formatted in.
std::string LineName(const char* format) {
  NameBuffer name;
  FormatLineName(name, format, kLinePrefix, kLineSide);
  return name;
}

// Lists the sections in the order they are added. The electrical table is cut into three
// consecutive runs by kInlineBasicSignals and kInlineEnergySignals, and the alarm bits into three
// by the meter and module counts, so each of their rows lands in exactly one section.
std::vector<Section> BuildSections() {
  std::vector<Section> sections;
  // `units` must point at the unit of `begin`, not at the start of its table, since it is indexed
  // from `begin`; hence the offsets added in the later calls. A null pointer means signals without
  // units.
  auto rows = [&](const char* title, const SignalRow* begin, const SignalRow* end,
                  const char* const* units, ShownAs shownAs) {
    Section s{title, {}};
    for (const SignalRow* r = begin; r != end; ++r)
      s.signals.push_back({LineName(r->name), units ? units[r - begin] : "", shownAs});
    sections.push_back(std::move(s));
  };
  // Takes the half-open range [from, to) of kAlarmBits. The Lamp mark is more than display:
  // PickedNames and ActiveAlarms find the alarms by it.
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
    // The name carries the harmonic's order, not its index: the first signal has order
    // kFirstHarmonicOrder, the next one more.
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

// Built on the first call, which C++ makes thread-safe for a local static; the reference stays
// valid until the program ends.
const std::vector<Section>& Sections() {
  static const std::vector<Section> sections = BuildSections();
  return sections;
}

const MainSignals& Main() {
  static const MainSignals main = [] {
    MainSignals m;
    // The numbers below are row positions in kElectricalSignals, so inserting or moving a row
    // there shifts the names without a compile error. For k = 1 the rows are 1, 4 and 8 in the
    // first loop, and 11, 15, 19, 23, 27 and 31 in the second.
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

namespace {

// Value, Object and Array call each other once per level, so this bounds the stack a document can
// use. The outermost object is level 1: 64 levels pass, the 65th fails.
constexpr int kMaxDepth = 64;

// Length of the well-formed UTF-8 character at p (2 to 4 bytes), 0 when the
// bytes there are not one.
size_t Utf8Length(const unsigned char* p, const unsigned char* e) {
  const ptrdiff_t left = e - p;
  // Tests the length before it reads, so a character cut off at the end of the text gives 0
  // instead of a read past it.
  auto cont = [&](ptrdiff_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  const unsigned c = *p;
  // C0 and C1 are left out because they could only start a longer form of an ASCII character.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The second byte is narrowed in two cases: after E0 it starts at A0, which shuts out overlong
  // forms, and after ED it ends at 9F, which shuts out the surrogates D800 to DFFF.
  if (c >= 0xE0 && c <= 0xEF)
    return cont(1, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF) && cont(2) ? 3 : 0;
  // After F0 the second byte starts at 90, again against overlong forms; after F4 it ends at 8F,
  // so nothing above U+10FFFF passes.
  if (c >= 0xF0 && c <= 0xF4)
    return cont(1, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3) ? 4
                                                                                            : 0;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What a byte is inside a string, and its value as a hex digit.
enum : uint8_t { kPlain, kQuote, kBackslash, kControl, kHigh };
// One lookup per byte replaces a chain of comparisons in the string loop; hex holds -1 for a byte
// that is no hex digit.
struct ByteTables {
  uint8_t cls[256];
  int8_t hex[256];
};
constexpr ByteTables MakeByteTables() {
  ByteTables t{};
  for (int c = 0; c < 256; ++c) {
    t.cls[c] = c < 0x20 ? kControl : c >= 0x80 ? kHigh : kPlain;
    t.hex[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                      : int8_t{-1};
  }
  // Set after the loop, which has classed both characters as plain.
  t.cls[static_cast<unsigned char>('"')] = kQuote;
  t.cls[static_cast<unsigned char>('\\')] = kBackslash;
  return t;
}
constexpr ByteTables kByte = MakeByteTables();

// Half-open ranges of one top-level member. They count bytes of the output, which can be shorter
// than the input.
struct Span {
  size_t nameBegin, nameEnd;  // inside the quotes, in the output
  bool nameEscaped;
  size_t valueBegin, valueEnd;
};

// One pass over the text by the JSON grammar (RFC 8259): checks it, copies
// it to `out` with the escapes of non-ASCII characters written in UTF-8
// (as JsonTextToUtf8), and notes where each top-level member is in `out`.
class Scanner {
 public:
  // The output and the member list are held by reference and must outlive the scanner. The output
  // gets its full size here because Flush and PutUtf8 write by position and never grow it.
  Scanner(std::string_view in, std::string& out, std::vector<Span>& members)
      : in_(in), out_(out), members_(members) {
    // An escape is never shorter than what it stands for.
    out_.resize(in.size());
  }

  // "" when the text is one JSON object, else why not.
  std::string Run() {
    Space();
    // Text that starts otherwise is still scanned, to tell valid JSON of another kind from broken
    // JSON: "[1]" gives "not a JSON object", while "[1" gives the syntax error and its place.
    if (i_ >= in_.size() || in_[i_] != '{')
      return i_ >= in_.size() || Value(0) ? "the document is not a JSON object" : Why();
    if (!Value(0)) return Why();
    Space();
    if (i_ != in_.size()) {
      failure_ = "text after the object";
      return Why();
    }
    // Copies what followed the last rewritten escape, then cuts the output to the length really
    // used. The failure returns skip this, so the output is usable only after "".
    Flush();
    out_.resize(o_);
    return {};
  }

 private:
  // Counts bytes from 1, at the place where the scan stopped: {"a" 1} gives "':' expected at byte
  // 6".
  std::string Why() const {
    return "the document is not valid JSON: " + std::string(failure_) + " at byte " +
           std::to_string(i_ + 1);
  }
  bool Fail(const char* what) {
    failure_ = what;
    return false;
  }
  size_t OutAt(size_t i) const { return o_ + (i - copied_); }
  void Space() {
    while (i_ < in_.size() &&
           (in_[i_] == ' ' || in_[i_] == '\n' || in_[i_] == '\r' || in_[i_] == '\t'))
      ++i_;
  }
  bool Expect(char c, const char* what) {
    Space();
    if (i_ >= in_.size() || in_[i_] != c) return Fail(what);
    ++i_;
    return true;
  }

  // `depth` is the number of containers around the value. The first character decides the kind;
  // whatever fits none goes to Number, which reports that a value was expected.
  bool Value(int depth) {
    Space();
    if (i_ >= in_.size()) return Fail("a value expected");
    switch (in_[i_]) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"': {
        // Needed only for the call: just member names are compared later, so for a value it does
        // not matter whether an escape remains.
        bool escaped;
        return String(escaped);
      }
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Object(int depth) {
    if (depth > kMaxDepth) return Fail("nested too deep");
    ++i_;
    Space();
    if (i_ < in_.size() && in_[i_] == '}') return ++i_, true;
    for (;;) {
      Space();
      if (i_ >= in_.size() || in_[i_] != '"') return Fail("a member name expected");
      Span m{};
      // Must be taken before String runs, which may move copied_ past this position; the name's
      // end can be known only afterwards.
      m.nameBegin = OutAt(i_ + 1);
      if (!String(m.nameEscaped)) return false;
      m.nameEnd = OutAt(i_ - 1);
      if (!Expect(':', "':' expected")) return false;
      Space();
      // Taken after the white space, and the end is taken before the next white space is skipped,
      // so the range holds the bare value.
      m.valueBegin = OutAt(i_);
      if (!Value(depth)) return false;
      m.valueEnd = OutAt(i_);
      // Members of nested objects are checked but not listed; they are reached only inside their
      // parent's value. A repeated name is listed each time, in text order.
      if (depth == 1) members_.push_back(m);
      Space();
      if (i_ < in_.size() && in_[i_] == ',') {
        // The loop then insists on another name, so a comma before the closing brace is an error.
        ++i_;
        continue;
      }
      return Expect('}', "',' or '}' expected");
    }
  }

  bool Array(int depth) {
    if (depth > kMaxDepth) return Fail("nested too deep");
    ++i_;
    Space();
    if (i_ < in_.size() && in_[i_] == ']') return ++i_, true;
    for (;;) {
      if (!Value(depth)) return false;
      Space();
      if (i_ < in_.size() && in_[i_] == ',') {
        ++i_;
        continue;
      }
      return Expect(']', "',' or ']' expected");
    }
  }

  // Does not look at what follows the word: "truex" passes here, and the caller fails at the x,
  // where it wants a comma or a closing bracket.
  bool Word(const char* word) {
    const std::string_view w(word);
    if (in_.compare(i_, w.size(), w) != 0) return Fail("a value expected");
    i_ += w.size();
    return true;
  }

  bool Number() {
    const size_t start = i_;
    if (i_ < in_.size() && in_[i_] == '-') ++i_;
    if (i_ >= in_.size() || !IsDigit(in_[i_])) return Fail("a value expected");
    // A leading zero stands alone, as JSON demands: of "012" only the 0 is taken, and the caller
    // fails at the 1. The number is only checked here; its text stays as written.
    if (in_[i_] == '0')
      ++i_;
    else
      while (i_ < in_.size() && IsDigit(in_[i_])) ++i_;
    if (i_ < in_.size() && in_[i_] == '.') {
      ++i_;
      if (i_ >= in_.size() || !IsDigit(in_[i_])) return Fail("a digit expected");
      while (i_ < in_.size() && IsDigit(in_[i_])) ++i_;
    }
    if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
      ++i_;
      if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
      if (i_ >= in_.size() || !IsDigit(in_[i_])) return Fail("a digit expected");
      while (i_ < in_.size() && IsDigit(in_[i_])) ++i_;
    }
    return i_ > start;
  }

  // At the opening quote; past the closing one after. `escaped`: an escape
  // is left in the output.
  bool String(bool& escaped) {
    escaped = false;
    ++i_;
    // Unsigned, because the bytes index the tables and a plain char may be negative from 0x80 up.
    const auto* bytes = reinterpret_cast<const unsigned char*>(in_.data());
    const size_t n = in_.size();
    for (;;) {
      while (i_ < n && kByte.cls[bytes[i_]] == kPlain) ++i_;
      if (i_ >= n) return Fail("a string not closed");
      switch (kByte.cls[bytes[i_]]) {
        case kQuote:
          ++i_;
          return true;
        case kControl:
          return Fail("a control character in a string");
        case kHigh: {
          // Three bytes with no special second byte, as every Chinese
          // character: a run of them at once.
          while (i_ + 2 < n && bytes[i_] >= 0xE1 && bytes[i_] <= 0xEC &&
                 (bytes[i_ + 1] & 0xC0) == 0x80 && (bytes[i_ + 2] & 0xC0) == 0x80)
            i_ += 3;
          // The run above may have ended at a quote, an ASCII character or the end of the text;
          // the outer loop handles those.
          if (i_ >= n || kByte.cls[bytes[i_]] != kHigh) continue;
          const size_t len = Utf8Length(bytes + i_, bytes + n);
          if (len == 0) return Fail("bytes that are not UTF-8");
          i_ += len;
          continue;
        }
        default:
          break;
      }
      if (i_ + 1 >= n) return Fail("a string not closed");
      const char e = in_[i_ + 1];
      if (e != 'u') {
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos)
          return Fail("an unknown escape");
        // Short escapes stay in the output, so a name that holds one must be unescaped before it
        // can be compared.
        escaped = true;
        i_ += 2;
        continue;
      }
      const long unit = Hex4(bytes, i_ + 2);
      if (unit < 0) return Fail("a \\u escape without four hex digits");
      if (unit < 0x80) {
        escaped = true;
        i_ += 6;
        continue;
      }
      unsigned long cp = static_cast<unsigned long>(unit);
      size_t used = 6;
      if (unit >= 0xD800 && unit <= 0xDBFF && i_ + 7 < n && bytes[i_ + 6] == '\\' &&
          bytes[i_ + 7] == 'u') {
        // The test before this covers only the backslash and the u; Hex4 checks that the four
        // digits lie within the text. If no low half follows, cp stays a lone surrogate and is
        // kept as an escape below.
        const long low = Hex4(bytes, i_ + 8);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned long>(low) - 0xDC00);
          used = 12;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) {  // a lone surrogate has no UTF-8 form
        escaped = true;
        i_ += 6;
        continue;
      }
      // The bytes before the escape must go out first, or the character would land ahead of them.
      Flush();
      PutUtf8(cp);
      i_ += used;
      // Names are runs of such escapes: the next ones without a flush each.
      while (i_ + 6 <= n && bytes[i_] == '\\' && bytes[i_ + 1] == 'u') {
        const long next = Hex4(bytes, i_ + 2);
        // Leaves the loop for ASCII escapes, surrogates and malformed ones (-1) without consuming
        // them; the main loop then keeps, pairs or rejects them.
        if (next < 0x80 || (next >= 0xD800 && next <= 0xDFFF)) break;
        PutUtf8(static_cast<unsigned long>(next));
        i_ += 6;
      }
      // The escapes just written count as copied; without this the next Flush would add their
      // source text as well.
      copied_ = i_;
    }
  }

  // The four hex digits at `at` as a number, -1 when they are not.
  long Hex4(const unsigned char* bytes, size_t at) const {
    if (at + 4 > in_.size()) return -1;
    const int a = kByte.hex[bytes[at]], b = kByte.hex[bytes[at + 1]], c = kByte.hex[bytes[at + 2]],
              d = kByte.hex[bytes[at + 3]];
    // -1 has all its bits set, so the combined value is negative as soon as one of the four is no
    // digit.
    if ((a | b | c | d) < 0) return -1;
    return (a << 12) | (b << 8) | (c << 4) | d;
  }

  // The input up to i_ that is not in the output yet.
  void Flush() {
    // The output never runs ahead of the input (o_ <= copied_), so the copy fits the size set in
    // the constructor.
    const size_t len = i_ - copied_;
    std::memcpy(&out_[o_], in_.data() + copied_, len);
    o_ += len;
    copied_ = i_;
  }

  void PutUtf8(unsigned long cp) {
    // The encoding of AppendUtf8, written in place: U+4E2D becomes E4 B8 AD and moves o_ on by
    // three. It too needs a code point of at least 0x80.
    char* o = &out_[o_];
    if (cp < 0x800) {
      o[0] = static_cast<char>(0xC0 | (cp >> 6));
      o[1] = static_cast<char>(0x80 | (cp & 0x3F));
      o_ += 2;
    } else if (cp < 0x10000) {
      o[0] = static_cast<char>(0xE0 | (cp >> 12));
      o[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o[2] = static_cast<char>(0x80 | (cp & 0x3F));
      o_ += 3;
    } else {
      o[0] = static_cast<char>(0xF0 | (cp >> 18));
      o[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      o[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      o[3] = static_cast<char>(0x80 | (cp & 0x3F));
      o_ += 4;
    }
  }

  std::string_view in_;
  std::string& out_;
  std::vector<Span>& members_;
  size_t i_ = 0;       // next byte of the input
  size_t copied_ = 0;  // input before this is in out_
  size_t o_ = 0;       // the output's length so far
  const char* failure_ = "";
};

}  // namespace

namespace {

// The names the summary and the metrics read, in byte order.
const std::vector<std::string>& PickedNames() {
  static const std::vector<std::string> names = [] {
    const MainSignals& m = Main();
    std::vector<std::string> n;
    for (const std::string* group : {m.voltage, m.lineVoltage, m.current})
      n.insert(n.end(), group, group + 3);
    for (const std::string* group : {m.activePower, m.reactivePower, m.apparentPower,
                                     m.powerFactor, m.activeEnergy, m.reactiveEnergy})
      n.insert(n.end(), group, group + 4);
    for (const std::string* one :
         {&m.frequency, &m.neutralEarthVoltage, &m.leakageCurrent, &m.neutralCurrent,
          &m.voltageUnbalance, &m.currentUnbalance, &m.temperature, &m.humidity, &m.updateTime})
      n.push_back(*one);
    for (const Section& s : Sections())
      for (const SignalInfo& signal : s.signals)
        if (signal.shownAs == ShownAs::Lamp) n.push_back(signal.name);
    // Picked searches this list by halves, and picked_ has one value per entry at the same index.
    // Order and uniqueness must therefore be final before the list is first used.
    std::sort(n.begin(), n.end());
    n.erase(std::unique(n.begin(), n.end()), n.end());
    return n;
  }();
  return names;
}

}  // namespace

// `utf8` must be the text of the same document, since names outside the picked list are answered
// from it. The text is only stored here and is scanned at the first such question.
DocumentView::DocumentView(const Json::Value& document, std::string utf8)
    : text_(std::move(utf8)) {
  const std::vector<std::string>& names = PickedNames();
  picked_.reserve(names.size());
  for (const std::string& name : names) {
    // JsonCpp's find fails on arrays and scalars, hence the test. For a document that is no object
    // every picked value becomes null.
    const Json::Value* v =
        document.isObject() ? document.find(name.data(), name.data() + name.size()) : nullptr;
    // A missing member is stored as null, so the indexes stay in step with PickedNames and picked_
    // is not empty. That is also how the other methods recognise this kind of view.
    picked_.push_back(v != nullptr ? *v : Json::Value());
  }
}

const std::string& DocumentView::error() const {
  static const std::string kNone;
  // With picked values the answer is "" and the text is not scanned; otherwise this may run the
  // scan.
  return picked_.empty() ? Parsed().error_ : kNone;
}

// Null means the name is not held here and the caller must search the text. A held name that the
// document lacks gives a pointer to a null value instead, so no scan follows.
const Json::Value* DocumentView::Picked(std::string_view name) const {
  if (picked_.empty()) return nullptr;
  const std::vector<std::string>& names = PickedNames();
  const auto it = std::lower_bound(names.begin(), names.end(), name);
  if (it == names.end() || *it != name) return nullptr;
  return &picked_[static_cast<size_t>(it - names.begin())];
}

std::shared_ptr<const DocumentView> DocumentView::Read(std::string_view text) {
  auto view = std::make_shared<DocumentView>(std::string());
  // Scanning through once_ marks the view as done, so that Parsed() does not scan the empty text_
  // later. `text` is needed only during this call, as the scan copies it.
  std::call_once(view->once_, [&] { view->Scan(text); });
  return view;
}

const DocumentView& DocumentView::Parsed() const {
  // Lets several threads share one const view: the first scans, and others that arrive meanwhile
  // wait for it.
  std::call_once(once_, [this] {
    Scan(text_);
    // utf8_ now holds the content, so a view made from text alone gives its first copy back.
    if (picked_.empty()) std::string().swap(text_);
  });
  return *this;
}

void DocumentView::Scan(std::string_view text) const {
  std::vector<Span> members;
  error_ = Scanner(text, utf8_, members).Run();
  if (!error_.empty()) {
    // Swapping with a fresh string releases the memory, which clear() would not have to do. With
    // members_ left empty, each search of a broken document finds nothing.
    std::string().swap(utf8_);
    return;
  }
  members_.reserve(members.size());
  for (const Span& m : members) {
    // The names are views into utf8_, which must not be reallocated from here on; dropping the
    // line end below does not do that.
    std::string_view name(utf8_.data() + m.nameBegin, m.nameEnd - m.nameBegin);
    if (m.nameEscaped) {
      // Rare in a device's document: JsonCpp unescapes the quoted name.
      const std::string quoted(utf8_.data() + m.nameBegin - 1, name.size() + 2);
      Json::Value v;
      Json::Reader().parse(quoted, v, false);
      escapedNames_.push_back(v.asString());
      // The entry's name now points into escapedNames_, so that container must not move its
      // strings as it grows.
      name = escapedNames_.back();
    }
    members_.push_back({name, static_cast<uint32_t>(m.valueBegin),
                        static_cast<uint32_t>(m.valueEnd)});
  }
  // Equal neighbours still count as sorted. Find searches a sorted list by halves and walks any
  // other from the back.
  sorted_ = std::is_sorted(members_.begin(), members_.end(),
                           [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // Without the line end, as the outputs publish and serve it.
  while (!utf8_.empty() && (utf8_.back() == '\n' || utf8_.back() == '\r')) utf8_.pop_back();
}

std::string_view DocumentView::Find(std::string_view name) const {
  // Comes before sorted_ is read, because the scan that Parsed() may run is what sets it.
  const std::vector<Entry>& m = Parsed().members_;
  const Entry* hit = nullptr;
  if (sorted_) {
    // The last of equal names, as JsonCpp keeps the last.
    auto it = std::upper_bound(m.begin(), m.end(), name,
                               [](std::string_view n, const Entry& e) { return n < e.name; });
    if (it != m.begin() && (it - 1)->name == name) hit = &*(it - 1);
  } else {
    for (auto it = m.rbegin(); it != m.rend() && hit == nullptr; ++it)
      if (it->name == name) hit = &*it;
  }
  // An empty view means the name is missing. A value that is present has at least one character,
  // even an empty string with its two quotes. The view is valid as long as this object.
  if (hit == nullptr) return {};
  return std::string_view(utf8_.data() + hit->valueBegin, hit->valueEnd - hit->valueBegin);
}

std::optional<double> DocumentView::Number(const std::string& name) const {
  if (const Json::Value* p = Picked(name)) {
    // A missing member, held as null, gives no number, and neither does a string of digits.
    if (!p->isNumeric() || p->isBool()) return std::nullopt;
    return p->asDouble();
  }
  const std::string_view v = Find(name);
  // Strings, true, false, null, objects and arrays are told by their first character, without a
  // conversion.
  if (v.empty() || (v[0] != '-' && !IsDigit(v[0]))) return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  // from_chars leaves d untouched here, so strtod settles whether the number was too large or too
  // small: "1e999" gives infinity. It needs the copy for the terminating zero.
  if (ec == std::errc::result_out_of_range)
    d = std::strtod(std::string(v).c_str(), nullptr);  // +-HUGE_VAL, or 0 and below
  else if (ec != std::errc() || end != v.data() + v.size())
    return std::nullopt;
  // JsonCpp reads "-0" as the integer 0.
  if (d == 0 && v.find_first_of(".eE") == std::string_view::npos) d = 0;
  return d;
}

Json::Value DocumentView::Member(const std::string& name) const {
  if (const Json::Value* p = Picked(name)) return *p;
  const std::string_view v = Find(name);
  Json::Value value;
  if (!v.empty()) {
    // One reader per thread, built on first use: making one for each call is saved, and no two
    // threads share it.
    thread_local const std::unique_ptr<Json::CharReader> reader(
        Json::CharReaderBuilder().newCharReader());
    reader->parse(v.data(), v.data() + v.size(), &value, nullptr);
  }
  return value;
}

std::vector<std::string> DocumentView::ActiveAlarms() const {
  // The text with its quotes, as it stands in the document, so the usual case is a plain
  // comparison without parsing.
  static const std::string kLit = std::string("\"") + kAlarmActiveText + "\"";
  std::vector<std::string> active;
  for (const Section& s : Sections())
    for (const SignalInfo& signal : s.signals) {
      if (signal.shownAs != ShownAs::Lamp) continue;
      // Every lamp name is in PickedNames, so a view with picked values answers the whole list
      // without scanning its text. The result follows the order of Sections(), not that of the
      // document.
      if (const Json::Value* p = Picked(signal.name)) {
        if (p->isString() && p->asString() == kAlarmActiveText) active.push_back(signal.name);
        continue;
      }
      const std::string_view v = Find(signal.name);
      // A string with a backslash may spell the same text through escapes, so only that case pays
      // for a real parse.
      if (v == kLit ||
          (v.size() > 1 && v[0] == '"' && v.find('\\') != std::string_view::npos &&
           Member(signal.name).asString() == kAlarmActiveText))
        active.push_back(signal.name);
    }
  return active;
}

}  // namespace korvane::http
