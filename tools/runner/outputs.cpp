/*
 * Passes the runner's events to an MQTT publisher and a web page, both of which can be exchanged
 * while rounds go on. swapMutex_ guards which publisher and server exist: the event methods hold
 * it shared, and the restarts take it exclusively for the exchange. mutex_ guards devices_, the
 * last known state by device, and comes after swapMutex_ where both are held. devices_ feeds the
 * page's snapshot and lets a new publisher or page learn what happened before it. Publish, Change,
 * NotADocument, RepeatLatest, Retire and the methods ending in Locked rely on the caller holding
 * swapMutex_.
 */
#include "tools/runner/outputs.h"

#include "outputs/http/http_server.h"
#include "signals/json_text.h"

#include <cstring>
#include <iostream>
#include <utility>

namespace korvane::runner {

namespace {

const char kMqttPrefix[] = "korvane-host: mqtt: ";
const char kHttpPrefix[] = "korvane-host: http: ";

const char* KindName(mqtt::Diagnostic::Kind kind) {
  switch (kind) {
    case mqtt::Diagnostic::Kind::Connected:
      return "connected";
    case mqtt::Diagnostic::Kind::Disconnected:
      return "disconnected";
    case mqtt::Diagnostic::Kind::Unreachable:
      return "broker unreachable";
    case mqtt::Diagnostic::Kind::Refused:
      return "login refused";
    case mqtt::Diagnostic::Kind::Dropped:
      return "queue full, documents dropped";
    case mqtt::Diagnostic::Kind::Database:
      return "outbox failed";
    case mqtt::Diagnostic::Kind::NotDelivered:
      return "not delivered";
    case mqtt::Diagnostic::Kind::Lost:
      return "messages lost";
    case mqtt::Diagnostic::Kind::Outbox:
      return "outbox";
  }
  // Reached for a value that is none of the kinds above. As the switch has no default label, a
  // compiler can point out a new kind that was left out.
  return "?";
}

// The round's record as the publisher takes it; false without one.
bool RecordOf(const RoundFacts& round, KORVANE_Data_t& record) {
  // The size has to match before the copy, which would otherwise read past the vector or leave
  // part of the record unset. On false `record` is untouched.
  if (round.record == nullptr || round.record->size() != sizeof record) return false;
  std::memcpy(&record, round.record->data(), sizeof record);
  return true;
}

}  // namespace

std::unique_ptr<Outputs> Outputs::Start(const OutputSettings& settings, std::string& error,
                                        MessageFn messages) {
  std::unique_ptr<Outputs> outputs(new Outputs());
  outputs->messages_ =
      messages ? std::move(messages) : [](const std::string& line) { std::cerr << line << '\n'; };
  // Set before the server starts, so its first request finds a source. The bare pointer names the
  // object that owns the snapshot.
  outputs->snapshot_.SetStatusSource([o = outputs.get()] { return o->Status(); });
  if (settings.http) {
    outputs->server_ = std::make_unique<http::HttpServer>(outputs->snapshot_, *settings.http);
    std::string why;
    if (!outputs->server_->Start(why)) {
      error = "--http " + settings.http->address + ":" + std::to_string(settings.http->port) +
              ": cannot serve: " + why;
      return nullptr;
    }
  }
  outputs->httpOptions_ = settings.http;
  if (settings.mqtt) {
    std::string why;
    outputs->publisher_ = outputs->StartPublisher(*settings.mqtt, why, {});
    if (!outputs->publisher_) {
      error = "--mqtt: " + why;
      // The page is up already when the publisher fails, so it is taken down before the error goes
      // back.
      if (outputs->server_) outputs->server_->Stop();
      return nullptr;
    }
    // Kept only once the publisher runs, because RestartMqtt falls back on these settings.
    outputs->mqttSettings_ = settings.mqtt;
  }
  return outputs;
}

std::unique_ptr<mqtt::Publisher> Outputs::StartPublisher(const mqtt::Settings& settings,
                                                         std::string& error,
                                                         std::vector<mqtt::QueuedMessage> carried) {
  // The publisher calls this on its own threads, one call at a time; the
  // texts it gives never hold the password.
  return mqtt::Publisher::Start(
      settings,
      [this](const mqtt::Diagnostic& d) {
        // Message takes messageMutex_ and not swapMutex_, so a diagnostic gets through while
        // RestartMqtt holds swapMutex_ exclusively.
        Message(kMqttPrefix + (d.text.empty() ? std::string(KindName(d.kind)) : d.text));
      },
      error, std::move(carried));
}

bool Outputs::RestartMqtt(const std::optional<mqtt::Settings>& settings, std::string& error) {
  if (!settings) {
    std::unique_ptr<mqtt::Publisher> old;
    {
      // Only the exchange is done under the lock. The stop comes after it, and the line threads go
      // on without a publisher meanwhile.
      std::unique_lock<std::shared_mutex> lock(swapMutex_);
      old = std::move(publisher_);
      mqttSettings_.reset();
    }
    if (old) {
      old->Stop();
      // retired_ is read by MqttCounters under the same mutex, so adding to it needs the exclusive
      // lock again.
      std::unique_lock<std::shared_mutex> lock(swapMutex_);
      Retire(*old);
    }
    return true;
  }
  // Comes before anything is touched: settings refused here leave the running publisher as it is.
  if (!mqtt::Publisher::Check(*settings, error)) return false;
  // The line threads wait here for the handover: nothing they hand over
  // meanwhile goes to a publisher that has stopped.
  std::unique_lock<std::shared_mutex> lock(swapMutex_);
  std::vector<mqtt::QueuedMessage> queue;
  if (publisher_) {
    // The counters are taken after the handover, so that they include what happened during it.
    queue = publisher_->Handover();
    Retire(*publisher_);
  }
  // `queue` is copied here because a failed start needs it again for the old settings; only that
  // second try moves it.
  std::unique_ptr<mqtt::Publisher> next = StartPublisher(*settings, error, queue);
  const bool started = next != nullptr;
  if (!started && mqttSettings_) {
    std::string again;
    next = StartPublisher(*mqttSettings_, again, std::move(queue));
    if (!next) error += "; the publisher before it did not start again: " + again;
  }
  if (started) mqttSettings_ = settings;
  publisher_ = std::move(next);
  // The settings go with the publisher, since Describe goes by them alone and would name a broker
  // that nothing is sent to.
  if (!publisher_) mqttSettings_.reset();
  RepeatLatest();
  return started;
}

// Gives a new publisher the last known online and health states, which it would otherwise learn
// only at the next change. A device with neither state known yet gets no message.
void Outputs::RepeatLatest() {
  if (!publisher_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [dataId, state] : devices_) {
    if (state.online == http::OnlineState::Online) publisher_->DeviceOnline(dataId);
    if (state.online == http::OnlineState::Offline) publisher_->DeviceOffline(dataId);
    if (state.health != http::HealthState::Unknown)
      publisher_->Health(dataId, state.health == http::HealthState::Degraded, state.healthReason);
  }
}

bool Outputs::RestartHttp(const std::optional<http::HttpOptions>& options, std::string& error) {
  std::unique_ptr<http::HttpServer> old;
  {
    // Shared and not exclusive: a request still being answered may call Status, which takes this
    // mutex shared too and would be blocked while the server stops.
    std::shared_lock<std::shared_mutex> lock(swapMutex_);
    // The same address cannot be bound twice: the old server gives it up first.
    if (server_ && options && options->address == httpOptions_->address &&
        options->port == httpOptions_->port && options->port != 0)
      server_->Stop();
  }
  std::unique_ptr<http::HttpServer> next;
  if (options) {
    // With another address the old page is still up while the new server starts, and is stopped
    // only after the exchange.
    next = std::make_unique<http::HttpServer>(snapshot_, *options);
    std::string why;
    if (!next->Start(why)) {
      error = "--http " + options->address + ":" + std::to_string(options->port) +
              ": cannot serve: " + why;
      std::shared_lock<std::shared_mutex> lock(swapMutex_);
      if (server_ && !server_->Start(why)) error += "; the page before it did not start again";
      return false;
    }
  }
  {
    std::unique_lock<std::shared_mutex> lock(swapMutex_);
    old = std::move(server_);
    server_ = std::move(next);
    httpOptions_ = options;
    std::lock_guard<std::mutex> devicesLock(mutex_);
    // While there was no page, Change kept devices_ but passed nothing to the snapshot, so a first
    // page gets the states here. The line threads wait for swapMutex_ and cannot slip in between.
    if (server_ && !old)
      for (const auto& [dataId, state] : devices_) snapshot_.Update(state);
  }
  // Outside the lock, so that requests in progress can still get their Status.
  if (old) old->Stop();
  return true;
}

Outputs::~Outputs() { Stop(); }

// Status calls the clock with clockMutex_ held. Once this returns, the old function is therefore
// no longer running, and a clock function must not call SetClock itself.
void Outputs::SetClock(std::function<ClockState()> clock) {
  std::lock_guard<std::mutex> lock(clockMutex_);
  clock_ = std::move(clock);
}

http::SiteStatus Outputs::Status() const {
  http::SiteStatus status;
  {
    std::lock_guard<std::mutex> lock(clockMutex_);
    if (clock_) {
      const ClockState c = clock_();
      status.clock = c.sync;
      status.clockSteps = c.steps;
    }
  }
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  if (publisher_) {
    const mqtt::PublisherCounters c = publisher_->Counters();
    // Filled only with a publisher, so that "no MQTT" can be told from a publisher whose figures
    // are all 0.
    http::MqttFigures& m = status.mqtt.emplace();
    m.connected = c.connected;
    m.delivered = c.delivered;
    m.waiting = c.waiting;
    m.inflight = c.inflight;
    m.spilled = c.spilled;
    m.outbox = c.outboxMessages;
    m.outboxBytes = c.outboxFileBytes;
    m.dropped = c.dropped;
    m.lost = c.alarmsLost;
  }
  return status;
}

void Outputs::Message(const std::string& line) const {
  // Lines from different threads go out one at a time. messages_ runs under the lock, so it must
  // not lead back to Message, which would deadlock.
  std::lock_guard<std::mutex> lock(messageMutex_);
  messages_(line);
}

std::vector<std::string> Outputs::Describe() const {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  std::vector<std::string> lines;
  if (mqttSettings_) lines.push_back(kMqttPrefix + mqttSettings_->Describe());
  if (mqttSettings_ && !mqttSettings_->outbox.empty())
    lines.push_back(std::string(kMqttPrefix) + "outbox " + mqttSettings_->outbox);
  if (server_) lines.push_back(kHttpPrefix + server_->Url());
  return lines;
}

std::string Outputs::HttpUrl() const {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  return server_ ? server_->Url() : "";
}

bool Outputs::mqttOn() const {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  return publisher_ != nullptr;
}

bool Outputs::httpOn() const {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  return server_ != nullptr;
}

void Outputs::LinesKnown(const std::vector<http::LineInfo>& lines,
                         const std::vector<OutputDevice>& devices) {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  snapshot_.SetLines(lines);
  for (const OutputDevice& device : devices) {
    // The function may capture by reference because Change calls it before returning. A line name
    // not found in `lines` leaves lineKind as it was.
    Change(device.dataId, [&device, &lines](http::DeviceState& state) {
      state.slave = device.slave;
      state.line = device.line;
      for (const http::LineInfo& line : lines)
        if (line.name == device.line) state.lineKind = line.kind;
    });
  }
}

bool Outputs::DocumentWanted() const {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  return server_ && snapshot_.DocumentWanted(kDocumentWindow);
}

bool Outputs::MqttWantsDocument(uint32_t dataId, const RoundFacts& round) const {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  if (!publisher_) return false;
  KORVANE_Data_t record;
  // Without a usable record there is nothing to judge by, so the document counts as wanted.
  return !RecordOf(round, record) || publisher_->DocumentDue(dataId, record);
}

// Makes the device's entry if there is none, changes it under mutex_ and hands a copy to the page.
// `change` runs with mutex_ held, so it must not call anything that takes that mutex.
void Outputs::Change(uint32_t dataId, const std::function<void(http::DeviceState&)>& change) {
  http::DeviceState copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    http::DeviceState& state = devices_[dataId];
    state.dataId = dataId;
    change(state);
    // The state is stored even without a page: RepeatLatest and a page started later read it.
    if (!server_) return;
    copy = state;
  }
  snapshot_.Update(std::move(copy));
}

