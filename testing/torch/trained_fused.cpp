/*
 * Prepares a compressor on the tiny cube inside a test environment, measures its error over the
 * valid samples, and keeps one trained instance per dtype. The shared instance is built in a fixed
 * order: seed, build, measure, fit, measure again. Its environment, log and compressor are held
 * together, so whatever the compressor writes to stays alive with it.
 */
#include "testing/torch/trained_fused.hpp"

#include <map>
#include <utility>
#include <vector>

#include "testing/trained_compressor.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/models/hash_field.hpp"
#include "zorvkit/models/tensor_threads.hpp"

namespace zorvkit::testing {

fused_backend::FitArgs tiny_fused_fit_args() {
  fused_backend::FitArgs args;
  args.batch_size = 64;
  return args;
}

std::unique_ptr<fused_backend::ZORVCompressor> prepared_fused_compressor(std::ostream& out,
                                                                         const CpuBackendEnvironment& env,
                                                                         const std::string& train_dtype) {
  models::set_tensor_threads(1);
  // The environment must be in place before the constructor runs. It is removed again on return,
  // so a later fit runs without it unless the caller installs it.
  ScopedBackendEnvironment scope(env);
  auto c = std::make_unique<fused_backend::ZORVCompressor>(train_dtype, std::nullopt, std::nullopt, "tcnn_cuda",
                                                           out);
  TinyCube cube = tiny_cube();
  // The generated cube is float32, so it is converted before the hand-over when the compressor
  // works in float16.
  if (c->dtype_np() == core::DType::f16) cube.volume = cube.volume.astype(core::DType::f16);
  c->take_cube(std::move(cube.volume), std::move(cube.nodata), core::Json::array({1.0, 0.0, 0.0, 0.0, -1.0, 0.0}),
               std::move(cube.meta_info));
  c->prepare_training_data_optimized();
  c->build_zorv_model(tiny_model_options());
  return c;
}

double fused_training_mse(fused_backend::ZORVCompressor& c) {
  torch::NoGradGuard no_grad;
  // Gives the flat indices of the valid samples as a vector; nonzero alone would return them as an
  // (n, 1) matrix.
  const auto valid = torch::nonzero(c.cpu_mask.reshape({-1})).reshape({-1});
  const std::int64_t cells = c.xyz_cache.size(0);
  // Samples are numbered frame by frame, so an index splits into frame and cell. With 64 cells,
  // sample 130 has remainder 2 and quotient 2: cell 2 of frame 2. The frame's time becomes the
  // last coordinate column.
  const auto coords = torch::cat({c.xyz_cache.index_select(0, torch::remainder(valid, cells)).to(torch::kFloat),
                                  c.time_lut.index_select(0, torch::div(valid, cells, "floor")).unsqueeze(1).to(torch::kFloat)},
                                 1);
  const auto targets = c.cpu_values.index_select(0, valid).to(torch::kFloat);
  const auto pred = c.model->forward(coords).output.to(torch::kFloat);
  return (pred - targets).pow(2).mean().item<double>();
}

TrainedFused& trained_fused(const std::string& train_dtype) {
  static std::map<std::string, TrainedFused*> shared;
  // A new key starts as a null pointer. The slot is filled only after training has finished, so if
  // a step throws, the next call starts afresh.
  auto& slot = shared[train_dtype];
  if (!slot) {
    // Never destroyed: the tests of the whole program share it, up to exit.
    auto* t = new TrainedFused;
    t->env = cpu_backend_environment();
    // Seeding just before the build gives the same starting weights whatever ran earlier in the
    // program.
    torch::manual_seed(7);
    t->compressor = prepared_fused_compressor(t->log, t->env, train_dtype);
    t->initial_mse = fused_training_mse(*t->compressor);
    const std::size_t before_fit = t->log.str().size();
    t->fit_result = t->compressor->fit(tiny_fused_fit_args());
    t->fit_output = t->log.str().substr(before_fit);
    t->trained_mse = fused_training_mse(*t->compressor);
    slot = t;
  }
  return *slot;
}

}  // namespace zorvkit::testing
