#include "outputs/http/http_server.h"

#include "host/comm_figures.h"
#include "outputs/http/assets.h"
#include "outputs/http/metrics.h"
#include "signals/json_text.h"

#include <httplib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

namespace korvane::http {

namespace {

constexpr const char kJson[] = "application/json; charset=utf-8";
constexpr const char kText[] = "text/plain; charset=utf-8";
// A read-only server: no request needs a body.
constexpr size_t kMaxPayload = 1024;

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
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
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
    host::LineFields(line.figures, l["figures"] = Json::Value(Json::objectValue));
    lines.append(l);
  }
  return lines;
}

Json::Value Number(const DocumentView* doc, const std::string& name) {
  if (doc == nullptr) return Json::Value();
  const std::optional<double> v = doc->Number(name);
  return v ? Json::Value(*v) : Json::Value();
}

Json::Value Summary(const DeviceEntry& d, const HttpOptions& options) {
  const DeviceState& s = d.state;
  Json::Value v(Json::objectValue);
  v["data_id"] = s.dataId;
  v["slave"] = s.slave;
  v["line"] = s.line;
  v["online"] = OnlineStateName(s.online);
  v["health"] = HealthStateName(s.health);
  v["health_reason"] = s.healthReason;
  v["last_round"] = TimeValue(s.lastRound);
  v["figures"] = Figures(s.figures);
  v["document_version"] = static_cast<Json::UInt64>(d.documentVersion);
  v["poll_ms"] = static_cast<Json::Int64>(options.pagePoll.count());
  const DocumentView* doc = d.document.get();
  if (doc != nullptr && !doc->ok()) {
    v["document_error"] = doc->error();
    doc = nullptr;
  }
  const MainSignals& m = Main();
  Json::Value main(Json::objectValue);
  for (const char* key : {"voltage", "current"}) main[key] = Json::Value(Json::arrayValue);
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
  if (doc != nullptr)
    for (const std::string& name : doc->ActiveAlarms()) alarms.append(name);
  v["active_alarms"] = alarms;
  return v;
}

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
      static const char* const kShown[] = {"number", "lamp", "bit", "text"};
      row.append(kShown[static_cast<int>(signal.shownAs)]);
      signals.append(row);
    }
    section["signals"] = signals;
    sections.append(section);
  }
  return sections;
}

// The data id of a path match; false when it is not a 32-bit number.
bool DataId(const std::string& text, uint32_t& id) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), id);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

const char* StatusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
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

void NotFound(httplib::Response& res, const std::string& what) {
  res.status = 404;
  res.set_content(what + "\n", kText);
}

}  // namespace

HttpServer::HttpServer(const SiteSnapshot& snapshot, HttpOptions options)
    : snapshot_(snapshot), options_(std::move(options)) {}

HttpServer::~HttpServer() { Stop(); }

std::string HttpServer::Url() const {
  const bool v6 = options_.address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + options_.address + "]" : options_.address) + ":" +
         std::to_string(port_);
}

bool HttpServer::Start(std::string& error) {
  if (server_) return true;
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& s = *server_;
  const unsigned threads = options_.threads == 0 ? 1 : options_.threads;
  s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  auto split = [](std::chrono::milliseconds d, time_t& sec, time_t& usec) {
    sec = static_cast<time_t>(d.count() / 1000);
    usec = static_cast<time_t>((d.count() % 1000) * 1000);
  };
  time_t sec = 0, usec = 0;
  split(options_.readTimeout, sec, usec);
  s.set_read_timeout(sec, usec);
  s.set_keep_alive_timeout(sec > 0 ? sec : 1);
  split(options_.writeTimeout, sec, usec);
  s.set_write_timeout(sec, usec);
  s.set_payload_max_length(kMaxPayload);
  // cpp-httplib's default adds SO_REUSEPORT, with which a second runner
  // would share the port silently; SO_REUSEADDR alone lets a restart bind
  // at once and a second one fail.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  Route();

  int port = -1;
  errno = 0;
  if (options_.port == 0)
    port = s.bind_to_any_port(options_.address);
  else if (s.bind_to_port(options_.address, options_.port))
    port = options_.port;
  if (port <= 0) {
    const int saved = errno;
    error = "cannot listen on " + options_.address + ":" + std::to_string(options_.port) +
            (saved != 0 ? std::string(": ") + std::strerror(saved) : std::string());
    server_.reset();
    return false;
  }
  port_ = static_cast<uint16_t>(port);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the listening loop has marked itself running,
  // so a Stop() right after Start() would leave the loop (and the join)
  // waiting forever: wait for it here, which takes microseconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      error = "the server on " + Url() + " did not start";
      server_->stop();
      thread_.detach();
      server_.release();  // the thread may still use it
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

void HttpServer::Stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

namespace {

using httplib::Request;
using httplib::Response;

// The headers of every answer, the refusal of anything but GET and HEAD,
// and the bodies of errors.
void RouteGuards(httplib::Server& s, const HttpOptions& options) {
  s.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                         {"Cache-Control", "no-store"},
                         {"Content-Security-Policy",
                          "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'"}});
  // Read-only: anything but GET (and HEAD, which cpp-httplib answers from
  // the GET routes) is refused before routing.
  s.set_pre_routing_handler([](const Request& req, Response& res) {
    if (req.method == "GET" || req.method == "HEAD")
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("read-only: only GET and HEAD\n", kText);
    return httplib::Server::HandlerResponse::Handled;
  });
  s.set_error_handler([](const Request&, Response& res) {
    if (!res.body.empty()) return;
    res.set_content(std::to_string(res.status) + " " + StatusText(res.status) + "\n", kText);
  });
  s.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", kText);
  });
  if (options.onRequest)
    s.set_logger([hook = options.onRequest](const Request& req, const Response& res) {
      hook(req.method, req.path, res.status);
    });
}

