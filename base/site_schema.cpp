/*
 * Checks a YAML mapping against rows that describe its keys, and turns each bad key or value into
 * a message with its place. Entries keeps the keys that have a usable row, Take converts one value
 * by its row's kind, and Missing compares the kept entries with the required rows, so it needs the
 * list Entries filled. They all report into the Reader's one problem list, whose stopped flag ends
 * the key loop early. MarkdownTable prints the same rows as documentation.
 */
#include "base/site_schema.h"

#include "base/nearest_name.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace korvane::site {
namespace {

std::string Quoted(const std::string& s) { return "`" + s + "`"; }

// A whole number as the site file writes it: decimal, or 0x hexadecimal.
bool ParseWhole(const std::string& text, int64_t& value) {
  // A bare "0x" is too short to count as hexadecimal; it is read as decimal, stops at the x and is
  // refused below.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.c_str() + (hex ? 2 : 0);
  const unsigned char first = static_cast<unsigned char>(*begin);
  // strtoll would skip leading blanks and take a plus sign, so the first character is checked
  // here. This also refuses empty text and a sign after 0x.
  if (hex ? !std::isxdigit(first) : !(std::isdigit(first) || first == '-')) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(begin, &end, hex ? 16 : 10);
  // errno catches a number too large for long long; the end check catches leftovers, as in
  // "12abc", "1.5" or a lone "-".
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

bool ParseNumber(const std::string& text, double& value) {
  // strtod consumes nothing of an empty text and leaves end on the terminator, so the check below
  // would accept it as 0.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod reads "inf" and "nan" without setting errno, hence the separate finite check.
  if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
  value = v;
  return true;
}

std::string Range(const KeyInfo& info) {
  return std::to_string(info.min) + "-" + std::to_string(info.max);
}

// What a value of `info` must be, after "expected ".
std::string Expected(const KeyInfo& info) {
  switch (info.kind) {
    case Kind::Seconds:
      return "seconds " + Range(info);
    case Kind::Whole:
      return "a whole number " + Range(info);
    case Kind::Flag:
      return "true|false";
    case Kind::Path:
      return "a path";
    default:
      return info.words;
  }
}

// Refused rows stay out of the suggestions and the list, so a message never points to a key that
// would be rejected in turn.
bool IsKnown(const KeyInfo* info) { return info->kind != Kind::Refused; }

std::string UnknownKey(const std::string& name, bool listKnown,
                       const std::vector<const KeyInfo*>& rows) {
  std::vector<const char*> known;
  for (const KeyInfo* info : rows)
    if (IsKnown(info)) known.push_back(info->name);
  // A near name wins over the list: "prot" is two substitutions from "port", just within the
  // limit, and gets the hint even when listKnown is set.
  const char* nearest = NearestName(name, known);
  if (nearest != nullptr) return "unknown key; did you mean " + Quoted(nearest) + "?";
  if (!listKnown) return "unknown key";
  std::string list;
  for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
  return "unknown key (known: " + list + ")";
}

// The number kinds: written as numbers (not quoted), then within the range.
bool TakeNumber(Reader& r, const KeyInfo& info, const Entry& e, const std::string& path, Value& v) {
  const Mark at = Reader::ValueMark(e);
  const std::string expected = "expected " + Expected(info);
  // yaml-cpp tags a quoted scalar "!", so "5" in quotes is refused here although its text would
  // parse.
  if (e.value.Tag() == "!") {
    r.Report(at, path, expected + ", got a quoted string", Fault::Shape, v.text);
    return false;
  }
  const bool seconds = info.kind == Kind::Seconds;
  const bool parsed = seconds ? ParseNumber(v.text, v.number) : ParseWhole(v.text, v.whole);
  if (!parsed) {
    r.Report(at, path, expected + ", got " + Quoted(v.text), Fault::Value, v.text);
    return false;
  }
  const double n = seconds ? v.number : static_cast<double>(v.whole);
  // Whole numbers are compared as integers, because a double cannot hold every int64_t above 2^53
  // exactly; n serves the seconds only.
  const bool inRange =
      seconds ? n >= static_cast<double>(info.min) && n <= static_cast<double>(info.max)
              : v.whole >= info.min && v.whole <= info.max;
  if (!inRange) {
    r.Report(at, path, v.text + " is out of range " + Range(info), Fault::Value, v.text);
    return false;
  }
  return true;
}

// The single-value kinds once the value is known to be one.
bool TakeScalar(Reader& r, const KeyInfo& info, const Entry& e, const std::string& path, Value& v) {
  const Mark at = Reader::ValueMark(e);
  switch (info.kind) {
    case Kind::Seconds:
    case Kind::Whole:
      return TakeNumber(r, info, e, path, v);
    case Kind::Word: {
      // The bars on both sides force a whole-word match: with "tcp|rtu", the text "tc" is searched
      // as "|tc|" and not found.
      const std::string words = std::string("|") + info.words + "|";
      if (words.find("|" + v.text + "|") != std::string::npos) return true;
      r.Report(at, path, "expected " + Expected(info) + ", got " + Quoted(v.text), Fault::Value,
               v.text);
      return false;
    }
    case Kind::Flag:
      if (YAML::convert<bool>::decode(e.value, v.flag)) return true;
      r.Report(at, path, "expected true|false, got " + Quoted(v.text), Fault::Value, v.text);
      return false;
    case Kind::Path:
      // A key with no value at all is null and already refused in Take; what fails here is an
      // empty string in quotes.
      if (!v.text.empty()) return true;
      r.Report(at, path, "expected a path, got nothing", Fault::Shape);
      return false;
    default:
      return true;
  }
}

}  // namespace

Mark MarkOf(const YAML::Node& node) {
  const YAML::Mark m = node.Mark();
  if (m.is_null() || m.line < 0) return Mark{};
  return Mark{m.line + 1, m.column + 1};
}

std::string ProblemText(const std::string& file, const Mark& mark, const std::string& key,
                        const std::string& message) {
  std::string s = file.empty() ? std::string("(command line)") : file;
  if (mark.line > 0) s += ":" + std::to_string(mark.line) + ":" + std::to_string(mark.column);
  return s + ": " + (key.empty() ? "" : key + ": ") + message;
}

Reader::Reader(std::string folder, size_t limit) : folder_(std::move(folder)), limit_(limit) {}

void Reader::Report(const Mark& mark, const std::string& key, const std::string& message,
                    Fault fault, const std::string& text) {
  if (stopped_) return;
  // The flag is set by the first problem that does not fit, not by the last that does: with a
  // limit of 2, the third report sets it and is dropped.
  if (problems_.size() >= limit_) {
    stopped_ = true;
    return;
  }
  problems_.push_back(Problem{mark, key, message, fault, text});
}

std::string Reader::Resolve(const std::string& text) const {
  namespace fs = std::filesystem;
  const fs::path p(text);
  // Normalizing works on the text alone, so the file need not exist: "../a.db" from folder
  // "/etc/k" gives "/etc/a.db". Without a folder a relative path stays relative.
  return (p.is_absolute() || folder_.empty() ? p : fs::path(folder_) / p).lexically_normal();
}

std::string Reader::Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

std::string Reader::Describe(const YAML::Node& node) {
  if (node.IsNull()) return "nothing";
  if (node.IsSequence()) return "a list";
  if (node.IsMap()) return "a mapping";
  return Quoted(node.Scalar());
}

Mark Reader::ValueMark(const Entry& e) {
  const Mark m = MarkOf(e.value);
  return m.line > 0 && !e.value.IsNull() ? m : MarkOf(e.keyNode);
}

bool Reader::Entries(const YAML::Node& node, const std::string& path, const char* expected,
                     bool listKnown, const std::vector<const KeyInfo*>& rows,
                     std::vector<Entry>& entries) {
  if (!node.IsMap()) {
    Report(MarkOf(node), path, std::string("expected ") + expected, Fault::Shape);
    return false;
  }
  // Holds accepted keys only, so an unknown key written twice is reported as unknown both times.
  std::map<std::string, Mark> seen;
  for (const auto& kv : node) {
    // Returning false here makes Read give up as well: no value of this mapping is applied and no
    // key is called missing.
    if (Full()) return false;
    const YAML::Node& k = kv.first;
    if (!k.IsScalar()) {
      Report(MarkOf(k), path, "a key must be a plain word");
      continue;
    }
    const std::string name = k.Scalar();
    const std::string keyPath = Join(path, name.empty() ? "?" : name);
    const auto row = std::find_if(rows.begin(), rows.end(),
                                  [&](const KeyInfo* info) { return name == info->name; });
    if (row == rows.end()) {
      Report(MarkOf(k), keyPath, UnknownKey(name, listKnown, rows));
      continue;
    }
    if ((*row)->kind == Kind::Refused) {
      Report(MarkOf(k), keyPath, (*row)->words);
      continue;
    }
    const auto first = seen.find(name);
    // The first occurrence wins. The repeat is reported at its own place and left out of entries,
    // so each key appears there once.
    if (first != seen.end()) {
      Report(MarkOf(k), keyPath,
             "given twice (first at line " + std::to_string(first->second.line) + ")");
      continue;
    }
    seen.emplace(name, MarkOf(k));
    // The index is the position in rows, which Read uses on table.rows; Infos must therefore keep
    // the table's order.
    entries.push_back(Entry{static_cast<size_t>(row - rows.begin()), name, k, kv.second});
  }
  return true;
}

bool Reader::Take(const KeyInfo& info, const Entry& e, const std::string& path, Value& v) {
  v.node = e.value;
  v.keyMark = MarkOf(e.keyNode);
  v.mark = ValueMark(e);
  // These kinds get only the node and the marks; whether the node really is a mapping or a list is
  // left to whoever reads it.
  if (info.kind == Kind::Section || info.kind == Kind::List) return true;
  if (!e.value.IsScalar()) {
    Report(v.mark, path, "expected " + Expected(info) + ", got " + Describe(e.value), Fault::Shape);
    return false;
  }
  v.text = e.value.Scalar();
  // Filled for every scalar kind, not just Path. Empty text stays empty, as resolving it would
  // yield the folder itself.
  v.path = v.text.empty() ? std::string() : Resolve(v.text);
  return TakeScalar(*this, info, e, path, v);
}

void Reader::Missing(const YAML::Node& node, const std::string& path,
                     const std::vector<const KeyInfo*>& rows, const std::vector<Entry>& entries) {
  for (const KeyInfo* info : rows) {
    // Only presence counts: a required key whose value was refused is still in entries and is not
    // reported a second time as missing.
    if (info->required == nullptr || Find(entries, info->name) != nullptr) continue;
    const std::string what = *info->required == '\0' ? "" : std::string(": ") + info->required;
    Report(MarkOf(node), Join(path, info->name), "missing" + what);
  }
}

// The result points into entries, so it is valid only until that vector changes or goes away.
const Entry* Find(const std::vector<Entry>& entries, const std::string& name) {
  for (const Entry& e : entries)
    if (e.key == name) return &e;
  return nullptr;
}

namespace {

// "`a`, `b` or `c`" of "a|b|c".
std::string WordList(const std::string& words) {
  std::vector<std::string> list;
  for (size_t from = 0;;) {
    const size_t bar = words.find('|', from);
    // For the last word bar is npos, and substr cuts the oversized length at the end of the text.
    // Even empty words give one item, so front() below is valid.
    list.push_back(Quoted(words.substr(from, bar - from)));
    if (bar == std::string::npos) break;
    from = bar + 1;
  }
  std::string s = list.front();
  // With three words, the second is joined by a comma and the third, being last, by "or".
  for (size_t i = 1; i < list.size(); ++i) s += (i + 1 == list.size() ? " or " : ", ") + list[i];
  return s;
}

std::string ValueColumn(const KeyInfo& info) {
  // Only Whole uses the unit: 1 to 10 with unit "ms" reads "1 to 10 ms", while Seconds has its own
  // fixed "s".
  const std::string unit = *info.unit == '\0' ? "" : std::string(" ") + info.unit;
  const std::string range = std::to_string(info.min) + " to " + std::to_string(info.max);
  switch (info.kind) {
    case Kind::Seconds:
      return range + " s, fractions allowed";
    case Kind::Whole:
      return range + unit;
    case Kind::Word:
      return WordList(info.words);
    case Kind::Flag:
      return "`true` or `false`";
    case Kind::Path:
      return "a path";
    case Kind::List:
      return std::string("a list of ") + info.words + ", " + range;
    case Kind::Refused:
      return "never taken";
    default:
      return info.words;
  }
}

}  // namespace

std::string MarkdownTable(const std::vector<const KeyInfo*>& rows) {
  std::string s = "| Key | Value | Default | What it is |\n|---|---|---|---|\n";
  for (const KeyInfo* info : rows) {
    // Refused is tested first and required second, so the fallback text shows only for optional
    // keys.
    const std::string fallback = info->kind == Kind::Refused ? "–"
                                 : info->required != nullptr ? "required"
                                                             : info->fallback;
    const std::string scope = info->scope == Scope::Simulator ? "`port: simulator` only: " : "";
    // Cells go in unescaped, so a bar inside a meaning or fallback would start a new column.
    s += "| `" + std::string(info->name) + "` | " + ValueColumn(*info) + " | " + fallback + " | " +
         scope + info->meaning + " |\n";
  }
  return s;
}

}  // namespace korvane::site
