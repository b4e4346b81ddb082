// The keys of the site file, each written once as a row: its name, the kind
// of value with its range or words, its default, what it means and where it
// applies. A Reader takes a YAML mapping against a table of rows and reports
// every problem with its place and key path; the site file's parser, the
// outputs' sections (mqtt:, http:), korvane-host check --site and the key
// tables of docs/site-file.md all read the same rows.
//
// A key added later is one row: its kind gives the type check, the range
// wording and the docs' value column; its apply function stores the value.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane::site {

// A place in the site file, 1-based as an editor shows it; 0 when the entry
// does not come from a file (the one-meter site).
struct Mark {
  int line = 0;
  int column = 0;
};

Mark MarkOf(const YAML::Node& node);

enum class Kind {
  Seconds,  // a number, fractions allowed, from min to max
  Whole,    // a whole number (0x hexadecimal too) from min to max
  Word,     // one of `words`, "a|b|c"
  Flag,     // true or false (YAML's yes/no and on/off too)
  Text,     // a single value, `words` saying what is expected; the row checks it
  Path,     // a path; relative ones are taken from the site file's folder
  Section,  // a mapping that another table reads (`words` says which)
  List,     // a list of mappings of `words`, from min to max of them
  Refused,  // never accepted: `words` says why
};

// Where a key means something.
enum class Scope { Always, Simulator };

struct KeyInfo {
  const char* name = "";
  Kind kind = Kind::Text;
  int64_t min = 0;
  int64_t max = 0;
  const char* words = "";
  const char* unit = "";
  // Not null: the key must be given, and this says what is missing ("" for
  // a bare "missing").
  const char* required = nullptr;
  const char* fallback = "none";  // the default, as the docs say it
  const char* meaning = "";
  Scope scope = Scope::Always;

  constexpr KeyInfo Unit(const char* u) const { return With(&KeyInfo::unit, u); }
  constexpr KeyInfo Default(const char* d) const { return With(&KeyInfo::fallback, d); }
  constexpr KeyInfo Means(const char* m) const { return With(&KeyInfo::meaning, m); }
  constexpr KeyInfo Required(const char* what) const { return With(&KeyInfo::required, what); }
  constexpr KeyInfo OnSimulator() const {
    KeyInfo k = *this;
    k.scope = Scope::Simulator;
    return k;
  }

 private:
  constexpr KeyInfo With(const char* KeyInfo::*field, const char* value) const {
    KeyInfo k = *this;
    k.*field = value;
    return k;
  }
};

constexpr KeyInfo Key(const char* name, Kind kind, const char* words = "") {
  KeyInfo k;
  k.name = name;
  k.kind = kind;
  k.words = words;
  return k;
}
constexpr KeyInfo RangeKey(const char* name, Kind kind, int64_t min, int64_t max,
                           const char* words = "") {
  KeyInfo k = Key(name, kind, words);
  k.min = min;
  k.max = max;
  return k;
}

// What a key's value was found to be. A shape fault is a value of the wrong
// YAML type (a list, a mapping, nothing, a quoted number); a value fault a
// single value the key does not take.
enum class Fault { Other, Shape, Value };

// One problem: where, the key path (lines[0].devices[1].slave; empty for
// the file as a whole) and what is wrong.
struct Problem {
  Mark mark;
  std::string key;
  std::string message;
  Fault fault = Fault::Other;
  std::string text;  // the value as written, when it was a single value
};

// "FILE:LINE:COLUMN: KEY: MESSAGE"; without the line and column when the
// mark has none, without the key when it is empty, "(command line)" for no
// file.
std::string ProblemText(const std::string& file, const Mark& mark, const std::string& key,
                        const std::string& message);

// A key of a mapping, with its value and its row in the table.
struct Entry {
  size_t row = 0;
  std::string key;
  YAML::Node keyNode;
  YAML::Node value;
};

// A value taken by its row's kind.
struct Value {
  std::string text;  // the single value as written ("" for a mapping or a list)
  std::string path;  // `text` taken from the site file's folder
  int64_t whole = 0;
  double number = 0;
  bool flag = false;
  YAML::Node node;
  Mark keyMark;
  Mark mark;
};

