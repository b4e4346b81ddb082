/*
 * Appends a copy of each recorded call's arguments to one list of variants, which keeps the order
 * across different kinds of call. The return values of the batch check and the I/O control come
 * from settable fields, and the time from a settable clock. A device's ruleResults change only in
 * the two threshold checks, and only while addRuleResults is set.
 */
#include "host/recording_controller.h"

#include <algorithm>

namespace host {

int RecordingController::SendSP(SMDVDevice&, int type, const unsigned char* data,
                                unsigned int length, bool flag) {
  // The bytes are copied, so the record outlives the caller's buffer.
  calls.push_back(SendSPCall{type, std::vector<uint8_t>(data, data + length), flag});
  return 0;
}

int RecordingController::SaveDeviceHistory(SMDVDevice&, const unsigned char* data,
                                           unsigned int length) {
  calls.push_back(HistoryCall{std::vector<uint8_t>(data, data + length)});
  return 0;
}

void RecordingController::CheckThreshold(SMDVDevice& device, const std::string& alarmId,
                                         const std::string& name, float value, int level) {
  calls.push_back(ThresholdCall{alarmId, name, value, level});
  // The value is stored as text with six decimals, 1.5 as "1.500000", and the last field is false
  // as this check has no state.
  if (addRuleResults)
    device.ruleResults.push_back(rule_value{alarmId, name, std::to_string(value), level, false});
}

void RecordingController::CheckThresholdBool(SMDVDevice& device, int level,
                                             const std::string& source, const std::string& alarmId,
                                             const std::string& text, const std::string& message,
                                             bool state, unsigned short sequence) {
  calls.push_back(ThresholdBoolCall{level, source, alarmId, text, message, state, sequence});
  // Here the message stands where the other check puts the number, and the state is passed on.
  if (addRuleResults)
    device.ruleResults.push_back(rule_value{alarmId, text, message, level, state});
}

void RecordingController::CheckAOReport(SMDVDevice&, const std::string& id, float value) {
  calls.push_back(AOReportCall{id, value});
}

bool RecordingController::DoBatchCheckThreshold(SMDVDevice&, std::vector<rule_value>& results) {
  // Keeps only how many results there were and the answer given; the results themselves stay
  // unchanged.
  calls.push_back(BatchCall{results.size(), batchResult});
  return batchResult;
}

int RecordingController::DeviceIoControl(SMDVDevice&, int code, const void* in, int inSize,
                                         void* out, int outSize, int&) {
  // outSize is kept as passed, even when no output bytes are copied.
  IoControlCall c{code, {}, outSize, {}};
  if (in != nullptr && inSize > 0) {
    const auto* p = static_cast<const uint8_t*>(in);
    c.input.assign(p, p + inSize);
  }
  if (out != nullptr && outSize > 0) {
    const auto* p = static_cast<const uint8_t*>(out);
    // Records what the caller's buffer holds on entry, at most 16 bytes: outSize 64 copies 16,
    // outSize 4 copies 4. Nothing is written to the buffer or to the returned size.
    c.outputAtCall.assign(p, p + std::min(outSize, 16));
  }
  calls.push_back(std::move(c));
  return ioControlResult;
}

// The device is ignored: all devices of this controller share one clock.
boost::posix_time::ptime RecordingController::LocalTime(const SMDVDevice&) const {
  return clock.LocalTime();
}

std::time_t RecordingController::EpochSeconds(const SMDVDevice&) const {
  return clock.EpochSeconds();
}

}  // namespace host
