// The runner's outputs beyond its own event log: the MQTT publisher and the
// live page with its metrics, behind one hub that the line threads call.
//
// Every call is thread-safe and returns without waiting for the network:
// the publisher queues, the page's snapshot swaps a pointer. A round's
// document is read once (checked, its escapes written as UTF-8, its members
// indexed: http::DocumentView) and that one view goes to both outputs.
#pragma once

#include "outputs/http/http_options.h"
#include "outputs/http/site_snapshot.h"
#include "outputs/mqtt/publisher.h"
#include "outputs/mqtt/settings.h"
#include "tools/runner/round_facts.h"

#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::http {
class HttpServer;
}

namespace korvane::runner {

// Which outputs run, and how; none by default.
struct OutputSettings {
  std::optional<mqtt::Settings> mqtt;
  std::optional<http::HttpOptions> http;
  std::string siteId;  // as SiteId resolved it; also in both outputs' settings
};

// A device of the site as the outputs list it.
struct OutputDevice {
  uint32_t dataId = 0;
  int slave = 0;
  std::string line;  // the LineInfo name of its line
};

// A device's communication figures since the runner started, and its last
// round time.
using DeviceFigures = http::CommFigures;

class Outputs {
 public:
  // One line of a diagnostic, already prefixed ("korvane-host: mqtt: ...").
  using MessageFn = std::function<void(const std::string&)>;

  // How long after the last read of a document the page counts as open.
  static constexpr std::chrono::seconds kDocumentWindow{30};

  // Starts what `settings` asks for: the publisher's threads (the first
  // connection is attempted on them) and the HTTP server (bound here).
  // Nullptr with a one-line reason in `error` when an output cannot start;
  // the runner then exits with its usage code. `messages` defaults to
  // standard error.
  static std::unique_ptr<Outputs> Start(const OutputSettings& settings, std::string& error,
                                        MessageFn messages = nullptr);
  ~Outputs();  // Stop()
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  // The start-up lines (MQTT broker and client, the page's URL).
  std::vector<std::string> Describe() const;
  bool mqttOn() const;
  bool httpOn() const;
  std::string HttpUrl() const;  // "" without the page

  // The clock's state and its steps so far, as the runner sees them.
  struct ClockState {
    host::ClockSync sync = host::ClockSync::Unknown;
    uint64_t steps = 0;
  };
  // Where the page's API and metrics read the clock: called on the
  // server's threads at each request that shows it. Once, at start-up.
  void SetClock(std::function<ClockState()> clock);
  // What the page shows of the whole site: the clock, and the publisher's
  // figures while MQTT is on.
  http::SiteStatus Status() const;

  // The site, once at start-up before the line threads run.
  void LinesKnown(const std::vector<http::LineInfo>& lines,
                  const std::vector<OutputDevice>& devices);

  // False when no page or scrape read a document within kDocumentWindow.
  // MQTT asks for documents round by round (MqttWantsDocument).
  bool DocumentWanted() const;
  // Whether MQTT publishes this round's document (the publish policy); a
  // round without a record is always asked for it.
  bool MqttWantsDocument(uint32_t dataId, const RoundFacts& round) const;

  // A completed round: its document (the Json::Value, or the text code 801
  // gives; null or empty when it was not fetched), the round's local time,
  // the device's figures after it, and the round's record and times, from
  // which MQTT takes the values. The value is written as UTF-8 text once,
  // here, when MQTT publishes it or a page is on; one that is not an object
  // is reported and not published.
  void DeviceRoundCompleted(uint32_t dataId, const Json::Value& document,
                            const boost::posix_time::ptime& roundTime,
                            const DeviceFigures& figures, const RoundFacts& round = {});
  // The same from the text of code 801, read here without being parsed into
  // values. When MQTT publishes the document, text that is not a JSON object
  // is reported and not published (the figures still are); the page alone
  // shows why it is not.
  void DeviceRoundCompleted(uint32_t dataId, std::string_view document801,
                            const boost::posix_time::ptime& roundTime,
                            const DeviceFigures& figures, const RoundFacts& round = {});
  // A round without a document (abandoned, or the document was skipped).
  void DeviceRoundFailed(uint32_t dataId, const DeviceFigures& figures);
  // The figures of a line (by its index in LinesKnown) after a round on it.
  void LineFigures(size_t line, const host::RtuCounters& figures);
  // `answered` (UTC): the last answer of the round the alarm came in;
  // epoch: now. The same for `ts` below: the round the message comes after.
  void Alarm(uint32_t dataId, const std::string& id, const std::string& name, bool raised,
             int level, const boost::posix_time::ptime& roundTime,
             std::chrono::system_clock::time_point answered = {});
  void Online(uint32_t dataId);
  void Offline(uint32_t dataId);
  // The meter's health after its first round and on each change.
  void Health(uint32_t dataId, bool degraded, const std::string& reason,
              std::chrono::system_clock::time_point ts = {});
  // The device's figures as the runner's stats event gives them, once a minute.
  void StatsMinute(uint32_t dataId, const Json::Value& figures,
                   std::chrono::system_clock::time_point ts = {});

