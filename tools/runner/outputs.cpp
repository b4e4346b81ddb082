#include "tools/runner/outputs.h"

#include "outputs/http/http_server.h"
#include "signals/json_text.h"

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
      return "spill database failed";
    case mqtt::Diagnostic::Kind::NotDelivered:
      return "not delivered";
  }
  return "?";
}

}  // namespace

std::unique_ptr<Outputs> Outputs::Start(const OutputSettings& settings, std::string& error,
                                        MessageFn messages) {
  std::unique_ptr<Outputs> outputs(new Outputs());
  outputs->messages_ =
      messages ? std::move(messages) : [](const std::string& line) { std::cerr << line << '\n'; };
  if (settings.http) {
    outputs->server_ = std::make_unique<http::HttpServer>(outputs->snapshot_, *settings.http);
    std::string why;
    if (!outputs->server_->Start(why)) {
      error = "--http " + settings.http->address + ":" + std::to_string(settings.http->port) +
              ": cannot serve: " + why;
      return nullptr;
    }
  }
  if (settings.mqtt) {
    std::string why;
    Outputs* self = outputs.get();
    // The publisher calls this on its own threads, one call at a time; the
    // texts it gives never hold the password.
    outputs->publisher_ = mqtt::Publisher::Start(
        *settings.mqtt,
        [self](const mqtt::Diagnostic& d) {
          self->Message(kMqttPrefix + (d.text.empty() ? std::string(KindName(d.kind)) : d.text));
        },
        why);
    if (!outputs->publisher_) {
      error = "--mqtt: " + why;
      if (outputs->server_) outputs->server_->Stop();
      return nullptr;
    }
    outputs->mqttSettings_ = settings.mqtt;
  }
  return outputs;
}

Outputs::~Outputs() { Stop(); }

void Outputs::Message(const std::string& line) const {
  std::lock_guard<std::mutex> lock(messageMutex_);
  messages_(line);
}

std::vector<std::string> Outputs::Describe() const {
  std::vector<std::string> lines;
  if (mqttSettings_) lines.push_back(kMqttPrefix + mqttSettings_->Describe());
  if (server_) lines.push_back(kHttpPrefix + server_->Url());
  return lines;
}

std::string Outputs::HttpUrl() const { return server_ ? server_->Url() : ""; }

void Outputs::LinesKnown(const std::vector<http::LineInfo>& lines,
                         const std::vector<OutputDevice>& devices) {
  snapshot_.SetLines(lines);
  for (const OutputDevice& device : devices) {
    Change(device.dataId, [&device](http::DeviceState& state) {
      state.slave = device.slave;
      state.line = device.line;
    });
  }
}

bool Outputs::DocumentWanted() const {
  return publisher_ != nullptr || (server_ && snapshot_.DocumentWanted(kDocumentWindow));
}

void Outputs::Change(uint32_t dataId, const std::function<void(http::DeviceState&)>& change) {
  http::DeviceState copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    http::DeviceState& state = devices_[dataId];
    state.dataId = dataId;
    change(state);
    if (!server_) return;
    copy = state;
  }
  snapshot_.Update(std::move(copy));
}

void Outputs::Publish(uint32_t dataId, std::string_view text,
                      const boost::posix_time::ptime& roundTime, const DeviceFigures& figures) {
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
    // The snapshot keeps the text without its line feed.
    copy.document.assign(text.data(), text.size() - (!text.empty() && text.back() == '\n'));
    snapshot_.Update(std::move(copy));
  } else {
    Change(dataId, [&figures](http::DeviceState& state) { state.figures = figures; });
  }
  if (publisher_) {
    std::string payload(text);
    if (!payload.empty() && payload.back() == '\n') payload.pop_back();
    publisher_->Document(dataId, std::move(payload), roundTime);
  }
}

void Outputs::DeviceRoundCompleted(uint32_t dataId, const Json::Value& document,
                                   const boost::posix_time::ptime& roundTime,
                                   const DeviceFigures& figures) {
  if (!publisher_ && !server_) return;
  // One writer per line thread: its buffer is kept between rounds.
  thread_local JsonTextWriter writer;
  Publish(dataId, writer.Write(document, JsonForm::kUtf8), roundTime, figures);
}

void Outputs::DeviceRoundCompleted(uint32_t dataId, std::string_view document801,
                                   const boost::posix_time::ptime& roundTime,
                                   const DeviceFigures& figures) {
  if (!publisher_ && !server_) return;
  if (!publisher_) {
    // The page takes the text as code 801 gives it and parses it on its own
    // threads when a request needs it: nothing to convert on the line's.
    Publish(dataId, document801, roundTime, figures);
    return;
  }
  Json::Value document;
  std::string errors;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(document801.data(), document801.data() + document801.size(), &document,
                     &errors) ||
      !document.isObject()) {
    Message("korvane-host: outputs: device " + std::to_string(dataId) +
            ": the round's document is not a JSON object, not published");
    DeviceRoundFailed(dataId, figures);
    return;
  }
  DeviceRoundCompleted(dataId, document, roundTime, figures);
}

void Outputs::DeviceRoundFailed(uint32_t dataId, const DeviceFigures& figures) {
  if (!server_) return;
  Change(dataId, [&figures](http::DeviceState& state) { state.figures = figures; });
}

void Outputs::LineFigures(size_t line, const host::RtuCounters& figures) {
  if (server_) snapshot_.UpdateLine(line, figures);
}

void Outputs::Alarm(uint32_t dataId, const std::string& id, const std::string& name, bool raised,
                    int level, const boost::posix_time::ptime& roundTime) {
  if (!publisher_) return;
  mqtt::AlarmEvent alarm;
  alarm.id = id;
  alarm.name = name;
  alarm.raised = raised;
  alarm.level = level;
  alarm.roundTime = roundTime;
  publisher_->Alarm(dataId, alarm);
}

void Outputs::Online(uint32_t dataId) {
  if (publisher_) publisher_->DeviceOnline(dataId);
  Change(dataId, [](http::DeviceState& state) { state.online = http::OnlineState::Online; });
}

void Outputs::Offline(uint32_t dataId) {
  if (publisher_) publisher_->DeviceOffline(dataId);
  Change(dataId, [](http::DeviceState& state) { state.online = http::OnlineState::Offline; });
}

void Outputs::StatsMinute(uint32_t dataId, const Json::Value& figures) {
  if (publisher_) publisher_->Stats(dataId, figures);
}

void Outputs::Stop(int flushMs) {
  if (server_) server_->Stop();
  if (publisher_) publisher_->Stop(flushMs);
}

}  // namespace korvane::runner
