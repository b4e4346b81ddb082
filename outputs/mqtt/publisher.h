// The MQTT output: what the runner's device threads hand over goes to a
// broker, without ever waiting for it.
//
// Every call below only appends to a list under a lock and returns; two
// threads of the publisher do the rest. The network thread holds the
// connection (libmosquitto's mosquitto_loop, with connection attempts at
// growing waits, and a slow retry when the broker refuses the login); the
// delivery thread keeps the queue (Outbox), hands messages to libmosquitto
// while connected, at most kInflight unacknowledged at a time, and drops a
// message from the queue only when the broker has acknowledged it.
//
// Topics (<prefix> from the settings, "korvane" by default; <site> the
// settings' site id; M = <prefix>/<site>/<data id>):
//   M/document   the round's document on the publish policy's schedule
//                (publish_policy.h), retained, QoS 1, queued
//   M/values     the round's values: full and retained, or what moved, QoS 1,
//                queued
//   M/alarm      an alarm raised or cleared, QoS 1, queued
//   M/status     online / offline, retained, QoS 1, latest only
//   M/health     {"health": ok|degraded, "reason", "ts"}, retained, QoS 1,
//                latest only
//   M/stats      the caller's figures and "ts", QoS 1, latest only
//   <prefix>/<site>/status   online; offline as the last will
// "Queued" messages wait in order while the broker is away; "latest only"
// ones keep the last value given and send it after the next connection.
// Every JSON message but the document has "ts", UTC with milliseconds.
// At the first connection of the process the retained messages of the
// layout before the site level (<prefix>/<data id>/..., the runner's
// <prefix>/runner/<client id>/status and the discovery nodes
// korvane_<data id>) are removed, for each meter as it is first seen.
// Delivery is at least once: a message the broker had taken but not
// acknowledged when the connection broke is sent again.
#pragma once

#include "acquisition/record.h"
#include "outputs/mqtt/outbox.h"
#include "outputs/mqtt/settings.h"

#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvane::mqtt {

struct Diagnostic {
  enum class Kind {
    Connected,     // the broker took the login
    Disconnected,  // a connection ended
    Unreachable,   // a connection attempt failed (once per kind of failure)
    Refused,       // the broker refused the login: text has its reason
    Dropped,       // the queue was full and dropped documents
    Database,      // the outbox failed, cannot be used, or the disk is full
    NotDelivered,  // a message that cannot be sent
    Lost,          // alarms a full queue lost, or what a stop could not keep
    Outbox,        // the outbox: what a stop kept there, a move into it, a recovery
  };
  Kind kind;
  std::string text;  // one line, without the password
};

using WallTime = std::chrono::system_clock::time_point;

struct AlarmEvent {
  std::string id;    // the alarm id
  std::string name;  // the signal name the device gave
  bool raised = false;
  int level = 0;
  boost::posix_time::ptime roundTime;  // local time of the round
  WallTime answered{};                 // the round's last answer; epoch: now
};

// A completed round as the publisher takes it.
struct RoundData {
  const KORVANE_Data_t* record = nullptr;  // the round's record: the values come from it
  // The round's signal document as UTF-8 JSON text; empty when it was not
  // fetched (DocumentDue said no). Published when the policy says it is due.
  std::string document;
  boost::posix_time::ptime roundTime;  // local time of the round
  WallTime answered{};                 // the round's last answer; epoch: now
  bool clockStepped = false;           // the wall clock stepped since the round before
};

