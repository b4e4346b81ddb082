/*
 * Runs a real HttpServer against a SiteSnapshot that a demo site fills, and compares its answers
 * with the devices' own documents. The fixture polls rounds until the alarm meter shows an alarm,
 * then starts the server and a client on the port it reports. Rounds write the snapshot and
 * requests read it, so a test can advance the site, or update the snapshot directly, and look at
 * the next answer. Further tests stall connections, run rounds and requests at once, feed the
 * metrics to an outside parser and try a port that is already taken.
 */
#include "outputs/http/http_server.h"

#include "tests/outputs/http/demo_site.h"
#include "tests/support/device_fixture.h"
#include "tests/support/rule_tables.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

namespace korvane::http {
namespace {

using namespace std::chrono_literals;
using test::DemoSite;
using test::ParseJson;

// The alarm-bit signals a document shows as raised, read straight from it.
std::set<std::string> RaisedIn(const Json::Value& doc) {
  // The isString check keeps numeric members out of the text comparison. A set drops the order, so
  // the result compares directly with names collected from the server's list.
  std::set<std::string> raised;
  for (const std::string& name : doc.getMemberNames())
    if (doc[name].isString() && doc[name].asString() == "告警") raised.insert(name);
  return raised;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = std::make_unique<DemoSite>(snapshot);
    site->SetClock(test::DefaultTime(), test::kDefaultEpoch);
    // Stops at the first round that shows an alarm, so one to eight rounds have run when a test
    // begins. Tests therefore compare with the current document, or with a version read
    // beforehand, instead of fixed round counts.
    for (int i = 0; i < 8; ++i) {
      site->Round();
      if (!RaisedIn(AlarmDocument()).empty()) break;
    }
    // A fatal failure here returns before Start() and makes gtest skip the test body, so no test
    // runs with a null server or client. TearDown still runs, and resetting an empty pointer does
    // nothing.
    ASSERT_FALSE(RaisedIn(AlarmDocument()).empty()) << "the alarm meter raised nothing";
    Start();
  }

  // Ends the server while the client, the site and the snapshot still exist.
  void TearDown() override { server.reset(); }

  // Builds a server from the current options. SetUp calls it once; a test that changes the options
  // resets the server and calls it again, which also replaces the client, as the new server may be
  // on another port.
  void Start() {
    // Short, so that a stalled client is dropped soon, but not so short that
    // an emulated client paused between connecting and asking is dropped.
    options.readTimeout = 1s;
    options.writeTimeout = 1s;
    server = std::make_unique<HttpServer>(snapshot, options);
    std::string error;
    ASSERT_TRUE(server->Start(error)) << error;
    // The options leave the port at 0, so the system picks a free one; port() is therefore asked
    // after Start() has succeeded.
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    // Only run out when something is broken.
    client->set_connection_timeout(60);
    client->set_read_timeout(60);
  }

  // Taken from the site and not through the server, so it can serve as the expected value for what
  // the server answers.
  Json::Value AlarmDocument() { return ParseJson(site->Document(DemoSite::kAlarmMeter)); }

  // Status and body of a GET; status -1 when there was no answer.
  std::pair<int, std::string> Get(const std::string& path) {
    auto r = client->Get(path.c_str());
    if (!r) return {-1, httplib::to_string(r.error())};
    return {r->status, r->body};
  }

