/*
 * Turns a request target into a complete HTTP answer, reading device and line state from a
 * snapshot. Route is the entry: it hands the target to RouteGet, which decodes the path, picks a
 * branch by exact match or by a data id within the path, and fills an Answer with built JSON,
 * metrics text or a borrowed page asset or document. Route then converts exceptions and oversized
 * bodies into a 500. Helpers that look up a device write the 404 themselves and return null, so
 * their callers just stop. The connection's worker thread runs all of this, so anything static
 * here is shared between workers.
 */
#include "outputs/http/http_routes.h"

#include "host/comm_figures.h"
#include "outputs/http/assets.h"
#include "outputs/http/metrics.h"
#include "signals/json_text.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace korvane::http {

namespace {

constexpr const char kJson[] = "application/json; charset=utf-8";
constexpr const char kText[] = "text/plain; charset=utf-8";
// The library's compact UTF-8 text (StreamWriter, "emitUTF8", no
// indentation), written without building a writer for each answer.
std::string WriteJson(const Json::Value& value) {
  std::string text;
  WriteJsonText(text, value, JsonForm::kUtf8);
  text.pop_back();  // the line feed
  return text;
}

// "2024-03-05T07:04:09.123Z", or null before the first round.
Json::Value TimeValue(std::chrono::system_clock::time_point t) {
  if (t.time_since_epoch().count() == 0) return Json::Value();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Whole seconds go to the calendar conversion and the remainder is printed as milliseconds:
  // 1709622249123 splits into 1709622249 and 123, which gives 2024-03-05T07:04:09.123Z.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  // The _r form fills our own struct; gmtime would share one static buffer between the workers.
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

// A device's figures (host::kDeviceFigures) and its last round time.
Json::Value Figures(const CommFigures& f) {
  Json::Value v(Json::objectValue);
  host::ApiFields(f, v);
  // A negative time means no round was measured and becomes null; 0 is a real value and stays a
  // number.
  v["round_ms"] = f.lastRoundMs < 0 ? Json::Value() : Json::Value(f.lastRoundMs);
  return v;
}

// The site's lines with their own figures (host::kLineFigures).
Json::Value Lines(const SiteSnapshot& snapshot) {
  Json::Value lines(Json::arrayValue);
  for (const LineState& line : snapshot.LineStates()) {
    Json::Value l(Json::objectValue);
    l["name"] = line.info.name;
    l["port"] = line.info.port;
    l["kind"] = line.info.kind;
    // The assignment creates the empty object inside `l` first and yields a reference to it, so
    // the figures are written in place.
    host::LineFields(line.figures, l["figures"] = Json::Value(Json::objectValue));
    lines.append(l);
  }
  return lines;
}

// {"synchronized": "yes"|"no"|"unknown", "steps": N}
Json::Value Clock(const SiteStatus& status) {
  Json::Value v(Json::objectValue);
  v["synchronized"] = host::ClockSyncName(status.clock);
  v["steps"] = static_cast<Json::UInt64>(status.clockSteps);
  return v;
}

// Null stands both for a missing document and for a signal it has no number for, so the key is
// present in either case.
Json::Value Number(const DocumentView* doc, const std::string& name) {
  if (doc == nullptr) return Json::Value();
  const std::optional<double> v = doc->Number(name);
  return v ? Json::Value(*v) : Json::Value();
}

// One device as /api/site, /api/devices and /api/devices/ID show it. The keys under "main" are the
// same whether or not there is a document; without a usable one their values are null.
Json::Value Summary(const DeviceEntry& d, const HttpOptions& options) {
  const DeviceState& s = d.state;
  Json::Value v(Json::objectValue);
  v["data_id"] = s.dataId;
  v["slave"] = s.slave;
  v["line"] = s.line;
  v["line_kind"] = s.lineKind;
  v["online"] = OnlineStateName(s.online);
  v["health"] = HealthStateName(s.health);
  v["health_reason"] = s.healthReason;
  v["last_round"] = TimeValue(s.lastRound);
  v["figures"] = Figures(s.figures);
  v["document_version"] = static_cast<Json::UInt64>(d.documentVersion);
  v["poll_ms"] = static_cast<Json::Int64>(options.pagePoll.count());
  // A plain pointer is enough, since `d` owns the document throughout. Clearing it below sends a
  // document in error down the same path as a missing one, with "document_error" as the
  // difference.
  const DocumentView* doc = d.document.get();
  if (doc != nullptr && !doc->ok()) {
    v["document_error"] = doc->error();
    doc = nullptr;
  }
  const MainSignals& m = Main();
  Json::Value main(Json::objectValue);
  for (const char* key : {"voltage", "current"}) main[key] = Json::Value(Json::arrayValue);
  // Both arrays get exactly three entries, nulls included, so an index keeps its meaning when a
  // value is missing.
  for (size_t k = 0; k < 3; ++k) {
    main["voltage"].append(Number(doc, m.voltage[k]));
    main["current"].append(Number(doc, m.current[k]));
  }
  main["frequency"] = Number(doc, m.frequency);
  main["active_power"] = Number(doc, m.activePower[3]);
  main["active_energy"] = Number(doc, m.activeEnergy[3]);
  main["update_time"] = doc ? doc->Member(m.updateTime) : Json::Value();
  v["main"] = main;
  Json::Value alarms(Json::arrayValue);
  // Without a usable document the list is empty rather than null, so an empty list alone does not
  // prove that no alarm is active.
  if (doc != nullptr)
    for (const std::string& name : doc->ActiveAlarms()) alarms.append(name);
  v["active_alarms"] = alarms;
  return v;
}

// Each signal is a three-element row, [name, unit, how it is shown], so the order of the appends
// is part of the API.
Json::Value Layout() {
  Json::Value sections(Json::arrayValue);
  for (const Section& s : Sections()) {
    Json::Value section(Json::objectValue);
    section["title"] = s.title;
    Json::Value signals(Json::arrayValue);
    for (const SignalInfo& signal : s.signals) {
      Json::Value row(Json::arrayValue);
      row.append(signal.name);
      row.append(signal.unit);
      // Indexed by the enum's numeric value: the words must follow its order, and a new enumerator
      // needs a word here.
      static const char* const kShown[] = {"number", "lamp", "bit", "text"};
      row.append(kShown[static_cast<int>(signal.shownAs)]);
      signals.append(row);
    }
    section["signals"] = signals;
    sections.append(section);
  }
  return sections;
}

// The data id of a path's digits; false when it is not a 32-bit number.
bool DataId(std::string_view text, uint32_t& id) {
  // from_chars reports overflow as an error, so 4294967295 passes and 4294967296 does not. The
  // check of the end pointer rejects trailing characters.
  const auto r = std::from_chars(text.data(), text.data() + text.size(), id);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return status < 500 ? "Client Error" : "Server Error";
  }
}


}  // namespace

