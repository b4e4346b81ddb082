// The line loop's calls into a device outside its rounds: the saved record
// handed back before the first round, the document of --dump, and the
// register write of --write. Each goes through the line's control queue,
// as the controller's own calls would, between two exchanges.
#include "tools/common/document.h"
#include "tools/runner/line_loop.h"

#include <cstring>
#include <optional>
#include <sstream>

namespace korvane::runner {

namespace {

constexpr int kCodeWriteRegister = 206;
// Any code the device does not handle itself: it puts the status of the last
// register write into the output and passes the call on to the host.
constexpr int kCodeWriteStatus = 0;

// The alarms the reloaded record holds: active in the controller now, but
// raised before the restart, so they are said once as restored instead of
// raised (DeviceEvents keeps them from the alarm reporting). They clear, and
// are raised again after that, as any other.
void ReportRestoredAlarms(Console& console, const Line& line, uint32_t dataId,
                          const std::string& saved) {
  Json::Value alarms(Json::arrayValue);
  std::string listed;
  for (const auto& [id, alarm] : line.controller->Alarms(dataId)) {
    if (!alarm.active) continue;
    Json::Value a(Json::objectValue);
    a["id"] = id;
    a["name"] = alarm.name;
    alarms.append(a);
    listed += (listed.empty() ? "" : ", ") + id + " " + alarm.name;
  }
  if (alarms.empty()) return;
  Json::Value f = DeviceFields(line.index, dataId);
  f["saved"] = saved;
  f["alarms"] = alarms;
  console.Emit("alarms_restored", f);
  console.Say("[cache] " + Count(alarms.size(), "alarm") + " restored from the record of device " +
                  std::to_string(dataId) + " saved " + saved + ": " + listed,
              true);
}

}  // namespace

// The document and the alarms are there before the first round.
void LineLoop::ReloadFromHistory(Line& line, Device& d, HistoryWriter& history) {
  const uint32_t dataId = d.entry.dataId;
  std::optional<host::HistoryEntry> last;
  if (!history.Last(dataId, last)) return;
  if (!last) {
    console_.Say(
        "[cache] no saved record of device " + std::to_string(dataId) + " in " + history.path(),
        true);
    return;
  }
  bool taken = false;
  d.reloading = true;
  line.controls.Post([&] {
    Guarded(d, "LoadFromCache", [&] {
      taken = d.modbus->LoadFromCache(last->record.data(), static_cast<int>(last->record.size()));
    });
  });
  line.controls.RunAll();
  d.reloading = false;

  Json::Value f = DeviceFields(line.index, dataId);
  f["id"] = static_cast<Json::Int64>(last->id);
  f["saved"] = last->saved;
  f["bytes"] = static_cast<Json::UInt64>(last->record.size());
  f["taken"] = taken;
  console_.Emit("cache_reload", f);
  std::ostringstream text;
  if (taken)
    text << "[cache] reloaded the record of device " << dataId << " saved " << last->saved;
  else
    text << "[cache] device " << dataId << " refused its record saved " << last->saved << " ("
         << last->record.size() << " bytes)";
  console_.Say(text.str(), true);
  if (taken) ReportRestoredAlarms(console_, line, dataId, last->saved);
  if (taken && options_.dump) DumpDocument(line, d);
}

void LineLoop::DumpDocument(Line& line, Device& d) {
  std::optional<std::string> document;
  std::string why = "the device threw";
  line.controls.Post([&] {
    Guarded(d, "DeviceIoControl 801", [&] { document = cli::FetchDocument(*d.modbus, why); });
  });
  line.controls.RunAll();
  if (!document) {
    console_.Say("korvane-host: device " + std::to_string(d.entry.dataId) +
                     ": no signal document (" + why + ")",
                 false);
    return;
  }
  console_.WriteDocument(line.index, d.entry.dataId, *document);
}

void LineLoop::WriteRegister(Line& line, Device& d) {
  d.writeDone = true;
  const RegisterWrite w = *options_.write;
  d.roundFailure.clear();
  const uint16_t input[2] = {w.address, w.value};
  int returned = 0;
  line.controls.Post([&] {
    Guarded(d, "DeviceIoControl 206", [&] {
      d.modbus->DeviceIoControl(kCodeWriteRegister, input, sizeof input, nullptr, 0, returned);
    });
  });
  // The control runs first, then the write request it issued, like any exchange.
  do {
    if (!Exchange(line, d)) break;
  } while (d.modbus->PendingRequest());
  const int32_t status = WriteStatus(line, d);
  d.writeConfirmed = status == 1;
  ReportWrite(line, d, status);
}

// The outcome of the last write, as the device reports it on its default
// path; -1 when it says nothing.
int32_t LineLoop::WriteStatus(Line& line, Device& d) {
  unsigned char status[4];
  const int32_t unknown = -1;
  std::memcpy(status, &unknown, sizeof status);
  int returned = 0;
  line.controls.Post([&] {
    Guarded(d, "DeviceIoControl", [&] {
      d.modbus->DeviceIoControl(kCodeWriteStatus, nullptr, 0, status, sizeof status, returned);
    });
  });
  line.controls.RunAll();
  int32_t value = -1;
  if (returned >= 4) std::memcpy(&value, status, sizeof value);
  return value;
}

void LineLoop::ReportWrite(Line& line, const Device& d, int32_t value) {
  const RegisterWrite& w = *options_.write;
  Json::Value f = DeviceFields(line.index, d.entry.dataId);
  f["register"] = w.address;
  f["value"] = w.value;
  f["status"] = value;
  console_.Emit("write", f);
  std::ostringstream text;
  text << "[write] ";
  if (console_.several()) text << "device " << d.entry.dataId << " ";
  text << "register " << w.address << " = " << w.value << ": ";
  if (value == 1)
    text << "confirmed";
  else if (value == 3)
    text << "not confirmed (status 3: the meter's answer did not echo the write)";
  else
    text << "not confirmed (status " << value << "): "
         << (d.roundFailure.empty() ? std::string("no confirmation from the device")
                                    : d.roundFailure);
  console_.Say(text.str(), true);
}

}  // namespace korvane::runner