  // Declared first and so destroyed last: the site and the server are both built on it.
  SiteSnapshot snapshot;
  std::unique_ptr<DemoSite> site;
  HttpOptions options;
  std::unique_ptr<HttpServer> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(HttpServerTest, DocumentIsTheDevicesOwnInUtf8AndInItsMemberOrder) {
  const auto r = client->Get("/api/devices/1203/document");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r->body.find("\\u"), std::string::npos) << "no escapes left";
  EXPECT_NE(r->body.find("\"A面进线A相电压\":"), std::string::npos);
  // The device's text, written again by JsonCpp with UTF-8 output: the
  // same members, in the same order, with the same number forms.
  const Json::Value doc = AlarmDocument();
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  // A byte-for-byte comparison. Json::Value keeps object members sorted by key, so the body must
  // list them in that order too, on one line and with Chinese names unescaped.
  EXPECT_EQ(r->body, Json::writeString(writer, doc));
  // Equality would also hold if both sides lacked the same members; the count rules that out.
  EXPECT_EQ(doc.size(), 513u);
}

TEST_F(HttpServerTest, DeviceListAndStatsShowTheSnapshot) {
  const auto [status, body] = Get("/api/devices");
  ASSERT_EQ(status, 200);
  const Json::Value list = ParseJson(body);
  ASSERT_EQ(list.size(), 5u);
  std::vector<uint32_t> ids;
  for (const Json::Value& d : list) ids.push_back(d["data_id"].asUInt());
  // The order matters as well as the ids: the indexes 0 and 4 used below stand for 1203 and 2102
  // because of it.
  EXPECT_EQ(ids, (std::vector<uint32_t>{1203, 1204, 1205, 2101, 2102}));

  const Json::Value& alarm = list[0];
  const Json::Value doc = AlarmDocument();
  EXPECT_EQ(alarm["online"], "online");
  EXPECT_EQ(alarm["health"], "ok");
  EXPECT_EQ(alarm["line"], "line 1");
  // The arrays run in phase order, so index 0 is phase A and index 2 is phase C. Values are
  // compared as doubles because Json::Value equality also compares the stored type, and an integer
  // 220 would differ from a real 220.0.
  EXPECT_EQ(alarm["main"]["voltage"][0].asDouble(), doc["A面进线A相电压"].asDouble());
  EXPECT_EQ(alarm["main"]["current"][2].asDouble(), doc["A面进线C相电流"].asDouble());
  EXPECT_EQ(alarm["main"]["frequency"].asDouble(), doc["A面进线频率"].asDouble());
  EXPECT_EQ(alarm["main"]["active_power"].asDouble(), doc["A面进线总有功功率"].asDouble());
  EXPECT_EQ(alarm["main"]["active_energy"].asDouble(), doc["A面进线总有功电能"].asDouble());
  std::set<std::string> shown;
  for (const Json::Value& a : alarm["active_alarms"]) shown.insert(a.asString());
  EXPECT_EQ(shown, RaisedIn(doc));

  // A meter without a document shows null for its values and its last round, since 0 would read as
  // a measured zero. Its document version is 0, and the document route answers 503 for it.
  const Json::Value& silent = list[4];
  EXPECT_EQ(silent["online"], "offline");
  EXPECT_EQ(silent["health"], "degraded");
  EXPECT_NE(silent["health_reason"].asString().find("rounds failed"), std::string::npos);
  EXPECT_TRUE(silent["last_round"].isNull());
  EXPECT_TRUE(silent["main"]["voltage"][0].isNull());
  EXPECT_EQ(silent["document_version"], 0);

  const auto [statsStatus, statsBody] = Get("/api/devices/2102/stats");
  ASSERT_EQ(statsStatus, 200);
  const Json::Value stats = ParseJson(statsBody);
  // For this silent meter every abandoned round goes with one timeout, so the two counts must
  // agree. No round duration exists to report, hence the null.
  EXPECT_EQ(stats["timeouts"], stats["rounds_abandoned"]);
  EXPECT_GE(stats["timeouts"].asUInt(), 3u);
  EXPECT_TRUE(stats["round_ms"].isNull());
}

// The id 4294967296 is 2^32, one more than a uint32_t can hold. It has to come back as an unknown
// device under its full number, not wrap round to device 0.
TEST_F(HttpServerTest, BadRequestsGetTheirStatus) {
  struct Case {
    const char* method;
    std::string path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/device/99", 404, "no device with data id 99"},
      {"GET", "/api/devices/99", 404, "no device with data id 99"},
      {"GET", "/api/devices/99/document", 404, "no device with data id 99"},
      {"GET", "/api/devices/4294967296/stats", 404, "no device with data id 4294967296"},
      {"GET", "/api/devices/99999999999", 404, ""},
      {"GET", "/api/devices/12x", 404, ""},
      {"GET", "/api/devices/2102/document", 503, "has no document yet"},
      {"GET", "/nothing", 404, "404 Not Found"},
      {"POST", "/api/devices", 405, "read-only"},
      {"DELETE", "/", 405, "read-only"},
      {"GET", "/" + std::string(10000, 'a'), 414, ""},
  };
  // An empty expected body is found at position 0 of any text, so those rows check the status
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path.substr(0, 40));
    // A hand-built request lets one loop send GET, POST and DELETE alike.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    const auto r = client->send(req);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_NE(r->body.find(c.body), std::string::npos) << r->body;
  }
  // No request needs a body: a large one is refused before it is read.
  const auto big = client->Post("/api/devices", std::string(256 * 1024, 'x'), "text/plain");
  // The server may close the connection while the client is still sending its 256 KiB, and the
  // client then sees an error instead of a response. Both outcomes pass, but a response must be
  // 405.
  if (big) {
    EXPECT_EQ(big->status, 405);
  }
  EXPECT_EQ(Get("/api/devices/1203").first, 200);
}

