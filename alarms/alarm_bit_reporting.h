// The meter's own alarm bits, reported every round in mode 1 under the alarm
// ids that the rule file gives their signal names.
#pragma once

#include "acquisition/record.h"
#include "config/rule_tables.h"
#include "host/framework.h"

namespace korvane {

// Reports every alarm bit whose signal name has a non-empty alarm id in
// `signalAlarmIds` through the host's boolean threshold check, in table
// order, numbering the reports from host.reportSeq on.
void ReportAlarmBits(SMDVDevice& host, const KORVANE_Data_t& record, const TextMap& signalAlarmIds);

}  // namespace korvane
