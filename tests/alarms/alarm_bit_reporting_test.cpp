/*
 * Checks how alarm bits of a device record become ThresholdBoolCall entries on a recording
 * controller. The fixture writes raw 16-bit words into device->record, maps row names to alarm ids
 * in signalAlarmIds and runs a pass; the configured rows of kAlarmBits come back as calls in table
 * order, numbered from reportSeq. The earlier tests call RunCheckThreshold, the later ones reach
 * the same report through a polling round, a cached record or ReportAlarmBits on a plain host.
 * Record, id map and mode persist within a test, so a second pass sees whatever the first left
 * behind.
 */
#include "alarms/alarm_bit_reporting.h"
#include "acquisition/alarm_bits.h"
#include "tests/support/device_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

using host::ThresholdBoolCall;

class AlarmBitReporting : public DeviceFixture {
 protected:
  // The offset counts bytes from the start of the record. Other words keep their values, so
  // successive calls add up until the test clears the record.
  void SetWord(size_t offset, uint16_t value) {
    std::memcpy(korvane::RecordBytes(device->record) + offset, &value, sizeof value);
  }
  void ConfigureAll() {
    // Building the id from the row's own name lets a test tell which row a call came from.
    for (const AlarmBit& row : kAlarmBits) device->signalAlarmIds[row.name] = Id(row.name);
  }
  static std::string Id(const std::string& name) { return "ID-" + name; }
  // One report pass as a round starts it.
  std::vector<ThresholdBoolCall> Report() {
    // Clearing first means the returned calls belong to this pass alone, and resetting the counter
    // makes them start at 1. The mode, the record and the ids stay as the test set them.
    controller->Clear();
    device->reportSeq = 1;
    device->RunCheckThreshold();
    return controller->All<ThresholdBoolCall>();
  }
};

TEST_F(AlarmBitReporting, OnlyModeOneReports) {
  ConfigureAll();
  SetWord(offsetof(KORVANE_Data_t, moduleAlarm), 0xFFFF);
  // Configured rows report clear bits as well as set ones, so a pass that ignored the mode would
  // yield calls here whatever the record held.
  for (int32_t mode : {0, 2, 3, 4, 5, -1}) {
    SCOPED_TRACE(mode);
    device->b_mode_ = mode;
    EXPECT_TRUE(Report().empty());
    // A pass without reports must not use up a number.
    EXPECT_EQ(device->reportSeq, 1);
  }
  // Mode 1 with bits set but no ids: the id table, not the bits, decides which rows are reported.
  device->b_mode_ = 1;
  device->signalAlarmIds.clear();
  EXPECT_TRUE(Report().empty());
  EXPECT_EQ(device->reportSeq, 1);
}

TEST_F(AlarmBitReporting, ConfiguredRowsNumberedInTableOrder) {
  device->signalAlarmIds["从机1通讯报警"] = "AL-S1";
  device->signalAlarmIds["主模块湿度报警"] = "AL-HUM";
  // An empty id is skipped without using a number.
  device->signalAlarmIds["主模块温度报警"] = "";
  device->signalAlarmIds["从机17通讯报警"] = "AL-S17";
  const size_t tableSize = device->signalAlarmIds.size();

  const auto calls = Report();
  ASSERT_EQ(calls.size(), 3u);
  // Rows 32, 33 and 37 of the table, which is not the order in which the ids were added above.
  const char* expected[][2] = {
      {"AL-HUM", "主模块湿度报警"}, {"AL-S17", "从机17通讯报警"}, {"AL-S1", "从机1通讯报警"}};
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].level, 2);
    EXPECT_EQ(calls[i].a1, expected[i][0]);
    EXPECT_EQ(calls[i].a2, expected[i][0]);
    EXPECT_EQ(calls[i].a3, expected[i][1]);
    EXPECT_EQ(calls[i].a4, expected[i][1]);
    // No bit was set, yet the rows are reported: a clear bit gives a call with state false, not
    // silence.
    EXPECT_FALSE(calls[i].state);
    EXPECT_EQ(calls[i].sequence, i + 1);
  }
  // Numbers 1 to 3 were used, so the counter holds the next free one.
  EXPECT_EQ(device->reportSeq, 4);
  // The lookup never inserts the other 49 names.
  EXPECT_EQ(device->signalAlarmIds.size(), tableSize);
}

