/*
 * Simulates an electricity meter as an image of 16-bit registers. Refresh is the path the values
 * take: phases, powers, energies, derived figures and alarm words are computed for the scenario
 * and the round, then encoded into the image. A read that starts at the round-start register
 * counts a round and refreshes first; other reads copy the image as it stands, so the blocks of
 * one round agree with each other. One mutex guards the state. The public methods take it, while
 * Refresh and what it calls expect it to be held.
 */
#include "tools/sim/meter_model.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>

namespace korvane::sim {

// The sizes follow the offsets further down: from 256, 26 floats of two registers reach 308, 8
// energies reach 324 and 8 floats end at 340, which is 256 + 84. A change to one side needs the
// other changed too.
const RegisterArea kRegisterAreas[] = {
    {40, 24, true},     // settings
    {256, 84, false},   // electrical block: 26 floats, 8 energies, 8 floats
    {424, 4, false},    // cabinet temperature, humidity, reserved
    {432, 8, false},    // module alarm, DI/DO, meter alarm word, 436-437, slave comm
    {512, 378, false},  // THD and harmonic orders 2-63 of three voltages and three currents
    {1268, 48, false},  // fundamental and harmonic powers
};
const size_t kRegisterAreaCount = sizeof(kRegisterAreas) / sizeof(kRegisterAreas[0]);

namespace {

constexpr float kPi = 3.14159265358979f;

const float kBaseVoltage[3] = {230.2f, 229.6f, 231.1f};
const float kBaseCurrent[3] = {42.3f, 39.7f, 44.8f};
const float kBasePowerFactor[3] = {0.962f, 0.948f, 0.955f};
const double kStartActiveKwh[3] = {12345.67, 11987.65, 12567.89};
const double kStartReactiveKvarh[3] = {3456.78, 3321.09, 3498.76};
// Content of the third harmonic in percent; order h carries 3/h of it.
const float kVoltageH3[3] = {1.45f, 1.38f, 1.52f};
const float kCurrentH3[3] = {6.9f, 7.4f, 6.5f};
constexpr float kEvenShare = 0.08f;  // even orders, relative to the odd law

// Register offsets in the image (addresses are the indices).
constexpr uint16_t kBasic = 256, kEnergy = 308, kSupplement = 324;
constexpr uint16_t kCabinet = 424, kModuleAlarm = 432, kModuleIo = 433;
constexpr uint16_t kAlarmHigh = 434, kAlarmLow = 435, kSlaveHigh = 438, kSlaveLow = 439;
// Six totals from 512, then six series of 62 orders from 518, fill the 378 registers of their
// area. The harmonic powers start 24 registers after the fundamental ones.
constexpr uint16_t kThd = 512, kHarmonics = 518, kFundamental = 1268, kHarmonicPower = 1292;

// Rounds, then limits to what a register holds: 70000 becomes 65535 and a negative value 0, where
// a bare cast would wrap.
uint16_t Clamp16(double v) { return static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L)); }

// With a third harmonic of 6.9 %, order 5 gets 6.9 * 3 / 5 = 4.14 %, and the even order 4 gets
// 5.175 * 0.08 = 0.414 %.
float HarmonicPercent(float third, int order) {
  const float odd = third * 3.0f / static_cast<float>(order);
  return (order % 2 == 1) ? odd : odd * kEvenShare;
}

}  // namespace

// An unknown text leaves `scenario` as it was. The names must stay in step with ScenarioName and
// ScenarioNames.
bool ParseScenario(const std::string& text, Scenario& scenario) {
  if (text == "normal")
    scenario = Scenario::Normal;
  else if (text == "alarms")
    scenario = Scenario::Alarms;
  else if (text == "phase-loss")
    scenario = Scenario::PhaseLoss;
  else
    return false;
  return true;
}

const char* ScenarioName(Scenario scenario) {
  switch (scenario) {
    case Scenario::Normal:
      return "normal";
    case Scenario::Alarms:
      return "alarms";
    case Scenario::PhaseLoss:
      return "phase-loss";
  }
  // Reached only by a value that is none of the enumerators; the caller still gets a usable
  // string.
  return "normal";
}

const char* ScenarioNames() { return "normal|alarms|phase-loss"; }

MeterModel::MeterModel(Scenario scenario, uint32_t seed, bool hold)
    : scenario_(scenario), seed_(seed), hold_(hold), image_(kImageSize, 0) {
  std::copy(std::begin(kStartActiveKwh), std::end(kStartActiveKwh), activeKwh_);
  std::copy(std::begin(kStartReactiveKvarh), std::end(kStartReactiveKvarh), reactiveKvarh_);
  // Set before the first Refresh, which integrates from this moment and so adds next to no energy.
  // No lock is needed, as no other thread has the object yet.
  lastRefresh_ = clock_();
  Refresh();
}