// Brings one completed round to both outputs. An empty text with a null document is allowed:
// figures, record and times still go out.
void Outputs::Publish(uint32_t dataId, std::string_view text,
                      std::shared_ptr<const http::DocumentView> document,
                      const boost::posix_time::ptime& roundTime, const DeviceFigures& figures,
                      const RoundFacts& round, bool mqttDocument) {
  if (server_) {
    http::DeviceState copy;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      http::DeviceState& state = devices_[dataId];
      state.dataId = dataId;
      state.figures = figures;
      state.lastRound = std::chrono::system_clock::now();
      copy = state;
    }
    // The view is put on the copy alone, so devices_ does not hold on to a document between
    // rounds.
    copy.view = std::move(document);
    snapshot_.Update(std::move(copy));
  } else {
    Change(dataId, [&figures](http::DeviceState& state) { state.figures = figures; });
  }
  if (publisher_) {
    mqtt::RoundData data;
    KORVANE_Data_t record;
    if (RecordOf(round, record)) data.record = &record;
    // The page may have wanted the text when the broker is not due one; the round then goes to the
    // publisher without it.
    if (mqttDocument) {
      data.document.assign(text);
      // A text from the writer has lost its line feed already, while one from a DocumentView may
      // still end with it.
      if (!data.document.empty() && data.document.back() == '\n') data.document.pop_back();
    }
    data.roundTime = roundTime;
    data.answered = round.answered;
    data.clockStepped = round.clockStepped;
    publisher_->Round(dataId, std::move(data));
  }
}

