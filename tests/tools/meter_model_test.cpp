// The simulated meter's register image: the map the plug-in reads, values
// that agree with each other, energies that grow, and the scenarios.
#include "tools/sim/meter_model.h"
#include "acquisition/register_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace korvane::sim {
namespace {

// Drives MeterModel directly, with no serial line or child process. Reads pass through this
// helper, which notes a refused read as a non-fatal failure and returns whatever words it got;
// FloatAt and IntAt then join two words into one value. Reading the 84 registers from 256 is what
// counts as a round and moves the scenario on, so the tests read that block before the alarm
// registers that depend on it. Time is replaced by a settable clock where energies are checked.
std::vector<uint16_t> ReadOrFail(MeterModel& m, uint16_t start, uint16_t count) {
  std::vector<uint16_t> w;
  EXPECT_TRUE(m.Read(start, count, w)) << start << "/" << count;
  return w;
}

// High word first, as the meter sends it.
float FloatAt(const std::vector<uint16_t>& w, size_t i) {
  // The cast comes before the shift because a uint16_t would be promoted to signed int, where a
  // high word of 0x8000 or more runs into the sign bit. For example the words 0x4366, 0x0000 give
  // 0x43660000, which is 230.0f.
  const uint32_t bits = (uint32_t{w[i]} << 16) | w[i + 1];
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
// The joined bits are read as two's complement, so 0xFFFF, 0xFFFF is -1.
int32_t IntAt(const std::vector<uint16_t>& w, size_t i) {
  return static_cast<int32_t>((uint32_t{w[i]} << 16) | w[i + 1]);
}

TEST(MeterModel, ServesEveryBlockOfThePollingRoundAndRefusesTheRest) {
  MeterModel m;
  for (const RegisterBlock& b : kRegisterBlocks) {
    std::vector<uint16_t> w;
    EXPECT_TRUE(m.Read(b.start, b.count, w)) << "step " << b.step;
    EXPECT_EQ(w.size(), b.count);
  }
  struct Case {
    uint16_t start, count;
    bool readable, writable;
  };
  // The cases sit on the edges of the areas. Registers 40 to 63 can be read and written, so 40/24
  // just fits, while 39/2 begins one register early and 60/5 ends one late at 64. 256/84 ends at
  // 339, which makes 256/85 too long. 300/0 is refused although 300 itself is readable: an empty
  // range does not count as a valid one.
  const Case cases[] = {
      {40, 24, true, true},    {63, 1, true, true},     {39, 2, false, false},
      {60, 5, false, false},   {256, 84, true, false},  {256, 85, false, false},
      {340, 1, false, false},  {423, 2, false, false},  {432, 8, true, false},
      {1315, 1, true, false},  {1316, 1, false, false}, {0, 1, false, false},
      {512, 378, true, false}, {300, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.count));
    EXPECT_EQ(MeterModel::Readable(c.start, c.count), c.readable);
    EXPECT_EQ(MeterModel::Writable(c.start, c.count), c.writable);
  }
}

TEST(MeterModel, WritesLandOnlyInTheSettingArea) {
  MeterModel m;
  const uint16_t values[] = {1234, 5678};
  EXPECT_TRUE(m.Write(40, values, 2));
  EXPECT_EQ(ReadOrFail(m, 40, 2), (std::vector<uint16_t>{1234, 5678}));
  // A range reaching past the area is refused whole.
  const uint16_t more[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(m.Write(60, more, 5));
  // Registers 60 to 63 are writable and only 64 is not, so the zero here shows that the allowed
  // part was not written either.
  EXPECT_EQ(m.Get(60), 0);
  // Register 256 is readable, yet refuses a write.
  EXPECT_FALSE(m.Write(256, values, 1));
}

TEST(MeterModel, QuantitiesOfARoundAgree) {
  MeterModel m(Scenario::Normal, 7);
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    const std::vector<uint16_t> w = ReadOrFail(m, 256, 84);
    // k counts floats, not registers: value k takes words 2k and 2k + 1, so basic(10) starts at
    // word 20, register 276.
    auto basic = [&](int k) { return FloatAt(w, 2 * static_cast<size_t>(k)); };
    float p = 0, q = 0, s = 0;
    for (int k = 0; k < 3; ++k) {
      const float v = basic(k), i = basic(7 + k), pf = basic(22 + k);
      EXPECT_NEAR(v, 230.0f, 2.0f);
      EXPECT_NEAR(i, 42.0f, 4.0f);
      EXPECT_GT(pf, 0.9f);
      // With 230 V, 42 A and a power factor of 0.95 the apparent power is 9.66 kVA and the active
      // power 9.177 kW.
      EXPECT_NEAR(basic(10 + k), v * i * pf / 1000.0f, 1e-3f);  // kW
      EXPECT_NEAR(basic(18 + k), v * i / 1000.0f, 1e-3f);       // kVA
      // Active and reactive power are the two legs of a right triangle whose hypotenuse is the
      // apparent power.
      EXPECT_NEAR(std::hypot(basic(10 + k), basic(14 + k)), basic(18 + k), 1e-3f);
      EXPECT_NEAR(basic(3 + k) / v, std::sqrt(3.0f), 0.02f);                         // line voltage
      EXPECT_NEAR(FloatAt(w, 2 * (34 + 5 + k)), 100.0f * i / kRatedCurrent, 1e-3f);  // load
      p += basic(10 + k);
      q += basic(14 + k);
      s += basic(18 + k);
    }
    EXPECT_NEAR(basic(13), p, 1e-3f);
    EXPECT_NEAR(basic(17), q, 1e-3f);
    EXPECT_NEAR(basic(21), s, 1e-3f);
    // The total power factor is the ratio of the sums, not the mean of the three phase factors.
    EXPECT_NEAR(basic(25), p / s, 1e-5f);
    EXPECT_NEAR(basic(6), 50.0f, 0.05f);
    // Word 52 follows the 26 floats. Three phase energies and their total are integers there, so
    // the sum must be exact.
    EXPECT_EQ(IntAt(w, 52 + 6), IntAt(w, 52) + IntAt(w, 52 + 2) + IntAt(w, 52 + 4));
  }
}

TEST(MeterModel, EnergiesGrowWithThePowerOverTime) {
  MeterModel m;
  auto t = MeterModel::Clock::now();
  // The lambda holds t by reference, so adding to t moves the model's time on without waiting.
  m.SetClock([&] { return t; });
  const std::vector<uint16_t> first = ReadOrFail(m, 256, 84);
  t += std::chrono::hours(1);
  const std::vector<uint16_t> second = ReadOrFail(m, 256, 84);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const float kw = FloatAt(second, 2 * (10 + static_cast<size_t>(k)));
    const int32_t grown = IntAt(second, 52 + 2 * static_cast<size_t>(k)) -
                          IntAt(first, 52 + 2 * static_cast<size_t>(k));
    // The growth is compared with the power from the second read, the one that closes the hour. At
    // 9.177 kW it would be about 918 counts, and the margin of one count allows for the
    // whole-number registers.
    EXPECT_NEAR(grown, kw * 100.0f, 1.0f);  // hundredths of kWh in one hour
    const float kvar = FloatAt(second, 2 * (14 + static_cast<size_t>(k)));
    EXPECT_NEAR(IntAt(second, 60 + 2 * static_cast<size_t>(k)) -
                    IntAt(first, 60 + 2 * static_cast<size_t>(k)),
                kvar * 100.0f, 1.0f);
  }
  // No time, no energy.
  const std::vector<uint16_t> third = ReadOrFail(m, 256, 84);
  // t has not moved since the second read, so the total at word 58 must be unchanged.
  EXPECT_EQ(IntAt(third, 52 + 6), IntAt(second, 52 + 6));
}

