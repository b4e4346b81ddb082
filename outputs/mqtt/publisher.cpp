/*
 * Publishes rounds, alarms and device states to an MQTT broker with two threads. Callers leave
 * messages in a locked queue; the delivery thread moves them into the outbox or the table of
 * latest values and hands them to libmosquitto. The network thread connects, runs mosquitto_loop
 * and posts what the callbacks see as events. A queued message counts as delivered once its
 * acknowledgement comes back as such an event. Start sets up the client before either thread runs,
 * and Stop ends the delivery thread before the network thread, so that the last messages still
 * have a connection.
 */
#include "outputs/mqtt/publisher.h"

#include "host/history_store.h"
#include "outputs/mqtt/discovery.h"
#include "outputs/mqtt/outbox.h"
#include "outputs/mqtt/publish_policy.h"
#include "outputs/mqtt/values.h"

#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace korvane::mqtt {
namespace {

using SteadyClock = std::chrono::steady_clock;
// QoS 1 means at least once: the broker acknowledges each message by its mid, and a resend can
// reach subscribers twice.
constexpr int kQos = 1;

// A special ptime (not_a_date_time, an infinity) has no calendar text and gives an empty string.
std::string TimeText(const boost::posix_time::ptime& t) {
  return t.is_special() ? std::string() : host::HistoryTimeText(t);
}

// One line of JSON with non-ASCII text left as UTF-8. Fifteen digits keep decimal figures short:
// 0.1 stays 0.1, where 17 digits would print 0.10000000000000001.
std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  builder["precision"] = 15;
  return Json::writeString(builder, value);
}

// libmosquitto's own reason, with errno's text where it stands for one.
std::string ErrorText(int rc) {
  // errno holds the cause only until the next call that sets it, so this has to run right after
  // the failing call.
  if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(rc);
}

// libmosquitto is initialised once per process and never cleaned up, so
// that several publishers (and tests) can come and go.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// A default WallTime stands for a time that was not given.
WallTime OrNow(WallTime t) { return t == WallTime{} ? std::chrono::system_clock::now() : t; }

// Adding 0.5 before the cast rounds a non-negative value to the nearest millisecond: 0.0007 s
// gives 0.7 + 0.5 = 1.2, cut to 1. Plain truncation would give 0, which the publish policy takes
// as every round.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000.0 + 0.5));
}

// The retained topics of the layout before the site level that this
// process has removed already: a restarted publisher does not again.
std::mutex clearedMutex;
// Shared by all publishers of the process; hold clearedMutex for as long as the returned reference
// is used.
std::set<std::string>& ClearedTopics() {
  static std::set<std::string> topics;
  return topics;
}

// An empty caFile passes, because SetUp() then uses the operating system's certificates.
bool CaReadable(const Settings& settings, std::string& error) {
  if (!settings.tls || settings.caFile.empty() || ::access(settings.caFile.c_str(), R_OK) == 0)
    return true;
  error = "MQTT CA file " + settings.caFile + ": " + std::strerror(errno);
  return false;
}

}  // namespace

// mutex_ guards what callers and the two threads exchange. The outbox, the in-flight table and the
// connection state belong to the delivery thread and need no lock: SetUp() touches the outbox
// before that thread exists.
class Publisher::Impl {
 public:
  Impl(const Settings& settings, DiagnosticFn diagnostics)
      : settings_(settings),
        topics_{settings.prefix, settings.siteId, settings.EffectiveClientId()},
        diagnostics_(std::move(diagnostics)),
        policy_{Millis(settings.documentEverySeconds), Millis(settings.valuesFullSeconds)} {}

  // The client may be destroyed only when no thread uses it: after Stop() has joined both, or
  // after a SetUp() that failed before starting them. It is null when SetUp() did not get as far
  // as creating it.
  ~Impl() {
    if (mosq_) mosquitto_destroy(mosq_);
  }