TEST_F(HttpServerTest, HugeHeadersAreRefusedAndTheServerGoesOn) {
  httplib::Headers headers{{"X-Filler", std::string(20000, 'h')}};
  const auto r = client->Get("/api/devices", headers);
  // As with the large body, the connection may end without a response. The request after it shows
  // that the server still answers.
  if (r) {
    EXPECT_TRUE(r->status == 400 || r->status == 431) << r->status;
  }
  EXPECT_EQ(Get("/api/devices").first, 200);
}

// A connection that sends half a request and then nothing.
class StalledClient {
 public:
  // Uses EXPECT throughout because gtest's fatal assertions return from the function and cannot be
  // used in a constructor.
  explicit StalledClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The last header line has no line end, so the server has to keep waiting for the rest of it.
    // The length sent is sizeof minus 1, which leaves out the terminating NUL.
    const char part[] = "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    EXPECT_EQ(::send(fd_, part, sizeof part - 1, 0), static_cast<ssize_t>(sizeof part - 1));
  }
  ~StalledClient() { ::close(fd_); }
  // True once the server has closed the connection (what it sent before
  // closing, if anything, is read and dropped).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of 50 ms so that the deadline is looked at again even when nothing
      // arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed. Positive counts are dropped and the loop goes on.
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  // Owned and closed by the destructor. A copy would close the same descriptor twice, so clients
  // are held through unique_ptr.
  int fd_;
};

TEST_F(HttpServerTest, SlowClientsAreDroppedAndNeverHoldUpARound) {
  // As many stalled clients as the server has threads: every worker is busy.
  std::vector<std::unique_ptr<StalledClient>> stalled;
  for (unsigned i = 0; i < options.threads; ++i)
    stalled.push_back(std::make_unique<StalledClient>(server->port()));
  // Read after the clients have connected and before the round, so that exactly one round lies
  // between the two versions compared.
  const uint64_t before = snapshot.Device(1203)->documentVersion;
  site->Round();  // the runner's side goes on regardless
  EXPECT_EQ(snapshot.Device(1203)->documentVersion, before + 1);
  // The limit is far above the 1 s read timeout, so a slow machine does not fail the test. Waiting
  // for these closes also frees the workers for the request below.
  for (auto& s : stalled) EXPECT_TRUE(s->ClosedWithin(60s)) << "read timeout not applied";
  const auto [status, body] = Get("/api/devices/1203");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(ParseJson(body)["document_version"].asUInt64(), before + 1);
}

