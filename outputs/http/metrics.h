// The Prometheus text exposition (format 0.0.4) of the site, named and
// typed by Prometheus's conventions: base units (energies in joules and
// var-seconds, counted as counters), ratios from 0 to 1, a family per
// quantity whose sum over its labels means something (the total power is
// a metric of its own beside the phases').
//
// Every sample carries `site`. A device's carry `line` (the line's index),
// `port` and `data_id`: its communication counters (host::kDeviceFigures),
// online state and health, round time and main electrical values. A line's
// own counters (host::kLineFigures) carry `line` and `port`. The site's
// clock state and, with MQTT on, the publisher's figures carry `site` alone.
#pragma once

#include "outputs/http/site_snapshot.h"

#include <string>

namespace korvane::http {

std::string RenderMetrics(const SiteSnapshot& snapshot, const std::string& site);

}  // namespace korvane::http
