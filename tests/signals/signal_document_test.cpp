// The signal document: its sections on records polled from known register
// values, the lazy rebuild, and rebuilds against a document that other code
// extended or replaced.
#include "signals/signal_document.h"
#include "acquisition/register_map.h"
#include "tests/support/device_fixture.h"

#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace korvane::test {
namespace {

std::string Text(const Json::Value& v) { return Json::FastWriter().write(v); }

// The document a fresh device builds from scratch for the same record.
Json::Value FreshDocument(const KORVANE_Data_t& record) {
  KORVANE fresh;
  std::memcpy(static_cast<void*>(&fresh.record), &record, sizeof record);
  fresh.lastRoundTime = DefaultTime();
  fresh.GenJsonData();
  return fresh.signalDoc;
}

// Names of the 53 alarm states.
std::vector<std::string> AlarmNames() {
  std::vector<std::string> names;
  for (const AlarmBit& row : kAlarmBits) names.push_back(row.name);
  return names;
}

// Mode 2 builds no document during a round, so each test decides when the
// document is built.
class SignalDocument : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    device->b_mode_ = 2;
  }
  // A round one second after the previous one, then a build.
  void NextRoundAndBuild() {
    controller->clock.Advance(1);
    RunRound();
    device->GenJsonData();
  }
  const Json::Value& doc() { return device->signalDoc; }
  // Every alarm state, checked against the set expected to be in alarm.
  void ExpectAlarms(const std::set<std::string>& active) {
    const Json::Value& alerts = doc()["AlertArray"];
    for (const std::string& name : AlarmNames()) {
      SCOPED_TRACE(name);
      const bool set = active.count(name) != 0;
      EXPECT_EQ(doc()[name].asString(), set ? "告警" : "正常");
      ASSERT_TRUE(alerts[name].isBool());
      EXPECT_EQ(alerts[name].asBool(), set);
    }
  }
};

TEST_F(SignalDocument, StaysNullUntilARoundCompletes) {
  device->GenJsonData();
  EXPECT_TRUE(doc().isNull());
}

TEST_F(SignalDocument, AZeroRoundHasEveryMemberAndTheUpdateTime) {
  RunRound();
  device->GenJsonData();
  ASSERT_TRUE(doc().isObject());
  EXPECT_EQ(doc().size(), 513u);
  EXPECT_EQ(doc()["AlertArray"].size(), 53u);
  EXPECT_EQ(doc()["更新时间"].asString(), "2024-3-5 7:4:9");
  DocumentBinding names;
  for (size_t i = 0; i < names.SignalCount(); ++i)
    EXPECT_TRUE(doc().isMember(std::string(names.SignalName(i)))) << names.SignalName(i);
  // The composed names are what the formats give, in section order.
  NameBuffer formatted;
  size_t slot = 0;
  for (const SignalRow& row : kElectricalSignals) {
    FormatLineName(formatted, row.name, kLinePrefix, kLineSide);
    EXPECT_EQ(names.SignalName(slot++), formatted);
  }
  slot = 0;
  while (names.SignalName(slot) != "A面进线电压A相第2次谐波含量") ++slot;
  for (const HarmonicArray& array : kHarmonicArrays) {
    for (int order = kFirstHarmonicOrder; order < kFirstHarmonicOrder + kHarmonicOrders; ++order) {
      FormatHarmonicName(formatted, array.pattern, order);
      EXPECT_EQ(names.SignalName(slot++), formatted);
    }
  }
  ExpectAlarms({});
}

