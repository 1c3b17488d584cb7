// Training throughput of the CUDA backend's fit, run on CPU tensors (the
// test environment with the tiny-cuda-nn stand-in), against the native
// backend's fit on the same cube, layout and batch.
//
// One generated cube held in memory (16 frames of 256 x 256 pixels, 4
// bands, float32, no nodata: 1,048,576 valid samples, so one pass per
// epoch for both), the "small" layout, batches of 8192, no early stop and
// no importance sampling. Each backend fits twice on fresh compressors
// (fused 1 and 3 epochs, native 16 and 32); the warm rate is the extra
// samples over the extra time, so set-up and start-up cancel out. The
// tensor library runs on up to 4 threads; the process is bound to as many
// processors, chosen among those it was started on (taskset and the
// machine's sharing rules stay in force), so that the native trainer, which
// sizes its pool from the machine, works on the same cores.
//
// Run: build/bench/fused_backend_torch_bench
#include <sched.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "bench/small_layout.hpp"
#include "testing/torch/fused_environment.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/models/tensor_threads.hpp"

namespace {

using namespace zorvkit;

constexpr std::size_t kFrames = 16, kRows = 256, kCols = 256, kBands = 4;
constexpr std::int64_t kBatch = 8192;
constexpr std::int64_t kStepsPerEpoch = kFrames * kRows * kCols / kBatch;
constexpr int kThreads = 4;

core::HostArray cube() {
  std::vector<float> values(kFrames * kRows * kCols * kBands);
  std::size_t i = 0;
  for (std::size_t t = 0; t < kFrames; ++t) {
    for (std::size_t r = 0; r < kRows; ++r) {
      for (std::size_t c = 0; c < kCols; ++c) {
        for (std::size_t b = 0; b < kBands; ++b) {
          const double x = static_cast<double>(c) / kCols, y = static_cast<double>(r) / kRows;
          values[i++] = static_cast<float>(1000.0 + 400.0 * std::sin(6.0 * x + static_cast<double>(b)) *
                                                        std::cos(5.0 * y - 0.3 * static_cast<double>(t)) +
                                           30.0 * static_cast<double>(b));
        }
      }
    }
  }
  return core::HostArray::from_vector({kFrames, kRows, kCols, kBands}, std::move(values));
}

core::Json meta_info() {
  core::Json times = core::Json::array(), stamps = core::Json::array();
  for (std::size_t t = 0; t < kFrames; ++t) {
    times.push_back(static_cast<double>(t) / kFrames);
    stamps.push_back("2020-01-01");
  }
  return {{"n_bands", kBands}, {"n_timesteps", kFrames}, {"height", kRows},
          {"width", kCols},    {"t_norms", times},       {"timestamps", stamps}};
}

template <class Fn>
double seconds_of(Fn&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds of one fused fit of `epochs` on a fresh compressor.
double fused_fit_seconds(const testing::CpuBackendEnvironment& env, std::int64_t epochs) {
  std::ostringstream quiet;
  testing::ScopedBackendEnvironment scope(env);
  fused_backend::ZORVCompressor c("float32", std::nullopt, std::nullopt, "tcnn_cuda", quiet);
  c.take_cube(cube(), core::HostArray(core::DType::boolean, {kFrames, kRows, kCols}), std::nullopt, meta_info());
  c.prepare_training_data_optimized();
  c.build_zorv_model(bench::small_layout());
  fused_backend::FitArgs args;
  args.epochs = epochs;
  args.batch_size = kBatch;
  return seconds_of([&] { c.fit(args); });
}

double native_fit_seconds(std::int64_t epochs) {
  std::ostringstream quiet;
  encoder::ZORVCompressor c("float32", std::nullopt, std::nullopt, "native_cpu", quiet);
  c.take_cube(cube(), core::HostArray(core::DType::boolean, {kFrames, kRows, kCols}), std::nullopt, meta_info());
  c.prepare_training_data_optimized();
  c.build_zorv_model(bench::small_layout());
  encoder::FitSettings settings;
  settings.epochs = epochs;
  settings.batch_size = kBatch;
  settings.early_stop = false;
  settings.importance_sampling = false;
  return seconds_of([&] { c.fit(settings); });
}

double warm_rate(std::int64_t epochs_a, double seconds_a, std::int64_t epochs_b, double seconds_b) {
  return static_cast<double>((epochs_b - epochs_a) * kStepsPerEpoch * kBatch) / (seconds_b - seconds_a);
}

// Narrows the process to at most `wanted` processors of the affinity it was
// started with, lowest numbers first, and returns how many it kept. Never
// adds a processor the caller withheld; when the affinity cannot be read it
// leaves the process as it is and counts `wanted`.
int pin_within_inherited_affinity(int wanted) {
  cpu_set_t inherited;
  CPU_ZERO(&inherited);
  if (sched_getaffinity(0, sizeof(inherited), &inherited) != 0) return wanted;
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < wanted; ++cpu) {
    if (CPU_ISSET(cpu, &inherited)) {
      CPU_SET(cpu, &chosen);
      ++kept;
    }
  }
  if (kept == 0) return wanted;
  sched_setaffinity(0, sizeof(chosen), &chosen);
  return kept;
}

void BM_FusedFitAgainstNativeFit(benchmark::State& state) {
  const int threads = pin_within_inherited_affinity(kThreads);
  models::set_tensor_threads(threads);
  const auto env = testing::cpu_backend_environment();
  for (auto _ : state) {
    const double f1 = fused_fit_seconds(env, 1), f3 = fused_fit_seconds(env, 3);
    const double n16 = native_fit_seconds(16), n32 = native_fit_seconds(32);
    const double fused = warm_rate(1, f1, 3, f3);
    const double native = warm_rate(16, n16, 32, n32);
    state.SetIterationTime(f3 - f1);
    state.SetItemsProcessed(2 * kStepsPerEpoch * kBatch);
    state.counters["fused_samples_per_s"] = fused;
    state.counters["native_samples_per_s"] = native;
    state.counters["fused_over_native"] = fused / native;
    std::cout << "batch " << kBatch << ", " << threads << " threads\n"
              << "fused fit (CPU tensors): " << core::format_fixed_thousands(fused, 0) << " samples/s\n"
              << "native fit:              " << core::format_fixed_thousands(native, 0) << " samples/s\n"
              << "fused / native:          " << core::format_fixed(fused / native, 3) << "\n";
  }
}
BENCHMARK(BM_FusedFitAgainstNativeFit)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
