/*
 * Describes the keys of the `history:` and `events:` sections and stores what is read for them in
 * the Site. Each row joins a key's description (its kind, range, default and meaning) with a small
 * function that puts the value in its field. A section written as a single value goes straight to
 * its path row, and a mapping goes through the whole table. The table contains that same path row,
 * so both spellings end in the same fields.
 */
#include "tools/runner/site_storage.h"

namespace korvane::site {
namespace {

// `history: PATH` alone, and the `path` key of the mapping.
const Row<Site> kHistoryPath = {Key("path", Kind::Path)
                                    .Required("the database file")
                                    .Means("the SQLite database file that keeps the saved records"),
                                [](Site& s, const Value& v, std::string&) {
                                  s.history = v.path;
                                  s.historyMark = v.mark;
                                  return true;
                                }};

// The table copies kHistoryPath, so that row must stay defined above it: constants of one file are
// initialised in the order they are written.
const Table<Site> kHistoryKeys = {
    "a path, or a mapping of path, every_s, commit_every_s, keep_days and max_mb",
    true,
    {
        kHistoryPath,
        {RangeKey("every_s", Kind::Seconds, 0, 86400)
             .Default("0: every record")
             .Means("a device's records are saved one in this many seconds, and besides every "
                    "record whose set of active alarms differs from the one saved last"),
         [](Site& s, const Value& v, std::string&) {
           // A count of seconds arrives in `number`, a whole number in `whole`; a setter has to
           // read the member that fits its row's kind.
           s.historySettings.everySeconds = v.number;
           return true;
         }},
        {RangeKey("commit_every_s", Kind::Seconds, 0, 3600)
             .Default("0: each save commits")
             .Means("the saves of this many seconds are written as one transaction: a power loss "
                    "or a killed runner loses at most them; a clean stop commits them"),
         [](Site& s, const Value& v, std::string&) {
           s.historySettings.commitSeconds = v.number;
           return true;
         }},
        {RangeKey("keep_days", Kind::Whole, 0, 36500)
             .Unit("days")
             .Default("30")
             .Means("rows saved longer ago are deleted between rounds; 0 keeps them"),
         [](Site& s, const Value& v, std::string&) {
           // The row's range ends at 36500, so the cast to 32 bits loses nothing.
           s.historySettings.keepDays = static_cast<uint32_t>(v.whole);
           return true;
         }},
        {RangeKey("max_mb", Kind::Whole, 0, 1048576)
             .Unit("MiB")
             .Default("128")
             .Means("while the rows take more, the oldest are deleted between rounds; 0: no "
                    "bound"),
         [](Site& s, const Value& v, std::string&) {
           // The upper bound, 1048576 MiB, is 1 TiB and fits 32 bits as a count of MiB.
           s.historySettings.maxMb = static_cast<uint32_t>(v.whole);
           return true;
         }},
    }};

// `events: FILE` or `events: -` alone, and the `path` key of the mapping.
const Row<Site> kEventsPath = {
    Key("path", Kind::Text, "a file or -")
        .Required("a file or -")
        .Means("the file that receives the events as JSON lines, or `-` for standard output"),
    [](Site& s, const Value& v, std::string& why) {
      // An empty text is refused with a reason. A `-` is kept as written and not taken from
      // `path`, so that standard output can be told from a file.
      if (v.text.empty()) why = "expected a path, got nothing";
      s.events = v.text == "-" ? v.text : v.path;
      s.eventsMark = v.mark;
      return !v.text.empty();
    }};

const Table<Site> kEventsKeys = {
    "a file, -, or a mapping of path and every_round",
    true,
    {
        kEventsPath,
        {Key("every_round", Kind::Flag)
             .Default("`false`")
             .Means("with `--service`: every event of every round too (`round`, `publish`, "
                    "`history`, …), not only the changes of state and the errors"),
         [](Site& s, const Value& v, std::string&) {
           s.eventsEveryRound = v.flag;
           return true;
         }},
    }};

// A single value is the path; anything else the mapping of `table`.
void ReadSection(Reader& r, const Entry& e, const Row<Site>& path, const Table<Site>& table,
                 Site& site) {
  // The path row is applied under the section's own key, so what is reported names `history` or
  // `events`, which is what the user wrote.
  if (e.value.IsScalar()) {
    Apply(r, path, e, e.key, site);
    return;
  }
  // A key with nothing after it, such as a bare `history:`, is a fault and leaves the site as it
  // was; it does not stand for the defaults.
  if (e.value.IsNull()) {
    r.Report(Reader::ValueMark(e), e.key,
             std::string("expected ") + table.expected + ", got nothing", Fault::Shape);
    return;
  }
  Read(r, e.value, e.key, table, site);
}

}  // namespace

// The tables are built during static initialisation, so another file's static initialisers must
// not count on them being ready.
const Table<Site>& HistoryKeys() { return kHistoryKeys; }
const Table<Site>& EventsKeys() { return kEventsKeys; }

void ReadHistory(Reader& r, const Entry& e, Site& site) {
  ReadSection(r, e, kHistoryPath, kHistoryKeys, site);
}

void ReadEvents(Reader& r, const Entry& e, Site& site) {
  ReadSection(r, e, kEventsPath, kEventsKeys, site);
}

}  // namespace korvane::site
