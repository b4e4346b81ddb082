// A fixed workload for instruction counts: `korvane_instructions MODE ROUNDS
// [what]` runs ROUNDS rounds of the mode's workload inside MeasuredRounds,
// the one function that bench/instructions.sh has callgrind count.
//   what = round   RoundDone only (the plug-in's work per round; default)
//          polled  a full polling round: fifteen responses, then RoundDone
//          dump    code 801 after each round
//          handed  RoundDone after the document's address was handed out
//                  (code 803), when rebuilds find the members by name
#include "bench/bench_support.h"
#include "bench/workload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace korvane::bench {

enum class What { Round, Polled, Dump };

__attribute__((noinline)) void MeasuredRounds(RoundWorkload& w, long rounds, What what,
                                              std::vector<char>& out) {
  for (long i = 0; i < rounds; ++i) {
    switch (what) {
      case What::Round:
        w.Round();
        break;
      case What::Polled:
        w.PolledRound();
        break;
      case What::Dump: {
        w.Round();
        int returned = 0;
        w.device().DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()),
                                   returned);
        break;
      }
    }
  }
}

}  // namespace korvane::bench

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s MODE ROUNDS [round|polled|dump|handed]\n", argv[0]);
    return 1;
  }
  const int mode = std::atoi(argv[1]);
  const long rounds = std::atol(argv[2]);
  using korvane::bench::What;
  What what = What::Round;
  if (argc > 3 && std::strcmp(argv[3], "polled") == 0) what = What::Polled;
  if (argc > 3 && std::strcmp(argv[3], "dump") == 0) what = What::Dump;
  const bool handed = argc > 3 && std::strcmp(argv[3], "handed") == 0;
  std::vector<char> out(64 * 1024);
  korvane::bench::QuietStdout quiet;
  korvane::bench::RoundWorkload workload(mode);
  if (handed) {
    void* address = nullptr;
    int returned = 0;
    workload.device().DeviceIoControl(803, nullptr, 0, &address, sizeof address, returned);
  }
  workload.Round();  // first build and first reports happen outside the count
  korvane::bench::MeasuredRounds(workload, rounds, what, out);
  return 0;
}
