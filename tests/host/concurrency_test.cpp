// Control calls from other threads while the device thread polls: every
// call is carried out between two Modbus exchanges, and readers of the
// document either read it on the device thread or hold its lock.
#include "acquisition/alarm_bits.h"
#include "acquisition/register_map.h"
#include "host/control_queue.h"
#include "tests/support/device_fixture.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvane::test {
namespace {

using Concurrency = DeviceFixture;

TEST_F(Concurrency, ControlCallsFromFourThreadsDuringAThousandRounds) {
  constexpr int kRounds = 1000;
  FillDistinctImage();
  // Plain controller: the recording one would keep every call of every round.
  auto quiet = std::make_shared<host::QuietController>();
  quiet->clock.Set(DefaultTime(), kDefaultEpoch);
  device->Init(quiet, dataId, Json::Value(Json::objectValue));
  for (size_t i = 0; i < kAlarmBitCount; i += 4)
    device->signalAlarmIds[kAlarmBits[i].name] = "AL" + std::to_string(i);
  device->aiChannels["A面进线A相电压"] = {"AL0403001xx", "A相电压"};

  host::ControlQueue controls;
  std::atomic<bool> done{false};
  std::atomic<int> completedRounds{0};
  // Callers call once per round: enough to meet every phase of a round
  // without turning the test into a benchmark of code 801.
  std::mutex roundMutex;
  std::condition_variable roundDone;
  CapturedOutput out;  // the plug-in's lines, a thousand rounds of them

  std::thread poller([&] {
    for (int r = 0; r < kRounds; ++r) {
      quiet->clock.Advance(1);
      controls.RunAll();
      device->RefreshStatus();
      while (device->PendingRequest()) {
        controls.RunAll();  // between two exchanges, never during one
        driver->Step(*device);
      }
      {
        std::lock_guard<std::mutex> lock(roundMutex);
        completedRounds.store(r + 1);
      }
      roundDone.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(roundMutex);
      done.store(true);
    }
    roundDone.notify_all();
    controls.RunAll();
  });

  // Each caller posts a call and waits for its answer, again and again,
  // until the poller is done.
  std::atomic<int> running{0};
  std::vector<std::thread> callers;
  auto caller = [&](auto call) {
    ++running;
    callers.emplace_back([&, call] {
      int seen = -1;
      while (!done.load()) {
        call();
        std::unique_lock<std::mutex> lock(roundMutex);
        roundDone.wait(lock, [&] { return done.load() || completedRounds.load() != seen; });
        seen = completedRounds.load();
      }
      --running;
    });
  };
  std::atomic<long> docs{0}, statuses{0}, queries{0}, lockedReads{0};

  caller([&] {
    const int length = controls
                           .Call([&] {
                             std::vector<char> text(64 * 1024);
                             int returned = 0;
                             const int rc =
                                 device->DeviceIoControl(801, nullptr, 0, text.data(),
                                                         static_cast<int>(text.size()), returned);
                             return rc == 0 ? returned : -1;
                           })
                           .get();
    if (length > 0) ++docs;
  });
  caller([&] {
    // 803, then reads through the address on this thread under the
    // document's lock.
    Json::Value* doc = controls
                           .Call([&] {
                             Json::Value* p = nullptr;
                             int returned = 0;
                             device->DeviceIoControl(803, nullptr, 0, &p, sizeof p, returned);
                             return p;
                           })
                           .get();
    if (doc == nullptr) return;
    std::lock_guard<std::mutex> lock(device->docMutex);
    // (JsonCpp itself is not instrumented for TSan; the time stamp that the
    // build writes beside the document is.)
    if (doc->isObject() && (*doc)["A面进线A相电压"].isDouble() && !device->docTime.is_special())
      ++lockedReads;
  });
  caller([&] {
    const int returned = controls
                             .Call([&] {
                               int32_t status = 0;
                               int n = 0;
                               device->DeviceIoControl(5, nullptr, 0, &status, sizeof status, n);
                               return n;
                             })
                             .get();
    if (returned == 4) ++statuses;
  });
  caller([&] {
    const std::string message = controls
                                    .Call([&]() -> std::string {
                                      try {
                                        device->Get_Value(0, "x");
                                      } catch (const std::out_of_range& e) {
                                        return e.what();
                                      }
                                      return "";
                                    })
                                    .get();
    if (!message.empty()) ++queries;
  });

  poller.join();
  // The device thread is gone; answer what the callers posted last.
  while (running.load() > 0) {
    controls.RunAll();
    std::this_thread::yield();
  }
  for (auto& t : callers) t.join();
  out.Text();

  EXPECT_EQ(completedRounds.load(), kRounds);
  EXPECT_GT(docs.load(), 0);
  EXPECT_GT(lockedReads.load(), 0);
  EXPECT_GT(statuses.load(), 0);
  EXPECT_GT(queries.load(), 0);
  // The record of the last round is whole: no control call tore it.
  for (const korvane::RegisterBlock& b : kRegisterBlocks)
    ASSERT_EQ(LoadU16(&device->record, b.offset), meter.Get(b.start));
}

}  // namespace
}  // namespace korvane::test
