/*
 * Builds a simulated device with a fixed start time, a fixed register image and a rule set chosen
 * by operator mode, so that repeated runs do the same work. The constructor polls the image into
 * the device once and then writes the rules for mode 1, 3 or 5 straight into the device's tables.
 * After that, Round() completes a round without supplying registers, while PolledRound() feeds the
 * image through the payload decoder again. Both advance the controller's clock first.
 */
#include "bench/workload.h"

#include "acquisition/alarm_bits.h"
#include "acquisition/record.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace korvane::bench {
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

std::string Id(const char* prefix, size_t n) {
  // A three-letter prefix gives nine characters: "AIC" and 7 become AIC000007. Text beyond 31
  // characters would be cut by snprintf.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%06zu", prefix, n);
  return buf;
}

void ConfigureMode1(KORVANE& d) {
  for (size_t i = 0; i < kAlarmBitCount; ++i) d.signalAlarmIds[kAlarmBits[i].name] = Id("ALB", i);
  for (size_t i = 0; i < 10; ++i) {
    const std::string id = Id("AIC", i) + "001";  // 12 characters
    d.aiChannels[kRealSignals[i]] = {id, std::string(kRealSignals[i])};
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
    d.aoSettings[derived] = s;
  }
}

// Fifty comparison rules over real, integer and text members, all four
// words, each with a level, compare value, name and text.
void ConfigureMode3(KORVANE& d) {
  const char* const words[] = {"upper", "lower", "equal", "notequal"};
  std::vector<const char*> signals;
  for (const char* s : kRealSignals) signals.push_back(s);
  for (const char* s : kIntegerSignals) signals.push_back(s);
  for (size_t i = 0; i < kAlarmBitCount; ++i) signals.push_back(kAlarmBits[i].name);
  for (size_t i = 0; i < 50; ++i) {
    const std::string id = Id("AL3", i);
    // Steps of 7 spread the rules over the three groups: i = 0 takes the first real signal, i = 6
    // lands on index 42, the first integer signal, and i = 8 on index 56, an alarm bit.
    const char* signal = signals[(i * 7) % signals.size()];
    // The index suffix keeps the keys distinct even where a signal repeats. For i = 6 the value is
    // "AL3000006,equal".
    d.signalAlarmIds[std::string(signal) + "_" + std::to_string(i)] = id + "," + words[i % 4];
    d.alarmLevels[id] = 1 + static_cast<int>(i % 3);
    d.alarmValues[id] = 230.0f;
    d.alarmNames[id] = std::string(signal) + " alarm";
    d.alarmTexts[id] = "NM" + id + ";" + id + ";" + std::to_string(i) + ";";
  }
}

void ConfigureMode5(KORVANE& d) {
  // Same order as in ThresholdTableOf, so t + 1 gives the level suffix: t = 1, i = 3 has the id
  // AL5000023002.
  ThresholdTable* tables[] = {&d.upThresholds, &d.up2Thresholds, &d.lowThresholds,
                              &d.low2Thresholds};
  for (size_t t = 0; t < 4; ++t) {
    const bool upper = t < 2;
    for (size_t i = 0; i < 20; ++i) {
      // Table 0 runs from 240 down to 221, table 3 from 215 up to 234. Upper rules recover 5 below
      // their threshold and lower rules 5 above, so the first rule of table 0 recovers at 235.
      const float threshold = upper ? 240.0f - 10.0f * t - i : 200.0f + 5.0f * t + i;
      (*tables[t])[kRealSignals[i]] =
          ThresholdRule{Id("AL5", 20 * t + i) + "00" + std::to_string(t + 1), threshold,
                        upper ? threshold - 5 : threshold + 5, false, 2};
    }
  }
}

}  // namespace

RoundWorkload::RoundWorkload(int32_t mode)
    : controller_(std::make_shared<host::QuietController>()), device_(std::make_unique<KORVANE>()) {
  // Both arguments give the same instant, as calendar time in UTC and as Unix seconds; change them
  // together.
  controller_->clock.Set(boost::posix_time::ptime(boost::gregorian::date(2024, 3, 5),
                                                  boost::posix_time::time_duration(7, 4, 9)),
                         1709622249);
  device_->Init(controller_, 1203, Json::Value(Json::objectValue));
  // Set directly, because the configuration passed to Init is an empty object and names no mode.
  device_->b_mode_ = mode;
  // A plausible register image: floats near mains values, a few alarm bits.
  auto setFloat = [this](uint16_t reg, float f) {
    // The high word goes into the lower register: 220.0f is 0x435C0000, so register 256 holds
    // 0x435C and 257 holds 0.
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    image_[reg] = static_cast<uint16_t>(bits >> 16);
    image_[reg + 1] = static_cast<uint16_t>(bits & 0xFFFF);
  };
  for (uint16_t i = 0; i < 26; ++i) setFloat(static_cast<uint16_t>(256 + 2 * i), 220.0f + 0.1f * i);
  for (uint16_t i = 0; i < 8; ++i) setFloat(static_cast<uint16_t>(324 + 2 * i), 1.5f + i);
  // Writes the odd registers; the even ones keep the zero from the image's initializer. The
  // largest product, 322 * 97 = 31234, fits 16 bits.
  for (uint16_t r = 308; r < 324; r += 2) image_[r + 1] = static_cast<uint16_t>(r * 97);
  image_[424] = 27;
  image_[425] = 55;
  image_[432] = 0x0004;
  image_[433] = 0x0F01;
  for (uint16_t r = 512; r < 890; ++r) image_[r] = static_cast<uint16_t>(900 - r);
  for (uint16_t r = 1268; r < 1316; ++r) image_[r] = static_cast<uint16_t>(r - 1200);
  image_[439] = 0x0101;
  // Must follow the filling of the image and precede any Round(), which brings no register values
  // of its own. The rules are added afterwards, so this poll runs before they exist.
  PolledRound();
  switch (mode) {
    case 1:
      ConfigureMode1(*device_);
      break;
    case 3:
      ConfigureMode3(*device_);
      break;
    case 5:
      ConfigureMode5(*device_);
      break;
    default:
      break;
  }
}

RoundWorkload::~RoundWorkload() = default;

void RoundWorkload::Round() {
  controller_->clock.Advance(1);
  device_->RoundDone();
}

void RoundWorkload::PolledRound() {
  controller_->clock.Advance(1);
  device_->RefreshStatus();
  while (auto request = device_->TakePendingRequest()) {
    // Counts are in 16-bit registers, hence the factor 2. Nothing checks the range here: start +
    // count must stay within the 1400 registers of the image, and the device's payload must hold
    // the block.
    std::memcpy(device_->payload, image_ + request->start, size_t(request->count) * 2);
    device_->process_payload(device_->payload, static_cast<unsigned int>(request->count));
  }
}

}  // namespace korvane::bench
