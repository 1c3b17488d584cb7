// Throughput of the JSON text-form writer and reader on a record-like
// document (objects of floats, integers, short texts and nested arrays).
#include <string>

#include <benchmark/benchmark.h>

#include "zorvkit/core/json.hpp"

namespace {

using zorvkit::core::Json;

// Builds the shared input for both benchmarks. For i = 1 the chunk holds rmse {0.0123, 1.5e-7,
// 3.25}, scale 0.101 and has_residuals false, so number formatting varies from chunk to chunk.
Json make_document() {
  Json chunks = Json::array();
  for (int i = 0; i < 2000; ++i) {
    Json extras = Json::object();
    extras["rmse"] = Json::array({0.0123 * i, 1.5e-7 * i, 3.25});
    // The dash and the ü are not ASCII, so string handling also meets multi-byte characters.
    extras["name"] = "chunk t" + std::to_string(i) + " – Zürich";
    chunks.push_back(Json::object({{"id", i},
                                   {"scale", 0.1 + i * 1e-3},
                                   {"range", Json::array({-1.0e4, 2.5e4})},
                                   {"has_residuals", i % 2 == 0},
                                   {"extras", extras}}));
  }
  return Json::object({{"chunks", chunks}});
}

void BM_JsonDumpsIndented(benchmark::State& state) {
  const Json doc = make_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = zorvkit::core::json_dumps(doc, {2, false});
    // Sums output over all iterations, because SetBytesProcessed expects the run's total rather
    // than a per-iteration size.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_JsonDumpsIndented);

void BM_JsonLoads(benchmark::State& state) {
  const std::string text = zorvkit::core::json_dumps(make_document(), {2, false});
  for (auto _ : state) {
    // The tree is created and destroyed inside the loop, so the timing covers both parsing and
    // teardown.
    Json doc = zorvkit::core::json_loads(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_JsonLoads);

}  // namespace
