// A meter's health, beside its availability: `degraded` while its recent
// rounds show that the line costs it rounds or many retries, `ok`
// otherwise. Availability (online/offline) says whether the meter answers
// at all; health says how well. The rule only takes rounds and says when
// the health changes: no clock, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane::runner {

enum class Health { Ok, Degraded };
const char* HealthName(Health health);  // "ok", "degraded"

// What one round of a device did.
struct RoundOutcome {
  bool completed = false;
  uint64_t requests = 0;  // tries on the wire in the round
  uint64_t retries = 0;   // of them, the tries after a failed one
};

// Degraded as soon as, within the last kWindow rounds, a round failed or
// the retries were more than kRetryPercent of the requests; ok again after
// kWindow clean rounds in a row: each completed, with the retries of the
// last kWindow rounds within kRetryPercent of their requests.
class HealthRule {
 public:
  static constexpr size_t kWindow = 20;
  static constexpr uint64_t kRetryPercent = 10;

  // Takes the next round; true when the health changed with it.
  bool Take(const RoundOutcome& round);

  Health health() const { return health_; }
  // Why, after the last round: "2 of the last 20 rounds failed", "retries
  // 14.3 % of requests in the last 20 rounds", "5 of 20 clean rounds so
  // far" while a degraded meter recovers, "the last 20 rounds completed,
  // retries 2 % of requests" when ok; empty before the first round.
  std::string Reason() const;

 private:
  struct Window {
    size_t rounds = 0, failed = 0;
    uint64_t requests = 0, retries = 0;
    bool manyRetries() const { return retries * 100 > requests * kRetryPercent; }
  };
  Window Totals() const;

  std::array<RoundOutcome, kWindow> rounds_{};
  size_t taken_ = 0;  // rounds taken, up to kWindow
  size_t next_ = 0;   // where the next round goes in rounds_
  size_t clean_ = 0;  // clean rounds in a row
  Health health_ = Health::Ok;
};

}  // namespace korvane::runner
