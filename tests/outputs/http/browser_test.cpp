// The device page in headless Chromium: the rendered DOM shows the
// document's values and lit alarms, and follows the snapshot to the next
// round without a reload.
#include "outputs/http/http_server.h"
#include "tests/outputs/http/demo_site.h"
#include "tests/support/device_fixture.h"
#include "tests/support/rule_tables.h"
#include "tests/tools/child_process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>

namespace korvane::http {
namespace {

using namespace std::chrono_literals;
using test::DemoSite;
using test::ParseJson;

constexpr const char kChromium[] = "/usr/bin/chromium";

size_t Raised(const Json::Value& doc) {
  size_t n = 0;
  for (const std::string& name : doc.getMemberNames())
    n += doc[name].isString() && doc[name].asString() == "告警";
  return n;
}

// The number as JavaScript's String(number) writes it: the shortest text
// that reads back as the same double.
std::string Shortest(double v) {
  char text[32];
  return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// The text between the first `before` and the next `after`, "" when absent.
std::string Between(const std::string& text, const std::string& before, const std::string& after) {
  const size_t from = text.find(before);
  if (from == std::string::npos) return "";
  const size_t start = from + before.size();
  const size_t end = text.find(after, start);
  return end == std::string::npos ? "" : text.substr(start, end - start);
}

// The rendered DOM of `url` once `budgetMs` of virtual time has passed.
std::string DumpDom(const std::string& url, int budgetMs, std::string& stderrText) {
  test::TempDir profile;
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path(),
                                   "--virtual-time-budget=" + std::to_string(budgetMs),
                                   "--dump-dom"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(url);
  test::ChildProcess chromium(kChromium, args);
  const int rc = chromium.Wait();
  stderrText = chromium.Stderr();
  EXPECT_EQ(rc, 0) << stderrText;
  return chromium.Stdout();
}

TEST(DevicePage, ShowsValuesAndLitAlarmsAndFollowsTheNextRound) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  SiteSnapshot snapshot;
  DemoSite site(snapshot);
  site.SetClock(test::DefaultTime(), test::kDefaultEpoch);
  site.Round();
  for (int i = 0; i < 8 && Raised(ParseJson(site.Document(DemoSite::kAlarmMeter))) == 0; ++i)
    site.Round();
  ASSERT_GT(Raised(ParseJson(site.Document(DemoSite::kAlarmMeter))), 0u);
  const uint64_t firstVersion = snapshot.Device(DemoSite::kAlarmMeter)->documentVersion;

  // The next round of the alarm meter, handed over once the page has shown
  // the first document.
  site.AdvanceClock(1);
  DeviceState next = site.Poll(DemoSite::kAlarmMeter);
  const Json::Value nextDoc = ParseJson(next.document);
  std::atomic<int> documentsServed{0};
  HttpOptions options;
  options.pagePoll = 500ms;
  const std::string documentPath =
      "/api/devices/" + std::to_string(DemoSite::kAlarmMeter) + "/document";
  options.onRequest = [&](const std::string&, const std::string& path, int status) {
    if (path == documentPath && status == 200 && documentsServed++ == 0) snapshot.Update(next);
  };
  HttpServer server(snapshot, options);
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;

  std::string chromiumErrors;
  const std::string dom = DumpDom(server.Url() + "/device/" + std::to_string(DemoSite::kAlarmMeter),
                                  5000, chromiumErrors);
  server.Stop();
  ASSERT_FALSE(dom.empty()) << chromiumErrors;
  EXPECT_EQ(documentsServed.load(), 2) << "the first document, then the next round's";

  EXPECT_EQ(Between(dom, "<body data-version=\"", "\""), std::to_string(firstVersion + 1))
      << dom.substr(0, 2000);

  // Every signal of the document has its cell, with the value of the round shown.
  size_t cells = 0;
  for (size_t at = dom.find("\" data-kind=\""); at != std::string::npos;
       at = dom.find("\" data-kind=\"", at + 1))
    ++cells;
  EXPECT_EQ(cells, 512u);
  for (const char* name : {"A面进线A相电压", "A面进线C相电流", "A面进线频率", "柜内温度",
                           "A面进线电压A相第63次谐波含量"}) {
    SCOPED_TRACE(name);
    const size_t at = dom.find(std::string("data-name=\"") + name + "\"");
    ASSERT_NE(at, std::string::npos);
    const std::string cell = dom.substr(at, dom.find("</div>", at) - at);
    EXPECT_NE(cell.find("title=\"" + Shortest(nextDoc[name].asDouble()) + "\""), std::string::npos)
        << cell;
  }
  // Lamps: lit exactly for the alarm bits the document raises.
  size_t lit = 0;
  for (size_t at = dom.find("data-state=\"on\""); at != std::string::npos;
       at = dom.find("data-state=\"on\"", at + 1))
    ++lit;
  EXPECT_EQ(lit, Raised(nextDoc));
  EXPECT_NE(dom.find("data-name=\"主模块温度报警\" data-kind=\"lamp\""), std::string::npos);
  // The values that moved since the first round are marked.
  EXPECT_NE(dom.find("class=\"cell changed\" data-name=\"A面进线A相电压\""), std::string::npos);
  const std::string changed = Between(dom, "id=\"changed\">", "<");
  ASSERT_FALSE(changed.empty());
  EXPECT_GT(std::stoi(changed), 0);
}

}  // namespace
}  // namespace korvane::http