  // Builds the client and the outbox and starts the threads as the last step, so a false return
  // leaves no thread behind. On success the messages in `carried` have been moved out.
  bool SetUp(std::string& error, std::vector<QueuedMessage>& carried) {
    std::string password;
    if (!LoadPassword(settings_, password, error) || !CaReadable(settings_, error)) return false;
    InitLibrary();
    // A clean session: what must survive an outage is kept by the outbox,
    // not by the broker.
    mosq_ = mosquitto_new(topics_.clientId.c_str(), true, this);
    if (mosq_ == nullptr) {
      error = std::string("MQTT client: ") + std::strerror(errno);
      return false;
    }
    // mosquitto_publish runs on the delivery thread while mosquitto_loop runs on the network
    // thread; without mosquitto_loop_start the library has to be told about the threads.
    mosquitto_threaded_set(mosq_, true);
    // The same limit as in Pump(), which therefore does not hand over more than the library will
    // have on the wire.
    mosquitto_max_inflight_messages_set(mosq_, kInflight);
    mosquitto_connect_callback_set(mosq_, &Impl::OnConnect);
    mosquitto_disconnect_callback_set(mosq_, &Impl::OnDisconnect);
    mosquitto_publish_callback_set(mosq_, &Impl::OnPublish);
    const std::string runner = topics_.Runner();
    // The broker publishes this will when the connection ends without a DISCONNECT. It has to be
    // set before connecting; 7 is the length of "offline".
    int rc = mosquitto_will_set(mosq_, runner.c_str(), 7, "offline", kQos, true);
    if (rc == MOSQ_ERR_SUCCESS && !settings_.username.empty())
      rc = mosquitto_username_pw_set(mosq_, settings_.username.c_str(),
                                     password.empty() ? nullptr : password.c_str());
    // libmosquitto has its own copy by now, so the local text can be overwritten; any earlier and
    // the login would be sent with zeros.
    std::fill(password.begin(), password.end(), '\0');
    if (rc == MOSQ_ERR_SUCCESS && settings_.tls) {
      if (settings_.caFile.empty())
        rc = mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      else
        rc = mosquitto_tls_set(mosq_, settings_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
      // The broker's certificate and host name are always checked.
      if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(mosq_, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      error = "MQTT client " + settings_.Describe() + ": " + ErrorText(rc);
      return false;
    }
    outbox_ = std::make_unique<Outbox>(
        settings_.bounds, settings_.outbox,
        [this](Outbox::Note note, const std::string& t) { Report(KindOf(note), t); },
        settings_.legacyOutbox);
    // Messages of the publisher before this one enter ahead of anything new, because no thread is
    // running yet and Start() has not returned.
    for (QueuedMessage& m : carried) outbox_->Add(std::move(m));
    Publish();
    delivery_ = std::thread([this] { DeliveryLoop(); });
    network_ = std::thread([this] { NetworkLoop(); });
    return true;
  }

  // ---- the callers' side ------------------------------------------------------

  void Queue(QueuedMessage message) {
    // Counts the message and leaves it for the delivery thread; no network or database work
    // happens on the caller's thread. Once a stop is requested nothing more is taken in, so the
    // queue can run dry.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_) return;
    (message.kind == MessageKind::Alarm ? counters_.alarms : counters_.documents)++;
    ++incomingQueued_;
    Incoming in;
    // Read before the move on the next line empties `message`.
    in.dataId = message.dataId;
    in.message = std::move(message);
    incoming_.push_back(std::move(in));
    cv_.notify_one();
  }

  // For topics where the newest value is what matters. It bypasses the outbox and is not counted
  // as waiting; Accept() keeps one value per topic.
  void Latest(uint32_t dataId, std::string topic, std::string payload, bool retain) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopRequested_) return;
    Incoming in;
    in.dataId = dataId;
    in.topic = std::move(topic);
    in.payload = std::move(payload);
    in.retain = retain;
    incoming_.push_back(std::move(in));
    cv_.notify_one();
  }

