#include "alarms/threshold_map.h"

#include "alarms/value_text.h"

#include <cstdint>
#include <ctime>

namespace korvane {
namespace {

constexpr char kCurrentValue[] = "当前值";
constexpr char kAboveThreshold[] = "高于阈值:";
constexpr char kBelowThreshold[] = "低于阈值:";

// Both limits are inclusive; a NaN compares false and so moves nothing.
bool NextActive(const ThresholdRule& rule, float v, bool upper) {
  if (!rule.active) return upper ? rule.threshold <= v : rule.threshold >= v;
  const bool recovered = upper ? rule.recoverValue >= v : rule.recoverValue <= v;
  return !recovered;
}

// Whether more than the period has passed since the last report. The
// elapsed time is exact in whole seconds (a float32 epoch is only good to
// 128 s); the period keeps any fraction of a second, so "elapsed > period"
// is the exact comparison, and a NaN period is never due.
bool PeriodElapsed(const SMDVDevice::BAOSetting& s, std::time_t now) {
  const int64_t elapsed = static_cast<int64_t>(now) - static_cast<int64_t>(s.lastReportTime);
  const double period = static_cast<double>(s.periodMinutes) * 60.0;
  return static_cast<double>(elapsed) > period;
}

bool ReportDue(const SMDVDevice::BAOSetting& s, float value, std::time_t now) {
  const float last = s.lastReportValue;
  if (s.bandEnabled && (value > last + s.band || value < last - s.band)) return true;
  if (s.percentEnabled) {
    // From the signed last value, in float32.
    const float above = last * (s.percent + 100.0f) / 100.0f;
    const float below = last * (100.0f - s.percent) / 100.0f;
    if (value > above || value < below) return true;
  }
  return s.periodEnabled && PeriodElapsed(s, now);
}

}  // namespace

void CheckSignalThresholdMap(SMDVDevice& host, const Json::Value& doc, ThresholdTable& table,
                             bool upper) {
  if (table.empty() || !doc.isObject()) return;
  std::string message, valueText;
  for (auto& [signal, rule] : table) {
    const Json::Value* member = doc.find(signal.data(), signal.data() + signal.size());
    if (member == nullptr || !member->isNumeric()) continue;
    const float v = member->asFloat();
    rule.active = NextActive(rule, v, upper);
    // The texts boost::lexical_cast gives, without its stream.
    valueText.clear();
    AppendLexicalText(valueText, v);
    message.clear();
    if (rule.active) {
      message += kCurrentValue;
      message += valueText;
      message += upper ? kAboveThreshold : kBelowThreshold;
      AppendLexicalText(message, rule.threshold);
    }
    host.CheckThresholdBool(rule.level, signal, rule.alarmId, valueText, message, rule.active, 1);
  }
}

int CheckAOReport(SMDVDevice& host, const std::string& templateId, const std::string& reportId,
                  float value) {
  auto& settings = host.aoSettings;
  auto it = settings.find(reportId);
  if (it == settings.end()) {
    const auto source = settings.find(templateId);
    if (source == settings.end()) return 0;
    // The new entry keeps its own history from here on; the template is
    // never written.
    it = settings.emplace(reportId, source->second).first;
  }
  SMDVDevice::BAOSetting& s = it->second;
  const std::time_t now = host.EpochSeconds();
  if (!ReportDue(s, value, now)) return 0;
  s.lastReportValue = value;
  s.lastReportTime = static_cast<uint32_t>(now);
  host.CheckAOReport(reportId, value);
  return 1;
}

}  // namespace korvane
