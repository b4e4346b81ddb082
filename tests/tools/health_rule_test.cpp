// The health rule: sequences of rounds and the changes they give, with the
// reason said at each change.
#include "tools/runner/health_rule.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

namespace korvane::runner {
namespace {

// A round by letter: c clean (15 requests), f failed (8 requests before the
// failure), o completed with 1 retry in 16 requests (6.25 %), e exactly
// 10 % (2 retries in 20), r 2 retries in 17 (11.8 %), R 4 in 19 (21 %).
RoundOutcome Round(char kind) {
  switch (kind) {
    case 'f':
      return {false, 8, 0};
    case 'o':
      return {true, 16, 1};
    case 'e':
      return {true, 20, 2};
    case 'r':
      return {true, 17, 2};
    case 'R':
      return {true, 19, 4};
    default:
      return {true, 15, 0};
  }
}

// "c5 f c19": letters, each repeated by the number after it.
std::vector<RoundOutcome> Rounds(const std::string& text) {
  std::vector<RoundOutcome> rounds;
  for (size_t i = 0; i < text.size();) {
    const char kind = text[i++];
    if (kind == ' ') continue;
    size_t end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    const int times = end > i ? std::stoi(text.substr(i, end - i)) : 1;
    rounds.insert(rounds.end(), static_cast<size_t>(times), Round(kind));
    i = end;
  }
  return rounds;
}

struct Change {
  size_t round;  // from 1
  Health health;
  std::string reason;
  bool operator==(const Change& o) const {
    return round == o.round && health == o.health && reason == o.reason;
  }
};

void PrintTo(const Change& c, std::ostream* os) {
  *os << "round " << c.round << ": " << HealthName(c.health) << " (" << c.reason << ")";
}

constexpr Health kOk = Health::Ok;
constexpr Health kDegraded = Health::Degraded;

TEST(HealthRule, RoundSequencesGiveTheirChanges) {
  const struct {
    const char* name;
    const char* rounds;
    std::vector<Change> changes;
  } cases[] = {
      {"clean rounds stay ok", "c30", {}},
      {"retries within a tenth of the requests stay ok", "o30", {}},
      {"retries of exactly a tenth stay ok", "e30", {}},
      {"a failed first round",
       "f c5 o c14",
       {{1, kDegraded, "the only round so far failed"},
        {21, kOk, "the last 20 rounds completed, retries 0.3 % of requests"}}},
      {"one failed round: degraded at once, ok after 20 clean ones",
       "c4 f c25",
       {{5, kDegraded, "1 of the last 5 rounds failed"},
        {25, kOk, "the last 20 rounds completed, retries 0 % of requests"}}},
      {"a failure while recovering starts the count again",
       "f c9 f c20",
       {{1, kDegraded, "the only round so far failed"},
        {31, kOk, "the last 20 rounds completed, retries 0 % of requests"}}},
      {"a failure 20 rounds after another keeps it degraded",
       "f c19 f c20",
       {{1, kDegraded, "the only round so far failed"},
        {41, kOk, "the last 20 rounds completed, retries 0 % of requests"}}},
      {"many retries in one round",
       "r c30",
       {{1, kDegraded, "retries 11.8 % of requests in the only round so far"},
        {21, kOk, "the last 20 rounds completed, retries 0 % of requests"}}},
      {"retries add up over the rounds",
       "o5 R2 c25",
       {{7, kDegraded, "retries 11 % of requests in the last 7 rounds"},
        {27, kOk, "the last 20 rounds completed, retries 0 % of requests"}}},
      {"a completed round is not clean while the retries are many",
       "f R c20",
       {{1, kDegraded, "the only round so far failed"},
        {22, kOk, "the last 20 rounds completed, retries 0 % of requests"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthRule rule;
    std::vector<Change> changes;
    const std::vector<RoundOutcome> rounds = Rounds(c.rounds);
    for (size_t i = 0; i < rounds.size(); ++i)
      if (rule.Take(rounds[i])) changes.push_back({i + 1, rule.health(), rule.Reason()});
    EXPECT_EQ(changes, c.changes);
  }
}

// What the page and the API show between changes.
TEST(HealthRule, TheReasonFollowsTheWindow) {
  HealthRule rule;
  EXPECT_EQ(rule.Reason(), "");
  EXPECT_EQ(rule.health(), kOk);
  auto take = [&rule](const char* rounds) {
    for (const RoundOutcome& r : Rounds(rounds)) rule.Take(r);
  };
  take("o2 f");
  EXPECT_EQ(rule.Reason(), "1 of the last 3 rounds failed");
  take("R2");
  EXPECT_EQ(rule.Reason(),
            "1 of the last 5 rounds failed; retries 12.8 % of requests in the last 5 rounds");
  // The first clean round still has more than a tenth retried in the window.
  take("c20");
  EXPECT_EQ(rule.Reason(), "19 of 20 clean rounds so far");
  EXPECT_EQ(rule.health(), kDegraded);
  take("c");
  EXPECT_EQ(rule.health(), kOk);
}

}  // namespace
}  // namespace korvane::runner