  PublisherCounters Counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // With 5 messages waiting at the last Publish() and 2 handed over since, the copy says 7.
    PublisherCounters c = counters_;
    c.waiting += incomingQueued_;  // handed over, not yet taken into the queue
    return c;
  }

  // Blocks until both threads have ended. The delivery thread gets up to drainMs for the queue
  // (negative: drainSeconds of the settings), and Finish() may wait up to two seconds more for the
  // offline messages.
  void Stop(int drainMs, bool handover = false) {
    if (drainMs < 0) drainMs = static_cast<int>(settings_.drainSeconds * 1000);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A later call has nothing to do, which lets the destructor call Stop() after an explicit
      // one.
      if (stopped_) return;
      stopped_ = true;
      stopRequested_ = true;
      handover_ = handover;
      flushDeadline_ = SteadyClock::now() + std::chrono::milliseconds(std::max(0, drainMs));
      cv_.notify_one();
    }
    if (delivery_.joinable()) delivery_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set before mosquitto_disconnect, so that the network thread takes the end of its loop as a
      // stop and not as a lost connection to restore.
      stopNetwork_ = true;
      netCv_.notify_one();
    }
    mosquitto_disconnect(mosq_);
    if (network_.joinable()) network_.join();
  }

  const Topics& topics() const { return topics_; }

  // The device's publish policy, under policyMutex().
  DevicePolicy& Policy(uint32_t dataId) {
    // A new policy has sent nothing, so the first round of a device is full and its document is
    // due. Map nodes do not move, so the reference stays valid when other devices are added.
    auto it = policies_.find(dataId);
    if (it == policies_.end()) it = policies_.emplace(dataId, DevicePolicy(policy_)).first;
    return it->second;
  }
  // Kept apart from mutex_; Round() and Alarm() release it before they queue anything, so the two
  // are not nested.
  std::mutex& policyMutex() const { return policyMutex_; }

  // After Stop(drainMs, true).
  std::vector<QueuedMessage> TakeHanded() { return std::move(handed_); }

 private:
  // Both kinds share one queue, so the delivery thread sees them in the order they were handed
  // over; whether `message` is set tells them apart.
  struct Incoming {
    uint32_t dataId = 0;
    std::optional<QueuedMessage> message;  // a document or an alarm
    std::string topic, payload;            // otherwise the latest value of a topic
    bool retain = false;
  };
  // What the network thread tells the delivery thread. `code` is the mid for Acked, otherwise a
  // result code of the library or of the login.
  struct Event {
    enum Type { Connected, Refused, Disconnected, Acked, Unreachable } type;
    int code = 0;
    std::string text;
  };
  // `unsent` marks a value that arrived without a connection; a value that is not retained goes
  // out at the next connection only when it is set.
  struct Latest_ {
    std::string payload;
    bool retain = false;
    bool unsent = true;
  };
  // A message that the connection needs; it is not kept in the outbox, as the next connection
  // builds its own list.
  struct Control {
    std::string topic, payload;
    bool retain = false;
  };
  // `message` is empty for a control message. Otherwise it is held until the acknowledgement, so
  // that a stop can still keep it or hand it over.
  struct Inflight {
    std::optional<QueuedMessage> message;
    uint64_t epoch = 0;  // the connection it was handed over on
  };

  // The last two notes leave the switch and share the return below it.
  static Diagnostic::Kind KindOf(Outbox::Note note) {
    switch (note) {
      case Outbox::Note::Dropped:
        return Diagnostic::Kind::Dropped;
      case Outbox::Note::Lost:
        return Diagnostic::Kind::Lost;
      case Outbox::Note::Moved:
      case Outbox::Note::Recovered:
        return Diagnostic::Kind::Outbox;
      case Outbox::Note::Database:
      case Outbox::Note::DiskFull:
        break;
    }
    return Diagnostic::Kind::Database;
  }

  // Calls diagnostics_ one at a time, under a lock that is not recursive. Handle(), Send() and
  // Finish() get here on the delivery thread, so the callback must not call Stop(), which would
  // wait for the thread it runs on.
  void Report(Diagnostic::Kind kind, const std::string& text) {
    if (!diagnostics_) return;
    std::lock_guard<std::mutex> lock(reportMutex_);
    diagnostics_(Diagnostic{kind, text});
  }

  // The callbacks change nothing of the delivery thread's state themselves; they go through this
  // queue, which also keeps their order.
  void Post(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_one();
  }

  // ---- libmosquitto callbacks (network thread) --------------------------------

  static void OnConnect(mosquitto*, void* self, int rc) {
    auto* impl = static_cast<Impl*>(self);
    // The flags are for NetworkLoop(), which reads them once mosquitto_loop fails; the events are
    // for the delivery thread.
    if (rc == 0) {
      impl->loginTaken_ = true;
      impl->Post({Event::Connected, 0, {}});
    } else {
      impl->refused_ = true;
      impl->Post({Event::Refused, rc, mosquitto_connack_string(rc)});
    }
  }
  static void OnDisconnect(mosquitto*, void* self, int rc) {
    // Also comes for a connection whose login did not succeed; Handle() ignores it unless
    // connected_ is set.
    static_cast<Impl*>(self)->Post({Event::Disconnected, rc, ErrorText(rc)});
  }
  static void OnPublish(mosquitto*, void* self, int mid) {
    // For QoS 1 this callback means that the broker has acknowledged the message.
    static_cast<Impl*>(self)->Post({Event::Acked, mid, {}});
  }

  // ---- network thread -----------------------------------------------------------

  // Returns false when the publisher stops during the wait.
  bool Pause(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's value, true for a stop, hence the negation. A stop
    // requested before the wait ends it at once.
    return !netCv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopNetwork_; });
  }

  bool NetworkStopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopNetwork_;
  }

  // Connects, runs the library's loop until it fails, then waits and tries again. The wait doubles
  // up to its limit: with a minimum of 1000 ms and a maximum of 5000 ms it goes 1000, 2000, 4000,
  // 5000.
  void NetworkLoop() {
    int wait = settings_.reconnectMinMs;
    bool everConnected = false;  // mosquitto_connect once, then mosquitto_reconnect
    std::string lastFailure;
    while (!NetworkStopping()) {
      // mosquitto_reconnect reuses the host, port and keepalive of an earlier mosquitto_connect,
      // so the first form is repeated until it has succeeded once.
      const int rc = everConnected ? mosquitto_reconnect(mosq_)
                                   : mosquitto_connect(mosq_, settings_.host.c_str(),
                                                       settings_.port, settings_.keepaliveSeconds);
      if (rc != MOSQ_ERR_SUCCESS) {
        const std::string failure = "MQTT broker " + settings_.Describe() +
                                    ": cannot connect: " + ErrorText(rc) + "; trying again";
        // The same failure is reported once, not at every attempt; a different text is reported
        // again.
        if (failure != lastFailure) Post({Event::Unreachable, rc, failure});
        lastFailure = failure;
        if (!Pause(wait)) break;
        wait = std::min(wait * 2, settings_.reconnectMaxMs);
        continue;
      }
      everConnected = true;
      int loop;
      do {
        // The timeout of 1000 ms bounds how long a quiet connection goes without looking at
        // stopNetwork_.
        loop = mosquitto_loop(mosq_, 1000, 1);
      } while (loop == MOSQ_ERR_SUCCESS && !NetworkStopping());
      if (NetworkStopping()) break;
      // A refused login waits its own fixed time and leaves the doubling wait as it was. exchange
      // resets the flag for the next attempt.
      if (refused_.exchange(false)) {
        if (!Pause(settings_.refusedRetryMs)) break;
        continue;
      }
      if (loginTaken_.exchange(false)) {
        // A connection that worked: the next attempt comes soon.
        wait = settings_.reconnectMinMs;
        // After a working connection the same failure is news again.
        lastFailure.clear();
      } else {
        // Ended before the broker answered the login (a TLS handshake that
        // failed, a peer that is no broker).
        const std::string failure = "MQTT broker " + settings_.Describe() +
                                    ": the connection ended before the login: " + ErrorText(loop) +
                                    "; trying again";
        if (failure != lastFailure) Post({Event::Unreachable, loop, failure});
        lastFailure = failure;
      }
      if (!Pause(wait)) break;
      // Doubled after a working connection too: with a minimum of 1000 ms the first retry comes
      // after 1000 ms and, if that fails, the next after 2000 ms.
      wait = std::min(wait * 2, settings_.reconnectMaxMs);
    }
    // Sends the DISCONNECT that Stop asked for, if the connection is up.
    mosquitto_loop(mosq_, 100, 1);
  }

  // ---- delivery thread ------------------------------------------------------------

  void DeliveryLoop() {
    // Each pass takes everything that has arrived under one lock and works on it without the lock,
    // so callers and callbacks do not wait for the database or the network.
    for (;;) {
      std::deque<Incoming> incoming;
      std::deque<Event> events;
      bool stopping;
      SteadyClock::time_point deadline;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        auto ready = [&] { return !incoming_.empty() || !events_.empty(); };
        // At least once a second for the outbox's schedule.
        const auto tick = SteadyClock::now() + std::chrono::seconds(1);
        if (!stopRequested_) cv_.wait_until(lock, tick, [&] { return ready() || stopRequested_; });
        // While stopping, the thread sleeps until an acknowledgement or other event comes, but not
        // past the deadline, and not at all when nothing is left to deliver.
        if (stopRequested_ && !ready() && Busy())
          cv_.wait_until(lock, std::min(tick, flushDeadline_), ready);
        incoming.swap(incoming_);
        events.swap(events_);
        // Counted as waiting again once Publish() has run.
        counters_.waiting += incomingQueued_;
        // Moved to counters_.waiting under the same lock as the swap, so Counters() neither misses
        // these messages nor counts them twice.
        incomingQueued_ = 0;
        stopping = stopRequested_;
        deadline = flushDeadline_;
      }
      // Events go first: an acknowledgement frees a place in flight, and Accept() has to know
      // whether the connection is up.
      for (Event& e : events) Handle(e);
      for (Incoming& in : incoming) Accept(in);
      Pump();
      outbox_->Maintain();
      Publish();
      // Tested after the work, so a drain time of 0 still gives what was queued one pass.
      if (stopping && (!Busy() || SteadyClock::now() >= deadline)) break;
    }
    Finish();
  }

  // Still something to deliver: queued messages (connected or not: a stop
  // waits for the broker), or what the connection needs.
  bool Busy() const {
    // Control messages already in flight do not count; the loop does not wait for their
    // acknowledgement.
    const bool queued = std::any_of(inflight_.begin(), inflight_.end(),
                                    [](const auto& e) { return e.second.message.has_value(); });
    return queued || outbox_->Waiting() > 0 || (connected_ && !control_.empty());
  }

  // Applies one event on the delivery thread. Connected is the one case that leaves the switch
  // with break and runs the part below it; the others return.
  void Handle(const Event& e) {
    switch (e.type) {
      case Event::Connected: {
        connected_ = true;
        // Messages in flight from before now carry a smaller epoch, by which Pump() recognises
        // them.
        ++epoch_;
        std::lock_guard<std::mutex> lock(mutex_);
        ++counters_.connections;
        break;
      }
      case Event::Refused:
        Report(Diagnostic::Kind::Refused,
               "MQTT broker " + settings_.Describe() + " refused the login: " + e.text +
                   "; trying again in " + std::to_string(settings_.refusedRetryMs / 1000) + " s");
        return;
      case Event::Disconnected:
        // False when the login had not been accepted, so such an attempt is not reported as a lost
        // connection. inflight_ is left alone because libmosquitto resends those messages itself.
        if (connected_) {
          connected_ = false;
          Report(Diagnostic::Kind::Disconnected,
                 "MQTT broker " + settings_.Describe() + ": connection lost (" + e.text +
                     "); documents and alarms are queued until it is back");
        }
        return;
      case Event::Unreachable:
        Report(Diagnostic::Kind::Unreachable, e.text);
        return;
      case Event::Acked: {
        // The acknowledgement can be posted before Send() has returned, but it is handled later on
        // this same thread, when the mid has been recorded.
        const auto it = inflight_.find(e.code);
        if (it == inflight_.end()) return;
        if (it->second.message) {
          outbox_->Delivered(*it->second.message);
          ++delivered_;
        }
        inflight_.erase(it);
        return;
      }
    }
    // Connected: everything the broker should hold again, before the queue.
    outbox_->ReportDrops();
    // The list is built anew from the state kept here; leftovers of the last connection would
    // repeat the runner, discovery and retained messages.
    control_.clear();
    control_.push_back({topics_.Runner(), "online", true});
    Clear(topics_.OldRunner());
    if (settings_.discovery) {
      DiscoveryMessage gateway = GatewayDiscovery(settings_);
      control_.push_back({std::move(gateway.topic), std::move(gateway.payload), true});
    }
    for (uint32_t dataId : devices_) AddDiscovery(dataId);
    // Retained values go out at every connection, others only if they came in during the outage: a
    // status is repeated, while statistics already passed on are not.
    for (auto& [topic, latest] : latest_)
      if (latest.retain || latest.unsent) {
        control_.push_back({topic, latest.payload, latest.retain});
        latest.unsent = false;
      }
    Report(Diagnostic::Kind::Connected,
           "MQTT broker " + settings_.Describe() + ": connected" +
               (outbox_->Waiting() > 0
                    ? "; delivering " + std::to_string(outbox_->Waiting()) + " queued messages"
                    : std::string()));
  }

  // The meter's discovery configs, after removing what it had retained in
  // the layout before the site level.
  void AddDiscovery(uint32_t dataId) {
    for (const std::string& topic : topics_.OldDevice(dataId)) Clear(topic);
    for (const std::string& topic : OldDiscoveryTopics(settings_, dataId)) Clear(topic);
    // The old topics are removed even with discovery switched off; only the new configs depend on
    // the setting.
    if (!settings_.discovery) return;
    for (DiscoveryMessage& m : DiscoveryMessages(settings_, dataId))
      control_.push_back({std::move(m.topic), std::move(m.payload), true});
  }

  // An empty retained message removes what the broker keeps for `topic`:
  // once per process, and never for a topic of this layout.
  void Clear(const std::string& topic) {
    if (topics_.Ours(topic) || topic == topics_.Runner()) return;
    {
      std::lock_guard<std::mutex> lock(clearedMutex);
      // insert reports false for a topic already in the set, whichever publisher of the process
      // put it there.
      if (!ClearedTopics().insert(topic).second) return;
    }
    control_.push_back({topic, std::string(), true});
  }

  void Accept(Incoming& in) {
    // A device first seen without a connection is only noted here; the Connected event adds the
    // discovery of every noted device.
    if (devices_.insert(in.dataId).second && connected_) AddDiscovery(in.dataId);
    if (in.message) {
      outbox_->Add(std::move(*in.message));
      return;
    }
    // A newer value replaces the older one of its topic: online, offline, online during an outage
    // leaves a single "online" to send.
    Latest_& latest = latest_[in.topic];
    latest.payload = in.payload;
    latest.retain = in.retain;
    latest.unsent = !connected_;
    // The payload may be moved now because latest_ has its own copy from above.
    if (connected_) control_.push_back({in.topic, std::move(in.payload), in.retain});
  }

  // Hands messages to libmosquitto: first what the connection needs, then
  // the queue in order. Queued messages of an earlier connection that are
  // still unacknowledged go again by libmosquitto's own resend; new ones
  // wait until they are through, so the order holds.
  void Pump() {
    if (!connected_) return;
    // Control messages and queued ones share the kInflight places, and control messages take them
    // first.
    while (inflight_.size() < static_cast<size_t>(kInflight) && !control_.empty()) {
      SendControl(control_.front());
      control_.pop_front();
    }
    // After a reconnect with epoch_ 2, one queued message still marked 1 holds back the outbox.
    // Old control messages do not; they just occupy a place.
    for (const auto& [mid, entry] : inflight_)
      if (entry.message && entry.epoch < epoch_) return;
    // Take() removes the message from the outbox's queue, so from here on inflight_ holds it.
    while (inflight_.size() < static_cast<size_t>(kInflight) && outbox_->Peek() != nullptr)
      SendQueued(outbox_->Take());
  }

  // Hands one message to libmosquitto; the mid, or -1 when it cannot be
  // sent at all (reported).
  int Send(const std::string& topic, const std::string& payload, bool retain) {
    int mid = 0;
    // The length is passed explicitly, and an empty payload is allowed: Clear() relies on it.
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), kQos, retain);
    // Without a connection libmosquitto still keeps a QoS 1 message and
    // sends it after the next connection: it is in flight either way.
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) return mid;
    Report(Diagnostic::Kind::NotDelivered, "MQTT: cannot publish to " + topic + " (" +
                                               std::to_string(payload.size()) +
                                               " bytes): " + ErrorText(rc));
    return -1;
  }

  int SendControl(const Control& c) {
    const int mid = Send(c.topic, c.payload, c.retain);
    // Recorded without a message, so that it occupies a place until its acknowledgement erases it.
    if (mid >= 0) inflight_[mid] = Inflight{std::nullopt, epoch_};
    return mid;
  }

  void SendQueued(QueuedMessage m) {
    const int mid = Send(m.topic, m.payload, m.retain);
    if (mid >= 0) {
      inflight_[mid] = Inflight{std::move(m), epoch_};
    } else {
      Report(Diagnostic::Kind::NotDelivered,
             "MQTT: the message to " + m.topic + " of round " + m.roundTime + " is dropped");
      // Settled with the outbox like an acknowledged message, since trying again would not help;
      // delivered_ is not raised.
      outbox_->Delivered(m);
    }
  }

  // Copies the delivery thread's figures to where Counters() can read them. `waiting` is
  // overwritten, not added to, because Accept() has put the messages counted in advance into the
  // outbox by now.
  void Publish() {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.connected = connected_;
    counters_.delivered = delivered_;
    counters_.waiting = outbox_->Waiting();
    counters_.spilled = outbox_->DatabaseMessages();
    counters_.outboxMessages = outbox_->DatabaseRows();
    counters_.outboxFileBytes = outbox_->FileBytes();
    counters_.memoryMessages = outbox_->MemoryMessages();
    counters_.memoryBytes = outbox_->MemoryBytes();
    counters_.dropped = outbox_->DroppedDocuments();
    counters_.alarmsLost = outbox_->LostAlarms();
    counters_.inflight =
        static_cast<uint64_t>(std::count_if(inflight_.begin(), inflight_.end(), [](const auto& e) {
          return e.second.message.has_value();
        }));
  }

  // The delivery thread's last step, run while the network thread is still up: says goodbye to the
  // broker, then hands over, keeps or reports what was not delivered.
  void Finish() {
    outbox_->ReportDrops();
    if (connected_) {
      // A clean stop: every device, then the runner, goes offline (the will
      // is only for a connection that breaks). A handover keeps the
      // devices' status for the publisher after this one.
      std::set<int> mids;
      if (!handover_)
        for (uint32_t dataId : devices_)
          mids.insert(SendControl({topics_.Status(dataId), "offline", true}));
      mids.insert(SendControl({topics_.Runner(), "offline", true}));
      // A failed send has no acknowledgement to wait for; left in the set, the -1 would make the
      // loop run its full two seconds.
      mids.erase(-1);
      const auto until = SteadyClock::now() + std::chrono::seconds(2);
      // Handle() clears connected_ when the connection breaks, which ends the wait early. It also
      // settles queued messages whose acknowledgement arrives meanwhile.
      while (!mids.empty() && connected_ && SteadyClock::now() < until) {
        std::deque<Event> events;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          cv_.wait_until(lock, until, [&] { return !events_.empty(); });
          events.swap(events_);
        }
        for (Event& e : events) {
          if (e.type == Event::Acked) mids.erase(e.code);
          Handle(e);
        }
      }
    }
    // The counters for kept and lost messages are not touched on this path, as the messages go on
    // to the next publisher.
    if (handover_) {
      HandOver();
      outbox_->Close();
      Publish();
      return;
    }
    // What is left: sent and not acknowledged (without a row), and memory.
    std::vector<QueuedMessage> unacknowledged;
    // A message marked `stored` has its row in the database and needs no saving here.
    for (const auto& [mid, entry] : inflight_)
      if (entry.message && !entry.message->stored) unacknowledged.push_back(*entry.message);
    uint64_t documents = 0, alarms = 0;
    outbox_->CountMemory(documents, alarms);
    for (const QueuedMessage& m : unacknowledged)
      (m.kind == MessageKind::Alarm ? alarms : documents)++;
    // With 2 unacknowledged documents, and 1 document and 1 alarm in memory, this is 4 and the
    // text says "3 documents and 1 alarms".
    const uint64_t left = documents + alarms;
    const std::string what =
        std::to_string(documents) + " documents and " + std::to_string(alarms) + " alarms";
    bool kept = left == 0;
    // The unacknowledged messages are passed in because Take() has removed them from the outbox's
    // own queue.
    if (left > 0 && outbox_->Keep(unacknowledged)) {
      kept = true;
      Report(Diagnostic::Kind::Outbox, "MQTT: " + what + " not delivered at the stop, kept in " +
                                           outbox_->path() + " for the next start");
    } else if (left > 0) {
      Report(Diagnostic::Kind::Lost,
             "MQTT: stopped with " + what + " not delivered and not kept (" +
                 (outbox_->HasDatabase() ? "the outbox " + outbox_->path() + " cannot take them"
                                         : std::string("no outbox")) +
                 "): lost");
    }
    inflight_.clear();
    outbox_->Close();
    Publish();
    std::lock_guard<std::mutex> lock(mutex_);
    // All of `left` goes to one of the two counters: 4 messages are either 4 kept or 4 lost, with
    // no split.
    counters_.queuedAtStop = left;
    (kept ? counters_.keptAtStop : counters_.lostAtStop) = left;
  }

  // The messages not delivered, oldest first, for the publisher after this
  // one; the database's rows stay where they are.
  void HandOver() {
    std::vector<QueuedMessage> unacknowledged;
    for (auto& [mid, entry] : inflight_)
      if (entry.message && !entry.message->stored) unacknowledged.push_back(*entry.message);
    // The map is ordered by mid, which is 16 bits wide and starts again at 1 after 65535, so its
    // order is not the order of sending; seq is.
    std::sort(unacknowledged.begin(), unacknowledged.end(),
              [](const QueuedMessage& a, const QueuedMessage& b) { return a.seq < b.seq; });
    handed_ = std::move(unacknowledged);
    // Messages still in memory follow the unacknowledged ones, which had been taken from the queue
    // before them.
    for (QueuedMessage& m : outbox_->TakeMemory()) handed_.push_back(std::move(m));
    inflight_.clear();
    Publish();
  }

  Settings settings_;
  Topics topics_;
  DiagnosticFn diagnostics_;
  std::mutex reportMutex_;
  mosquitto* mosq_ = nullptr;

  // Guards the members from here to incomingQueued_, except handed_.
  mutable std::mutex mutex_;
  std::condition_variable cv_;     // wakes the delivery thread
  std::condition_variable netCv_;  // wakes the network thread from a wait
  std::deque<Incoming> incoming_;
  std::deque<Event> events_;
  // stopRequested_ ends the delivery thread and stopNetwork_, set after that thread is joined, the
  // network thread. handover_ is written together with stopRequested_, so Finish() can read it
  // without the lock.
  bool stopped_ = false, stopRequested_ = false, stopNetwork_ = false, handover_ = false;
  // Filled by the delivery thread and read after Stop() has joined it, so it needs no lock.
  std::vector<QueuedMessage> handed_;
  SteadyClock::time_point flushDeadline_{};
  PublisherCounters counters_;
  uint64_t incomingQueued_ = 0;

  std::atomic<bool> refused_{false}, loginTaken_{false};

  // The delivery thread's own.
  std::unique_ptr<Outbox> outbox_;
  std::map<std::string, Latest_> latest_;
  std::deque<Control> control_;
  // Keyed by the mid that mosquitto_publish returned.
  std::map<int, Inflight> inflight_;
  std::set<uint32_t> devices_;
  // True from an accepted login on, not from the mere TCP connection.
  bool connected_ = false;
  uint64_t epoch_ = 0;
  uint64_t delivered_ = 0;

  // Both have to be joined before they are destroyed, or std::thread ends the process; ~Publisher
  // sees to it through Stop().
  std::thread delivery_, network_;

  PolicySettings policy_;
  mutable std::mutex policyMutex_;
  std::map<uint32_t, DevicePolicy> policies_;
};