// Entries that are no row's name (sorting before, between and after the
// rows, prefixes and extensions of row names) neither hide a row nor report.
TEST_F(AlarmBitReporting, OtherEntriesOfTheTableDoNotDisturbTheRows) {
  const char* foreign[] = {"",
                           "\x01",
                           "A",
                           "A面进线报警状态",
                           "A面进线报警状态C相缺相x",
                           "从机1通讯报警 ",
                           "从机1",
                           "主模块温度报警0",
                           "\xFF\xFF"};
  for (const char* name : foreign) device->signalAlarmIds[name] = "FOREIGN";
  // The sparse pass configures every fifth row, 0 to 50, which makes 11 calls; the second pass
  // adds the rest to the same map for the full 53. A foreign entry that got through would change
  // the count or show the id FOREIGN.
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all);
    std::vector<size_t> rows;
    for (size_t i = 0; i < kAlarmBitCount; ++i) {
      if (all || i % 5 == 0) {
        device->signalAlarmIds[kAlarmBits[i].name] = Id(kAlarmBits[i].name);
        rows.push_back(i);
      }
    }
    const auto calls = Report();
    ASSERT_EQ(calls.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(calls[i].a3, kAlarmBits[rows[i]].name);
      EXPECT_EQ(calls[i].a1, Id(kAlarmBits[rows[i]].name));
    }
  }
}

// Where each report row takes its bit from, written out independently of
// the shared table.
struct BitSource {
  // Byte offset into the record, in the form SetWord takes.
  size_t offset;
  // Position within the 16-bit word, 0 being the least significant bit.
  unsigned bit;
};
// The tests run upwards, so each one implies the lower bound of its block. Row 20 gives bit 4 of
// meterAlarmHigh and row 34 gives bit 1 of slaveCommHigh. Rows 31 and 32 subtract 30, not 31,
// because bit 0 of moduleAlarm has no row: they read bits 1 and 2.
BitSource SourceOfRow(size_t row) {
  if (row < 16) return {offsetof(KORVANE_Data_t, meterAlarmLow), static_cast<unsigned>(row)};
  if (row < 31) return {offsetof(KORVANE_Data_t, meterAlarmHigh), static_cast<unsigned>(row - 16)};
  if (row < 33) return {offsetof(KORVANE_Data_t, moduleAlarm), static_cast<unsigned>(row - 30)};
  if (row < 37) return {offsetof(KORVANE_Data_t, slaveCommHigh), static_cast<unsigned>(row - 33)};
  return {offsetof(KORVANE_Data_t, slaveCommLow), static_cast<unsigned>(row - 37)};
}

TEST_F(AlarmBitReporting, EachRowReadsItsOwnBit) {
  ConfigureAll();
  // The loop below compares positions, so these four names at block edges tie the row numbers to
  // actual alarms. Moving a table row means changing SourceOfRow as well.
  EXPECT_STREQ(kAlarmBits[0].name, "A面进线报警状态C相缺相");
  EXPECT_STREQ(kAlarmBits[30].name, "A面进线报警状态漏电流高");
  EXPECT_STREQ(kAlarmBits[33].name, "从机17通讯报警");
  EXPECT_STREQ(kAlarmBits[37].name, "从机1通讯报警");
  for (size_t row = 0; row < kAlarmBitCount; ++row) {
    SCOPED_TRACE(kAlarmBits[row].name);
    // Wiping the record leaves exactly one set bit per pass, so a bit that feeds two rows shows up
    // as well as one that feeds the wrong row.
    std::memset(korvane::RecordBytes(device->record), 0, sizeof(KORVANE_Data_t));
    const BitSource src = SourceOfRow(row);
    SetWord(src.offset, static_cast<uint16_t>(1u << src.bit));
    const auto calls = Report();
    ASSERT_EQ(calls.size(), kAlarmBitCount);
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].a3, kAlarmBits[i].name);
      EXPECT_EQ(calls[i].sequence, i + 1);
      EXPECT_EQ(calls[i].state, i == row) << "row " << i;
    }
  }
}

TEST_F(AlarmBitReporting, BitsWithoutARowAreNeverReported) {
  ConfigureAll();
  SetWord(offsetof(KORVANE_Data_t, meterAlarmHigh), 0x8000);  // bit 31 of the word
  // 0xFFF9 leaves out bits 1 and 2, the two that rows 31 and 32 read.
  SetWord(offsetof(KORVANE_Data_t, moduleAlarm), 0xFFF9);     // bit 0, bits 3-15
  SetWord(offsetof(KORVANE_Data_t, slaveCommHigh), 0xFFF0);   // bits 4-15
  const auto calls = Report();
  ASSERT_EQ(calls.size(), kAlarmBitCount);
  for (const auto& c : calls) EXPECT_FALSE(c.state) << c.a3;
}

