// The document as text: JsonCpp's writers (the oracle, what code 801 and the
// UTF-8 dump use today) against signals/json_text on the same document, the
// one a mode-1 round of the workload leaves (bench/json_text_instructions.sh).
#include "bench/bench_support.h"
#include "bench/workload.h"
#include "signals/json_text.h"

#include <benchmark/benchmark.h>

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

namespace {

const Json::Value& Document() {
  static const Json::Value doc = [] {
    korvane::bench::QuietStdout quiet;
    korvane::bench::RoundWorkload workload(1);
    workload.Round();
    return workload.device().signalDoc;
  }();
  return doc;
}

// A new FastWriter per call, as code 801 has it.
__attribute__((noinline)) void MeasuredFastWriter(const Json::Value& doc, std::string& text) {
  Json::FastWriter writer;
  text = writer.write(doc);
}
__attribute__((noinline)) void MeasuredLibraryUtf8(Json::StreamWriter& writer,
                                                   const Json::Value& doc, std::string& text) {
  std::ostringstream out;
  writer.write(doc, &out);
  text = out.str();
}
__attribute__((noinline)) size_t MeasuredEscapedText(korvane::JsonTextWriter& writer,
                                                     const Json::Value& doc) {
  return writer.Write(doc, korvane::JsonForm::kEscaped).size();
}
__attribute__((noinline)) size_t MeasuredUtf8Text(korvane::JsonTextWriter& writer,
                                                  const Json::Value& doc) {
  return writer.Write(doc, korvane::JsonForm::kUtf8).size();
}
// Into a string of the call's own: its growth and the clearing included.
__attribute__((noinline)) size_t MeasuredEscapedFreshString(const Json::Value& doc) {
  std::string text;
  korvane::WriteJsonText(text, doc, korvane::JsonForm::kEscaped);
  return text.size();
}

void BM_DocumentTextFastWriter(benchmark::State& state) {
  const Json::Value& doc = Document();
  std::string text;
  for (auto _ : state) MeasuredFastWriter(doc, text);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DocumentTextFastWriter);

void BM_DocumentTextLibraryUtf8(benchmark::State& state) {
  const Json::Value& doc = Document();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  const std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::string text;
  for (auto _ : state) MeasuredLibraryUtf8(*writer, doc, text);
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DocumentTextLibraryUtf8);

// The writer is kept between calls, as a caller keeping its buffer would.
void BM_DocumentTextEscaped(benchmark::State& state) {
  const Json::Value& doc = Document();
  korvane::JsonTextWriter writer;
  size_t bytes = 0;
  for (auto _ : state) bytes = MeasuredEscapedText(writer, doc);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DocumentTextEscaped);

void BM_DocumentTextUtf8(benchmark::State& state) {
  const Json::Value& doc = Document();
  korvane::JsonTextWriter writer;
  size_t bytes = 0;
  for (auto _ : state) bytes = MeasuredUtf8Text(writer, doc);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DocumentTextUtf8);

void BM_DocumentTextEscapedFreshString(benchmark::State& state) {
  const Json::Value& doc = Document();
  for (auto _ : state) benchmark::DoNotOptimize(MeasuredEscapedFreshString(doc));
}
BENCHMARK(BM_DocumentTextEscapedFreshString);

}  // namespace