void Outputs::DeviceRoundCompleted(uint32_t dataId, const Json::Value& document,
                                   const boost::posix_time::ptime& roundTime,
                                   const DeviceFigures& figures, const RoundFacts& round) {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  CompletedLocked(dataId, document, roundTime, figures, round);
}

void Outputs::CompletedLocked(uint32_t dataId, const Json::Value& document,
                              const boost::posix_time::ptime& roundTime,
                              const DeviceFigures& figures, const RoundFacts& round) {
  if (!publisher_ && !server_) return;
  // Null is no fault: the round goes out without a text. A value of another kind that is not an
  // object is reported and reaches the page only as figures.
  if (document.isNull()) {
    Publish(dataId, {}, nullptr, roundTime, figures, round, false);
    return;
  }
  if (!document.isObject()) {
    NotADocument(dataId, figures, "");
    return;
  }
  KORVANE_Data_t record;
  // Asked before the text is written, because writing it is the work saved when neither output
  // needs it.
  const bool mqttDocument =
      publisher_ && (!RecordOf(round, record) || publisher_->DocumentDue(dataId, record));
  if (!mqttDocument && !server_) {
    Publish(dataId, {}, nullptr, roundTime, figures, round, false);
    return;
  }
  // Written once, on the line's thread, by one writer per line thread (its
  // buffer is kept between rounds); text a writer made needs no check. The
  // page's view copies the few values its summary and metrics show.
  thread_local JsonTextWriter writer;
  // Points into the writer's buffer, which the next Write on this thread uses again; the page's
  // view therefore gets a string of its own.
  std::string_view text = writer.Write(document, JsonForm::kUtf8);
  text.remove_suffix(1);  // the line feed
  // The page's view only where there is a page.
  Publish(dataId, text,
          server_ ? std::make_shared<const http::DocumentView>(document, std::string(text))
                  : nullptr,
          roundTime, figures, round, mqttDocument);
}