// Works by the difference from the last address, so repeating a call changes nothing: from a shift
// of 0, slave 3 adds 2000 kWh to each phase, and slave 3 again adds 0. The shift also raises the
// phase currents in Phases.
void MeterModel::SetSlave(int slave) {
  std::lock_guard<std::mutex> lock(mutex_);
  const int shift = slave - 1 - slaveShift_;
  slaveShift_ = slave - 1;
  for (double& kwh : activeKwh_) kwh += 1000.0 * shift;
  Refresh();
}

// The whole request must lie in one area: 424 with 4 registers is readable, 424 with 12 is not,
// though it ends inside the next area. A count of 0 is refused.
bool MeterModel::Readable(uint16_t start, uint16_t count) {
  for (size_t i = 0; i < kRegisterAreaCount; ++i) {
    const RegisterArea& a = kRegisterAreas[i];
    if (count > 0 && start >= a.start && uint32_t{start} + count <= uint32_t{a.start} + a.count)
      return true;
  }
  return false;
}

bool MeterModel::Writable(uint16_t start, uint16_t count) {
  for (size_t i = 0; i < kRegisterAreaCount; ++i) {
    const RegisterArea& a = kRegisterAreas[i];
    if (a.writable && count > 0 && start >= a.start &&
        uint32_t{start} + count <= uint32_t{a.start} + a.count)
      return true;
  }
  return false;
}

bool MeterModel::Read(uint16_t start, uint16_t count, std::vector<uint16_t>& words) {
  if (!Readable(start, count)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the start address counts: a read that covers this register but starts before it begins no
  // round. The refresh comes before the copy, so the read that opens a round already returns its
  // values.
  if (start == kRoundStartRegister) {
    ++rounds_;
    Refresh();
  }
  words.assign(image_.begin() + start, image_.begin() + start + count);
  return true;
}

// What is written stays, because the writable area ends at register 63 and Encode writes from 256
// upwards.
bool MeterModel::Write(uint16_t start, const uint16_t* values, uint16_t count) {
  if (!Writable(start, count)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  std::copy(values, values + count, image_.begin() + start);
  return true;
}

// Not bound to the register areas: an address in a gap gives what the image holds there, one past
// its end gives 0.
uint16_t MeterModel::Get(uint16_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return address < image_.size() ? image_[address] : 0;
}

Quantities MeterModel::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return q_;
}

uint64_t MeterModel::Rounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rounds_;
}

Scenario MeterModel::scenario() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scenario_;
}

void MeterModel::SetScenario(Scenario scenario) {
  std::lock_guard<std::mutex> lock(mutex_);
  scenario_ = scenario;
  Refresh();
}

// Agrees with the image as last encoded, because the scenario and the round count change only
// together with a Refresh.
bool MeterModel::AlarmsRaised() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scenario_ == Scenario::PhaseLoss || AlarmPhase();
}

// The time of the last refresh is taken anew from the new clock; otherwise the next integration
// would span the gap between two clocks. The clock is called with the mutex held, so it must not
// call back into the model.
void MeterModel::SetClock(std::function<Clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
  lastRefresh_ = clock_();
}

// Two quiet rounds, then two with alarms, in turn: rounds 1 and 2 give 0, rounds 3 and 4 give 1,
// round 5 gives 0 again. The test for round 0 keeps the unsigned subtraction from wrapping.
bool MeterModel::AlarmPhase() const {
  return scenario_ == Scenario::Alarms && rounds_ >= 1 && ((rounds_ - 1) / 2) % 2 == 1;
}

namespace {

// Noise from the seed and the round only, so that a run can be repeated;
// none at all for held values.
class Noise {
 public:
  Noise(uint32_t seed, bool hold) : rng_(seed), hold_(hold) {}
  // Each call draws the next number, so the order of the calls is part of the result: a new call
  // in the middle changes all the later noise of that round.
  float operator()(float amplitude) { return hold_ ? 0.0f : amplitude * unit_(rng_); }