TEST(MeterModel, HarmonicContentFallsWithTheOrderAndMakesUpTheTotal) {
  MeterModel m;
  const std::vector<uint16_t> thd = ReadOrFail(m, 512, 6);
  for (int series = 0; series < 6; ++series) {
    SCOPED_TRACE(series);
    // Six totals fill registers 512 to 517, then each series takes 62 registers for orders 2 to
    // 63. Series 0 starts at 518 and series 5 at 828.
    const std::vector<uint16_t> h = ReadOrFail(m, static_cast<uint16_t>(518 + 62 * series), 62);
    double squares = 0;
    for (int order = 2; order <= 63; ++order) {
      // Order n is at index n - 2, so h[order - 4] below is the previous odd order and h[order -
      // 1] the next higher one. For order 5 that compares h[3] with h[1], the third order.
      const uint16_t v = h[static_cast<size_t>(order - 2)];
      squares += (v / 100.0) * (v / 100.0);
      if (order % 2 == 1 && order >= 5) {
        EXPECT_LE(v, h[static_cast<size_t>(order - 4)]) << order;  // equal once rounded to 0.01
      }
      if (order % 2 == 0 && order < 63) {
        EXPECT_LT(v, h[static_cast<size_t>(order - 1)]) << order;
      }
    }
    EXPECT_GT(h[1], 100u);  // the third order is the largest
    EXPECT_GT(h[1], h[3]);
    EXPECT_GT(h[3], h[5]);
    // The total is the root of the summed squares. Both sides come from values rounded to
    // hundredths, hence the margin.
    EXPECT_NEAR(thd[static_cast<size_t>(series)] / 100.0, std::sqrt(squares), 0.02);
  }
}