// ---- Publisher ------------------------------------------------------------------

Publisher::Publisher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Gives no drain time; what is left is kept in the outbox or reported as lost. After Stop() or
// Handover() this does nothing more.
Publisher::~Publisher() {
  if (impl_) impl_->Stop(0);
}

// Returns null with `error` set when the settings or the client setup fail. A broker that cannot
// be reached is no failure here: the network thread keeps trying and reports it through
// diagnostics.
std::unique_ptr<Publisher> Publisher::Start(const Settings& settings, DiagnosticFn diagnostics,
                                            std::string& error,
                                            std::vector<QueuedMessage> carried) {
  if (!Check(settings, error)) return nullptr;
  auto impl = std::make_unique<Impl>(settings, std::move(diagnostics));
  if (!impl->SetUp(error, carried)) return nullptr;
  return std::unique_ptr<Publisher>(new Publisher(std::move(impl)));
}

// Tests the settings without opening a connection. The password is loaded just to see that it can
// be, and overwritten whatever the result.
bool Publisher::Check(const Settings& settings, std::string& error) {
  if (!Validate(settings, error)) {
    error = "MQTT: " + error;
    return false;
  }
  if (settings.siteId.empty()) {
    error = "MQTT: no site id";
    return false;
  }
  std::string password;
  const bool ok = LoadPassword(settings, password, error) && CaReadable(settings, error);
  std::fill(password.begin(), password.end(), '\0');
  return ok;
}