void Outputs::DeviceRoundCompleted(uint32_t dataId, std::string_view document801,
                                   const boost::posix_time::ptime& roundTime,
                                   const DeviceFigures& figures, const RoundFacts& round) {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  if (!publisher_ && !server_) return;
  KORVANE_Data_t record;
  // An empty text is treated like the null value in CompletedLocked, so the publisher is not even
  // asked whether a document is due.
  const bool mqttDocument =
      publisher_ && !document801.empty() &&
      (!RecordOf(round, record) || publisher_->DocumentDue(dataId, record));
  if (document801.empty() || (!mqttDocument && !server_)) {
    Publish(dataId, {}, nullptr, roundTime, figures, round, false);
    return;
  }
  // One pass over the text, here; both outputs share what it gives.
  std::shared_ptr<const http::DocumentView> document = http::DocumentView::Read(document801);
  // When the broker is due a document, an unreadable text ends the round for the page as well,
  // which then gets the figures alone.
  if (!document->ok() && mqttDocument) {
    NotADocument(dataId, figures, document->error());
    return;
  }
  // The page alone takes a bad one too, and shows why (document_error).
  const std::string_view text = document->utf8();
  Publish(dataId, text, std::move(document), roundTime, figures, round, mqttDocument);
}

void Outputs::NotADocument(uint32_t dataId, const DeviceFigures& figures,
                           const std::string& why) {
  Message("korvane-host: outputs: device " + std::to_string(dataId) +
          ": the round's document is not a JSON object, not published" +
          (why.empty() ? std::string() : " (" + why + ")"));
  // Not DeviceRoundFailed: the caller holds swapMutex_ already, and one thread must not lock a
  // std::shared_mutex twice.
  FailedLocked(dataId, figures);
}

