// RoundDone of one device in each operator mode with realistic rule tables:
// publication, alarm bits, document build, the mode's rules, batch, history.
#include "bench/bench_support.h"
#include "bench/workload.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void RunRounds(benchmark::State& state, int32_t mode) {
  korvane::bench::QuietStdout quiet;
  korvane::bench::RoundWorkload workload(mode);
  for (auto _ : state) workload.Round();
}

// Mode 1: all 53 alarm bits configured, ten AI channels with report
// settings (band, percentage and a one-minute period).
void BM_RoundDoneMode1(benchmark::State& state) { RunRounds(state, 1); }
BENCHMARK(BM_RoundDoneMode1);

// Mode 3: fifty comparison rules.
void BM_RoundDoneMode3(benchmark::State& state) { RunRounds(state, 3); }
BENCHMARK(BM_RoundDoneMode3);

// Mode 5: twenty rules in each of the four threshold tables.
void BM_RoundDoneMode5(benchmark::State& state) { RunRounds(state, 5); }
BENCHMARK(BM_RoundDoneMode5);

// Mode 2, no rules of its own: what a round costs without the evaluation.
void BM_RoundDoneMode2(benchmark::State& state) { RunRounds(state, 2); }
BENCHMARK(BM_RoundDoneMode2);

// A round, then code 801 as a host would fetch the new document: the rebuild
// and the FastWriter text (BM_SignalDocumentText801 is 801 again without a
// new round).
void BM_RoundDoneThen801(benchmark::State& state) {
  korvane::bench::QuietStdout quiet;
  korvane::bench::RoundWorkload workload(1);
  std::vector<char> out(64 * 1024);
  for (auto _ : state) {
    workload.Round();
    int returned = 0;
    workload.device().DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()),
                                      returned);
    benchmark::DoNotOptimize(returned);
  }
}
BENCHMARK(BM_RoundDoneThen801);

}  // namespace
