#include "tools/runner/device_timing.h"

#include <type_traits>
#include <utility>

namespace korvane::runner {

namespace {

// TEMPORARY, until the transport has its per-device timing,
// RtuTransport::SetDeviceTiming(int responseTimeoutMs, int pauseMs): without
// it this changes nothing and every device goes by its line's timeout and
// pause. Once the transport has it, this shim goes and UseDeviceTiming
// calls transport.SetDeviceTiming(...) itself.
template <class T, class = void>
struct HasDeviceTiming : std::false_type {};
template <class T>
struct HasDeviceTiming<T, std::void_t<decltype(std::declval<T&>().SetDeviceTiming(0, 0))>>
    : std::true_type {};

template <class T>
void SetDeviceTiming([[maybe_unused]] T& transport, [[maybe_unused]] int responseTimeoutMs,
                     [[maybe_unused]] int pauseMs) {
  if constexpr (HasDeviceTiming<T>::value) transport.SetDeviceTiming(responseTimeoutMs, pauseMs);
}

}  // namespace

void UseDeviceTiming(host::RtuTransport& transport, const site::DeviceTiming& timing) {
  // A pause of -1 is the line speed's 3.5 characters, as in RtuSettings.
  SetDeviceTiming(transport, timing.timeoutMs, timing.pauseMs);
}

}  // namespace korvane::runner
