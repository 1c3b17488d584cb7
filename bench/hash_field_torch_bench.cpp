// Training throughput of HashFieldTorch against the native CPU trainer on
// the same layout, batch and thread count (the stored weights' reference
// layout: 16 x 2 spatial and spatio-temporal levels, 2^19 entries, a 64-wide
// decoder with two hidden layers, 6 bands). Prints both rates and their
// ratio after the runs.
#include <torch/nn/modules/loss.h>
#include <torch/optim/adam.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <iostream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bench/rate_reporter.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/models/hash_field_torch.hpp"
#include "zorvkit/models/tensor_threads.hpp"
#include "zorvkit/native/fit_runtime.hpp"

namespace {

using namespace zorvkit;

// Times one training step of two trainers built from one layout and fed one seeded random batch.
// The torch side runs forward, loss, backward and an Adam step; the native side makes a single
// train_step call on spans over the batch's tensors. Both count samples, and main prints the two
// rates and how many times faster the native one is.
constexpr int kThreads = 4;
constexpr std::int64_t kBatch = 16384;

models::HashFieldParams reference_layout() {
  models::HashFieldParams p;
  // Must equal the width of the targets in batch() and the 6 in the native benchmark's target
  // span.
  p.n_output_dims = 6;
  p.xy_hash_size = 19;
  p.xy_base_resolution = 16;
  p.xy_n_levels = 16;
  p.xy_per_level_scale = 1.5;
  p.xy_features_per_level = 2;
  p.t_hash_size = 19;
  p.t_base_resolution = 16;
  p.t_n_levels = 16;
  p.t_per_level_scale = 1.5;
  p.t_features_per_level = 2;
  p.spatial_scale = 1.0;
  p.decoder_hidden = 64;
  p.n_hidden_layers = 2;
  return p;
}

struct Batch {
  torch::Tensor coords;
  torch::Tensor targets;
};

Batch batch() {
  // Reseeding on each call gives both benchmarks identical coordinates and targets, drawn from [0,
  // 1).
  torch::manual_seed(42);
  return {torch::rand({kBatch, 3}), torch::rand({kBatch, 6})};
}

void BM_HashFieldTorchTrainStep(benchmark::State& state) {
  models::set_tensor_threads(kThreads);
  models::HashFieldTorch net(reference_layout());
  torch::optim::Adam adam(net.parameters(),
                          torch::optim::AdamOptions(1e-3).betas({0.9, 0.99}).eps(1e-15));
  const Batch b = batch();
  for (auto _ : state) {
    // backward() adds to the stored gradients, so they are cleared before each step.
    adam.zero_grad();
    const auto loss = torch::mse_loss(net.forward(b.coords).output, b.targets);
    loss.backward();
    adam.step();
    // Reading the loss as a number makes the step's result used, so it cannot be optimised away.
    benchmark::DoNotOptimize(loss.item<float>());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_NativeCpuTrainStep(benchmark::State& state) {
  const auto config = models::config_params(reference_layout(), false);
  native::FitRuntime trainer(core::json_dumps(config));
  trainer.set_thread_count(kThreads);
  trainer.initialize_weights(42);
  const Batch b = batch();
  // The spans view the tensors' own memory, 49,152 and 98,304 floats laid out row by row, so `b`
  // must outlive the loop.
  const std::span<const float> coords(b.coords.data_ptr<float>(), kBatch * 3);
  const std::span<const float> targets(b.targets.data_ptr<float>(), kBatch * 6);
  for (auto _ : state) {
    // Passes the same 1e-3 that the Adam optimiser above gets as its learning rate.
    benchmark::DoNotOptimize(trainer.train_step(coords, targets, 1e-3));
  }
  // A sample is one coordinate row with its 6 targets, so 10 steps count as 163,840.
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_HashFieldTorchTrainStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_NativeCpuTrainStep)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  namespace bench = zorvkit::bench;
  return bench::run_ratio_benchmarks(argc, argv, [](const bench::RateReporter& reporter) {
    const double torch_rate = reporter.rate("BM_HashFieldTorchTrainStep");
    const double native_rate = reporter.rate("BM_NativeCpuTrainStep");
    // Native is the numerator here: 300,000 against 100,000 samples/s prints 3.0x. Without two
    // positive rates nothing is printed.
    if (torch_rate > 0 && native_rate > 0) {
      std::cout << "batch " << kBatch << ", " << kThreads << " threads\n"
                << "HashFieldTorch training: " << core::format_fixed_thousands(torch_rate, 0) << " samples/s\n"
                << "native CPU training:     " << core::format_fixed_thousands(native_rate, 0) << " samples/s\n"
                << "native / HashFieldTorch: " << core::format_fixed(native_rate / torch_rate, 1) << "x\n";
    }
  });
}