 private:
  std::mt19937 rng_;
  std::uniform_real_distribution<float> unit_{-1.0f, 1.0f};
  bool hold_;
};

// Voltages, currents and power factors of the phases, and the frequency.
void Phases(Quantities& q, Noise& noise, int slaveShift, bool alarmPhase, bool phaseLoss) {
  for (int k = 0; k < 3; ++k) {
    q.voltage[k] = kBaseVoltage[k] + noise(0.6f);
    q.current[k] = kBaseCurrent[k] + 0.5f * static_cast<float>(slaveShift) + noise(0.8f);
    // Kept at 1 or below, so that the active power cannot exceed the apparent power.
    q.powerFactor[k] = std::clamp(kBasePowerFactor[k] + noise(0.004f), 0.0f, 1.0f);
  }
  if (alarmPhase) {
    q.voltage[0] = 258.4f + noise(0.3f);  // phase A overvoltage
    q.current[1] = 66.5f + noise(0.3f);   // phase B over its rated current
  }
  // Comes last, so that the lost phase reads exactly 0, with no noise on it.
  if (phaseLoss) {
    q.voltage[2] = 0.0f;
    q.current[2] = 0.0f;
    q.powerFactor[2] = 0.0f;
  }
  q.frequency = 50.0f + noise(0.02f);
}

// Line voltages and the powers, from the phases.
void Powers(Quantities& q) {
  // Line voltages of phasors 120 degrees apart.
  for (int k = 0; k < 3; ++k) {
    // The pairs are AB, BC and CA. At 120 degrees the cosine rule's last term becomes + a * b: 230
    // V and 230 V give 398.4 V, and with one of them lost the result is the other phase's 230 V.
    const float a = q.voltage[k], b = q.voltage[(k + 1) % 3];
    q.lineVoltage[k] = std::sqrt(a * a + b * b + a * b);
  }
  // Index 3 is the total of the three phases.
  q.activePower[3] = q.reactivePower[3] = q.apparentPower[3] = 0.0f;
  for (int k = 0; k < 3; ++k) {
    // In kVA. Phase A without noise or shift: 230.2 V * 42.3 A is 9.74 kVA, at a power factor of
    // 0.962 that is 9.37 kW and 2.66 kvar.
    const float s = q.voltage[k] * q.current[k] / 1000.0f;
    const float p = s * q.powerFactor[k];
    q.apparentPower[k] = s;
    q.activePower[k] = p;
    // Rounding can take the difference just below 0 when the power factor is near 1; the bound
    // keeps the root from giving NaN.
    q.reactivePower[k] = std::sqrt(std::max(0.0f, s * s - p * p));
    q.activePower[3] += q.activePower[k];
    q.reactivePower[3] += q.reactivePower[k];
    q.apparentPower[3] += s;
  }
  q.powerFactor[3] = q.apparentPower[3] > 0.0f ? q.activePower[3] / q.apparentPower[3] : 0.0f;
}

// The neutral, the unbalances, the loads and the cabinet's climate.
void Supplement(Quantities& q, Noise& noise, bool alarmPhase) {
  // Each phase's current is turned by a further 120 degrees before the sum, so three equal
  // currents cancel to 0. With phase C lost, 42.3 A and 39.7 A leave about 41 A in the neutral.
  const std::complex<float> turn = std::polar(1.0f, -2.0f * kPi / 3.0f);
  const std::complex<float> neutral =
      q.current[0] + q.current[1] * turn + q.current[2] * turn * turn;
  q.neutralCurrent = std::abs(neutral);
  q.neutralEarthVoltage = 0.6f + noise(0.05f);
  q.leakageCurrent = 8.5f + noise(0.3f);
  // The largest distance from the mean, in percent of the mean. Currents of 42.3, 39.7 and 44.8 A
  // have a mean of 42.27 and give 6.1 %; a lost phase gives 100 %.
  auto unbalance = [](const float* v) {
    const float mean = (v[0] + v[1] + v[2]) / 3.0f;
    float worst = 0.0f;
    for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(v[k] - mean));
    return mean > 0.0f ? 100.0f * worst / mean : 0.0f;
  };
  q.voltageUnbalance = unbalance(q.voltage);
  q.currentUnbalance = unbalance(q.current);
  for (int k = 0; k < 3; ++k) q.load[k] = 100.0f * q.current[k] / kRatedCurrent;

  // The rounded noise is -1, 0 or 1, so the temperature is 26 to 28, or 48 to 50 in an alarm
  // phase.
  q.temperature = static_cast<uint16_t>((alarmPhase ? 49 : 27) + std::lround(noise(1.0f)));
  q.humidity = static_cast<uint16_t>(46 + std::lround(noise(1.0f)));
}

