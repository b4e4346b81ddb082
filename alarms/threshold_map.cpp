#include "alarms/threshold_map.h"

namespace korvane {

void CheckSignalThresholdMap(SMDVDevice&, const Json::Value&, ThresholdTable&, bool) {}

int CheckAOReport(SMDVDevice&, const std::string&, const std::string&, float) { return 0; }

}  // namespace korvane