  // A reload's settings for one output, while the line threads call in:
  // nullopt stops it, a value starts it or restarts it. The publisher after
  // a restart takes over the old one's queue (what is in its outbox
  // stays there) and is given each device's status and health again; the
  // page keeps what it shows and serves on its new address. False with the
  // reason in `error` when the new one cannot start: the old one goes on.
  bool RestartMqtt(const std::optional<mqtt::Settings>& settings, std::string& error);
  bool RestartHttp(const std::optional<http::HttpOptions>& options, std::string& error);

  // Stops the server and the publisher: it delivers what is queued, waiting
  // up to `drainMs` for an absent broker (-1: the settings' drain_s), and
  // keeps the rest in its outbox. Idempotent.
  void Stop(int drainMs = -1);

  // The MQTT output's counters over the run: those of the publishers a
  // reload replaced are added in (what they delivered, dropped, lost, their
  // logins); nullopt when no publisher ever ran.
  std::optional<mqtt::PublisherCounters> MqttCounters() const;

  // For tests and the bench.
  const http::SiteSnapshot& snapshot() const { return snapshot_; }
  const mqtt::Publisher* publisher() const { return publisher_.get(); }

 private:
  Outputs() = default;
  // Updates the device's entry under the lock and hands a copy to the page.
  void Change(uint32_t dataId, const std::function<void(http::DeviceState&)>& change);
  // The round's document: its UTF-8 text, which MQTT publishes when
  // `mqttDocument`, and the view of it for the page (null: the page keeps
  // the document it has). MQTT takes the round's values from `round`.
  void Publish(uint32_t dataId, std::string_view text,
               std::shared_ptr<const http::DocumentView> document,
               const boost::posix_time::ptime& roundTime, const DeviceFigures& figures,
               const RoundFacts& round, bool mqttDocument);
  void Message(const std::string& line) const;
  std::unique_ptr<mqtt::Publisher> StartPublisher(const mqtt::Settings& settings,
                                                  std::string& error,
                                                  std::vector<mqtt::QueuedMessage> carried);
  void CompletedLocked(uint32_t dataId, const Json::Value& document,
                       const boost::posix_time::ptime& roundTime, const DeviceFigures& figures,
                       const RoundFacts& round);
  // Reported, and the figures go to the page without a document.
  void NotADocument(uint32_t dataId, const DeviceFigures& figures, const std::string& why);
  void FailedLocked(uint32_t dataId, const DeviceFigures& figures);
  // Each device's status and health to a publisher that just started.
  void RepeatLatest();
  // Adds a stopped publisher's counters to retired_ (swapMutex_ held).
  void Retire(const mqtt::Publisher& old);

  MessageFn messages_;
  mutable std::mutex messageMutex_;
  mutable std::mutex clockMutex_;
  std::function<ClockState()> clock_;
  // Held shared by every call that uses the publisher or the server, and
  // exclusively while a reload swaps them.
  mutable std::shared_mutex swapMutex_;
  std::optional<mqtt::Settings> mqttSettings_;
  std::optional<http::HttpOptions> httpOptions_;
  http::SiteSnapshot snapshot_;
  std::unique_ptr<mqtt::Publisher> publisher_;
  std::unique_ptr<http::HttpServer> server_;
  // What the publishers before this one counted (under swapMutex_).
  std::optional<mqtt::PublisherCounters> retired_;

  std::mutex mutex_;
  std::map<uint32_t, http::DeviceState> devices_;  // .document always empty
};

}  // namespace korvane::runner