void Publisher::Stop(int drainMs) { impl_->Stop(drainMs); }

// Ends this publisher and returns the undelivered messages that have no database row, for the
// `carried` argument of the next Start().
std::vector<QueuedMessage> Publisher::Handover(int flushMs) {
  impl_->Stop(flushMs, true);
  return impl_->TakeHanded();
}

PublisherCounters Publisher::Counters() const { return impl_->Counters(); }

// Retained, so that a client subscribing later learns the current state at once.
void Publisher::DeviceOnline(uint32_t dataId) {
  impl_->Latest(dataId, impl_->topics().Status(dataId), "online", true);
}

void Publisher::DeviceOffline(uint32_t dataId) {
  impl_->Latest(dataId, impl_->topics().Status(dataId), "offline", true);
}

void Publisher::Health(uint32_t dataId, bool degraded, const std::string& reason, WallTime ts) {
  impl_->Latest(dataId, impl_->topics().Health(dataId), HealthPayload(degraded, reason, ts),
                true);
}

std::string Publisher::HealthPayload(bool degraded, const std::string& reason, WallTime ts) {
  Json::Value v(Json::objectValue);
  v["health"] = degraded ? "degraded" : "ok";
  v["reason"] = reason;
  v["ts"] = UtcText(OrNow(ts));
  return JsonText(v);
}