TEST_F(AlarmBitReporting, SequenceWrapsAtSixteenBits) {
  device->signalAlarmIds["主模块温度报警"] = "A";
  device->signalAlarmIds["主模块湿度报警"] = "B";
  controller->Clear();
  // Report() would put the counter back to 1, so this test runs the pass by hand. The first call
  // takes 65535, the second wraps to 0, and 1 is left as the next number.
  device->reportSeq = 65535;
  device->RunCheckThreshold();
  const auto calls = controller->All<ThresholdBoolCall>();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].sequence, 65535);
  EXPECT_EQ(calls[1].sequence, 0);
  EXPECT_EQ(device->reportSeq, 1);
}

// A polling round reports the bits it read, after publishing and before the
// batch check; the next round numbers from 1 again.
TEST_F(AlarmBitReporting, PollingRoundReportsTheBitsItRead) {
  device->signalAlarmIds["主模块湿度报警"] = "AL-HUM";
  device->signalAlarmIds["从机18通讯报警"] = "AL-S18";
  device->signalAlarmIds["A面进线报警状态A相过电流一级"] = "AL-OC";
  meter.Set(432, 0x0004);  // humidity alarm
  meter.Set(434, 0x0002);  // word bit 17: phase A overcurrent, level one
  // The second round clears the slave bit: the row must still be reported, now with state false,
  // and numbering must restart without the test touching reportSeq.
  for (bool slaveAlarm : {true, false}) {
    SCOPED_TRACE(slaveAlarm);
    meter.Set(438, slaveAlarm ? 0x0002 : 0x0000);  // slave 18
    controller->Clear();
    RunRound();
    const auto calls = controller->All<ThresholdBoolCall>();
    ASSERT_EQ(calls.size(), 3u);
    // Table rows 17, 32 and 34, so the overcurrent alarm comes first although it was configured
    // last.
    const char* ids[] = {"AL-OC", "AL-HUM", "AL-S18"};
    const bool states[] = {true, true, slaveAlarm};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(calls[i].a1, ids[i]);
      EXPECT_EQ(calls[i].state, states[i]);
      EXPECT_EQ(calls[i].sequence, i + 1);
    }
    EXPECT_LT(controller->IndexOf<host::SendSPCall>(), controller->IndexOf<ThresholdBoolCall>());
    EXPECT_LT(controller->IndexOf<ThresholdBoolCall>(), controller->IndexOf<host::BatchCall>());
  }
}

TEST_F(AlarmBitReporting, CachedRecordIsReportedLikeAPolledOne) {
  device->signalAlarmIds["从机16通讯报警"] = "AL-S16";
  KORVANE_Data_t cached;
  std::memset(&cached, 0, sizeof cached);
  // Bit 15 of the low slave word belongs to slave 16, the last row of the table.
  const uint16_t slaves = 0x8000;
  std::memcpy(korvane::RecordBytes(cached) + offsetof(KORVANE_Data_t, slaveCommLow), &slaves,
              sizeof slaves);
  // Loading is enough to trigger the report; no separate pass is started here.
  ASSERT_TRUE(device->LoadFromCache(korvane::RecordBytes(cached), sizeof cached));
  const auto calls = controller->All<ThresholdBoolCall>();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].state);
  EXPECT_EQ(calls[0].sequence, 1);
}

// The unit alone: a bare record and the host's device base, no KORVANE.
TEST(AlarmBitUnit, ReportsOverAPlainHostBase) {
  auto controller = std::make_shared<host::RecordingController>();
  SMDVDevice host;
  host.Init(controller, 1203, Json::Value(Json::objectValue));
  KORVANE_Data_t record{};
  const uint16_t word = 1u << 1;  // 主模块温度报警
  std::memcpy(RecordBytes(record) + offsetof(KORVANE_Data_t, moduleAlarm), &word, sizeof word);
  // Starting at 7 shows that the function continues from the host's counter and does not reset it:
  // the calls take 7 and 8 and leave 9.
  host.reportSeq = 7;
  ReportAlarmBits(host, record, TextMap{{"主模块温度报警", "AL-T"}, {"从机1通讯报警", "AL-S1"}});
  const auto calls = controller->All<ThresholdBoolCall>();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].a1, "AL-T");
  EXPECT_TRUE(calls[0].state);
  EXPECT_EQ(calls[0].sequence, 7);
  EXPECT_EQ(calls[1].a1, "AL-S1");
  EXPECT_FALSE(calls[1].state);
  EXPECT_EQ(calls[1].sequence, 8);
  EXPECT_EQ(host.reportSeq, 9);
}

}  // namespace
}  // namespace korvane::test