// A '%' without two hex digits stays as it is.
std::string RequestPath(std::string_view target) {
  // The query is cut off before decoding, so an encoded %3F stays part of the path. With no '?'
  // find gives npos and the whole target is kept.
  const std::string_view path = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(path.size());
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path. In "/a%20b" the '%' at index 2 yields 2 * 16 + 0 = 32,
    // a space, and the loop goes on at 'b'. Output is not scanned again, so "%2541" becomes "%41".
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 &&
        hex(path[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2])));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  return out;
}

namespace {

// `path` as PREFIX then 1 to 10 digits then the rest: the digits, or empty.
std::string_view Digits(std::string_view path, std::string_view prefix, std::string_view& rest) {
  // The results are views into the caller's path, which must outlive them. "/api/devices/12/stats"
  // gives "12" with "/stats" in `rest`; on a mismatch `rest` is left as it was.
  if (path.substr(0, prefix.size()) != prefix) return {};
  path.remove_prefix(prefix.size());
  size_t n = 0;
  while (n < path.size() && path[n] >= '0' && path[n] <= '9') ++n;
  // Ten digits are enough for the largest 32-bit id; whether ten digits really fit is left to
  // DataId.
  if (n == 0 || n > 10) return {};
  rest = path.substr(n);
  return path.substr(0, n);
}

void AssetAnswer(Answer& a, const Asset& asset) { a.Borrow(asset.body, asset.type); }

// The device of the path's data id, or null after a 404 that names it.
std::shared_ptr<const DeviceEntry> PathDevice(const SiteSnapshot& snapshot, std::string_view digits,
                                              Answer& a) {
  uint32_t id = 0;
  // An id too large for 32 bits is treated like an unknown device: 404, not 400.
  auto d = DataId(digits, id) ? snapshot.Device(id) : nullptr;
  if (!d) a.Text(404, "no device with data id " + std::string(digits) + "\n");
  return d;
}

void ServeDocument(const SiteSnapshot& snapshot, std::string_view digits, Answer& a) {
  const auto d = PathDevice(snapshot, digits, a);
  if (!d) return;
  // Noted once the device is known but before its document is checked, so a read that ends in 503
  // or 502 counts too.
  snapshot.NoteDocumentRead();
  const std::string id = std::to_string(d->state.dataId);
  // No document yet is a passing state, hence 503 with a retry hint; a document in error is a 502
  // with its message.
  if (!d->document) {
    a.headers.emplace_back("Retry-After", "1");
    return a.Text(503, "device " + id + " has no document yet\n");
  }
  if (!d->document->ok()) return a.Text(502, "device " + id + ": " + d->document->error() + "\n");
  a.headers.emplace_back("X-Document-Version", std::to_string(d->documentVersion));
  // Passing `d` makes the answer share ownership of the device entry, and through it the document,
  // so the borrowed text stays valid while a slow client reads it.
  a.Borrow(d->document->utf8(), kJson, d);
}

// Here the figures sit at the top level beside the state, whereas Summary nests them under
// "figures". No document is touched, so no read is noted.
void ServeStats(const SiteSnapshot& snapshot, std::string_view digits, Answer& a) {
  const auto d = PathDevice(snapshot, digits, a);
  if (!d) return;
  Json::Value v = Figures(d->state.figures);
  v["data_id"] = d->state.dataId;
  v["online"] = OnlineStateName(d->state.online);
  v["health"] = HealthStateName(d->state.health);
  v["health_reason"] = d->state.healthReason;
  v["last_round"] = TimeValue(d->state.lastRound);
  a.Own(WriteJson(v), kJson);
}

Answer RouteGet(const SiteSnapshot& snapshot, const HttpOptions& options,
                std::string_view target) {
  const std::string path = RequestPath(target);
  Answer a;
  if (path == "/") {
    AssetAnswer(a, SitePage());
  } else if (path == "/assets/style.css") {
    AssetAnswer(a, StyleSheet());
  } else if (path == "/assets/site.js") {
    AssetAnswer(a, SiteScript());
  } else if (path == "/assets/device.js") {
    AssetAnswer(a, DeviceScript());
  } else if (path == "/metrics") {
    snapshot.NoteDocumentRead();
    a.Own(RenderMetrics(snapshot, options.siteId), "text/plain; version=0.0.4; charset=utf-8");
  } else if (path == "/api/site") {
    snapshot.NoteDocumentRead();
    Json::Value v(Json::objectValue);
    v["site"] = options.siteId;
    v["clock"] = Clock(snapshot.Status());
    v["lines"] = Lines(snapshot);
    v["devices"] = Json::Value(Json::arrayValue);
    for (const auto& d : snapshot.Devices()) v["devices"].append(Summary(*d, options));
    v["poll_ms"] = static_cast<Json::Int64>(options.pagePoll.count());
    a.Own(WriteJson(v), kJson);
  } else if (path == "/api/layout") {
    // Built on the first request and then kept for the life of the program, which is what allows
    // the borrow without a `keep`. Initialization of a local static is thread-safe.
    static const std::string layout = WriteJson(Layout());
    a.Borrow(layout, kJson);
  } else if (path == "/api/lines") {
    a.Own(WriteJson(Lines(snapshot)), kJson);
  } else if (path == "/api/devices") {
    snapshot.NoteDocumentRead();
    Json::Value v(Json::arrayValue);
    for (const auto& d : snapshot.Devices()) v.append(Summary(*d, options));
    a.Own(WriteJson(v), kJson);
  } else if (std::string_view rest, digits = Digits(path, "/device/", rest);
             !digits.empty() && rest.empty()) {
    // The page does not depend on the id; the lookup is there so that an unknown device gets a 404
    // instead of an empty page.
    if (PathDevice(snapshot, digits, a)) AssetAnswer(a, DevicePage());
  } else if (digits = Digits(path, "/api/devices/", rest); !digits.empty() && rest.empty()) {
    if (const auto d = PathDevice(snapshot, digits, a)) {
      snapshot.NoteDocumentRead();
      a.Own(WriteJson(Summary(*d, options)), kJson);
    }
  } else if (!digits.empty() && rest == "/document") {
    ServeDocument(snapshot, digits, a);
  } else if (!digits.empty() && rest == "/stats") {
    ServeStats(snapshot, digits, a);
  } else {
    a = Refusal(404);
  }
  return a;
}

}  // namespace