void Publisher::Stats(uint32_t dataId, const Json::Value& figures, WallTime ts) {
  Json::Value v = figures;
  // Replaces any "ts" in the figures, which must be a JSON object or null for this access.
  v["ts"] = UtcText(OrNow(ts));
  impl_->Latest(dataId, impl_->topics().Stats(dataId), JsonText(v), false);
}

// Marks nothing as sent, so asking twice gives no harm. Round() decides again with its own reading
// of the clock.
bool Publisher::DocumentDue(uint32_t dataId, const KORVANE_Data_t& record) const {
  const Reading reading = ReadValues(record);
  std::lock_guard<std::mutex> lock(impl_->policyMutex());
  return impl_->Policy(dataId).DocumentDue(reading, std::chrono::steady_clock::now());
}

void Publisher::Round(uint32_t dataId, RoundData round) {
  // Without a record there are no values to compare: the document goes out whatever its schedule
  // says, and the policy stays as it was.
  if (round.record == nullptr) {
    if (!round.document.empty())
      Document(dataId, std::move(round.document), round.roundTime);
    return;
  }
  const Reading reading = ReadValues(*round.record);
  const auto now = std::chrono::steady_clock::now();
  bool document = false, full = false;
  ValuesSelection keys;
  {
    std::lock_guard<std::mutex> lock(impl_->policyMutex());
    DevicePolicy& policy = impl_->Policy(dataId);
    // An empty document is not marked as sent, so it remains due for a later round.
    document = !round.document.empty() && policy.DocumentDue(reading, now);
    if (document) policy.DocumentSent(reading, now);
    keys = policy.TakeValues(reading, now, full);
  }
  if (document) Document(dataId, std::move(round.document), round.roundTime);
  // A clock step is said even when nothing moved.
  if (keys.Empty() && !round.clockStepped) return;
  QueuedMessage m;
  // The values travel as a Document message, so the counters include them among the documents.
  m.kind = MessageKind::Document;
  m.dataId = dataId;
  m.roundTime = TimeText(round.roundTime);
  m.topic = impl_->topics().Values(dataId);
  m.payload = ValuesPayload(reading, keys, full, round.clockStepped, OrNow(round.answered));
  // A partial message must not be retained: it would replace the full one, and a new subscriber
  // would see only the keys that moved last.
  m.retain = full;
  impl_->Queue(std::move(m));
}

