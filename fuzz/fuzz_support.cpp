/*
 * Turns raw fuzz bytes into numbers, threshold rules and document changes, and sets up the device
 * they act on. One Input cursor passes from decoder to decoder, so the bytes one takes shift what
 * the next reads, and single values read past the end are zero. A device gets its frozen time
 * before Init; rules and rounds come after that.
 */
#include "fuzz/fuzz_support.h"

#include "signals/signal_document.h"
#include "signals/signal_table.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

namespace korvane::fuzz {

uint8_t Input::U8() {
  if (n_ == 0) return 0;
  --n_;
  return *p_++;
}

uint16_t Input::U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }

uint32_t Input::U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }

float Input::F32() {
  const uint32_t bits = U32();
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Hands out a pointer into the fuzz input itself, not a copy, so it must not outlive that buffer.
// Asking for 200 bytes with 3 left returns 3.
size_t Input::Take(size_t n, const uint8_t** out) {
  n = std::min(n, n_);
  *out = p_;
  p_ += n;
  n_ -= n;
  return n;
}

FuzzDevice::FuzzDevice()
    : controller(std::make_shared<NullController>()),
      driver(meter),
      device(std::make_unique<KORVANE>()) {
  // The epoch value is 07:04:09 of the same date in UTC, so the two readings agree as if local
  // time were UTC.
  controller->clock.Set(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                                 boost::posix_time::time_duration(7, 4, 9)),
                        1709622249);
  device->Init(controller, 1203, Json::Value(Json::objectValue));
}

void FuzzDevice::RunRound() {
  controller->clock.Advance(1);
  device->RefreshStatus();
  driver.Run(*device);
}

void AddRules(KORVANE& d, Input& in, size_t count) {
  static const DocumentBinding binding;
  static const char* const kWords[] = {"upper", "lower", "equal", "notequal", "above"};
  for (size_t i = 0; i < count; ++i) {
    const size_t index = in.U16() % (kDocumentSignals + 2);
    const uint8_t flags = in.U8();
    const int level = static_cast<int8_t>(in.U8());
    const float threshold = in.F32();
    const float other = in.F32();
    const std::string signal = index < kDocumentSignals    ? std::string(binding.SignalName(index))
                               : index == kDocumentSignals ? std::string(kAlertArrayName)
                                                           : std::string("absent");
    // At least nine characters unless flag 0x40 asks for a short one.
    const std::string alarmId = (flags & 0x40) ? "AL04" : "AL0403" + std::to_string(100 + i % 900);
    d.aiChannels[signal] = {alarmId, signal};
    // The rule number in the key keeps rules on one signal apart: with flags 1, the first rule on
    // signal S stores AL0403100,lower under S_0.
    d.signalAlarmIds[signal + "_" + std::to_string(i)] =
        alarmId + "," + kWords[flags % (sizeof kWords / sizeof kWords[0])];
    // Mode 1 reports the meter's alarm bits under the ids of their names.
    if (flags & 0x80) d.signalAlarmIds[signal] = alarmId;
    d.alarmLevels[alarmId] = level;
    d.alarmValues[alarmId] = threshold;
    d.alarmTexts[alarmId] = signal;
    d.alarmNames[alarmId] = alarmId;

    // The analogue re-report's settings under the derived id the mode-1
    // evaluation uses as template.
    if (alarmId.size() >= 9) {
      // For i = 0, AL0403100 becomes AL0603101. The length test above guarantees position 8. Ids
      // that differ in the last digit alone share one setting, and the later rule wins.
      std::string derived = alarmId;
      derived[3] = '6';
      derived[8] = '1';
      SMDVDevice::BAOSetting& s = d.aoSettings[derived];
      s.bandEnabled = flags & 0x08;
      s.band = other;
      s.percentEnabled = flags & 0x10;
      s.percent = threshold;
      s.periodEnabled = flags & 0x20;
      s.periodMinutes = static_cast<float>(level);
      s.lastReportValue = other;
    }

    // Bits 3 and 4 of flags pick the table, the same bits that switch the band and percent
    // settings above: 0x18 gives index 3, low2Thresholds.
    ThresholdTable* tables[] = {&d.upThresholds, &d.up2Thresholds, &d.lowThresholds,
                                &d.low2Thresholds};
    (*tables[(flags >> 3) % 4])[signal] =
        ThresholdRule{alarmId + "001", threshold, other, (flags & 0x04) != 0, level};
  }
}

void MutateDocument(Json::Value& doc, uint8_t how, uint16_t which) {
  static const DocumentBinding binding;
  const std::string name(binding.SignalName(which % kDocumentSignals));
  // Stores of a value of every kind into the signal or its "AlertArray"
  // entry, as a holder may make them.
  const Json::Value stored[] = {
      Json::Value(),
      Json::Value(true),
      Json::Value(Json::Int64{1} << 40),
      Json::Value(std::numeric_limits<Json::Int64>::min()),
      Json::Value(Json::UInt{3000000000u}),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value(-2.5),
      Json::Value(std::numeric_limits<double>::quiet_NaN()),
      Json::Value("告警"),
      Json::Value(Json::arrayValue),
  };
  constexpr unsigned kChanges = 10;
  constexpr unsigned kStores = static_cast<unsigned>(std::size(stored));
  // With ten stored values there are 30 picks: 0 to 9 change the structure, 10 to 19 store into
  // the signal, 20 to 29 into its alert entry. how = 47 gives 17, so stored[7], the NaN, goes into
  // the signal.
  const unsigned pick = how % (kChanges + 2 * kStores);
  if (pick >= kChanges) {
    const unsigned store = pick - kChanges;
    // Indexing a string or an array by member name is an error in JsonCpp, and an earlier change
    // may have left doc as either.
    if (!doc.isObject()) return;
    if (store < kStores) {
      doc[name] = stored[store];
    } else if (doc[kAlertArrayName].isObject()) {
      doc[kAlertArrayName][name] = stored[store - kStores];
    }
    return;
  }
  switch (pick) {
    case 0:
      doc = Json::Value(Json::arrayValue);
      break;
    case 1:
      doc.clear();
      break;
    case 2:
      if (doc.isObject()) doc.removeMember(name);
      break;
    case 3:
      if (doc.isObject()) doc[name] = "text";
      break;
    case 4:
      if (doc.isObject()) doc[name] = Json::Value(Json::objectValue);
      break;
    case 5:
      if (doc.isObject()) doc[kAlertArrayName] = 5;
      break;
    case 6:
      if (doc.isObject() && doc[kAlertArrayName].isObject())
        doc[kAlertArrayName].removeMember(name);
      break;
    case 7:
      if (doc.isObject()) doc[name + "~"] = 1;
      break;
    case 8:
      if (doc.isObject()) doc[""] = Json::Value(Json::arrayValue);
      break;
    case 9:
      doc = Json::Value("replaced");
      break;
  }
}

// The CRC is computed before the first push_back, over address and data alone, then goes out low
// byte first as RTU asks: 0x1234 is sent as 0x34, 0x12.
void AppendCrc(std::vector<unsigned char>& frame) {
  const uint16_t crc = ModbusCrc16(frame.data(), frame.size());
  frame.push_back(static_cast<unsigned char>(crc & 0xFF));
  frame.push_back(static_cast<unsigned char>(crc >> 8));
}

}  // namespace korvane::fuzz