TEST_F(SignalDocument, SectionsShowTheirRegistersWithTheirKindAndScale) {
  meter.Set(256, 0x43DC);  // 440.0
  meter.Set(308, 0x0001);  // 100000 hundredths
  meter.Set(309, 0x86A0);
  meter.Set(424, 25);
  meter.Set(425, 61);
  meter.Set(433, 0xFF01);  // DI1, DO1-DO4; bits 12-15 not shown
  meter.Set(512, 123);
  meter.Set(517, 9);
  meter.Set(518, 250);  // phase A voltage, order 2
  meter.Set(579, 7);    // phase A voltage, order 63
  meter.Set(889, 1);    // phase C current, order 63
  meter.Set(1268, 1500);
  meter.Set(1279, 77);    // element 11
  meter.Set(1280, 9999);  // element 12, not shown
  meter.Set(1292, 12);
  meter.Set(1303, 5);
  RunRound();
  device->GenJsonData();

  struct Case {
    const char* name;
    Json::Value expected;
  };
  const Case cases[] = {
      {"A面进线A相电压", 440.0},
      {"A面进线A相有功电能", 1000},
      {"柜内温度", 25.0},
      {"柜内湿度", 61.0},
      {"A面进线电压A相总谐波含量", 1.2300000190734863},
      {"A面进线电流C相总谐波含量", static_cast<double>(0.09f)},
      {"A面进线电压A相第2次谐波含量", 2.5},
      {"A面进线电压A相第63次谐波含量", static_cast<double>(0.07f)},
      {"A面进线电压B相第2次谐波含量", 0.0},
      {"A面进线电流C相第63次谐波含量", static_cast<double>(0.01f)},
      {"A面进线基波有功功率A相", 1500.0},
      {"A面进线基波总视在功率", 77.0},
      {"A面进线谐波有功功率A相", 12.0},
      {"A面进线谐波总视在功率", 5.0},
      {"主模块DI1状态", 1},
      {"主模块DI2状态", 0},
      {"主模块DI8状态", 0},
      {"主模块DO1状态", 1},
      {"主模块DO4状态", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(doc().isMember(c.name));
    EXPECT_EQ(doc()[c.name].type(), c.expected.type());
    EXPECT_EQ(doc()[c.name], c.expected);
  }
  // FastWriter writes names as \u escapes and reals with 17 digits.
  EXPECT_NE(Text(doc()).find(":1.2300000190734863,"), std::string::npos);
  for (const std::string& name : doc().getMemberNames())
    EXPECT_FALSE(doc()[name].isNumeric() && doc()[name].asDouble() == 9999.0) << name;
  EXPECT_EQ(doc().size(), 513u);
}

TEST_F(SignalDocument, AlarmBitsShowAsTextAndInAlertArray) {
  struct Case {
    uint16_t r434, r435, r432, r438, r439;
    std::set<std::string> active;
  };
  const Case cases[] = {
      {0, 1, 0, 0, 0, {"A面进线报警状态C相缺相"}},
      {1, 0, 0, 0, 0, {"A面进线报警状态B相过电流一级"}},
      {0, 0x8000, 0, 0, 0, {"A面进线报警状态C相过电流一级"}},
      {0x4000, 0, 0, 0, 0, {"A面进线报警状态漏电流高"}},
      {0x8000, 0, 0, 0, 0, {}},  // bit 31 is not shown
      {0, 0, 0x0006, 0, 0, {"主模块温度报警", "主模块湿度报警"}},
      {0, 0, 0xFFF9, 0, 0, {}},  // bits 0 and 3-15 are not shown
      {0, 0, 0, 0, 0x8000, {"从机16通讯报警"}},
      {0, 0, 0, 0, 0x0001, {"从机1通讯报警"}},
      {0, 0, 0, 0x0010, 0, {}},  // bit 4 of register 438 is not shown
      {0, 0, 0, 0x0009, 0, {"从机17通讯报警", "从机20通讯报警"}},
      {0, 0, 0, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.r434 << " " << c.r435 << " " << c.r432 << " "
                                      << c.r438 << " " << c.r439);
    meter.Set(434, c.r434);
    meter.Set(435, c.r435);
    meter.Set(432, c.r432);
    meter.Set(438, c.r438);
    meter.Set(439, c.r439);
    NextRoundAndBuild();
    ExpectAlarms(c.active);
    EXPECT_EQ(doc(), FreshDocument(device->record));
  }
}

TEST_F(SignalDocument, BuildsOnlyForANewRoundTime) {
  meter.Set(424, 20);
  RunRound();
  device->GenJsonData();
  ASSERT_EQ(doc()["柜内温度"].asDouble(), 20.0);

  // A later round within the same second, and a call with no round at all.
  meter.Set(424, 21);
  RunRound();
  device->GenJsonData();
  device->GenJsonData();
  EXPECT_EQ(doc()["柜内温度"].asDouble(), 20.0);
  EXPECT_EQ(device->docTime, DefaultTime());

  controller->clock.Advance(1);
  RunRound();
  device->GenJsonData();
  EXPECT_EQ(doc()["柜内温度"].asDouble(), 21.0);
  EXPECT_EQ(doc()["更新时间"].asString(), "2024-3-5 7:4:10");
}

// Register images for several rounds: every register random, except that
// float pairs never form a NaN (which no document equals, not even itself).
void FillRandomImage(host::InProcessMeter& meter, std::mt19937& rng) {
  std::uniform_int_distribution<int> word(0, 0xFFFF);
  for (const RegisterBlock& b : kRegisterBlocks)
    for (uint16_t i = 0; i < b.count; ++i)
      meter.Set(static_cast<uint16_t>(b.start + i), static_cast<uint16_t>(word(rng)));
  for (uint16_t reg = 256; reg < 340; reg += 2)
    meter.Set(reg, static_cast<uint16_t>(meter.Get(reg) & 0xBFFF));
}

TEST_F(SignalDocument, RebuildsEqualABuildFromScratch) {
  std::mt19937 rng(5156);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    FillRandomImage(meter, rng);
    NextRoundAndBuild();
    const Json::Value fresh = FreshDocument(device->record);
    EXPECT_EQ(doc(), fresh);
    EXPECT_EQ(Text(doc()), Text(fresh));
  }
}

