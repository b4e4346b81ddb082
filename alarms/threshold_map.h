// Threshold rules with hysteresis over the signal document, and the
// analogue re-report decision.
#pragma once

#include "config/rule_tables.h"
#include "host/framework.h"

#include <json/json.h>

#include <string>

namespace korvane {

// Evaluates one threshold table against the document and reports every rule
// whose signal is numeric. The caller holds the document lock.
void CheckSignalThresholdMap(SMDVDevice& host, const Json::Value& doc, ThresholdTable& table,
                             bool upper);

// Reports `value` under `reportId` when it left its band or its period has
// passed; a missing setting is copied from `templateId`. 1 when reported.
int CheckAOReport(SMDVDevice& host, const std::string& templateId, const std::string& reportId,
                  float value);

}  // namespace korvane
