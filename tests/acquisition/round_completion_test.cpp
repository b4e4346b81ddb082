// Round completion: the order of its steps, the batch check, the cache
// reload, and a failing evaluation.
#include "tests/support/device_fixture.h"

#include <stdexcept>

namespace korvane::test {
namespace {

// Reports one boolean alarm from the alarm-bit slot, and can throw there, so
// the order and the failure path are visible whatever the mode rules do.
class ProbeDevice : public KORVANE {
 public:
  // The alarm is reported before the throw, so a failing evaluation has already produced a result
  // by the time the exception leaves.
  void RunCheckThreshold() override {
    CheckThresholdBool(2, "AL", "AL", "probe", "probe", true, reportSeq++);
    if (throwNow) throw std::runtime_error("evaluation failed");
  }
  bool throwNow = false;
};

// Writes a marker line when the batch check runs, to order it in stdout.
class MarkingController : public host::RecordingController {
 public:
  // Flushing at once keeps the marker in its place among the other captured lines. The base call
  // still records the batch and supplies its configured result.
  bool DoBatchCheckThreshold(SMDVDevice& d, std::vector<rule_value>& r) override {
    std::printf("BATCH %zu\n", r.size());
    std::fflush(stdout);
    return RecordingController::DoBatchCheckThreshold(d, r);
  }
};

class RoundCompletion : public DeviceFixture {
 protected:
  // Replaces both the controller and the device, so options such as addRuleResults must be set
  // after this call; set earlier, they would stay on the discarded controller.
  void UseProbe() {
    controller = std::make_shared<MarkingController>();
    device = std::make_unique<ProbeDevice>();
    device->Init(controller, dataId, Json::Value(Json::objectValue));
  }
  // Valid only after UseProbe, because the cast doesn't check that the device really is a
  // ProbeDevice.
  ProbeDevice& probe() { return static_cast<ProbeDevice&>(*device); }
};

TEST_F(RoundCompletion, PublishesBeforeEvaluatingAndSavesAfterTheBatch) {
  UseProbe();
  controller->addRuleResults = true;
  CapturedOutput out;
  device->RoundDone();
  const auto lines = out.Lines();

  // The sequence is publish, evaluate, batch check, then history. The batch receives the one
  // result the probe's alarm produced, and the result list is empty again once the round ends.
  ASSERT_EQ(controller->calls.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<host::SendSPCall>(controller->calls[0]));
  EXPECT_TRUE(std::holds_alternative<host::ThresholdBoolCall>(controller->calls[1]));
  EXPECT_TRUE(std::holds_alternative<host::BatchCall>(controller->calls[2]));
  EXPECT_TRUE(std::holds_alternative<host::HistoryCall>(controller->calls[3]));
  EXPECT_EQ(controller->All<host::BatchCall>()[0].results, 1u);
  EXPECT_EQ(controller->All<host::ThresholdBoolCall>()[0].sequence, 1) << "reportSeq starts at 1";
  EXPECT_TRUE(device->ruleResults.empty());

  // The count is printed immediately before the batch check, so the marker has to be the very next
  // line.
  const auto rv = std::find(lines.begin(), lines.end(), "rvSize is 1");
  ASSERT_NE(rv, lines.end());
  ASSERT_NE(rv + 1, lines.end());
  EXPECT_EQ(*(rv + 1), "BATCH 1");
}

// The batch check runs even with no results to judge. The flag goes false, true, false with the
// controller's answers, so a positive answer does not stick to later rounds.
TEST_F(RoundCompletion, BatchRunsEveryRoundAndBatchFlagFollowsIt) {
  UseProbe();
  {
    CapturedOutput out;
    device->RoundDone();
    const auto lines = out.Lines();
    const auto rv = std::find(lines.begin(), lines.end(), "rvSize is 0");
    ASSERT_NE(rv, lines.end());
    EXPECT_EQ(*(rv + 1), "BATCH 0");
  }
  EXPECT_FALSE(device->batchFlag);
  controller->batchResult = true;
  device->RoundDone();
  EXPECT_TRUE(device->batchFlag);
  controller->batchResult = false;
  device->RoundDone();
  EXPECT_FALSE(device->batchFlag) << "cleared before each evaluation";
  EXPECT_EQ(controller->Count<host::BatchCall>(), 3u);
}

// In mode 2 only the document is left out: the signal document stays null and its time unset,
// while publishing, the batch check and history go on as usual.
TEST_F(RoundCompletion, Mode2PublishesBatchesAndSavesWithoutADocument) {
  device->b_mode_ = 2;
  RunRound();
  EXPECT_EQ(controller->Count<host::SendSPCall>(), 1u);
  EXPECT_EQ(controller->Count<host::BatchCall>(), 1u);
  EXPECT_EQ(controller->Count<host::HistoryCall>(), 1u);
  EXPECT_TRUE(device->signalDoc.isNull());
  EXPECT_TRUE(device->docTime.is_not_a_date_time());
}

TEST_F(RoundCompletion, TimeStampIsWholeSecondsOfTheHostClock) {
  // The 750 milliseconds are dropped, not rounded; rounding would give the following second.
  controller->clock.Set(DefaultTime() + boost::posix_time::milliseconds(750), kDefaultEpoch);
  device->RoundDone();
  EXPECT_TRUE(device->dataReady);
  EXPECT_EQ(device->lastRoundTime, DefaultTime());
}

TEST_F(RoundCompletion, LoadFromCacheRefusesAnythingButAWholeRecord) {
  // The buffer holds 1052 bytes so that the oversized length is still backed by real memory. Only
  // a length of exactly 1051 is accepted, and a refusal leaves the record, the ready flag and the
  // round time untouched and makes no host call.
  std::vector<unsigned char> cached(1052, 0x5A);
  const auto before = RecordBytes();
  EXPECT_FALSE(device->LoadFromCache(cached.data(), 1050));
  EXPECT_FALSE(device->LoadFromCache(cached.data(), 1052));
  EXPECT_FALSE(device->LoadFromCache(cached.data(), -1));
  EXPECT_FALSE(device->LoadFromCache(nullptr, 1051));
  EXPECT_FALSE(device->LoadFromCache(std::string(1050, 'x')));
  EXPECT_EQ(RecordBytes(), before);
  EXPECT_FALSE(device->dataReady);
  EXPECT_TRUE(device->lastRoundTime.is_not_a_date_time());
  EXPECT_TRUE(controller->calls.empty());
}

TEST_F(RoundCompletion, LoadFromCacheTakesTheWholeRecordAndRunsTheRound) {
  device->b_mode_ = 2;
  std::vector<unsigned char> cached(1051);
  // The cast keeps the product modulo 256, so neighbouring bytes differ by 7 and data copied to a
  // slightly shifted position would not match.
  for (size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<unsigned char>(i * 7);
  controller->clock.Advance(3600);
  ASSERT_TRUE(device->LoadFromCache(cached.data(), 1051));

  auto now = RecordBytes();
  // Only the first 1044 bytes can match the cache, since the remaining seven hold the round time,
  // which the load overwrites. With the clock advanced by 3600 seconds, 07:04 becomes 08:04.
  EXPECT_TRUE(std::equal(cached.begin(), cached.begin() + 1044, now.begin()))
      << "data id and blocks come from the cache";
  const RecordTime t = RecordRoundTime(device->record);
  EXPECT_EQ(t.hour, 8) << "stamped with the time of the load";
  EXPECT_EQ(t.minute, 4);
  EXPECT_TRUE(device->dataReady);
  EXPECT_EQ(controller->Count<host::SendSPCall>(), 1u);
  EXPECT_EQ(controller->Count<host::HistoryCall>(), 1u);
  EXPECT_EQ(controller->All<host::SendSPCall>()[0].data, now);

  // The string form forwards to the same operation.
  std::string asText(reinterpret_cast<const char*>(cached.data()), cached.size());
  EXPECT_TRUE(device->LoadFromCache(asText));
  EXPECT_EQ(controller->Count<host::SendSPCall>(), 2u);
}

TEST_F(RoundCompletion, AFailedEvaluationReachesTheCallerAndLeavesNoResultsBehind) {
  UseProbe();
  controller->addRuleResults = true;
  probe().throwNow = true;
  EXPECT_THROW(device->RoundDone(), std::runtime_error);
  EXPECT_EQ(controller->Count<host::SendSPCall>(), 1u) << "published before the evaluation";
  EXPECT_EQ(controller->Count<host::BatchCall>(), 0u) << "later steps do not run";
  EXPECT_EQ(controller->Count<host::HistoryCall>(), 0u);
  // The data counts as ready although the evaluation failed, because that flag is set before the
  // evaluation starts.
  EXPECT_TRUE(device->dataReady);

  probe().throwNow = false;
  device->RoundDone();
  ASSERT_EQ(controller->Count<host::BatchCall>(), 1u);
  // A result surviving from the failed round would make this count 2.
  EXPECT_EQ(controller->All<host::BatchCall>()[0].results, 1u)
      << "the next round starts without the failed round's results";
}

}  // namespace
}  // namespace korvane::test
