// The signal document on a realistic record: the first build, a rebuild
// after a new round, and the document as text (code 801).
#include "acquisition/record.h"
#include "bench/bench_support.h"
#include "plugin/korvane.h"
#include "signals/signal_document.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void PutWord(KORVANE_Data_t& r, size_t offset, uint16_t v) {
  std::memcpy(korvane::RecordBytes(r) + offset, &v, sizeof v);
}
void PutPair(KORVANE_Data_t& r, size_t offset, uint32_t v) {
  PutWord(r, offset, static_cast<uint16_t>(v >> 16));
  PutWord(r, offset + 2, static_cast<uint16_t>(v & 0xFFFF));
}
void PutFloat(KORVANE_Data_t& r, size_t offset, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  PutPair(r, offset, bits);
}

// A loaded three-phase line with a little harmonic content, two alarms and
// one slave out of contact; `jitter` moves the measured values a little, as
// the next round would.
KORVANE_Data_t RealisticRecord(int jitter) {
  KORVANE_Data_t r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  const float j = 0.01f * static_cast<float>(jitter);
  const float basic[26] = {230.1f + j, 229.8f, 231.0f, 398.6f, 399.2f, 400.1f, 50.01f,
                           12.3f + j,  11.9f,  12.8f,  2.79f,  2.70f,  2.92f,  8.41f,
                           0.52f,      0.49f,  0.55f,  1.56f,  2.84f,  2.74f,  2.96f,
                           8.55f,      0.983f, 0.985f, 0.981f, 0.983f};
  for (size_t k = 0; k < 26; ++k)
    PutFloat(r, offsetof(KORVANE_Data_t, inlineBasic) + 4 * k, basic[k]);
  for (size_t k = 0; k < 8; ++k)
    PutPair(r, offsetof(KORVANE_Data_t, inlineEnergy) + 4 * k,
            static_cast<uint32_t>(12345678 + 1000 * k + static_cast<uint32_t>(jitter)));
  const float supplement[8] = {1.2f, 0.03f, 0.8f, 0.6f, 3.4f, 61.0f, 59.5f, 64.2f};
  for (size_t k = 0; k < 8; ++k)
    PutFloat(r, offsetof(KORVANE_Data_t, inlineSupplement) + 4 * k, supplement[k]);
  PutWord(r, offsetof(KORVANE_Data_t, cabinetTemperature), 27);
  PutWord(r, offsetof(KORVANE_Data_t, cabinetHumidity), 46);
  PutWord(r, offsetof(KORVANE_Data_t, meterAlarmLow), 0x0040);   // phase C overvoltage
  PutWord(r, offsetof(KORVANE_Data_t, meterAlarmHigh), 0x0100);  // voltage unbalance
  PutWord(r, offsetof(KORVANE_Data_t, moduleIo), 0x0305);
  for (size_t i = 0; i < 6; ++i)
    PutWord(r, offsetof(KORVANE_Data_t, thd) + 2 * i, static_cast<uint16_t>(180 + 40 * i));
  for (size_t i = 0; i < 6 * 62; ++i)
    PutWord(r, offsetof(KORVANE_Data_t, voltageHarmonicsA) + 2 * i,
            static_cast<uint16_t>((i * 37 + static_cast<size_t>(jitter)) % 300));
  for (size_t i = 0; i < 24; ++i) {
    PutWord(r, offsetof(KORVANE_Data_t, fundamentalPower) + 2 * i,
            static_cast<uint16_t>(2700 + 13 * i));
    PutWord(r, offsetof(KORVANE_Data_t, harmonicPower) + 2 * i, static_cast<uint16_t>(20 + i));
  }
  PutWord(r, offsetof(KORVANE_Data_t, slaveCommLow), 0x0004);
  korvane::SetRecordRoundTime(r, RecordTime{2024, 3, 5, 7, 4, static_cast<uint8_t>(jitter % 60)});
  return r;
}

boost::posix_time::ptime RoundTime(long second) {
  return boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                  boost::posix_time::seconds(7 * 3600 + 4 * 60 + second));
}

// The measured operations, kept out of line so that callgrind counts each
// apart from its set-up (bench/signal_document_instructions.sh).
__attribute__((noinline)) void MeasuredFirstBuild(KORVANE& device) { device.GenJsonData(); }
__attribute__((noinline)) void MeasuredRebuild(KORVANE& device,
                                               const boost::posix_time::ptime& roundTime) {
  device.lastRoundTime = roundTime;
  device.GenJsonData();
}
__attribute__((noinline)) int MeasuredDocumentText(KORVANE& device, std::vector<char>& out,
                                                   int& returned) {
  return device.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()),
                                returned);
}
__attribute__((noinline)) void MeasuredNameLayout() {
  const korvane::DocumentBinding binding(korvane::kLinePrefix, korvane::kLineSide);
  benchmark::DoNotOptimize(&binding);
}

// A device's first build. The names of the meter's line are formatted once
// per process, by the first device; BM_SignalNameLayout is that cost.
void BM_SignalDocumentFirstBuild(benchmark::State& state) {
  const KORVANE_Data_t record = RealisticRecord(0);
  {
    KORVANE first;
    first.lastRoundTime = RoundTime(9);
    first.GenJsonData();
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto device = std::make_unique<KORVANE>();
    std::memcpy(static_cast<void*>(&device->record), &record, sizeof record);
    device->lastRoundTime = RoundTime(9);
    state.ResumeTiming();
    MeasuredFirstBuild(*device);
    state.PauseTiming();
    device.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SignalDocumentFirstBuild);

void BM_SignalNameLayout(benchmark::State& state) {
  for (auto _ : state) MeasuredNameLayout();
}
BENCHMARK(BM_SignalNameLayout);

void BM_SignalDocumentRebuild(benchmark::State& state) {
  const KORVANE_Data_t records[2] = {RealisticRecord(1), RealisticRecord(2)};
  KORVANE device;
  std::memcpy(static_cast<void*>(&device.record), &records[0], sizeof(KORVANE_Data_t));
  device.lastRoundTime = RoundTime(0);
  device.GenJsonData();
  long second = 0;
  for (auto _ : state) {
    // What a completed round leaves behind: a new record and a new time.
    ++second;
    std::memcpy(static_cast<void*>(&device.record), &records[second & 1], sizeof(KORVANE_Data_t));
    MeasuredRebuild(device, RoundTime(second));
  }
  benchmark::DoNotOptimize(device.signalDoc);
}
BENCHMARK(BM_SignalDocumentRebuild);

// Code 801 on a document that is up to date: the FastWriter text and its copy.
void BM_SignalDocumentText801(benchmark::State& state) {
  KORVANE device;
  const KORVANE_Data_t record = RealisticRecord(0);
  std::memcpy(static_cast<void*>(&device.record), &record, sizeof record);
  device.lastRoundTime = RoundTime(9);
  device.GenJsonData();
  std::vector<char> out(64 * 1024);
  int returned = 0;
  korvane::bench::QuietStdout quiet;
  for (auto _ : state) benchmark::DoNotOptimize(MeasuredDocumentText(device, out, returned));
  state.counters["bytes"] = returned;
}
BENCHMARK(BM_SignalDocumentText801);

}  // namespace
