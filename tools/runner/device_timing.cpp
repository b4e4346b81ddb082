#include "tools/runner/device_timing.h"

namespace korvane::runner {

void UseDeviceTiming(host::RtuTransport& transport, const site::DeviceTiming& timing) {
  // A pause of -1 is the line speed's 3.5 characters, as in RtuSettings.
  transport.SetDeviceTiming(timing.timeoutMs, timing.pauseMs);
}

}  // namespace korvane::runner
