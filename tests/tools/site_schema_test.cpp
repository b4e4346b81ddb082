// The key tables' reader on a small table of every kind, and the key tables
// of docs/site-file.md against the rows they come from.
#include "base/site_schema.h"

#include "tools/runner/site_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvane::site {
namespace {

// Holds what the setters in kFixture store. Tests read its fields back to check that a value was
// taken, converted and stored.
struct Target {
  double seconds = 0;
  int64_t count = 0;
  std::string mode, file, name;
  bool on = false;
};

// Each row pairs a key's rule with a setter. The refused key has no setter, since its value is
// never stored. Row order matters: the expected "known:" messages list the keys in this order,
// leaving out the refused one, so moving or adding a row changes those texts.
const Table<Target> kFixture = {
    "a fixture (a mapping of keys)",
    true,
    {
        {RangeKey("interval", Kind::Seconds, 0, 10),
         [](Target& t, const Value& v, std::string&) {
           // This setter accepts whatever it is given, so the range errors the tests expect, such
           // as 10.5 against 0-10, have to come from the reader.
           t.seconds = v.number;
           return true;
         }},
        {RangeKey("count", Kind::Whole, 1, 5),
         [](Target& t, const Value& v, std::string&) {
           t.count = v.whole;
           return true;
         }},
        {Key("mode", Kind::Word, "fast|slow"),
         [](Target& t, const Value& v, std::string&) {
           t.mode = v.text;
           return true;
         }},
        {Key("on", Kind::Flag),
         [](Target& t, const Value& v, std::string&) {
           t.on = v.flag;
           return true;
         }},
        {Key("file", Kind::Path),
         [](Target& t, const Value& v, std::string&) {
           // Takes v.path rather than v.text because the path is resolved against the reader's
           // base directory: sub/../x becomes /base/x, while /abs stays as it is.
           t.file = v.path;
           return true;
         }},
        {Key("secret", Kind::Refused, "a secret is not kept here")},
        {Key("name", Kind::Text, "a name").Required("the fixture's name"),
         [](Target& t, const Value& v, std::string& why) {
           // The reason is set before the check, even for a good name. It counts only when the
           // setter returns false, so `a` gives no problem and `a b` gives this text.
           why = "a name has no spaces";
           t.name = v.text;
           return v.text.find(' ') == std::string::npos;
         }},
    }};

// Reads one YAML text through kFixture into target and returns the problems as printed. The file
// is called f and the root key fx, hence texts such as "f:1:18: fx.count: ...".
std::vector<std::string> Problems(const std::string& yaml, Target& target) {
  Reader reader("/base");
  Read(reader, YAML::Load(yaml), "fx", kFixture, target);
  std::vector<std::string> out;
  for (const Problem& p : reader.problems())
    out.push_back(ProblemText("f", p.mark, p.key, p.message));
  return out;
}

TEST(SiteSchema, TakesEveryKindAtTheEdgesOfItsRange) {
  Target t;
  EXPECT_TRUE(
      Problems("{name: a, count: 0x5, interval: 10, mode: slow, on: yes, file: sub/../x}", t)
          .empty());
  // Hexadecimal 0x5 is read as 5, the top of the range 1-5.
  EXPECT_EQ(t.count, 5);
  EXPECT_EQ(t.seconds, 10.0);
  EXPECT_EQ(t.mode, "slow");
  EXPECT_TRUE(t.on);
  EXPECT_EQ(t.file, "/base/x");
  // The same target is used again, so count must drop from 5 to 1 and the flag must go from true
  // back to false.
  EXPECT_TRUE(Problems("{name: a, count: 1, interval: 0, on: off, file: /abs}", t).empty());
  EXPECT_EQ(t.count, 1);
  EXPECT_FALSE(t.on);
  EXPECT_EQ(t.file, "/abs");
}

TEST(SiteSchema, ReportsEachProblemAtItsPlace) {
  struct Case {
    const char* yaml;
    std::vector<std::string> problems;
  };
  // Columns count from 1. A bad value is marked where the value starts (column 18 for count after
  // `{name: a, `), an unknown, refused or repeated key where the key starts (column 11), and a
  // missing key at the mapping itself. Problems come in the order of the text, not of the rows:
  // count is reported before interval.
  const Case cases[] = {
      {"{name: a, count: 0}", {"f:1:18: fx.count: 0 is out of range 1-5"}},
      {"{name: a, count: 6, interval: 10.5}",
       {"f:1:18: fx.count: 6 is out of range 1-5",
        "f:1:31: fx.interval: 10.5 is out of range 0-10"}},
      {"{name: a, count: '3'}",
       {"f:1:18: fx.count: expected a whole number 1-5, got a quoted string"}},
      {"{name: a, count: 3x, mode: quick, on: maybe}",
       {"f:1:18: fx.count: expected a whole number 1-5, got `3x`",
        "f:1:28: fx.mode: expected fast|slow, got `quick`",
        "f:1:39: fx.on: expected true|false, got `maybe`"}},
      {"{name: [a], file: ''}",
       {"f:1:8: fx.name: expected a name, got a list",
        "f:1:19: fx.file: expected a path, got nothing"}},
      {"{name: a b}", {"f:1:8: fx.name: a name has no spaces"}},
      // The nearest known key; else, with a small table, the known ones.
      // A refused key is never offered.
      {"{name: a, cuont: 1, colour: red, secre: x}",
       {"f:1:11: fx.cuont: unknown key; did you mean `count`?",
        "f:1:21: fx.colour: unknown key (known: interval, count, mode, on, file, name)",
        "f:1:34: fx.secre: unknown key (known: interval, count, mode, on, file, name)"}},
      {"{name: a, secret: x}", {"f:1:11: fx.secret: a secret is not kept here"}},
      {"{name: a, name: b}", {"f:1:11: fx.name: given twice (first at line 1)"}},
      {"{count: 1}", {"f:1:1: fx.name: missing: the fixture's name"}},
      {"[name]", {"f:1:1: fx: expected a fixture (a mapping of keys)"}},
  };
  for (const Case& c : cases) {
    Target t;
    EXPECT_EQ(Problems(c.yaml, t), c.problems) << c.yaml;
  }
}

// Each key table of docs/site-file.md is the rows' table, row for row.
TEST(SiteSchema, DocsTablesAreTheRows) {
  // Two parent steps lead from this source file to tests, and `..` to the directory above it. A
  // relative __FILE__ resolves only from a matching working directory.
  const std::filesystem::path docs =
      std::filesystem::path(__FILE__).parent_path().parent_path() / ".." / "docs" / "site-file.md";
  std::ifstream in(docs);
  ASSERT_TRUE(in) << docs;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  for (const KeyTable& table : SiteKeyTables()) {
    SCOPED_TRACE(table.heading);
    const auto heading = std::find(lines.begin(), lines.end(), "## " + std::string(table.heading));
    ASSERT_NE(heading, lines.end()) << "no heading in " << docs;
    auto row = std::find_if(heading, lines.end(),
                            [](const std::string& l) { return l.rfind("|", 0) == 0; });
    std::istringstream expected(MarkdownTable(table.rows));
    for (std::string want; std::getline(expected, want); ++row) {
      // Stops before *row is read past the last line when the document has fewer rows than
      // expected.
      ASSERT_NE(row, lines.end());
      EXPECT_EQ(*row, want);
    }
    // The loop leaves row just after the last match, so another line starting with `|` is an extra
    // row. The message reads *row only on failure, when row is not the end.
    EXPECT_TRUE(row == lines.end() || row->rfind("|", 0) != 0) << "a row the table lacks: " << *row;
  }
}

}  // namespace
}  // namespace korvane::site
