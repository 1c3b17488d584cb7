// Training throughput of the in-memory fit against the trainer alone.
//
// One generated cube held in memory (16 frames of 256 x 256 pixels, 4
// bands, float32), prepared, and the "small" layout of
// native_runtime_bench (both grids L=8, F=2, H=14; decoder W=64, 2 hidden
// layers). Both figures are measured in the same run, with the same
// trainer class, batch and threads:
//   fit:  samples/s of ZORVCompressor::fit on "native_cpu" (no early stop,
//         no importance sampling, float32 targets): the prefetch thread
//         gathers each host batch while the trainer steps on the previous one;
//   raw:  samples/s of FitRuntime::train_step on batches gathered
//         beforehand, so nothing but the optimizer step is timed.
// The ratio fit/raw shows what the pipeline costs; the goal is >= 0.85.
//
// Run: build/bench/training_loop_bench
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/small_layout.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/encoder/compressor.hpp"

namespace {

using zorvkit::core::DType;
using zorvkit::core::HostArray;
using zorvkit::encoder::FitSettings;
using zorvkit::encoder::ModelOptions;
using zorvkit::encoder::ZORVCompressor;

constexpr std::size_t kFrames = 16, kRows = 256, kCols = 256, kBands = 4;
constexpr std::int64_t kBatch = 8192;

using zorvkit::bench::small_layout;

// A smooth cube with a little structure per band, prepared and with its
// model built.
std::unique_ptr<ZORVCompressor> prepared(std::ostream& out) {
  auto c = std::make_unique<ZORVCompressor>("float32", std::nullopt, std::nullopt, "native_cpu",
                                            out);
  std::vector<float> cube(kFrames * kRows * kCols * kBands);
  std::size_t i = 0;
  for (std::size_t t = 0; t < kFrames; ++t) {
    for (std::size_t r = 0; r < kRows; ++r) {
      for (std::size_t col = 0; col < kCols; ++col) {
        for (std::size_t b = 0; b < kBands; ++b) {
          const double x = static_cast<double>(col) / kCols, y = static_cast<double>(r) / kRows;
          cube[i++] = static_cast<float>(1000.0 + 400.0 * std::sin(6.0 * x + b) *
                                                      std::cos(5.0 * y - 0.3 * t) +
                                         30.0 * static_cast<double>(b));
        }
      }
    }
  }
  c->volume = HostArray::from_vector({kFrames, kRows, kCols, kBands}, std::move(cube));
  c->nodata_mask_vol = HostArray(DType::boolean, {kFrames, kRows, kCols});
  zorvkit::core::Json times = zorvkit::core::Json::array();
  for (std::size_t t = 0; t < kFrames; ++t) times.push_back(static_cast<double>(t) / kFrames);
  c->meta_info = {{"n_bands", kBands}, {"n_timesteps", kFrames}, {"height", kRows},
                  {"width", kCols},    {"t_norms", times}};
  c->prepare_training_data_optimized();
  c->build_zorv_model(small_layout());
  return c;
}

void BM_FitAgainstRawSteps(benchmark::State& state) {
  std::ostringstream quiet;
  for (auto _ : state) {
    // The raw trainer steps, on batches gathered before the clock starts.
    auto trainer = prepared(quiet);
    const HostArray& values = *trainer->cpu_values;
    const auto spatial = trainer->xyz_cache->span<const float>();
    const auto times = trainer->time_lut->span<const float>();
    const std::size_t cells = kRows * kCols;
    constexpr int kRawBatches = 8;
    std::vector<std::vector<float>> coords(kRawBatches), targets(kRawBatches);
    std::uint64_t g = 12345;
    for (int b = 0; b < kRawBatches; ++b) {
      for (std::int64_t k = 0; k < kBatch; ++k) {
        g = (g + 7919) % (kFrames * cells);
        coords[b].insert(coords[b].end(), {spatial[2 * (g % cells)], spatial[2 * (g % cells) + 1],
                                           times[g / cells]});
        const auto row = values.row(g).span<const float>();
        targets[b].insert(targets[b].end(), row.begin(), row.end());
      }
    }
    // Raw steps before and after the fit, so that a change of machine load
    // during the run weighs on both figures alike.
    constexpr int kRawSteps = 150;
    auto raw_rate = [&] {
      const auto start = std::chrono::steady_clock::now();
      for (int s = 0; s < kRawSteps; ++s) {
        trainer->model->train_step(coords[s % kRawBatches], targets[s % kRawBatches], 0.01);
      }
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return static_cast<double>(kRawSteps * kBatch) / seconds;
    };
    // First steps touch the trainer's scratch and optimizer state; keep
    // them out of the figure.
    for (int s = 0; s < 10; ++s) trainer->model->train_step(coords[s % kRawBatches], targets[s % kRawBatches], 0.01);
    const double raw_before = raw_rate();

    auto fitted = prepared(quiet);
    FitSettings settings;
    settings.epochs = 1;
    settings.batch_size = kBatch;
    settings.early_stop = false;
    settings.importance_sampling = false;
    const auto fit_start = std::chrono::steady_clock::now();
    fitted->fit(settings);
    const double fit_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - fit_start).count();
    const double fit_rate =
        static_cast<double>(fitted->model->step() * kBatch) / fit_seconds;

    const double raw = 0.5 * (raw_before + raw_rate());
    state.counters["raw_samples_per_s"] = raw;
    state.counters["fit_samples_per_s"] = fit_rate;
    state.counters["fit_over_raw"] = fit_rate / raw;
    state.SetIterationTime(fit_seconds);
  }
}
BENCHMARK(BM_FitAgainstRawSteps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