TEST_F(SignalDocument, MembersOtherCodeAddsStayAndDoNotDisturbTheRebuild) {
  std::mt19937 rng(17);
  FillRandomImage(meter, rng);
  NextRoundAndBuild();
  // Inserting lookups, the way rule evaluation adds names it does not find:
  // before, between and after the document's own members.
  const char* foreign[] = {"",
                           "\x01",
                           "A",
                           "A面进线A相电压 ",
                           "A面进线A相电压0",
                           "AlertArray0",
                           "主模块DI1状态x",
                           "更新时间更",
                           "\xFF\xFF"};
  for (const char* name : foreign) device->signalDoc[name];
  device->signalDoc["AlertArray"]["从机1通讯报警0"];
  device->signalDoc["AlertArray"][""];

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    FillRandomImage(meter, rng);
    NextRoundAndBuild();
    Json::Value own = doc();
    for (const char* name : foreign) {
      EXPECT_TRUE(own.isMember(name) && own[name].isNull()) << name;
      own.removeMember(name);
    }
    EXPECT_TRUE(own["AlertArray"].isMember("从机1通讯报警0"));
    own["AlertArray"].removeMember("从机1通讯报警0");
    own["AlertArray"].removeMember("");
    EXPECT_EQ(own, FreshDocument(device->record));
  }
}

// What code holding the document's address (code 803) may do to it.
struct Replacement {
  const char* what;
  void (*apply)(Json::Value& doc);
};
const Replacement kReplacements[] = {
    {"emptied", [](Json::Value& d) { d = Json::Value(); }},
    {"replaced by a number", [](Json::Value& d) { d = Json::Value(42); }},
    {"replaced by an array",
     [](Json::Value& d) {
       d = Json::Value(Json::arrayValue);
       d.append(1);
     }},
    {"replaced by an empty object", [](Json::Value& d) { d = Json::Value(Json::objectValue); }},
    // The restored copy's members live at new addresses, possibly where the
    // old ones were.
    {"saved, emptied and restored",
     [](Json::Value& d) {
       const Json::Value saved = d;
       d = Json::Value();
       d = saved;
     }},
    {"a member removed", [](Json::Value& d) { d.removeMember("柜内温度"); }},
    {"the last member removed", [](Json::Value& d) { d.removeMember("A面进线零线电流"); }},
    {"a member of another type", [](Json::Value& d) { d["A面进线A相电压"] = "text"; }},
    {"AlertArray replaced by a number", [](Json::Value& d) { d["AlertArray"] = 5; }},
    {"AlertArray emptied", [](Json::Value& d) { d["AlertArray"] = Json::Value(); }},
    {"an AlertArray member removed",
     [](Json::Value& d) { d["AlertArray"].removeMember("从机9通讯报警"); }},
};

// The document as a holder of its address (code 803) reaches it.
Json::Value& HandedOut(KORVANE& device) {
  void* address = nullptr;
  int returned = 0;
  EXPECT_EQ(device.DeviceIoControl(803, nullptr, 0, &address, sizeof address, returned), 0);
  return *static_cast<Json::Value*>(address);
}

TEST_F(SignalDocument, ADocumentChangedFromOutsideIsRebuiltFromScratch) {
  std::mt19937 rng(803);
  for (const Replacement& r : kReplacements) {
    SCOPED_TRACE(r.what);
    FillRandomImage(meter, rng);
    NextRoundAndBuild();
    r.apply(HandedOut(*device));
    FillRandomImage(meter, rng);
    NextRoundAndBuild();
    const Json::Value fresh = FreshDocument(device->record);
    EXPECT_EQ(doc(), fresh);
    EXPECT_EQ(doc().size(), 513u);
    EXPECT_EQ(doc()["AlertArray"].size(), 53u);
    // And the rebuild after that one.
    FillRandomImage(meter, rng);
    NextRoundAndBuild();
    EXPECT_EQ(doc(), FreshDocument(device->record));
  }
}

// The holder keeps the address: changes made rounds after it was handed out
// are found as well (nothing is written where a member used to be, which
// AddressSanitizer would see).
TEST_F(SignalDocument, AChangeLongAfterTheAddressWasHandedOutIsFound) {
  std::mt19937 rng(1803);
  FillRandomImage(meter, rng);
  NextRoundAndBuild();
  Json::Value& held = HandedOut(*device);
  for (const Replacement& r : kReplacements) {
    SCOPED_TRACE(r.what);
    for (int round = 0; round < 2; ++round) {
      FillRandomImage(meter, rng);
      NextRoundAndBuild();
    }
    r.apply(held);
    FillRandomImage(meter, rng);
    NextRoundAndBuild();
    EXPECT_EQ(doc(), FreshDocument(device->record));
    EXPECT_EQ(doc().size(), 513u);
  }
}

