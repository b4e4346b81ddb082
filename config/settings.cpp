#include "config/settings.h"

namespace korvane {

void ApplySettings(SMDVDevice&, RuleTables, const Json::Value&) {}

void ReadThresholdRule(const Json::Value&, const std::string&, const std::string&, const char*,
                       const char*, const char*, const char*, ThresholdTable&) {}

}  // namespace korvane
