// Throughput of the native CPU runtime: training samples per second at a
// batch of 2^18, forward samples per second on random coordinates, and
// forward_window pixels per second over a 2048 x 2048 frame, each on one
// thread and on all hardware threads, for the two layouts of
// bench/runtime_layouts.hpp (reference and small).
// The training benchmarks also report the trainer's peak resident memory.
//
// Run: build/bench/native_runtime_bench
#include <sys/resource.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/runtime_layouts.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/native/fit_runtime.hpp"
#include "zorvkit/native/parallel.hpp"
#include "zorvkit/native/runtime_eval.hpp"

namespace {

using zorvkit::core::Json;
using zorvkit::native::FitRuntime;
using zorvkit::native::RuntimeEval;

// Trainer and evaluator are both constructed from this text, so weights made by one fit the other
// when the layout index is the same.
std::string layout_json(int layout) {
  return zorvkit::core::json_dumps(zorvkit::bench::runtime_layout(layout));
}

const char* layout_name(int layout) { return zorvkit::bench::runtime_layout_name(layout); }

// The second benchmark argument is a thread count, with 0 standing for the runtime's default
// count.
int threads_of(const benchmark::State& state) {
  return state.range(1) == 0 ? zorvkit::native::default_thread_count()
                             : static_cast<int>(state.range(1));
}

// Returns n points as 3 * n consecutive floats from the range 0 to 1. The fixed seed gives
// repeated runs the same inputs.
std::vector<float> random_coords(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> c(3 * n);
  for (auto& v : c) v = u(gen);
  return c;
}

// The kernel keeps this as a high-water mark for the whole process, so it never falls from one
// benchmark to the next.
double max_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Setup stays outside the timed loop. Weights are initialized once, so successive steps continue
// from the same trainer instead of restarting.
void BM_Train(benchmark::State& state) {
  const int layout = static_cast<int>(state.range(0));
  const int threads = threads_of(state);
  FitRuntime trainer(layout_json(layout));
  trainer.set_thread_count(threads);
  trainer.initialize_weights(42);
  const std::size_t batch = std::size_t{1} << 18;
  const std::vector<float> coords = random_coords(batch, 1);
  std::vector<float> targets(batch * 6);
  for (std::size_t i = 0; i < batch; ++i) {
    // Six outputs per sample, each a linear function of the first two coordinates. With 0.5 and
    // 0.25, output 0 is 0.25 and output 5 is 2.75.
    for (int o = 0; o < 6; ++o) targets[i * 6 + o] = coords[3 * i] * (o + 1) - coords[3 * i + 1];
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(trainer.train_step(coords, targets, 1e-3));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["threads"] = threads;
  state.counters["weights"] = static_cast<double>(trainer.weight_count());
  state.counters["max_rss_MiB"] = max_rss_mib();
  state.SetLabel(std::string(layout_name(layout)) + ", samples/s");
}

void BM_Forward(benchmark::State& state) {
  const int layout = static_cast<int>(state.range(0));
  const int threads = threads_of(state);
  RuntimeEval eval(layout_json(layout));
  eval.set_thread_count(threads);
  {
    // This trainer exists just to produce seeded weights. The block destroys it before timing
    // starts, so the view it hands out must not be used afterwards.
    FitRuntime init(layout_json(layout));
    init.initialize_weights(42);
    eval.load_weights(init.weight_view());
  }
  const std::size_t n = std::size_t{1} << 18;
  const std::vector<float> coords = random_coords(n, 2);
  std::vector<float> out(n * 6);
  for (auto _ : state) {
    eval.forward_into(coords, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  // Counts input and output floats: (3 + 6) * 4 = 36 bytes per sample, or 9,437,184 bytes per
  // iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n * (3 + 6) * 4));
  state.counters["threads"] = threads;
  state.SetLabel(std::string(layout_name(layout)) + ", samples/s");
}

// Takes no coordinate array, unlike BM_Forward, and reuses one output buffer, so allocating it is
// not timed.
void BM_Window(benchmark::State& state) {
  const int layout = static_cast<int>(state.range(0));
  const int threads = threads_of(state);
  RuntimeEval eval(layout_json(layout));
  eval.set_thread_count(threads);
  {
    FitRuntime init(layout_json(layout));
    init.initialize_weights(42);
    eval.load_weights(init.weight_view());
  }
  const std::int64_t side = 2048;
  // Six floats per pixel make 25,165,824 values, about 96 MiB. The side is 64-bit, which keeps the
  // products here and in the totals below from overflowing int.
  std::vector<float> out(static_cast<std::size_t>(side * side * 6));
  for (auto _ : state) {
    eval.forward_window_into(0, 0, side, side, side, side * side, 0.5, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * side * side);
  // Only output is counted here, 24 bytes per pixel, so this byte rate is not directly comparable
  // with the one from BM_Forward.
  state.SetBytesProcessed(state.iterations() * side * side * 6 * 4);
  state.counters["threads"] = threads;
  state.SetLabel(std::string(layout_name(layout)) + ", pixels/s");
}

// Arguments: layout (0 reference, 1 small), threads (1, or 0 = all).
void layouts_and_threads(benchmark::internal::Benchmark* b) {
  b->ArgNames({"layout", "threads"});
  for (int layout : {0, 1}) {
    // Registers four runs per benchmark, with the single-thread case first for each layout.
    for (int threads : {1, 0}) b->Args({layout, threads});
  }
  // Rates must use wall-clock time: by default the library measures CPU time of the main thread,
  // which would miss work done on other threads and overstate multi-threaded throughput.
  b->UseRealTime()->Unit(benchmark::kMillisecond);
}

// The longer minimum time makes the library repeat the training step until about two seconds have
// been measured.
BENCHMARK(BM_Train)->Apply(layouts_and_threads)->MinTime(2.0);
BENCHMARK(BM_Forward)->Apply(layouts_and_threads);
BENCHMARK(BM_Window)->Apply(layouts_and_threads);

}  // namespace