TEST(MeterModel, ScenariosSetTheAlarmRegisters) {
  struct Expect {
    uint16_t alarmHigh, alarmLow, moduleAlarm, slaveHigh, slaveLow;
  };
  const Expect none{0, 0, 0, 0, 0};
  const Expect raised{0x0101, 0x0100, 0x0002, 0x0002, 0x0004};
  MeterModel alarms(Scenario::Alarms);
  // Two quiet rounds are followed by two raised ones; the seventh entry shows that the pattern
  // starts again.
  const Expect cycle[] = {none, none, raised, raised, none, none, raised};
  for (size_t round = 0; round < std::size(cycle); ++round) {
    SCOPED_TRACE(round + 1);
    // This read begins the round, so it must come before the one of 432, whose registers tell the
    // alarms of that round.
    const std::vector<uint16_t> basic = ReadOrFail(alarms, 256, 84);
    const std::vector<uint16_t> r = ReadOrFail(alarms, 432, 8);
    EXPECT_EQ(r[2], cycle[round].alarmHigh);
    EXPECT_EQ(r[3], cycle[round].alarmLow);
    EXPECT_EQ(r[0], cycle[round].moduleAlarm);
    EXPECT_EQ(r[6], cycle[round].slaveHigh);
    EXPECT_EQ(r[7], cycle[round].slaveLow);
    EXPECT_EQ(alarms.AlarmsRaised(), cycle[round].alarmLow != 0);
    // The values show what the alarms say: phase A overvoltage, a hot cabinet.
    if (cycle[round].alarmLow != 0) {
      EXPECT_GT(FloatAt(basic, 0), 250.0f);
      EXPECT_GT(ReadOrFail(alarms, 424, 1)[0], 40u);
    }
  }

  MeterModel loss(Scenario::PhaseLoss);
  const std::vector<uint16_t> basic = ReadOrFail(loss, 256, 84);
  // The index counts words: 4, 18 and 24 are floats 2, 9 and 12, the third phase in each group of
  // three.
  EXPECT_EQ(FloatAt(basic, 4), 0.0f);   // phase C voltage
  EXPECT_EQ(FloatAt(basic, 18), 0.0f);  // phase C current
  EXPECT_EQ(FloatAt(basic, 24), 0.0f);  // phase C active power
  const std::vector<uint16_t> r = ReadOrFail(loss, 432, 8);
  EXPECT_EQ(r[3] & 1u, 1u);  // bit 0: phase C loss
  EXPECT_EQ(r[2], 0x0300);   // voltage and current unbalance
  // 642 is 518 + 62 * 2, the start of the third harmonic series.
  EXPECT_EQ(ReadOrFail(loss, 642, 62), std::vector<uint16_t>(62, 0));  // no C harmonics

  MeterModel normal;
  ReadOrFail(normal, 256, 84);
  EXPECT_EQ(ReadOrFail(normal, 432, 8), (std::vector<uint16_t>{0, 0x0107, 0, 0, 0, 0, 0, 0}));
}

TEST(MeterModel, HeldValuesStayAsTheyAre) {
  MeterModel m(Scenario::Normal, 3, true);
  const std::vector<uint16_t> first = ReadOrFail(m, 256, 84);
  EXPECT_EQ(ReadOrFail(m, 256, 84), first);
  // Holding freezes the values only; the rounds are still counted.
  EXPECT_EQ(m.Rounds(), 2u);
  MeterModel moving(Scenario::Normal, 3, false);
  ReadOrFail(moving, 256, 84);
  // The two reads may run in either order, which does not matter to a test for inequality.
  EXPECT_NE(ReadOrFail(moving, 256, 84), ReadOrFail(moving, 256, 84));
}

TEST(MeterModel, ScenarioNamesRoundTrip) {
  for (Scenario s : {Scenario::Normal, Scenario::Alarms, Scenario::PhaseLoss}) {
    Scenario parsed = Scenario::Normal;
    ASSERT_TRUE(ParseScenario(ScenarioName(s), parsed));
    EXPECT_EQ(parsed, s);
  }
  Scenario parsed;
  // The name must match exactly: the enumerator's spelling with a capital is not what ScenarioName
  // returns.
  EXPECT_FALSE(ParseScenario("Alarms", parsed));
}

}  // namespace
}  // namespace korvane::sim