struct PublisherCounters {
  bool connected = false;
  uint64_t documents = 0, alarms = 0;  // handed over by the caller
  uint64_t delivered = 0;              // documents and alarms acknowledged
  uint64_t waiting = 0;                // in the queue, not yet handed over
  uint64_t inflight = 0;               // handed over, not yet acknowledged
  uint64_t spilled = 0;                // of `waiting`, in the outbox
  uint64_t outboxMessages = 0;         // rows in the outbox, handed over or not
  uint64_t outboxFileBytes = 0;        // the outbox file and its write-ahead log on disk
  uint64_t memoryMessages = 0;         // the queue's memory part, as its bounds count it
  uint64_t memoryBytes = 0;            // (topics and payloads)
  uint64_t dropped = 0;                // documents dropped by a full queue
  uint64_t alarmsLost = 0;             // alarms neither memory nor the outbox could take
  uint64_t queuedAtStop = 0;           // not delivered when the stop's wait ended
  uint64_t keptAtStop = 0;             // of those, written to the outbox for the next start
  uint64_t lostAtStop = 0;             // of those, not kept
  uint64_t connections = 0;            // logins the broker took
  // Messages lost: the run's end reports them (exit code 5).
  uint64_t lost() const { return alarmsLost + lostAtStop; }
};

class Publisher {
 public:
  // Called on one of the publisher's threads, one call at a time; it must
  // not call back into the publisher.
  using DiagnosticFn = std::function<void(const Diagnostic&)>;

  // Unacknowledged messages at a time.
  static constexpr int kInflight = 20;

  // Checks the settings, reads the password and starts both threads; the
  // first connection attempt runs on the network thread. Nullptr with the
  // reason in `error` when the settings cannot be used. `carried` (what
  // Handover() gave a publisher before this one) is queued first, in its
  // order, with the topics it was made with.
  static std::unique_ptr<Publisher> Start(const Settings& settings, DiagnosticFn diagnostics,
                                          std::string& error,
                                          std::vector<QueuedMessage> carried = {});
  // What Start() checks before it starts anything: the settings, the
  // password file and the CA file.
  static bool Check(const Settings& settings, std::string& error);
  // Stop(), then the threads end.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Thread-safe, never blocks on the network or the disk.
  void DeviceOnline(uint32_t dataId);
  void DeviceOffline(uint32_t dataId);
  // How well the meter answers, beside whether it does; `ts` is the time of
  // the round it comes after (epoch: now).
  void Health(uint32_t dataId, bool degraded, const std::string& reason, WallTime ts = {});
  // Whether the round with this record publishes its document: the caller
  // fetches it only then.
  bool DocumentDue(uint32_t dataId, const KORVANE_Data_t& record) const;
  // A completed round: its document when due, and its values message.
  void Round(uint32_t dataId, RoundData round);
  // `document` is the round's signal document as UTF-8 JSON text; it is
  // published as given, whatever the policy.
  void Document(uint32_t dataId, std::string document, const boost::posix_time::ptime& roundTime);
  void Alarm(uint32_t dataId, const AlarmEvent& alarm);
  // The device's communication figures as one JSON object (the runner's
  // stats event fields), with "ts" added; the caller calls once a minute.
  void Stats(uint32_t dataId, const Json::Value& figures, WallTime ts = {});

  PublisherCounters Counters() const;

  // Delivers what is queued, waiting up to `drainMs` (-1: the settings'
  // drainSeconds) for the broker when it is away; then, when connected,
  // publishes "offline" for every device and for the runner, disconnects
  // and ends the threads. What is still queued then, sent but not
  // acknowledged included, goes to the outbox; what it cannot take is
  // reported lost. Idempotent.
  void Stop(int drainMs = -1);
  // Stop() for a publisher that another one takes over from: what is left
  // in memory, or was sent and not acknowledged, is handed back in order
  // instead of going to the outbox, and the devices' status is left as it
  // is. Rows in the outbox stay there for the next publisher on that file
  // (closed before this returns). Empty once stopped.
  std::vector<QueuedMessage> Handover(int flushMs = 0);

  // The alarm message as published (exposed for the documentation's example
  // and tests).
  static std::string AlarmPayload(uint32_t dataId, const AlarmEvent& alarm);
  static std::string HealthPayload(bool degraded, const std::string& reason, WallTime ts);

 private:
  class Impl;
  explicit Publisher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::mqtt
