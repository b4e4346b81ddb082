// The simulated meter's register image: the measurement blocks with values
// that hang together (three phases near 230 V, P = V·I·pf, energies that
// grow with time, harmonic contents that fall with the order), the cabinet
// climate, DI/DO, the alarm registers of a scenario, and a small area of
// writable setting registers. 32-bit quantities are stored high word first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvane::sim {

enum class Scenario {
  Normal,     // no alarm
  Alarms,     // alarms come and go: rounds 1-2 clear, 3-4 raised, 5-6 clear, ...
  PhaseLoss,  // phase C lost for good
};

bool ParseScenario(const std::string& text, Scenario& scenario);
const char* ScenarioName(Scenario scenario);
const char* ScenarioNames();  // "normal|alarms|phase-loss"

struct RegisterArea {
  uint16_t start;
  uint16_t count;
  bool writable;
};

// The meter's register map: every register outside these areas is refused.
extern const RegisterArea kRegisterAreas[];
extern const size_t kRegisterAreaCount;

constexpr uint16_t kRoundStartRegister = 256;  // a read starting here begins a round
constexpr float kRatedCurrent = 63.0f;         // amperes, for the load percentages

// The electrical state of one round, as the image encodes it.
struct Quantities {
  float voltage[3];      // V, phases A, B, C
  float lineVoltage[3];  // V, AB, BC, CA
  float frequency;       // Hz
  float current[3];      // A
  float activePower[4];  // kW, A, B, C, total
  float reactivePower[4];
  float apparentPower[4];
  float powerFactor[4];       // A, B, C, combined
  int32_t activeEnergy[4];    // hundredths of kWh, A, B, C, total
  int32_t reactiveEnergy[4];  // hundredths of kvarh
  float neutralEarthVoltage, leakageCurrent, neutralCurrent;
  float voltageUnbalance, currentUnbalance;  // percent
  float load[3];                             // percent of the rated current
  uint16_t temperature, humidity;
  uint16_t alarmHigh, alarmLow, moduleAlarm, moduleIo, slaveCommHigh, slaveCommLow;
};

class MeterModel {
 public:
  using Clock = std::chrono::steady_clock;

  explicit MeterModel(Scenario scenario = Scenario::Normal, uint32_t seed = 1, bool hold = false);
  // The meter at `slave` on a line of several: its currents and energy
  // counters move up with the address (slave 1 stays as it is), so even
  // held values tell the meters apart.
  void SetSlave(int slave);

  // Reads registers; false when any of them is outside the map. A read that
  // starts at register 256 begins a new round and refreshes the values.
  bool Read(uint16_t start, uint16_t count, std::vector<uint16_t>& words);
  // Writes registers; false when any of them is not writable (nothing is
  // written then).
  bool Write(uint16_t start, const uint16_t* values, uint16_t count);
  static bool Readable(uint16_t start, uint16_t count);
  static bool Writable(uint16_t start, uint16_t count);

  uint16_t Get(uint16_t address) const;
  Quantities Current() const;
  uint64_t Rounds() const;
  Scenario scenario() const;
  void SetScenario(Scenario scenario);
  // Whether the scenario's alarms are raised in the current round.
  bool AlarmsRaised() const;
  // The time source the energies integrate over; tests replace it.
  void SetClock(std::function<Clock::time_point()> clock);

  static constexpr size_t kImageSize = 1316;

 private:
  // The round's quantities, then the image from them.
  void Refresh();
  void Integrate(Quantities& q);
  void Encode();
  bool AlarmPhase() const;

  mutable std::mutex mutex_;
  Scenario scenario_;
  uint32_t seed_;
  int slaveShift_ = 0;  // SetSlave: the slave address less 1
  bool hold_;
  uint64_t rounds_ = 0;
  std::function<Clock::time_point()> clock_ = [] { return Clock::now(); };
  Clock::time_point lastRefresh_;
  double activeKwh_[3];
  double reactiveKvarh_[3];
  Quantities q_{};
  std::vector<uint16_t> image_;
};

// The seed of the simulated meter at `slave` on a line of several: its
// values come from the seed and its address, so no two meters of a line
// give the same answers, and slave 1 keeps the seed itself.
inline uint32_t SlaveSeed(uint32_t seed, int slave) {
  return seed + static_cast<uint32_t>(slave - 1) * 1000003u;
}

}  // namespace korvane::sim
