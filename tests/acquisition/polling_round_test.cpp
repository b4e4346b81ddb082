// The polling round: the fifteen reads, the copies, the write judging.
#include "acquisition/polling_round.h"
#include "acquisition/register_map.h"
#include "tests/support/device_fixture.h"

namespace korvane::test {
namespace {

using PollingRound = DeviceFixture;

// FillDistinctImage runs before the round so that a block copied to the wrong offset shows up as a
// wrong register value. The comparison covers the requests sent, the stored record and the bytes
// handed to the host, so a change to the block table has to keep all three in agreement.
TEST_F(PollingRound, FullRoundReadsTheFifteenBlocksInOrderAndFillsTheRecord) {
  FillDistinctImage();
  Configure(Json::Value(Json::objectValue));
  RunRound();

  ASSERT_EQ(meter.log.size(), kBlockCount);
  for (size_t i = 0; i < kBlockCount; ++i) {
    EXPECT_EQ(meter.log[i].start, kRegisterBlocks[i].start) << "request " << i;
    EXPECT_EQ(meter.log[i].count, kRegisterBlocks[i].count) << "request " << i;
  }
  // Register b.start + i lives at byte b.offset + 2 * i of the record. For the first block,
  // register 256 is at byte 4 and register 257 at byte 6.
  for (const RegisterBlock& b : kRegisterBlocks)
    for (uint16_t i = 0; i < b.count; ++i)
      ASSERT_EQ(LoadU16(&device->record, b.offset + 2u * i), meter.Get(b.start + i))
          << "register " << b.start + i;

  EXPECT_EQ(controller->Count<host::SendSPCall>(), 1u);
  EXPECT_EQ(controller->Count<host::HistoryCall>(), 1u);
  const auto published = controller->All<host::SendSPCall>()[0];
  EXPECT_EQ(published.type, 5156);
  EXPECT_FALSE(published.flag);
  // The published bytes equal the record as it stands after the round, time included, so the round
  // time must be stamped before the data goes out.
  EXPECT_EQ(published.data, RecordBytes());
  EXPECT_EQ(controller->All<host::HistoryCall>()[0].data, published.data);
  const RecordTime t = RecordRoundTime(device->record);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 3);
  EXPECT_EQ(t.day, 5);
  EXPECT_EQ(t.hour, 7);
  EXPECT_EQ(t.minute, 4);
  EXPECT_EQ(t.second, 9);
  EXPECT_EQ(RecordDataId(device->record), dataId);
  EXPECT_EQ(device->pollStep, kLastStep) << "the step stays at 25 after a round";
}

// RefreshStatus abandons whatever was in progress, be it a half-finished round (17), a write (206)
// or a step that takes no response (310, 0), and requests the first block again. The step moves to
// 11 when the request is made and to 12 only once the response is stored.
TEST_F(PollingRound, RefreshStatusRestartsWhateverTheStep) {
  meter.Set(256, 0xBEEF);
  for (int32_t previous : {17, 206, 310, 0}) {
    SCOPED_TRACE(previous);
    device->pollStep = previous;
    device->RefreshStatus();
    ASSERT_TRUE(device->PendingRequest());
    EXPECT_EQ(device->PendingRequest()->start, 256);
    EXPECT_EQ(device->PendingRequest()->count, 84);
    EXPECT_EQ(device->pollStep, 11);
    driver->Step(*device);
    EXPECT_EQ(LoadU16(&device->record, 4), 0xBEEF);
    EXPECT_EQ(device->pollStep, 12);
  }
}

// The last step doesn't advance after its response, so another payload delivered there is stored
// and completes a second round. Its register occupies bytes 1042-1043, directly before the round
// time at 1044.
TEST_F(PollingRound, AResponseInStep25CompletesTheRoundAgain) {
  RunRound();
  ASSERT_EQ(controller->Count<host::SendSPCall>(), 1u);
  device->payload[0] = 0x0042;
  EXPECT_EQ(device->process_payload(device->payload, 1), 0);
  EXPECT_EQ(LoadU16(&device->record, 1042), 0x0042);
  EXPECT_EQ(controller->Count<host::SendSPCall>(), 2u);
}

TEST_F(PollingRound, StepsThatTakeNoResponseChangeNothing) {
  RunRound();
  const auto before = RecordBytes();
  const size_t calls = controller->calls.size();
  // 10 and 26 are the neighbours of the valid range 11 to 25, so an off-by-one in the range check
  // would be caught here.
  for (int32_t step : {310, 320, 0, 26, 10, -1, 999}) {
    SCOPED_TRACE(step);
    device->pollStep = step;
    device->writeStatus = -1;
    // The fill pattern makes a stray copy into the record visible in the comparison with the bytes
    // saved before the loop.
    std::fill(std::begin(device->payload), std::end(device->payload), uint16_t{0x5555});
    // A return of 1 means the payload was not taken; the round and write steps return 0.
    EXPECT_EQ(device->process_payload(device->payload, 84), 1);
    EXPECT_EQ(RecordBytes(), before);
    EXPECT_EQ(device->pollStep, step);
    EXPECT_EQ(device->writeStatus, -1);
    EXPECT_FALSE(device->PendingRequest());
  }
  EXPECT_EQ(controller->calls.size(), calls);
}

TEST_F(PollingRound, WriteResponsesAreJudgedAgainstTheExpectedEcho) {
  struct Case {
    int32_t step, expected;
    uint16_t w0, w1;
    int32_t status;
  };
  // Step 206 compares the first word with the expected value. Step 210 needs 16 in the first word
  // and the expected value in the second. A match gives status 1, a mismatch 3. The -1 case shows
  // that the word is compared as unsigned: 0xFFFF widens to 65535, which is not -1.
  const Case cases[] = {
      {206, 1234, 1234, 0, 1}, {206, 1234, 1235, 0, 3}, {206, -1, 0xFFFF, 0, 3},
      {210, 4, 16, 4, 1},      {210, 4, 6, 4, 3},       {210, 4, 16, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << " " << c.w0 << " " << c.w1);
    device->pollStep = c.step;
    device->writeExpected = c.expected;
    device->writeStatus = -1;
    device->payload[0] = c.w0;
    device->payload[1] = c.w1;
    EXPECT_EQ(device->process_payload(device->payload, 2), 0);
    EXPECT_EQ(device->writeStatus, c.status);
    // Judging a write leaves the step alone, and no judged write publishes the record.
    EXPECT_EQ(device->pollStep, c.step);
  }
  EXPECT_EQ(controller->Count<host::SendSPCall>(), 0u);
}

TEST_F(PollingRound, AnAbandonedRoundPublishesNothingAndTheNextIsWhole) {
  FillDistinctImage();
  // First round stops after five blocks: the meter stops answering.
  device->RefreshStatus();
  // Five answered steps move the poll from 11 to 16. The sixth request gets no answer, so the step
  // stays at 16 and nothing is published.
  for (int i = 0; i < 5; ++i) driver->Step(*device);
  meter.noAnswer = true;
  driver->Step(*device);
  EXPECT_EQ(controller->Count<host::SendSPCall>(), 0u);
  EXPECT_EQ(device->pollStep, 16);

  // New image, meter back: the next full round carries only the new values.
  meter.noAnswer = false;
  // Adding 1000 changes every register, even where the cast wraps (65000 becomes 464), so a value
  // left over from the abandoned round can't pass for a new one.
  for (auto& [reg, value] : meter.registers) value = static_cast<uint16_t>(value + 1000);
  RunRound();
  ASSERT_EQ(controller->Count<host::SendSPCall>(), 1u);
  const auto published = controller->All<host::SendSPCall>()[0].data;
  for (const RegisterBlock& b : kRegisterBlocks)
    for (uint16_t i = 0; i < b.count; ++i) {
      uint16_t stored;
      // The published data is a plain byte buffer, so the register is copied out instead of being
      // read through a cast pointer.
      std::memcpy(&stored, published.data() + b.offset + 2u * i, 2);
      ASSERT_EQ(stored, meter.Get(b.start + i)) << "register " << b.start + i;
    }
}

// The unit alone, on a bare record: what each step does with a response.
TEST(PollingUnit, EachStepCopiesAdvancesJudgesOrIgnores) {
  KORVANE_Data_t record{};
  int32_t step = 0, status = -1, expected = 7;
  // The state refers to the three local variables: TakeResponse advances step and sets status
  // through it, and the assignments to step further down are seen by the next call.
  const PollState state{step, status, expected};
  uint16_t payload[125];
  std::fill(std::begin(payload), std::end(payload), uint16_t{0x1234});

  EXPECT_EQ(&StartRound(step), &kRegisterBlocks[0]);
  EXPECT_EQ(step, kFirstStep);
  // The steps before the last each ask for another read; only the response in the last step
  // reports a complete round.
  for (int32_t s = kFirstStep; s < kLastStep; ++s) {
    EXPECT_EQ(TakeResponse(state, record, payload), PollAction::ReadNext);
    EXPECT_EQ(step, s + 1);
  }
  EXPECT_EQ(TakeResponse(state, record, payload), PollAction::RoundComplete);
  EXPECT_EQ(step, kLastStep);
  // Checking the last register of each block proves that the whole count was copied. For the
  // 84-register first block at offset 4 that is byte 4 + 2 * 83 = 170.
  for (const RegisterBlock& b : kRegisterBlocks)
    EXPECT_EQ(LoadU16(&record, b.offset + 2u * (b.count - 1u)), 0x1234) << "step " << b.step;
  EXPECT_EQ(RecordDataId(record), 0u) << "nothing outside the blocks is written";

  step = kStepWriteSingle;
  payload[0] = 7;
  EXPECT_EQ(TakeResponse(state, record, payload), PollAction::WriteAnswered);
  EXPECT_EQ(status, 1);
  step = 310;
  status = -1;
  EXPECT_EQ(TakeResponse(state, record, payload), PollAction::Ignore);
  EXPECT_EQ(status, -1);
}

}  // namespace
}  // namespace korvane::test