// Headers already added are kept, which is how Retry-After and Allow reach their answers.
void Answer::Text(int code, std::string text) {
  status = code;
  Own(std::move(text), kText);
}

void Answer::Own(std::string text, const char* contentType) {
  own_ = std::move(text);
  // body() chooses by this flag instead of a stored view of own_, because moving an Answer can
  // relocate a short string and leave such a view dangling.
  owned_ = true;
  keep_.reset();
  type = contentType;
}

void Answer::Borrow(std::string_view text, const char* contentType,
                    std::shared_ptr<const void> keep) {
  borrowed_ = text;
  owned_ = false;
  keep_ = std::move(keep);
  own_.clear();
  type = contentType;
}

const std::vector<std::pair<const char*, const char*>>& CommonHeaders() {
  static const std::vector<std::pair<const char*, const char*>> headers = {
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"}};
  return headers;
}

Answer Route(const SiteSnapshot& snapshot, const HttpOptions& options, std::string_view target) {
  Answer a;
  try {
    a = RouteGet(snapshot, options, target);
  } catch (const std::exception&) {
    // Starts from a fresh Answer, so the 500 carries no headers from a failed attempt.
    a = Answer();
    a.Text(500, "internal error\n");
  }
  // Exactly 4194304 bytes still pass. Borrowed bodies are measured too, and the check comes after
  // building, so it bounds what is held while sending, not the work of building.
  if (a.body().size() > kMaxAnswer) {
    // Read before the reset, which drops the body being measured.
    const size_t size = a.body().size();
    a = Answer();
    a.Text(500, "the answer would take " + std::to_string(size) + " bytes, over the limit of " +
                    std::to_string(kMaxAnswer) + "\n");
  }
  return a;
}

// Serves the connection's early refusals as well as RouteGet's unknown paths. Refusal(413), for
// example, has the body "413 Payload Too Large" and a line feed.
Answer Refusal(int status) {
  Answer a;
  if (status == 405) {
    a.headers.emplace_back("Allow", "GET, HEAD");
    a.Text(405, "read-only: only GET and HEAD\n");
  } else {
    a.Text(status, std::to_string(status) + " " + StatusText(status) + "\n");
  }
  return a;
}

}  // namespace korvane::http
