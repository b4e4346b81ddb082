// The Prometheus text exposition (format 0.0.4) of the site: per device the
// communication counters (host::kDeviceFigures), the online state, the round
// time and the main electrical values, each sample labelled with data_id and
// line; per line its own counters (host::kLineFigures), labelled with line.
#pragma once

#include "outputs/http/site_snapshot.h"

#include <string>

namespace korvane::http {

std::string RenderMetrics(const SiteSnapshot& snapshot);

}  // namespace korvane::http