TEST_F(HttpServerTest, RoundsAndRequestsRunTogether) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    for (int i = 0; i < 20; ++i) site->Round();
    done = true;
  });
  int answered = 0;
  httplib::Client other("127.0.0.1", server->port());
  other.set_connection_timeout(60);
  other.set_read_timeout(60);
  // Goes on until the rounds are done and at least ten requests are answered, so a fast runner
  // cannot leave the test without requests. A pass makes three requests, so the count goes 3, 6,
  // 9, 12 and the least total is 12.
  while (!done || answered < 10) {
    for (const char* path : {"/metrics", "/api/site", "/api/devices/1204/document"}) {
      const auto r = other.Get(path);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << path;
      // A prefix test: rfind from position 0 can match at the start alone. It lets the plain text
      // of /metrics pass without being parsed as JSON.
      if (r->get_header_value("Content-Type").rfind("application/json", 0) == 0) {
        EXPECT_TRUE(ParseJson(r->body).isObject()) << path;
      }
      ++answered;
    }
  }
  // Joined before the final comparison, so no round can change the counter between reading the
  // snapshot and asking the server.
  runner.join();
  EXPECT_EQ(snapshot.Device(1204)->state.figures.roundsCompleted,
            ParseJson(Get("/api/devices/1204/stats").second)["rounds_completed"].asUInt64());
}

// The exposition as prometheus_client's parser reads it.
Json::Value ParsedMetrics(const std::string& text) {
  // Hands the text to a Python script through a temporary file and parses the JSON it prints: an
  // object keyed by family, with type, help and samples. If the script fails, the test fails with
  // its stderr and the caller gets null, which it must check for.
  test::TempDir dir;
  dir.Write("metrics.txt", text);
  test::ChildProcess parser("/usr/bin/python3", {KORVANE_PARSE_METRICS, dir.File("metrics.txt")});
  const int rc = parser.Wait();
  EXPECT_EQ(rc, 0) << parser.Stderr();
  return rc == 0 ? ParseJson(parser.Stdout()) : Json::Value();
}

// The sample of `family` with these labels (besides data_id), or null.
Json::Value Sample(const Json::Value& families, const std::string& family, const std::string& name,
                   uint32_t dataId, const std::map<std::string, std::string>& labels = {}) {
  // A sample is an array of name, labels and value. An unknown family gives null, which iterates
  // as empty, so the result is null too. Labels not asked for are ignored and the first match
  // wins.
  for (const Json::Value& s : families[family]["samples"]) {
    if (s[0] != name || s[1]["data_id"] != std::to_string(dataId)) continue;
    bool match = true;
    for (const auto& [k, v] : labels) match = match && s[1][k] == v;
    if (match) return s[2];
  }
  return Json::Value();
}

