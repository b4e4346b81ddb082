// A device's own answer timeout and pause on its line: the line loop puts
// the transport on them before the device's exchanges whenever the line
// turns to another device. The settle time stays the line's.
#pragma once

#include "host/rtu_transport.h"
#include "tools/runner/site_file.h"

namespace korvane::runner {

void UseDeviceTiming(host::RtuTransport& transport, const site::DeviceTiming& timing);

}  // namespace korvane::runner