void Outputs::DeviceRoundFailed(uint32_t dataId, const DeviceFigures& figures) {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  FailedLocked(dataId, figures);
}

void Outputs::FailedLocked(uint32_t dataId, const DeviceFigures& figures) {
  // A failed round is a matter for the page alone; the publisher is not told of it here.
  if (!server_) return;
  Change(dataId, [&figures](http::DeviceState& state) { state.figures = figures; });
}

void Outputs::LineFigures(size_t line, const host::RtuCounters& figures) {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  if (server_) snapshot_.UpdateLine(line, figures);
}

void Outputs::Alarm(uint32_t dataId, const std::string& id, const std::string& name, bool raised,
                    int level, const boost::posix_time::ptime& roundTime,
                    std::chrono::system_clock::time_point answered) {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  // Alarms are not kept in devices_, so RepeatLatest does not send them again.
  if (!publisher_) return;
  mqtt::AlarmEvent alarm;
  alarm.id = id;
  alarm.name = name;
  alarm.raised = raised;
  alarm.level = level;
  alarm.roundTime = roundTime;
  alarm.answered = answered;
  publisher_->Alarm(dataId, alarm);
}

void Outputs::Online(uint32_t dataId) {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  if (publisher_) publisher_->DeviceOnline(dataId);
  // Done with or without a publisher, so that one started later can be told the state by
  // RepeatLatest.
  Change(dataId, [](http::DeviceState& state) { state.online = http::OnlineState::Online; });
}

void Outputs::Offline(uint32_t dataId) {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  if (publisher_) publisher_->DeviceOffline(dataId);
  Change(dataId, [](http::DeviceState& state) { state.online = http::OnlineState::Offline; });
}

void Outputs::Health(uint32_t dataId, bool degraded, const std::string& reason,
                     std::chrono::system_clock::time_point ts) {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  if (publisher_) publisher_->Health(dataId, degraded, reason, ts);
  // `ts` is not stored; RepeatLatest later sends the health without it.
  Change(dataId, [degraded, &reason](http::DeviceState& state) {
    state.health = degraded ? http::HealthState::Degraded : http::HealthState::Ok;
    state.healthReason = reason;
  });
}

void Outputs::StatsMinute(uint32_t dataId, const Json::Value& figures,
                          std::chrono::system_clock::time_point ts) {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  if (publisher_) publisher_->Stats(dataId, figures, ts);
}

// The shared lock leaves Status open to requests while the server stops. publisher_ stays set, so
// MqttCounters can still read its counters afterwards.
void Outputs::Stop(int drainMs) {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  if (server_) server_->Stop();
  if (publisher_) publisher_->Stop(drainMs);
}

// Adds up the running totals of publishers that are gone. Figures of the moment, such as those
// waiting or in flight, are left out, because they mean nothing once the publisher has ended.
void Outputs::Retire(const mqtt::Publisher& old) {
  const mqtt::PublisherCounters c = old.Counters();
  if (!retired_) retired_ = mqtt::PublisherCounters();
  retired_->documents += c.documents;
  retired_->alarms += c.alarms;
  retired_->delivered += c.delivered;
  retired_->dropped += c.dropped;
  retired_->alarmsLost += c.alarmsLost;
  retired_->lostAtStop += c.lostAtStop;
  retired_->connections += c.connections;
}

std::optional<mqtt::PublisherCounters> Outputs::MqttCounters() const {
  std::shared_lock<std::shared_mutex> lock(swapMutex_);
  // With no publisher the totals of the earlier ones are the answer, or nullopt if none was
  // retired. Otherwise they are added to the current ones: 120 delivered before a restart and 30
  // since give 150.
  if (!publisher_) return retired_;
  mqtt::PublisherCounters c = publisher_->Counters();
  if (retired_) {
    c.documents += retired_->documents;
    c.alarms += retired_->alarms;
    c.delivered += retired_->delivered;
    c.dropped += retired_->dropped;
    c.alarmsLost += retired_->alarmsLost;
    c.lostAtStop += retired_->lostAtStop;
    c.connections += retired_->connections;
  }
  return c;
}

}  // namespace korvane::runner