// The alarm, I/O and communication words of the scenario's round.
void AlarmWords(Quantities& q, bool alarmPhase, bool phaseLoss) {
  // DI1 door closed, DI2 main breaker closed, DI3 surge protector healthy, DO1 fan.
  q.moduleIo = 0x0107;
  // The high words go on from bit 16: alarm bit 24 is bit 8 of alarmHigh, and slave 18 is bit 1 of
  // slaveCommHigh. In moduleIo the inputs start at bit 0 and the outputs at bit 8.
  if (alarmPhase) {
    q.alarmLow = 1u << 8;                 // bit 8: phase A overvoltage
    q.alarmHigh = (1u << 0) | (1u << 8);  // bits 16, 24: phase B overcurrent 1, voltage unbalance
    q.moduleAlarm = 1u << 1;              // main-module temperature
    q.moduleIo |= (1u << 3) | (1u << 9);  // DI4 water sensor, DO2 alarm relay
    q.slaveCommLow = 1u << 2;             // slave 3
    q.slaveCommHigh = 1u << 1;            // slave 18
  }
  // These assignments replace the alarm words rather than add to them; the two flags belong to
  // different scenarios and are not set together.
  if (phaseLoss) {
    q.alarmLow = 1u << 0;                 // bit 0: phase C loss
    q.alarmHigh = (1u << 8) | (1u << 9);  // bits 24, 25: voltage and current unbalance
    q.moduleIo |= 1u << 9;
  }
}

// The high word goes first: 50.0 has the bits 0x42480000 and is stored as 0x4248, 0x0000. The
// memcpy reads the bits without breaking the aliasing rules.
void PutFloat(std::vector<uint16_t>& image, uint16_t reg, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  image[reg] = static_cast<uint16_t>(bits >> 16);
  image[reg + 1] = static_cast<uint16_t>(bits & 0xFFFF);
}

void PutInt(std::vector<uint16_t>& image, uint16_t reg, int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  image[reg] = static_cast<uint16_t>(bits >> 16);
  image[reg + 1] = static_cast<uint16_t>(bits & 0xFFFF);
}

// The electrical block, the cabinet and the alarm words.
void EncodeMeasurements(const Quantities& q, std::vector<uint16_t>& image) {
  // The order is the register layout, two registers for each entry: the frequency, entry 6, is at
  // 268 and the total active power, entry 13, at 282. Moving an entry moves its address.
  const float basic[26] = {
      q.voltage[0],       q.voltage[1],       q.voltage[2],       q.lineVoltage[0],
      q.lineVoltage[1],   q.lineVoltage[2],   q.frequency,        q.current[0],
      q.current[1],       q.current[2],       q.activePower[0],   q.activePower[1],
      q.activePower[2],   q.activePower[3],   q.reactivePower[0], q.reactivePower[1],
      q.reactivePower[2], q.reactivePower[3], q.apparentPower[0], q.apparentPower[1],
      q.apparentPower[2], q.apparentPower[3], q.powerFactor[0],   q.powerFactor[1],
      q.powerFactor[2],   q.powerFactor[3]};
  for (int k = 0; k < 26; ++k) PutFloat(image, static_cast<uint16_t>(kBasic + 2 * k), basic[k]);
  // The active energies take 308 to 315 and the reactive ones 316 to 323, each group ending with
  // its total.
  for (int k = 0; k < 4; ++k) {
    PutInt(image, static_cast<uint16_t>(kEnergy + 2 * k), q.activeEnergy[k]);
    PutInt(image, static_cast<uint16_t>(kEnergy + 8 + 2 * k), q.reactiveEnergy[k]);
  }
  const float supplement[8] = {
      q.neutralEarthVoltage, q.leakageCurrent, q.neutralCurrent, q.voltageUnbalance,
      q.currentUnbalance,    q.load[0],        q.load[1],        q.load[2]};
  for (int k = 0; k < 8; ++k)
    PutFloat(image, static_cast<uint16_t>(kSupplement + 2 * k), supplement[k]);

  image[kCabinet] = q.temperature;
  image[kCabinet + 1] = q.humidity;
  image[kModuleAlarm] = q.moduleAlarm;
  image[kModuleIo] = q.moduleIo;
  image[kAlarmHigh] = q.alarmHigh;
  image[kAlarmLow] = q.alarmLow;
  image[kSlaveHigh] = q.slaveCommHigh;
  image[kSlaveLow] = q.slaveCommLow;
}