void Publisher::Document(uint32_t dataId, std::string document,
                         const boost::posix_time::ptime& roundTime) {
  QueuedMessage m;
  m.kind = MessageKind::Document;
  m.dataId = dataId;
  m.roundTime = TimeText(roundTime);
  m.topic = impl_->topics().Document(dataId);
  m.payload = std::move(document);
  m.retain = true;
  impl_->Queue(std::move(m));
}

void Publisher::Alarm(uint32_t dataId, const AlarmEvent& alarm) {
  {
    std::lock_guard<std::mutex> lock(impl_->policyMutex());
    // Marked before the alarm is queued, so the next round that brings a document publishes it.
    impl_->Policy(dataId).AlarmChanged();
  }
  QueuedMessage m;
  m.kind = MessageKind::Alarm;
  m.dataId = dataId;
  m.roundTime = TimeText(alarm.roundTime);
  m.topic = impl_->topics().Alarm(dataId);
  m.payload = AlarmPayload(dataId, alarm);
  // An alarm is a single event; retained, it would be repeated to everyone who subscribes later.
  m.retain = false;
  impl_->Queue(std::move(m));
}

std::string Publisher::AlarmPayload(uint32_t dataId, const AlarmEvent& alarm) {
  Json::Value v(Json::objectValue);
  v["data_id"] = dataId;
  v["id"] = alarm.id;
  v["name"] = alarm.name;
  v["state"] = alarm.raised ? "raised" : "cleared";
  v["level"] = alarm.level;
  // "time" is the round's time and is empty when that is special; "ts" falls back to the current
  // time instead.
  v["time"] = TimeText(alarm.roundTime);
  v["ts"] = UtcText(OrNow(alarm.answered));
  return JsonText(v);
}

}  // namespace korvane::mqtt
