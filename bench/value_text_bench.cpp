// The value texts of one round's alarm messages on the workload's rule sets:
// the library calls the messages are written with today (the oracle) against
// alarms/value_text (bench/json_text_instructions.sh). Only the texts are
// measured, not the rest of the evaluation.
#include "alarms/value_text.h"
#include "bench/bench_support.h"
#include "bench/workload.h"

#include <benchmark/benchmark.h>
#include <boost/lexical_cast.hpp>

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Mode 5: the value of every rule's signal, and the threshold of each rule
// that is active after a round.
struct Mode5Input {
  // Not parallel to thresholds: each numeric signal adds a value, but only an active rule adds a
  // threshold, so the second vector can be shorter.
  std::vector<float> values;
  std::vector<float> thresholds;
};

// The static is filled on the first call and reused after that. Both mode 5 benchmarks call this
// before their timing loop, so the workload's round stays out of the measurement and both format
// the same numbers.
const Mode5Input& Mode5() {
  static const Mode5Input input = [] {
    korvane::bench::QuietStdout quiet;
    korvane::bench::RoundWorkload workload(5);
    workload.Round();
    KORVANE& d = workload.device();
    Mode5Input in;
    for (const auto* table :
         {&d.upThresholds, &d.up2Thresholds, &d.lowThresholds, &d.low2Thresholds}) {
      // A signal with rules in two tables is taken twice, once per rule.
      for (const auto& [signal, rule] : *table) {
        const Json::Value* member = d.signalDoc.find(signal.data(), signal.data() + signal.size());
        // A rule whose signal is absent or not a number adds neither value nor threshold.
        if (member == nullptr || !member->isNumeric()) continue;
        in.values.push_back(member->asFloat());
        if (rule.active) in.thresholds.push_back(rule.threshold);
      }
    }
    return in;
  }();
  return input;
}

// Mode 3: each rule's document member and compare value.
struct Mode3Input {
  // Index i in both vectors belongs to the same rule; the measured loops rely on equal lengths.
  std::vector<Json::Value> members;
  std::vector<float> compareValues;
};

// The members are copied as whole Json::Values because the workload, and the document with it, is
// destroyed when the lambda returns.
const Mode3Input& Mode3() {
  static const Mode3Input input = [] {
    korvane::bench::QuietStdout quiet;
    korvane::bench::RoundWorkload workload(3);
    workload.Round();
    KORVANE& d = workload.device();
    Mode3Input in;
    for (const auto& [key, rule] : d.signalAlarmIds) {
      // The signal name is the key up to its first underscore: "ab_2" gives "ab". Without an
      // underscore, find returns npos and the whole key is used.
      const std::string name = key.substr(0, key.find('_'));
      const Json::Value* member = d.signalDoc.find(name.data(), name.data() + name.size());
      // A missing member becomes a null value rather than being skipped, which keeps the two
      // vectors in step.
      in.members.push_back(member != nullptr ? *member : Json::Value());
      // The lookup key is the rule's text before its first comma, so "7,x" looks up "7".
      in.compareValues.push_back(d.alarmValues[rule.substr(0, rule.find(','))]);
    }
    return in;
  }();
  return input;
}

__attribute__((noinline)) size_t MeasuredMode5LexicalCast(const Mode5Input& in) {
  size_t n = 0;
  for (float v : in.values) n += boost::lexical_cast<std::string>(v).size();
  for (float t : in.thresholds) n += boost::lexical_cast<std::string>(t).size();
  return n;
}

__attribute__((noinline)) size_t MeasuredMode5ValueText(const Mode5Input& in, std::string& text) {
  size_t n = 0;
  for (float v : in.values) {
    // The append adds to what is there, so without the clear n would count earlier texts again.
    text.clear();
    korvane::AppendLexicalText(text, v);
    n += text.size();
  }
  for (float t : in.thresholds) {
    text.clear();
    korvane::AppendLexicalText(text, t);
    n += text.size();
  }
  return n;
}

// As the round does it today: one StreamWriter and one stream for the round.
__attribute__((noinline)) size_t MeasuredMode3Library(const Mode3Input& in) {
  const std::unique_ptr<Json::StreamWriter> writer(Json::StreamWriterBuilder().newStreamWriter());
  std::ostringstream stream;
  size_t n = 0;
  for (size_t i = 0; i < in.members.size(); ++i) {
    // str replaces the contents and clear resets only the state flags, so neither call stands in
    // for the other.
    stream.str(std::string());
    stream.clear();
    writer->write(in.members[i], &stream);
    n += stream.str().size();
    stream.str(std::string());
    stream.clear();
    // Default stream precision is six significant digits: 230.1f gives "230.1".
    stream << in.compareValues[i];
    n += stream.str().size();
  }
  return n;
}

__attribute__((noinline)) size_t MeasuredMode3ValueText(const Mode3Input& in, std::string& text) {
  size_t n = 0;
  for (size_t i = 0; i < in.members.size(); ++i) {
    text.clear();
    // Both texts share the buffer with no clear between them, so one size covers the pair: "null"
    // and "5" add 5.
    korvane::AppendJsonStreamText(text, in.members[i]);
    korvane::AppendStreamText(text, in.compareValues[i]);
    n += text.size();
  }
  return n;
}

void BM_Mode5TextsLexicalCast(benchmark::State& state) {
  const Mode5Input& in = Mode5();
  for (auto _ : state) benchmark::DoNotOptimize(MeasuredMode5LexicalCast(in));
  state.counters["texts"] = static_cast<double>(in.values.size() + in.thresholds.size());
}
BENCHMARK(BM_Mode5TextsLexicalCast);

void BM_Mode5TextsValueText(benchmark::State& state) {
  const Mode5Input& in = Mode5();
  // Kept outside the loop so that later iterations can reuse its capacity.
  std::string text;
  for (auto _ : state) benchmark::DoNotOptimize(MeasuredMode5ValueText(in, text));
  state.counters["texts"] = static_cast<double>(in.values.size() + in.thresholds.size());
}
BENCHMARK(BM_Mode5TextsValueText);

void BM_Mode3TextsLibrary(benchmark::State& state) {
  const Mode3Input& in = Mode3();
  for (auto _ : state) benchmark::DoNotOptimize(MeasuredMode3Library(in));
  // Each rule counted here stands for two texts, the member's and the compare value's.
  state.counters["rules"] = static_cast<double>(in.members.size());
}
BENCHMARK(BM_Mode3TextsLibrary);

void BM_Mode3TextsValueText(benchmark::State& state) {
  const Mode3Input& in = Mode3();
  std::string text;
  for (auto _ : state) benchmark::DoNotOptimize(MeasuredMode3ValueText(in, text));
  state.counters["rules"] = static_cast<double>(in.members.size());
}
BENCHMARK(BM_Mode3TextsValueText);

}  // namespace