// A row: what the key is, and how its value is stored. Without `apply` the
// caller reads the value itself (lists, sections). `apply` may still refuse
// a value with `why` (a speed the line cannot take, a URL without host).
template <class T>
struct Row {
  KeyInfo info;
  bool (*apply)(T& target, const Value& value, std::string& why) = nullptr;
};

template <class T>
struct Table {
  const char* expected;  // what the mapping is, after "expected " when it is not one
  bool listKnown;        // an unknown key with none near lists the known ones
  std::vector<Row<T>> rows;

  std::vector<const KeyInfo*> Infos() const {
    std::vector<const KeyInfo*> infos;
    for (const Row<T>& r : rows) infos.push_back(&r.info);
    return infos;
  }
};

// Collects the problems of one file (at most `limit`; Full() after that)
// and holds the folder that relative paths are taken from.
class Reader {
 public:
  explicit Reader(std::string folder = "", size_t limit = 1000);

  void Report(const Mark& mark, const std::string& key, const std::string& message,
              Fault fault = Fault::Other, const std::string& text = "");
  bool Full() const { return stopped_; }
  size_t Count() const { return problems_.size(); }
  const std::vector<Problem>& problems() const { return problems_; }

  std::string Resolve(const std::string& text) const;
  static std::string Join(const std::string& path, const std::string& key);
  // "nothing", "a list", "a mapping" or the value in backquotes.
  static std::string Describe(const YAML::Node& node);
  // A value's place, or its key's when the value is empty (yaml-cpp marks
  // an empty value where the next token is).
  static Mark ValueMark(const Entry& e);

  // The entries of a mapping whose keys are in `rows`; unknown, refused and
  // repeated keys are reported. False when `node` is not a mapping.
  bool Entries(const YAML::Node& node, const std::string& path, const char* expected,
               bool listKnown, const std::vector<const KeyInfo*>& rows,
               std::vector<Entry>& entries);
  // The value of `e` as `info`'s kind takes it; false once reported.
  bool Take(const KeyInfo& info, const Entry& e, const std::string& path, Value& value);
  // Reports the required rows that `entries` lack, at the mapping.
  void Missing(const YAML::Node& node, const std::string& path,
               const std::vector<const KeyInfo*>& rows, const std::vector<Entry>& entries);

 private:
  std::string folder_;
  size_t limit_;
  bool stopped_ = false;
  std::vector<Problem> problems_;
};

// Takes one value by its row and stores it; false once reported.
template <class T>
bool Apply(Reader& r, const Row<T>& row, const Entry& e, const std::string& path, T& target) {
  Value v;
  if (!r.Take(row.info, e, path, v)) return false;
  std::string why;
  if (row.apply(target, v, why)) return true;
  r.Report(Reader::ValueMark(e), path, why, Fault::Value, v.text);
  return false;
}

// Reads `node` as a mapping of `table`'s keys into `target`, every problem
// into `r`. `entries` (when given) receives the keys found, for the rows
// that the caller reads. False when `node` is not a mapping.
template <class T>
bool Read(Reader& r, const YAML::Node& node, const std::string& path, const Table<T>& table,
          T& target, std::vector<Entry>* entries = nullptr) {
  const std::vector<const KeyInfo*> infos = table.Infos();
  std::vector<Entry> found;
  if (!r.Entries(node, path, table.expected, table.listKnown, infos, found)) return false;
  for (const Entry& e : found) {
    if (r.Full()) break;
    const Row<T>& row = table.rows[e.row];
    if (row.apply != nullptr) Apply(r, row, e, Reader::Join(path, e.key), target);
  }
  r.Missing(node, path, infos, found);
  if (entries != nullptr) *entries = std::move(found);
  return true;
}

// The entry of key `name`, or nullptr.
const Entry* Find(const std::vector<Entry>& entries, const std::string& name);

// The docs' table of `rows`: "| Key | Value | Default | What it is |".
std::string MarkdownTable(const std::vector<const KeyInfo*>& rows);

}  // namespace korvane::site