// The device of the path's data id, or null after a 404 that names it.
std::shared_ptr<const DeviceEntry> PathDevice(const SiteSnapshot& snapshot, const Request& req,
                                              Response& res) {
  uint32_t id = 0;
  auto d = DataId(req.matches[1], id) ? snapshot.Device(id) : nullptr;
  if (!d) NotFound(res, "no device with data id " + std::string(req.matches[1]));
  return d;
}

void RoutePages(httplib::Server& s, const SiteSnapshot& snapshot) {
  auto asset = [&s](const char* path, const Asset& a) {
    s.Get(path, [&a](const Request&, Response& res) { res.set_content(a.body, a.type); });
  };
  asset("/", SitePage());
  asset("/assets/style.css", StyleSheet());
  asset("/assets/site.js", SiteScript());
  asset("/assets/device.js", DeviceScript());
  s.Get(R"(/device/(\d{1,10}))", [&snapshot](const Request& req, Response& res) {
    if (PathDevice(snapshot, req, res)) res.set_content(DevicePage().body, DevicePage().type);
  });
}

void ServeDocument(const SiteSnapshot& snapshot, const Request& req, Response& res) {
  const auto d = PathDevice(snapshot, req, res);
  if (!d) return;
  snapshot.NoteDocumentRead();
  const std::string id = std::to_string(d->state.dataId);
  if (!d->document) {
    res.status = 503;
    res.set_header("Retry-After", "1");
    return res.set_content("device " + id + " has no document yet\n", kText);
  }
  if (!d->document->ok()) {
    res.status = 502;
    return res.set_content("device " + id + ": " + d->document->error() + "\n", kText);
  }
  res.set_header("X-Document-Version", std::to_string(d->documentVersion));
  res.set_content(d->document->utf8(), kJson);
}

void ServeStats(const SiteSnapshot& snapshot, const Request& req, Response& res) {
  const auto d = PathDevice(snapshot, req, res);
  if (!d) return;
  Json::Value v = Figures(d->state.figures);
  v["data_id"] = d->state.dataId;
  v["online"] = OnlineStateName(d->state.online);
  v["health"] = HealthStateName(d->state.health);
  v["health_reason"] = d->state.healthReason;
  v["last_round"] = TimeValue(d->state.lastRound);
  res.set_content(WriteJson(v), kJson);
}

void RouteApi(httplib::Server& s, const SiteSnapshot& snapshot, const HttpOptions& options) {
  s.Get("/api/site", [&snapshot, &options](const Request&, Response& res) {
    snapshot.NoteDocumentRead();
    Json::Value v(Json::objectValue);
    v["lines"] = Lines(snapshot);
    v["devices"] = Json::Value(Json::arrayValue);
    for (const auto& d : snapshot.Devices()) v["devices"].append(Summary(*d, options));
    v["poll_ms"] = static_cast<Json::Int64>(options.pagePoll.count());
    res.set_content(WriteJson(v), kJson);
  });
  s.Get("/api/layout", [](const Request&, Response& res) {
    static const std::string layout = WriteJson(Layout());
    res.set_content(layout, kJson);
  });
  s.Get("/api/lines", [&snapshot](const Request&, Response& res) {
    res.set_content(WriteJson(Lines(snapshot)), kJson);
  });
  s.Get("/api/devices", [&snapshot, &options](const Request&, Response& res) {
    snapshot.NoteDocumentRead();
    Json::Value v(Json::arrayValue);
    for (const auto& d : snapshot.Devices()) v.append(Summary(*d, options));
    res.set_content(WriteJson(v), kJson);
  });
  s.Get(R"(/api/devices/(\d{1,10}))", [&snapshot, &options](const Request& req, Response& res) {
    const auto d = PathDevice(snapshot, req, res);
    if (!d) return;
    snapshot.NoteDocumentRead();
    res.set_content(WriteJson(Summary(*d, options)), kJson);
  });
  s.Get(R"(/api/devices/(\d{1,10})/document)",
        [&snapshot](const Request& req, Response& res) { ServeDocument(snapshot, req, res); });
  s.Get(R"(/api/devices/(\d{1,10})/stats)",
        [&snapshot](const Request& req, Response& res) { ServeStats(snapshot, req, res); });
}

}  // namespace

void HttpServer::Route() {
  httplib::Server& s = *server_;
  const SiteSnapshot& snapshot = snapshot_;
  RouteGuards(s, options_);
  RoutePages(s, snapshot);
  RouteApi(s, snapshot, options_);
  s.Get("/metrics", [&snapshot](const Request&, Response& res) {
    snapshot.NoteDocumentRead();
    res.set_content(RenderMetrics(snapshot), "text/plain; version=0.0.4; charset=utf-8");
  });
}

}  // namespace korvane::http
