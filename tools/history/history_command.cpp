/*
 * Decodes stored device records back into signal documents and prints them as JSON lines or CSV
 * rows. RunHistory opens the database, then the plug-in, and hands both to PrintRecords, which
 * visits the matching entries. For each entry RecordPrinter takes the round time out of the raw
 * bytes, Decoder sets the shared clock to it, loads the bytes into a new device and fetches the
 * document text. Results go through Output, whose own descriptor must be duplicated before
 * standard output is silenced. A record that fails is counted and reported, and the run goes on to
 * the next.
 */
#include "tools/history/history_command.h"

#include "acquisition/record.h"
#include "host/clock.h"
#include "host/history_store.h"
#include "host/service_controller.h"
#include "tools/common/cli.h"
#include "tools/common/document.h"
#include "tools/common/options.h"
#include "tools/runner/plugin_loader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

namespace korvane::runner {

namespace {

// Records are handled as plain byte vectors, so the round time is found by its offset in the
// struct and copied out.
constexpr size_t kRoundTimeOffset = offsetof(KORVANE_Data_t, roundTime);

// Empty pieces are kept: "a,,b" gives "a", "", "b", and "" gives one empty name. The --csv option
// relies on this to refuse stray commas.
std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    names.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

// Descriptor 1 goes to /dev/null for the lifetime of the object: the
// plug-in writes its diagnostic lines there, and they are not records.
class SilencedStdout {
 public:
  // Flushed before the switch, so text already buffered still reaches the real standard output
  // instead of /dev/null.
  SilencedStdout() {
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 1);
      ::close(null);
    }
  }
  // Flushed again before descriptor 1 is restored; otherwise lines the plug-in left in the buffers
  // would come out on the real standard output afterwards, among the records.
  ~SilencedStdout() {
    std::cout.flush();
    std::fflush(stdout);
    if (saved_ >= 0) {
      ::dup2(saved_, 1);
      ::close(saved_);
    }
  }
  SilencedStdout(const SilencedStdout&) = delete;
  SilencedStdout& operator=(const SilencedStdout&) = delete;

 private:
  int saved_ = -1;
};