// A holder of the document's address may store any value in any member. In
// every mode that builds the document during a round, the next two rounds
// end with the document a build from scratch gives and with their record
// saved.
TEST_F(SignalDocument, AnyValueStoredInAnyMemberIsReplacedWithoutAThrow) {
  struct Target {
    const char* what;
    Json::Value& (*member)(Json::Value& doc);
  };
  const Target targets[] = {
      {"float pair", [](Json::Value& d) -> Json::Value& { return d["A面进线A相电压"]; }},
      {"energy", [](Json::Value& d) -> Json::Value& { return d["A面进线A相有功电能"]; }},
      {"unscaled", [](Json::Value& d) -> Json::Value& { return d["柜内温度"]; }},
      {"hundredths", [](Json::Value& d) -> Json::Value& { return d["A面进线电压A相总谐波含量"]; }},
      {"io bit", [](Json::Value& d) -> Json::Value& { return d["主模块DO1状态"]; }},
      {"alarm state", [](Json::Value& d) -> Json::Value& { return d["从机9通讯报警"]; }},
      {"update time", [](Json::Value& d) -> Json::Value& { return d["更新时间"]; }},
      {"AlertArray member",
       [](Json::Value& d) -> Json::Value& { return d["AlertArray"]["从机9通讯报警"]; }},
  };
  const Json::Value stored[] = {
      Json::Value(),
      Json::Value(true),
      Json::Value(false),
      Json::Value(0),
      Json::Value(Json::Int64{1} << 40),
      Json::Value(-(Json::Int64{1} << 40)),
      Json::Value(std::numeric_limits<Json::Int64>::min()),
      Json::Value(Json::UInt{3000000000u}),
      Json::Value(std::numeric_limits<Json::UInt64>::max()),
      Json::Value(0.5),
      Json::Value(std::numeric_limits<double>::quiet_NaN()),
      Json::Value(std::numeric_limits<double>::infinity()),
      Json::Value("正常"),
      Json::Value(""),
      Json::Value(Json::arrayValue),
      Json::Value(Json::objectValue),
  };
  std::mt19937 rng(22);
  for (const int32_t mode : {1, 3, 5}) {
    device->b_mode_ = mode;
    for (const Target& t : targets) {
      for (const Json::Value& value : stored) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << mode << ", " << t.what << " := " << Text(value));
        FillRandomImage(meter, rng);
        NextRoundAndBuild();
        void* address = nullptr;
        int returned = 0;
        ASSERT_EQ(device->DeviceIoControl(803, nullptr, 0, &address, sizeof address, returned), 0);
        t.member(*static_cast<Json::Value*>(address)) = value;
        for (int round = 0; round < 2; ++round) {
          const size_t saved = controller->Count<host::HistoryCall>();
          FillRandomImage(meter, rng);
          controller->clock.Advance(1);
          ASSERT_NO_THROW(RunRound()) << "round " << round;
          EXPECT_EQ(controller->Count<host::HistoryCall>(), saved + 1) << "round " << round;
          const Json::Value fresh = FreshDocument(device->record);
          ASSERT_EQ(Text(doc()), Text(fresh)) << "round " << round;
          ASSERT_EQ(doc(), fresh) << "round " << round;
        }
      }
    }
  }
}

TEST(DocumentBinding, RefreshesOnlyADocumentWithAllItsMembers) {
  KORVANE built;
  built.lastRoundTime = DefaultTime();
  built.GenJsonData();
  const DocumentBinding binding;
  for (const Replacement& r : kReplacements) {
    SCOPED_TRACE(r.what);
    Json::Value changed = built.signalDoc;
    r.apply(changed);
    const bool keepsMembers = std::string(r.what) == "saved, emptied and restored" ||
                              std::string(r.what) == "a member of another type";
    EXPECT_EQ(binding.Refresh(changed, built.record), keepsMembers);
  }
  Json::Value extended = built.signalDoc;
  extended["unknown"];
  extended["AlertArray"]["unknown"];
  EXPECT_TRUE(binding.Refresh(extended, built.record));

  // Another line's names do not match this document.
  const DocumentBinding otherLine("X", "B");
  EXPECT_EQ(otherLine.SignalName(0), "XB面进线A相电压");
  EXPECT_EQ(binding.SignalName(0), "A面进线A相电压");
  Json::Value copy = built.signalDoc;
  EXPECT_FALSE(otherLine.Refresh(copy, built.record));
}

}  // namespace
}  // namespace korvane::test
