// The polling round's own cost: fifteen responses copied into the record.
#include "acquisition/register_map.h"
#include "bench/bench_support.h"
#include "plugin/korvane.h"

#include <benchmark/benchmark.h>

namespace {

// Delivers the fifteen responses of a round straight from a register image,
// without a transport, so only the device's work is measured. Mode 2 keeps
// the completion to publication, batch and history.
void BM_ProcessPayloadFullRound(benchmark::State& state) {
  KORVANE device;
  device.b_mode_ = 2;
  uint16_t image[1400] = {};
  for (uint16_t i = 0; i < 1400; ++i) image[i] = static_cast<uint16_t>(i * 31);
  korvane::bench::QuietStdout quiet;
  for (auto _ : state) {
    device.RefreshStatus();
    while (auto request = device.TakePendingRequest()) {
      std::copy(image + request->start, image + request->start + request->count, device.payload);
      device.process_payload(device.payload, static_cast<unsigned int>(request->count));
    }
    benchmark::DoNotOptimize(device.record);
  }
  state.counters["rounds/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ProcessPayloadFullRound);

}  // namespace
