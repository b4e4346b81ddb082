// RoundDone of one device in each operator mode with realistic rule tables:
// publication, alarm bits, document build, the mode's rules, batch, history.
#include "acquisition/alarm_bits.h"
#include "acquisition/record.h"
#include "bench/bench_support.h"
#include "host/clock.h"
#include "plugin/korvane.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Real-valued signals of the document, in the names the document uses.
const char* const kRealSignals[] = {
    "A面进线A相电压",
    "A面进线B相电压",
    "A面进线C相电压",
    "A面进线AB线电压",
    "A面进线BC线电压",
    "A面进线CA线电压",
    "A面进线频率",
    "A面进线A相电流",
    "A面进线B相电流",
    "A面进线C相电流",
    "A面进线A相有功功率",
    "A面进线B相有功功率",
    "A面进线C相有功功率",
    "A面进线总有功功率",
    "A面进线A相无功功率",
    "A面进线B相无功功率",
    "A面进线C相无功功率",
    "A面进线总无功功率",
    "A面进线A相视在功率",
    "A面进线B相视在功率",
    "A面进线C相视在功率",
    "A面进线总视在功率",
    "A面进线A相功率因数",
    "A面进线B相功率因数",
    "A面进线C相功率因数",
    "A面进线合相功率因数",
    "A面进线零地电压",
    "A面进线漏电",
    "A面进线零线电流",
    "A面进线电压不平衡",
    "A面进线电流不平衡",
    "A面进线A相负载百分比1",
    "A面进线B相负载百分比2",
    "A面进线C相负载百分比3",
    "柜内温度",
    "柜内湿度",
    "A面进线电压A相总谐波含量",
    "A面进线电压B相总谐波含量",
    "A面进线电压C相总谐波含量",
    "A面进线电流A相总谐波含量",
    "A面进线电流B相总谐波含量",
    "A面进线电流C相总谐波含量",
};
// Integer signals (energies), for the comparison rules.
const char* const kIntegerSignals[] = {
    "A面进线A相有功电能", "A面进线B相有功电能", "A面进线C相有功电能", "A面进线总有功电能",
    "A面进线A相无功电能", "A面进线B相无功电能", "A面进线C相无功电能", "A面进线总无功电能",
};

void StoreWord(KORVANE_Data_t& r, size_t offset, uint16_t v) {
  std::memcpy(korvane::RecordBytes(r) + offset, &v, sizeof v);
}
void StoreFloatPair(KORVANE_Data_t& r, size_t offset, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  StoreWord(r, offset, static_cast<uint16_t>(bits >> 16));
  StoreWord(r, offset + 2, static_cast<uint16_t>(bits & 0xFFFF));
}

class Bench {
 public:
  explicit Bench(int32_t mode) {
    host::Clock::Set(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                              boost::posix_time::time_duration(7, 4, 9)),
                     1709622249);
    device = std::make_unique<KORVANE>();
    device->Init(controller, 1203, Json::Value(Json::objectValue));
    device->b_mode_ = mode;
    // The 26 floats of the electrical block around 220, a few alarm bits set.
    for (size_t i = 0; i < 26; ++i)
      StoreFloatPair(device->record, offsetof(KORVANE_Data_t, inlineBasic) + 4 * i,
                     220.0f + static_cast<float>(i) * 0.1f);
    StoreWord(device->record, offsetof(KORVANE_Data_t, moduleAlarm), 0x0004);
    StoreWord(device->record, offsetof(KORVANE_Data_t, slaveCommLow), 0x0101);
  }
  ~Bench() { host::Clock::UseSystem(); }

  // One round a second, as the meter is polled: every round rebuilds the
  // document.
  void Run(benchmark::State& state) {
    korvane::bench::QuietStdout quiet;
    for (auto _ : state) {
      host::Clock::Advance(1);
      device->RoundDone();
    }
  }

  std::shared_ptr<SMDController> controller = std::make_shared<SMDController>();
  std::unique_ptr<KORVANE> device;
};

std::string Id(const char* prefix, size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%06zu", prefix, n);
  return buf;
}

// Mode 1: all 53 alarm bits configured, ten AI channels with report
// settings (band, percentage and a one-minute period).
void BM_RoundDoneMode1(benchmark::State& state) {
  Bench b(1);
  for (size_t i = 0; i < korvane::kAlarmBitCount; ++i)
    b.device->signalAlarmIds[korvane::kAlarmBits[i].name] = Id("ALB", i);
  for (size_t i = 0; i < 10; ++i) {
    const std::string id = Id("AIC", i) + "001";  // 12 characters
    b.device->aiChannels[kRealSignals[i]] = {id, std::string(kRealSignals[i])};
    std::string derived = id;
    derived[3] = '6';
    derived[8] = '1';
    SMDVDevice::BAOSetting s;
    s.bandEnabled = true;
    s.band = 5.0f;
    s.percentEnabled = true;
    s.percent = 10.0f;
    s.periodEnabled = true;
    s.periodMinutes = 1.0f;
    b.device->aoSettings[derived] = s;
  }
  b.Run(state);
}
BENCHMARK(BM_RoundDoneMode1);

// Mode 3: fifty comparison rules over real, integer and text members, all
// four words, each with a level, compare value, name and text.
void BM_RoundDoneMode3(benchmark::State& state) {
  Bench b(3);
  const char* const words[] = {"upper", "lower", "equal", "notequal"};
  std::vector<const char*> signals;
  for (const char* s : kRealSignals) signals.push_back(s);
  for (const char* s : kIntegerSignals) signals.push_back(s);
  for (size_t i = 0; i < korvane::kAlarmBitCount; ++i)
    signals.push_back(korvane::kAlarmBits[i].name);
  for (size_t i = 0; i < 50; ++i) {
    const std::string id = Id("AL3", i);
    const char* signal = signals[(i * 7) % signals.size()];
    b.device->signalAlarmIds[std::string(signal) + "_" + std::to_string(i)] =
        id + "," + words[i % 4];
    b.device->alarmLevels[id] = 1 + static_cast<int>(i % 3);
    b.device->alarmValues[id] = 230.0f;
    b.device->alarmNames[id] = std::string(signal) + " alarm";
    b.device->alarmTexts[id] = "NM" + id + ";" + id + ";" + std::to_string(i) + ";";
  }
  b.Run(state);
}
BENCHMARK(BM_RoundDoneMode3);

// Mode 5: twenty rules in each of the four threshold tables.
void BM_RoundDoneMode5(benchmark::State& state) {
  Bench b(5);
  korvane::ThresholdTable* tables[] = {&b.device->upThresholds, &b.device->up2Thresholds,
                                       &b.device->lowThresholds, &b.device->low2Thresholds};
  for (size_t t = 0; t < 4; ++t) {
    const bool upper = t < 2;
    for (size_t i = 0; i < 20; ++i) {
      const float threshold = upper ? 240.0f - 10.0f * t - i : 200.0f + 5.0f * t + i;
      (*tables[t])[kRealSignals[i]] =
          korvane::ThresholdRule{Id("AL5", 20 * t + i) + "00" + std::to_string(t + 1), threshold,
                                 upper ? threshold - 5 : threshold + 5, false, 2};
    }
  }
  b.Run(state);
}
BENCHMARK(BM_RoundDoneMode5);

// Mode 2, no rules of its own: what a round costs without the evaluation.
void BM_RoundDoneMode2(benchmark::State& state) {
  Bench b(2);
  b.Run(state);
}
BENCHMARK(BM_RoundDoneMode2);

}  // namespace