namespace korvane::http {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SitePage, ShowsEveryLineAndMeterWithItsStateAndAlarms) {
  if (!std::filesystem::exists(kChromium)) GTEST_SKIP() << kChromium << " is not installed";
  SiteSnapshot snapshot;
  DemoSite site(snapshot);
  site.SetClock(test::DefaultTime(), test::kDefaultEpoch);
  for (int i = 0; i < 4; ++i) site.Round();  // the silent meter is offline after 3
  const Json::Value phaseLoss = ParseJson(site.Document(1205));
  HttpServer server(snapshot, HttpOptions{});
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
  std::string chromiumErrors;
  const std::string dom = DumpDom(server.Url() + "/", 2000, chromiumErrors);
  server.Stop();
  ASSERT_FALSE(dom.empty()) << chromiumErrors;

  EXPECT_EQ(Count(dom, "<section class=\"line\">"), 2u);
  EXPECT_NE(dom.find("line 2<span class=\"port\">/dev/ttyUSB1</span>"), std::string::npos);
  EXPECT_EQ(Count(dom, "<article class=\"card meter"), 5u);
  EXPECT_EQ(Count(dom, "<span class=\"badge online\">online</span>"), 4u);
  EXPECT_EQ(Count(dom, "<span class=\"badge offline\">offline</span>"), 1u);
  // The health beside it, and why the silent meter is degraded.
  EXPECT_EQ(Count(dom, "<span class=\"badge ok\""), 4u);
  EXPECT_EQ(Count(dom, "<span class=\"badge degraded\""), 1u);
  EXPECT_NE(dom.find("<div class=\"health-reason\">4 of the last 4 rounds failed</div>"),
            std::string::npos);
  // The phase-loss meter: its raised alarms by name, its lost phase at 0.0 V.
  const size_t card = dom.find("data-id=\"1205\"");
  ASSERT_NE(card, std::string::npos);
  const std::string text = dom.substr(card, dom.find("</article>", card) - card);
  EXPECT_NE(text.find("A面进线报警状态C相缺相"), std::string::npos) << text;
  EXPECT_EQ(Count(text, "class=\"lamp on\""), Raised(phaseLoss));
  char voltage[16];
  std::snprintf(voltage, sizeof voltage, "%.1f", phaseLoss["A面进线A相电压"].asDouble());
  EXPECT_NE(text.find(std::string("<td>") + voltage + "</td>"), std::string::npos) << text;
  EXPECT_NE(text.find("<td>0.0</td>"), std::string::npos);
}

}  // namespace
}  // namespace korvane::http
