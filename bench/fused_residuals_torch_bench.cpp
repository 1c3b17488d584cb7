// The CUDA backend's residual scan (on the CPU test environment) against the
// native compressor's, over the same prepared cube and the same weights,
// both in windows of 8192 positions. Prints the values scanned per second
// of each and their ratio after the runs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/rate_reporter.hpp"
#include "testing/prepared_compressor.hpp"
#include "testing/torch/fused_environment.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/models/tensor_threads.hpp"

namespace {

using namespace zorvkit;

// Times the same residual scan on two compressors that share one process-wide Pair, built on first
// use. Building it hands each compressor the same generated cube, then copies the fused model's
// weights into the native one, so the scans do equal work. Each benchmark loops over its own
// compressor and counts cube values as items; main runs them and prints the two rates with their
// quotient.
constexpr std::int64_t kFrames = 8, kRows = 96, kCols = 96, kBands = 4;
constexpr std::int64_t kWindow = 8192;
constexpr int kThreads = 2;

// The cube both compressors are handed: smooth values, every 9th pixel
// nodata.
void hand_over(encoder::Compressor& c, core::DType dtype) {
  const auto st = [](std::int64_t v) { return static_cast<std::size_t>(v); };
  std::vector<float> values(st(kFrames * kRows * kCols * kBands));
  std::vector<std::uint8_t> nodata(st(kFrames * kRows * kCols), 0);
  for (std::int64_t p = 0; p < kFrames * kRows * kCols; ++p) {
    // Marks positions 4, 13, 22 and so on: 8,192 of the 73,728 positions, which leaves 65,536
    // valid.
    nodata[st(p)] = p % 9 == 4 ? 1 : 0;
    for (std::int64_t b = 0; b < kBands; ++b) {
      values[st(p * kBands + b)] =
          static_cast<float>(500.0 + 200.0 * std::sin(0.01 * double(p) + double(b)));
    }
  }
  core::Json stamps = core::Json::array(), times = core::Json::array();
  for (std::int64_t t = 0; t < kFrames; ++t) {
    // The fixed "0" before the day keeps the stamps well formed for at most 9 frames; 8 frames
    // give 01 to 08.
    stamps.push_back("2020-01-0" + std::to_string(t + 1));
    // Spreads the times over 0 to 1 inclusive (frame 7 gives 7 / 7 = 1), so kFrames must be at
    // least 2.
    times.push_back(double(t) / double(kFrames - 1));
  }
  core::HostArray cube =
      core::HostArray::from_vector({st(kFrames), st(kRows), st(kCols), st(kBands)}, std::move(values));
  if (dtype == core::DType::f16) cube = cube.astype(core::DType::f16);
  c.take_cube(cube, core::HostArray::from_bools({st(kFrames), st(kRows), st(kCols)}, std::move(nodata)),
              std::nullopt,
              core::Json{{"timestamps", stamps}, {"t_norms", times}, {"height", kRows},
                         {"width", kCols}, {"n_bands", kBands}});
  c.prepare_training_data_optimized();
  c.build_zorv_model(testing::tiny_model_options());
}

// Member order matters: the log and the environment scope are set up before the compressors that
// need them, and are destroyed after them.
struct Pair {
  std::ostringstream log;
  testing::ScopedBackendEnvironment scope{testing::cpu_backend_environment()};
  fused_backend::ZORVCompressor fused{"float32", std::nullopt, std::nullopt, "tcnn", log};
  encoder::ZORVCompressor native{"float32", std::nullopt, std::nullopt, "native_cpu", log};

  Pair() {
    models::set_tensor_threads(kThreads);
    hand_over(fused, core::DType::f32);
    hand_over(native, core::DType::f32);
    // load_weights takes a pointer and a count, so the parameters must be float32 and contiguous;
    // `flat` keeps that memory alive during the call.
    const torch::Tensor flat = fused.model->params().to(torch::kFloat32).contiguous();
    native.model->load_weights({flat.data_ptr<float>(), static_cast<std::size_t>(flat.numel())});
  }
};

Pair& pair() {
  // Google Benchmark may call a benchmark function several times to settle its iteration count;
  // the static keeps set-up to one run, outside the timed loops.
  static Pair p;
  return p;
}

// 8 x 96 x 96 x 4 = 294,912 values per scan, nodata positions included.
constexpr std::int64_t kValues = kFrames * kRows * kCols * kBands;

void BM_FusedResidualScan(benchmark::State& state) {
  Pair& p = pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.fused.compute_residuals(0.5, kWindow).indices.size());
    // Empties the shared log so that its text does not pile up over the iterations.
    p.log.str("");
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

void BM_NativeResidualScan(benchmark::State& state) {
  Pair& p = pair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.native.compute_residuals(0.5, kWindow).indices.size());
    p.log.str("");
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

// Wall-clock time is used because the main thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_FusedResidualScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NativeResidualScan)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  namespace bench = zorvkit::bench;
  return bench::run_ratio_benchmarks(argc, argv, [](const bench::RateReporter& reporter) {
    const double fused_rate = reporter.rate("BM_FusedResidualScan");
    const double native_rate = reporter.rate("BM_NativeResidualScan");
    // Needs both rates, which also keeps the division below away from zero.
    if (fused_rate > 0 && native_rate > 0) {
      std::cout << kFrames << " x " << kRows << " x " << kCols << " x " << kBands << " cube, windows of "
                << kWindow << ", " << kThreads << " tensor threads\n"
                << "fused residual scan:  " << core::format_fixed_thousands(fused_rate, 0) << " values/s\n"
                << "native residual scan: " << core::format_fixed_thousands(native_rate, 0) << " values/s\n"
                << "fused / native:       " << core::format_fixed(fused_rate / native_rate, 3) << "\n";
    }
  });
}
