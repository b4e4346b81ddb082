/*
 * Turns a device's rounds into a two-state health that is quick to degrade and slow to recover.
 * Take stores each round in a ring, sums the ring afresh through Totals and moves the state;
 * Reason sums the same ring again to word the state it finds. Nothing here locks, so calls on one
 * rule must not overlap.
 */
#include "tools/runner/health_rule.h"

#include <cstdio>

namespace korvane::runner {

const char* HealthName(Health health) { return health == Health::Ok ? "ok" : "degraded"; }

namespace {

// "14.3 %", "2 %": a tenth of a percent where it is not a whole one.
std::string Percent(uint64_t part, uint64_t whole) {
  // Rounded to the nearest tenth: 1 of 7 gives (1000 + 3) / 7 = 143, shown as 14.3 %.
  const uint64_t tenths = whole == 0 ? 0 : (part * 1000 + whole / 2) / whole;
  char text[32];
  if (tenths % 10 == 0)
    std::snprintf(text, sizeof text, "%llu %%", static_cast<unsigned long long>(tenths / 10));
  else
    std::snprintf(text, sizeof text, "%llu.%llu %%", static_cast<unsigned long long>(tenths / 10),
                  static_cast<unsigned long long>(tenths % 10));
  return text;
}

std::string LastRounds(size_t n) {
  return n == 1 ? "the only round so far" : "the last " + std::to_string(n) + " rounds";
}

}  // namespace

HealthRule::Window HealthRule::Totals() const {
  Window w;
  w.rounds = taken_;
  // Until the ring is full, the slots from 0 to taken_ - 1 are the filled ones; order does not
  // matter to sums.
  for (size_t i = 0; i < taken_; ++i) {
    const RoundOutcome& r = rounds_[i];
    w.failed += r.completed ? 0 : 1;
    w.requests += r.requests;
    w.retries += r.retries;
  }
  return w;
}

bool HealthRule::Take(const RoundOutcome& round) {
  rounds_[next_] = round;
  next_ = (next_ + 1) % kWindow;
  if (taken_ < kWindow) ++taken_;
  const Window w = Totals();
  // A completed round still resets the count while the window's retries, this round's included,
  // exceed the limit.
  clean_ = round.completed && !w.manyRetries() ? clean_ + 1 : 0;
  const Health before = health_;
  if (health_ == Health::Ok && (w.failed > 0 || w.manyRetries()))
    health_ = Health::Degraded;
  else if (health_ == Health::Degraded && clean_ >= kWindow)
    health_ = Health::Ok;
  return health_ != before;
}

std::string HealthRule::Reason() const {
  if (taken_ == 0) return "";
  const Window w = Totals();
  const std::string retries = "retries " + Percent(w.retries, w.requests) + " of requests";
  if (health_ == Health::Ok) return LastRounds(w.rounds) + " completed, " + retries;
  std::string why;
  if (w.failed > 0)
    why = w.rounds == 1 ? "the only round so far failed"
                        : std::to_string(w.failed) + " of " + LastRounds(w.rounds) + " failed";
  if (w.manyRetries()) why += (why.empty() ? "" : "; ") + retries + " in " + LastRounds(w.rounds);
  // Reached once retries are back within the limit; a failed round stays in the window until the
  // clean count is full.
  if (why.empty())
    why = std::to_string(clean_) + " of " + std::to_string(kWindow) + " clean rounds so far";
  return why;
}

}  // namespace korvane::runner