TEST_F(HttpServerTest, MetricsParseAndCarryTheDocumentsValues) {
  // The old server goes first, then the options change, since they are handed over when Start()
  // builds the next one. The site id holds a quote, a backslash and a newline, the characters the
  // text format escapes in label values.
  server.reset();
  options.siteId = "a \"quoted\" \\ site\nnext";
  Start();
  DeviceState odd;
  odd.dataId = 7;
  odd.line = "a line the site does not list";
  odd.online = OnlineState::Online;
  odd.figures.requests = 12;
  snapshot.Update(odd);

  // 1204 stops answering: its document stays, its values are not exported.
  DeviceState gone = snapshot.Device(1204)->state;
  // Changes the online state alone in a copy of the whole state, so the document and counters stay
  // and any missing value must be due to the meter being offline.
  gone.online = OnlineState::Offline;
  snapshot.Update(gone);

  const auto r = client->Get("/metrics");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const Json::Value m = ParsedMetrics(r->body);
  ASSERT_TRUE(m.isObject());

  const Json::Value doc = AlarmDocument();
  const uint32_t id = DemoSite::kAlarmMeter;
  EXPECT_EQ(m["korvane_voltage_volts"]["type"], "gauge");
  EXPECT_EQ(Sample(m, "korvane_voltage_volts", "korvane_voltage_volts", id, {{"phase", "B"}}),
            doc["A面进线B相电压"]);
  EXPECT_EQ(Sample(m, "korvane_current_amperes", "korvane_current_amperes", id, {{"phase", "A"}}),
            doc["A面进线A相电流"]);
  EXPECT_EQ(Sample(m, "korvane_frequency_hertz", "korvane_frequency_hertz", id),
            doc["A面进线频率"]);
  // The document's figure is scaled by 1000 to watts, and the energy below by 3.6e6 to joules: 2
  // kWh would be 7200000 J. The comparison allows for rounding in that product.
  EXPECT_DOUBLE_EQ(
      Sample(m, "korvane_active_power_watts", "korvane_active_power_watts", id).asDouble(),
      doc["A面进线总有功功率"].asDouble() * 1000.0);
  EXPECT_DOUBLE_EQ(
      Sample(m, "korvane_active_energy_joules", "korvane_active_energy_joules_total", id)
          .asDouble(),
      doc["A面进线总有功电能"].asDouble() * 3.6e6);
  EXPECT_EQ(Sample(m, "korvane_active_alarms", "korvane_active_alarms", id).asUInt(),
            RaisedIn(doc).size());

  // Counters: the family drops "_total", the sample keeps it.
  EXPECT_EQ(m["korvane_requests"]["type"], "counter");
  EXPECT_EQ(Sample(m, "korvane_requests", "korvane_requests_total", id).asUInt64(),
            snapshot.Device(id)->state.figures.requests);
  // The cast makes the expected value a real, like the parsed sample; a Json::Value holding an
  // integer would not compare equal to it.
  EXPECT_EQ(Sample(m, "korvane_timeouts", "korvane_timeouts_total", DemoSite::kSilentMeter),
            Json::Value(static_cast<double>(
                snapshot.Device(DemoSite::kSilentMeter)->state.figures.timeouts)));
  EXPECT_EQ(Sample(m, "korvane_device_online", "korvane_device_online", DemoSite::kSilentMeter),
            0.0);
  EXPECT_TRUE(Sample(m, "korvane_voltage_volts", "korvane_voltage_volts", DemoSite::kSilentMeter,
                     {{"phase", "A"}})
                  .isNull())
      << "no values without a document";
  EXPECT_TRUE(
      Sample(m, "korvane_voltage_volts", "korvane_voltage_volts", 1204, {{"phase", "A"}}).isNull())
      << "no last values of an offline meter";
  EXPECT_TRUE(Sample(m, "korvane_active_alarms", "korvane_active_alarms", 1204).isNull());
  // Counters are exported for an offline meter as well, unlike its measured values.
  EXPECT_EQ(Sample(m, "korvane_requests", "korvane_requests_total", 1204).asUInt64(),
            gone.figures.requests);
  EXPECT_EQ(Sample(m, "korvane_device_online", "korvane_device_online", 1204), 0.0);
  EXPECT_EQ(Sample(m, "korvane_device_degraded", "korvane_device_degraded", DemoSite::kSilentMeter),
            1.0);
  EXPECT_EQ(Sample(m, "korvane_device_degraded", "korvane_device_degraded", id), 0.0);
  EXPECT_EQ(Sample(m, "korvane_device_degraded", "korvane_device_degraded", 7), 0.0)
      << "not degraded before its first round";
  // The expected site is the raw id, because the parser has already undone the escaping.
  EXPECT_EQ(Sample(m, "korvane_requests", "korvane_requests_total", 7,
                   {{"site", options.siteId}, {"line", ""}, {"port", ""}}),
            12.0)
      << "label values escaped; no line or port for a line the site does not list";
  for (const std::string& family : m.getMemberNames()) {
    SCOPED_TRACE(family);
    EXPECT_FALSE(m[family]["help"].asString().empty());
    EXPECT_EQ(family.rfind("korvane_", 0), 0u);
  }
}

// Port 0 gives the first server a free port, and the second then asks for that very one. The first
// has to stay alive throughout, as it holds the port.
TEST(HttpServer, ReportsAnAddressItCannotBind) {
  SiteSnapshot snapshot;
  HttpServer first(snapshot, HttpOptions{});
  std::string error;
  ASSERT_TRUE(first.Start(error)) << error;
  HttpOptions taken;
  taken.port = first.port();
  HttpServer second(snapshot, taken);
  EXPECT_FALSE(second.Start(error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << error;
  // The URL carries the port in use, not the 0 that was asked for.
  EXPECT_EQ(first.Url(), "http://127.0.0.1:" + std::to_string(first.port()));
}

}  // namespace
}  // namespace korvane::http