class Output {
 public:
  // Holds its own duplicate, so pointing descriptor 1 at /dev/null later does not affect it, even
  // when `fd` is 1.
  explicit Output(int fd) : fd_(::dup(fd)) {}
  ~Output() {
    if (fd_ >= 0) ::close(fd_);
  }
  // False once the reader has gone away.
  bool Line(std::string text) {
    text.push_back('\n');
    size_t done = 0;
    // write may accept just part of the text, so the loop continues from `done`. On failure fd_
    // becomes -1, which makes this and later calls return false without writing again.
    while (fd_ >= 0 && done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }

 private:
  int fd_;
};

// The local time a record was made in: its own round time, or the time it
// was saved when the record holds no valid time.
boost::posix_time::ptime RecordTimeOf(const host::HistoryEntry& e) {
  // Copied with memcpy because the bytes carry no alignment guarantee. The record must be of full
  // size; RecordPrinter::Print checks that before calling.
  RecordTime t;
  std::memcpy(&t, e.record.data() + kRoundTimeOffset, sizeof t);
  try {
    // Checked by hand because time_duration does not reject large fields: hour 25 would quietly
    // become 01:00 of the next day. A bad year, month or day needs no check here, since the date
    // constructor throws.
    if (t.hour < 24 && t.minute < 60 && t.second < 60)
      return boost::posix_time::ptime(boost::gregorian::date(t.year, t.month, t.day),
                                      boost::posix_time::time_duration(t.hour, t.minute, t.second));
  } catch (const std::exception&) {
    // not a date: the save time is the next best thing
  }
  return host::HistoryTime(e.saved);
}

// mktime reads the fields in the process's time zone; -1 leaves it to decide whether daylight
// saving applied at that moment.
std::time_t EpochOf(const boost::posix_time::ptime& local) {
  std::tm tm = boost::posix_time::to_tm(local);
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// One line of JSON, UTF-8 as it is, every real with the digits that give
// back the same double.
std::string LineText(const Json::Value& value) {
  // Built on the first call and reused, so the builder settings are not processed again for each
  // record.
  static const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["precision"] = 17;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

std::string CsvField(const Json::Value& v) {
  // Null becomes an empty cell, which is also how a signal missing from a record's document
  // appears.
  if (v.isNull()) return {};
  std::string text;
  if (v.isString()) {
    text = v.asString();
  } else if (v.type() == Json::realValue) {
    // The document's reals are float32 values widened: nine significant
    // digits name each of them exactly.
    const double d = v.asDouble();
    // A value that survives the trip through float gets nine digits: float 0.1 widened is
    // 0.10000000149..., printed as 0.100000001. Any other double gets the seventeen it needs to
    // read back unchanged.
    char digits[40];
    if (static_cast<double>(static_cast<float>(d)) == d)
      std::snprintf(digits, sizeof digits, "%.9g", d);
    else
      std::snprintf(digits, sizeof digits, "%.17g", d);
    text = digits;
  } else {
    text = LineText(v);
  }
  // Quotes are added just for text containing a comma, quote or line break, and inner quotes are
  // doubled: a"b becomes "a""b".
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Runs one record at a time through a new device. The devices share one controller, and with it
// one clock, so the clock is set again for each record. The Plugin is held by reference and must
// outlive this object.
class Decoder {
 public:
  explicit Decoder(Plugin& plugin)
      : plugin_(plugin), controller_(std::make_shared<host::ServiceController>()) {}

  // The document of one record as the device gives it with code 801, or
  // nullopt with the reason.
  std::optional<std::string> Decode(uint32_t dataId, const std::vector<uint8_t>& record,
                                    const boost::posix_time::ptime& at, std::string& why) {
    // A device of its own for every record: a device rebuilds its document
    // only when the round time moves on by a whole second, and records of
    // rounds within one second would otherwise show the earlier document.
    std::unique_ptr<SMDVDevice> device = plugin_.CreateDevice(why);
    if (!device) return std::nullopt;
    // A special time such as not_a_date_time has no calendar fields to set, so the device runs on
    // the system clock. Both branches set the clock, because it still holds the previous record's
    // time.
    if (at.is_special())
      controller_->clock.UseSystem();
    else
      controller_->clock.Set(at, EpochOf(at));
    try {
      // The clock is set before Init and the record is loaded after it, so the device already sees
      // the record's time in both calls.
      if (!device->Init(controller_, dataId, Json::Value(Json::objectValue))) {
        why = "the device refused Init";
        return std::nullopt;
      }
      if (!device->LoadFromCache(record.data(), static_cast<int>(record.size()))) {
        why = "the device refused the record (LoadFromCache)";
        return std::nullopt;
      }
      return cli::FetchDocument(*device, why);
    } catch (const std::exception& e) {
      why = std::string("the device threw: ") + e.what();
    } catch (...) {
      why = "the device threw";
    }
    return std::nullopt;
  }

 private:
  Plugin& plugin_;
  std::shared_ptr<host::ServiceController> controller_;
};

// Callers look signals up by name, so valid JSON that is not an object, such as an array, is
// refused too.
bool ParseDocument(const std::string& text, Json::Value& doc) {
  std::string errors;
  return cli::ParseJson(text, doc, errors) && doc.isObject();
}

}  // namespace

namespace {

// The lambdas keep a reference to `o`, so the options must outlive the returned table.
std::vector<cli::Option> HistoryTable(HistoryOptions& o) {
  return {
      {"data-id", "N", "the device whose records to decode",
       [&o](const std::string& v, std::string& expected) {
         int64_t n = 0;
         // Set before parsing so that a refusal has its text ready; ParseOptions reads it just
         // when the taker returns false.
         expected = "0-4294967295";
         // The range limit makes the cast to uint32_t below lossless: 4294967295 passes and
         // 4294967296 is refused.
         if (!cli::ParseInt(v, 0, 0xFFFFFFFFll, n)) return false;
         o.dataId = static_cast<uint32_t>(n);
         // The assignment also yields the true that accepts the option. The flag is needed because
         // 0 is a valid id and cannot stand for "not given".
         return o.dataIdGiven = true;
       }},
      {"since", "TIME", "records saved at or after TIME: YYYY-MM-DD[ HH:MM[:SS]]",
       [&o](const std::string& v, std::string& expected) {
         expected = "a local time YYYY-MM-DD[ HH:MM[:SS]]";
         return host::ParseHistoryTime(v, o.since);
       }},
      {"last", "K", "only the last K of them",
       [&o](const std::string& v, std::string& expected) {
         int64_t n = 0;
         expected = "a number of records, at least 1";
         // Zero is refused because `last` == 0 already means no limit.
         if (!cli::ParseInt(v, 1, INT64_MAX, n)) return false;
         o.last = static_cast<uint64_t>(n);
         return true;
       }},
      {"csv", "NAMES",
       "comma-separated signal names: a CSV table of those\n"
       "signals, one row per record, instead of JSON lines",
       [&o](const std::string& v, std::string& expected) {
         expected = "signal names separated by single commas";
         // SplitNames returns at least one piece, so an accepted --csv leaves the list non-empty,
         // and that is what selects CSV output later.
         o.csv = SplitNames(v);
         for (const std::string& name : o.csv)
           if (name.empty()) return false;
         return true;
       }},
      {"plugin", "PATH", "plug-in to decode with (default as for the runner)",
       [&o](const std::string& v, std::string& expected) {
         expected = "a path";
         o.plugin = v;
         return !v.empty();
       }},
  };
}

}  // namespace

std::string HistoryUsage() {
  // The help text needs the table but runs none of its takers, so these options are never filled.
  HistoryOptions unused;
  const std::string options = cli::OptionsHelp(HistoryTable(unused));
  return "usage: korvane-host history FILE --data-id N [options]\n"
         "Decodes the records a runner kept with --history FILE into signal documents,\n"
         "one JSON line per record, oldest first. Each record is loaded into a device of\n"
         "the plug-in (LoadFromCache) and its document read back (code 801); the update\n"
         "time is the record's own round time.\n" +
         options +
         "Exit codes: 0 done, 1 usage error or unreadable database, 2 plug-in not\n"
         "loadable, 3 some records reported and not decoded.\n";
}

ParseOutcome ParseHistoryOptions(const std::vector<std::string>& args, HistoryOptions& o,
                                 std::string& error) {
  const std::vector<cli::Option> table = HistoryTable(o);
  std::vector<std::string> files;
  const ParseOutcome outcome = cli::ParseOptions(args, table, false, &files, error);
  // Returned before the checks below, so --help works without a FILE or --data-id.
  if (outcome != ParseOutcome::Run) return outcome;
  if (files.size() > 1) {
    error = "unexpected argument " + files[1] + " (the database is " + files[0] + ")";
    return ParseOutcome::Error;
  }
  if (!files.empty()) o.file = files[0];
  // Also catches a FILE given as an empty string.
  if (o.file.empty()) {
    error = "history needs the database FILE";
    return ParseOutcome::Error;
  }
  if (!o.dataIdGiven) {
    error = "history needs --data-id N";
    return ParseOutcome::Error;
  }
  return ParseOutcome::Run;
}

namespace {

const char kName[] = "korvane-host history: ";

// Writes each record as a JSON line or a CSV row. A record that cannot be
// decoded is said on standard error and, in JSON, given a line with its
// "error".
class RecordPrinter {
 public:
  RecordPrinter(const HistoryOptions& options, Decoder& decoder, Output& out)
      : options_(options), decoder_(decoder), out_(out) {}

  // False once the reader has gone away.
  bool Print(const host::HistoryEntry& e) {
    // Must come before RecordTimeOf, which copies from a fixed offset and would read past the end
    // of a shorter record.
    if (e.record.size() != sizeof(KORVANE_Data_t))
      return Report(e, std::to_string(e.record.size()) + " bytes where a record has " +
                           std::to_string(sizeof(KORVANE_Data_t)));
    std::string why;
    const std::optional<std::string> text =
        decoder_.Decode(e.dataId, e.record, RecordTimeOf(e), why);
    if (!text) return Report(e, why);
    Json::Value doc;
    if (!ParseDocument(*text, doc))
      return Report(e, "code 801 gave text that is not a JSON object");
    if (!options_.csv.empty()) {
      // The save time comes first, matching the "saved" column CsvHeader writes. A name absent
      // from this document still adds its comma, so the columns stay aligned.
      std::string row = CsvField(Json::Value(e.saved));
      for (const std::string& name : options_.csv)
        row += "," + CsvField(doc.get(name, Json::Value()));
      return out_.Line(row);
    }
    Json::Value line = Head(e);
    line["document"] = std::move(doc);
    return out_.Line(LineText(line));
  }

  uint64_t notDecoded() const { return notDecoded_; }

 private:
  static Json::Value Head(const host::HistoryEntry& e) {
    Json::Value line(Json::objectValue);
    line["id"] = static_cast<Json::Int64>(e.id);
    line["data_id"] = e.dataId;
    line["saved"] = e.saved;
    if (!e.utc.empty()) line["utc"] = e.utc;  // none in rows saved before the column
    line["data_type"] = e.dataType;
    return line;
  }

  // The result means the same as Print's: true to go on. In CSV mode no row is written, since an
  // error has no column, and the count kept here later turns into exit code 3.
  bool Report(const host::HistoryEntry& e, const std::string& why) {
    ++notDecoded_;
    std::cerr << kName << "record " << e.id << " of device " << e.dataId << " saved " << e.saved
              << ": " << why << "; not decoded" << std::endl;
    if (!options_.csv.empty()) return true;
    Json::Value line = Head(e);
    line["bytes"] = static_cast<Json::UInt64>(e.record.size());
    line["error"] = why;
    return out_.Line(LineText(line));
  }

  const HistoryOptions& options_;
  Decoder& decoder_;
  Output& out_;
  uint64_t notDecoded_ = 0;
};

// The --csv names, checked against the document the plug-in builds, and
// the header row. The exit code when they cannot be used; nullopt to go on
// (also when the reader went away: nothing more is written then).
std::optional<int> CsvHeader(const HistoryOptions& options, Decoder& decoder,
                             const std::string& pluginPath, Output& out) {
  std::string why;
  // A zero-filled record is enough here, because the document is used just for its signal names.
  // It holds no valid date, so the current local time is passed instead.
  const std::vector<uint8_t> zeros(sizeof(KORVANE_Data_t), 0);
  const std::optional<std::string> text =
      decoder.Decode(options.dataId, zeros, host::Clock::LocalTime(), why);
  Json::Value reference;
  if (!text || !ParseDocument(*text, reference)) {
    std::cerr << kName << "no signal document from " << pluginPath << ": " << why << std::endl;
    return kHistoryPlugin;
  }
  for (const std::string& name : options.csv) {
    // A member that is itself an object is refused as well, as it would not fit one cell as a
    // signal value.
    if (!reference.isMember(name) || reference[name].isObject()) {
      std::cerr << kName << "--csv: the signal document has no signal named \"" << name << "\""
                << std::endl;
      return kHistoryBadUsage;
    }
  }
  std::string header = "saved";
  for (const std::string& name : options.csv) header += "," + CsvField(Json::Value(name));
  // A reader that leaves before the first record ends the run with exit code 0, as it does in
  // PrintRecords.
  if (!out.Line(header)) return kHistoryDone;
  return std::nullopt;
}

// The records asked for, oldest first, through `printer`.
int PrintRecords(const HistoryOptions& options, host::HistoryStore& store, RecordPrinter& printer) {
  host::HistoryQuery query;
  query.dataId = options.dataId;
  query.since = options.since;
  query.last = options.last;
  uint64_t visited = 0;
  // Kept outside the callback so that a visit cut short by the reader can be told from one that
  // ran to its end.
  bool readerGone = false;
  std::string error;
  const bool read = store.Visit(
      query,
      [&](const host::HistoryEntry& e) {
        ++visited;
        readerGone = !printer.Print(e);
        return !readerGone;
      },
      error);
  if (!read) {
    std::cerr << kName << error << std::endl;
    return kHistoryBadUsage;
  }
  // Tested before the count of undecoded records, so a reader that stops early gets exit code 0
  // even if some records had failed by then.
  if (readerGone) return kHistoryDone;
  if (visited == 0) {
    // Nothing to decode is an answer, not an error: said, exit 0.
    std::cerr << kName << options.file << ": no records of device " << options.dataId
              << (options.since.empty() ? "" : " saved at or after " + options.since) << std::endl;
    return kHistoryDone;
  }
  return printer.notDecoded() > 0 ? kHistoryNotDecoded : kHistoryDone;
}

}  // namespace

int RunHistory(const HistoryOptions& options, const std::string& executable, int outFd) {
  std::string error;
  // Opened before the plug-in is loaded, so an unreadable database gives exit code 1 whatever the
  // state of the plug-in.
  std::unique_ptr<host::HistoryStore> store =
      host::HistoryStore::Open(options.file, host::HistoryStore::Access::ReadOnly, error);
  if (!store) {
    std::cerr << kName << error << std::endl;
    return kHistoryBadUsage;
  }
  std::string pluginPath = options.plugin;
  if (pluginPath.empty()) pluginPath = DefaultPluginPath(executable);
  std::unique_ptr<Plugin> plugin = Plugin::Load(pluginPath, error);
  if (!plugin) {
    std::cerr << kName << error << std::endl;
    return kHistoryPlugin;
  }

  // The order matters: Output duplicates the descriptor while it still leads to the real output,
  // and silencing starts before Decoder creates a device. Destruction runs in reverse, so the
  // decoder is gone before the plug-in it refers to.
  Output out(outFd);
  SilencedStdout silence;
  Decoder decoder(*plugin);
  if (!options.csv.empty())
    if (const std::optional<int> code = CsvHeader(options, decoder, pluginPath, out)) return *code;
  RecordPrinter printer(options, decoder, out);
  return PrintRecords(options, *store, printer);
}

}  // namespace korvane::runner