// The harmonic orders, their totals, and the fundamental and harmonic powers.
void EncodeHarmonics(const Quantities& q, std::vector<uint16_t>& image) {
  // Harmonic orders 2-63 of voltages A, B, C then currents A, B, C, in
  // hundredths of a percent; the totals are their root sum of squares.
  for (int series = 0; series < 6; ++series) {
    const int k = series % 3;
    // A phase without voltage or current has no harmonics, so all its orders and its total become
    // 0.
    const bool lost = series < 3 ? q.voltage[k] <= 0.0f : q.current[k] <= 0.0f;
    const float third = series < 3 ? kVoltageH3[k] : kCurrentH3[k];
    double sumSquares = 0.0;
    for (int order = 2; order <= 63; ++order) {
      const float percent = lost ? 0.0f : HarmonicPercent(third, order);
      // Order 5 of current A, series 3, is at 518 + 186 + 3 = 707; its 4.14 % is stored as 414.
      const uint16_t reg = static_cast<uint16_t>(kHarmonics + 62 * series + (order - 2));
      image[reg] = Clamp16(percent * 100.0);
      // Summed from the unrounded percentages, so the total can differ slightly from one worked
      // out from the registers.
      sumSquares += double{percent} * percent;
    }
    image[kThd + series] = Clamp16(std::sqrt(sumSquares) * 100.0);
  }

  // Fundamental and harmonic powers in W, var and VA; elements 12-23 unused.
  for (int k = 0; k < 4; ++k) {
    // Each pair of shares adds up to 1 (0.996 and 0.004, 0.99 and 0.01, 0.995 and 0.005). A power
    // above 65535 stays at that limit.
    image[kFundamental + k] = Clamp16(q.activePower[k] * 1000.0 * 0.996);
    image[kFundamental + 4 + k] = Clamp16(q.reactivePower[k] * 1000.0 * 0.99);
    image[kFundamental + 8 + k] = Clamp16(q.apparentPower[k] * 1000.0 * 0.995);
    image[kHarmonicPower + k] = Clamp16(q.activePower[k] * 1000.0 * 0.004);
    image[kHarmonicPower + 4 + k] = Clamp16(q.reactivePower[k] * 1000.0 * 0.01);
    image[kHarmonicPower + 8 + k] = Clamp16(q.apparentPower[k] * 1000.0 * 0.005);
  }
}

}  // namespace

// Energies integrate the power over the time since the last round.
void MeterModel::Integrate(Quantities& q) {
  const Clock::time_point now = clock_();
  // Held values get no time at all, so their energies stand still.
  const double hours =
      hold_ ? 0.0 : std::chrono::duration<double>(now - lastRefresh_).count() / 3600.0;
  lastRefresh_ = now;
  q.activeEnergy[3] = q.reactiveEnergy[3] = 0;
  for (int k = 0; k < 3; ++k) {
    // The running sums are doubles because one round adds little: 9.37 kW over 1 s is 0.0026 kWh,
    // less than the 0.01 kWh step of the register, and would be lost if the rounded value were
    // carried on.
    activeKwh_[k] += q.activePower[k] * hours;
    reactiveKvarh_[k] += q.reactivePower[k] * hours;
    q.activeEnergy[k] = static_cast<int32_t>(std::floor(activeKwh_[k] * 100.0));
    q.reactiveEnergy[k] = static_cast<int32_t>(std::floor(reactiveKvarh_[k] * 100.0));
    // Adds the rounded phase values, so that the total register equals the sum of the three phase
    // registers.
    q.activeEnergy[3] += q.activeEnergy[k];
    q.reactiveEnergy[3] += q.reactiveEnergy[k];
  }
}

void MeterModel::Refresh() {
  // The same seed and round give the same noise, so a refresh within a round, as from SetScenario,
  // repeats its draws. The unsigned product wraps around by design of the type.
  Noise noise(seed_ * 2654435761u + static_cast<uint32_t>(hold_ ? 0 : rounds_), hold_);
  const bool alarmPhase = AlarmPhase();
  const bool phaseLoss = scenario_ == Scenario::PhaseLoss;
  // Starts from zeros, so that an alarm bit of an earlier round does not linger.
  Quantities q{};
  Phases(q, noise, slaveShift_, alarmPhase, phaseLoss);
  Powers(q);
  // Needs the powers just computed, and draws no noise.
  Integrate(q);
  Supplement(q, noise, alarmPhase);
  AlarmWords(q, alarmPhase, phaseLoss);
  q_ = q;
  Encode();
}

void MeterModel::Encode() {
  EncodeMeasurements(q_, image_);
  EncodeHarmonics(q_, image_);
}

}  // namespace korvane::sim
