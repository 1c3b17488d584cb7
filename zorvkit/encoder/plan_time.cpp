/*
 * Estimates how long training on the CPU will take by measuring real training steps and
 * multiplying by the number of steps a job needs. Calibration builds a model with the job's own
 * sizes over a small synthetic cube, times it at two batch sizes and fits a fixed and a per-sample
 * cost. The estimate then splits the job's extent into chunks, derives samples, batch and steps
 * for each, and prices the steps with that cost. Calibration has to run first, as its result is an
 * input of the estimate.
 */
#include "zorvkit/encoder/plan_time.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/training_schedule.hpp"
#include "zorvkit/encoder/workload_cap_internal.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::encoder {
namespace {

using core::Json;

// The calibration cube: small, so preparing it costs nothing next to the
// trainer's own set-up; its content does not change a step's cost.
constexpr std::size_t kFrames = 2, kRows = 32, kCols = 32;
// Two batch sizes far enough apart to separate the fixed and per-sample
// parts, a warm-up step each (first touch of scratch and moments), then
// the timed steps.
constexpr std::int64_t kSmallBatch = 1024;
// Also the number of coordinate and target rows built, so the small batch reuses the first 1024 of
// them. It must stay above the small batch, since their difference is the divisor of the fit.
constexpr std::int64_t kLargeBatch = 16384;
constexpr int kTimedSteps = 3;

// Keeps integers as integers and converts other values to floating point. The key is required:
// at() throws when it is missing.
utils::Number number(const Json& params, const char* key) {
  const Json& v = params.at(key);
  if (v.is_number_integer()) return utils::Number(v.get<std::int64_t>());
  return utils::Number(core::to_float(v));
}

// A missing key and an explicit null both give the fallback; a stored 0 is kept as 0.
std::int64_t int_param(const Json& params, const char* key, std::int64_t fallback) {
  const auto it = params.find(key);
  return it == params.end() || it->is_null() ? fallback : core::to_int(*it);
}

// Runs one untimed step, then averages the timed ones. The batch is the leading rows of both
// arrays, so they must hold at least batch * 3 and batch * outputs floats. The steps really train
// the model, so the second measurement continues from the state the first one left.
double seconds_per_step(FitRuntime& model, const std::vector<float>& coords,
                        const std::vector<float>& targets, std::int64_t batch,
                        std::int64_t outputs) {
  const std::span<const float> c(coords.data(), static_cast<std::size_t>(batch * 3));
  const std::span<const float> t(targets.data(), static_cast<std::size_t>(batch * outputs));
  model.train_step(c, t, 1e-4);
  const auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < kTimedSteps; ++s) model.train_step(c, t, 1e-4);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
         kTimedSteps;
}

}  // namespace

// Measures on a throwaway compressor whose printed output goes to a local string stream. A band
// count below 1 is raised to 1 so that the cube is never empty.
StepCost calibrate_cpu_steps(const Json& params, std::int64_t n_bands) {
  const auto bands = static_cast<std::size_t>(std::max<std::int64_t>(n_bands, 1));
  std::ostringstream quiet;
  ZORVCompressor c("float32", std::nullopt, std::nullopt, "native_cpu", quiet);
  std::vector<float> cube(kFrames * kRows * kCols * bands);
  for (std::size_t i = 0; i < cube.size(); ++i) {
    cube[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)));
  }
  c.volume = core::HostArray::from_vector({kFrames, kRows, kCols, bands}, std::move(cube));
  c.nodata_mask_vol = core::HostArray(core::DType::boolean, {kFrames, kRows, kCols});
  Json times = Json::array();
  for (std::size_t t = 0; t < kFrames; ++t) times.push_back(static_cast<double>(t) / kFrames);
  c.meta_info = {{"n_bands", bands}, {"n_timesteps", kFrames}, {"height", kRows},
                 {"width", kCols},   {"t_norms", times}};
  const Json block = params.contains("block_size") ? params.at("block_size")
                                                   : Json::array({1, 1});
  // Preparation and then the model build work on the volume, mask and meta_info set above; the
  // caches and the model are read only after both calls.
  c.prepare_training_data_optimized(false, 3, false, block);
  ModelOptions layout{.xy_hash_size = number(params, "xy_hash_size"),
                      .xy_base_resolution = number(params, "xy_base_resolution"),
                      .xy_n_levels = number(params, "xy_n_levels"),
                      .xy_per_level_scale = number(params, "xy_per_level_scale"),
                      .xy_features_per_level = number(params, "xy_features_per_level"),
                      .t_hash_size = number(params, "t_hash_size"),
                      .t_base_resolution = number(params, "t_base_resolution"),
                      .t_n_levels = number(params, "t_n_levels"),
                      .t_per_level_scale = number(params, "t_per_level_scale"),
                      .t_features_per_level = number(params, "t_features_per_level"),
                      .spatial_scale = number(params, "spatial_scale"),
                      .decoder_hidden = number(params, "decoder_hidden"),
                      .n_hidden_layers = number(params, "n_hidden_layers")};
  layout.disable_temporal = params.value("disable_temporal", false);
  layout.block_size = block;
  c.build_zorv_model(layout);

  const std::int64_t outputs = static_cast<std::int64_t>(c.cpu_values->dim(1));
  const auto spatial = c.xyz_cache->span<const float>();
  const auto frame_times = c.time_lut->span<const float>();
  const std::size_t cells = spatial.size() / 2;
  std::vector<float> coords;
  std::vector<float> targets;
  coords.reserve(static_cast<std::size_t>(kLargeBatch) * 3);
  for (std::int64_t k = 0; k < kLargeBatch; ++k) {
    // The stride scatters the picks over frames and cells, and the modulo lets a small cube fill
    // the large batch by repeating rows. With 1024 cells, k = 1 gives 7919 % 2048 = 1775, which is
    // frame 1, cell 751. Rows of cpu_values are taken in that same frame-major order, so target
    // and coordinates belong together.
    const std::size_t g = (static_cast<std::size_t>(k) * 7919U) % (kFrames * cells);
    coords.insert(coords.end(), {spatial[2 * (g % cells)], spatial[2 * (g % cells) + 1],
                                 frame_times[g / cells]});
    const auto row = c.cpu_values->row(g).span<const float>();
    targets.insert(targets.end(), row.begin(), row.end());
  }
  const double small = seconds_per_step(*c.model, coords, targets, kSmallBatch, outputs);
  const double large = seconds_per_step(*c.model, coords, targets, kLargeBatch, outputs);
  StepCost cost;
  // Solves time = fixed + per_sample * batch from two points. With 2 ms at 1024 and 17.36 ms at
  // 16384, the slope is 15.36 ms / 15360 = 1 microsecond and the fixed part is 0.976 ms. Timing
  // noise can make the large batch look faster; the slope is then 0 and the fixed part is the
  // whole small-batch time.
  cost.per_sample_s =
      std::max(0.0, (large - small) / static_cast<double>(kLargeBatch - kSmallBatch));
  cost.fixed_s = std::max(0.0, small - cost.per_sample_s * static_cast<double>(kSmallBatch));
  return cost;
}

CpuTime cpu_training_time(const Json& params, const ProbeResult& probe, double valid_fraction,
                          std::int64_t batch_size, const StepCost& cost, bool capped) {
  const std::int64_t epochs = std::max<std::int64_t>(1, int_param(params, "epochs", 30));
  std::int64_t bh = 1;
  std::int64_t bw = 1;
  if (const auto it = params.find("block_size"); it != params.end() && it->is_array()) {
    bh = std::max<std::int64_t>(1, core::to_int((*it)[0]));
    bw = std::max<std::int64_t>(1, core::to_int((*it)[1]));
  }
  const std::int64_t xy_tile = int_param(params, "xy_tile_size", -1);
  const std::int64_t t_tile = int_param(params, "t_tile_size", -1);
  const auto rows = tiled::_split_axis(probe.H, xy_tile);
  const auto cols = tiled::_split_axis(probe.W, xy_tile);
  // With a single time step the time tile size is ignored and one segment of length 1 is used.
  const auto segs = probe.T > 1 ? tiled::_split_axis(probe.T, t_tile)
                                : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 1}};
  const double fraction = std::clamp(valid_fraction, 0.0, 1.0);

  CpuTime time;
  double seconds = 0.0;
  for (const auto& [t0, t1] : segs) {
    for (const auto& [r0, r1] : rows) {
      for (const auto& [c0, c1] : cols) {
        // A partial block at a chunk's edge counts as a full cell: 50 x 50 pixels with 4 x 4
        // blocks over 10 frames give 13 * 13 * 10 = 1690 cells. Time is not divided by the block
        // size.
        const double cells = std::ceil(static_cast<double>(r1 - r0) / static_cast<double>(bh)) *
                             std::ceil(static_cast<double>(c1 - c0) / static_cast<double>(bw)) *
                             static_cast<double>(t1 - t0);
        // The valid fraction is applied evenly to every chunk, so 1690 cells at 0.5 give 845
        // samples. At least one sample is kept, so even an empty chunk is budgeted.
        const auto samples = std::max<std::int64_t>(1, static_cast<std::int64_t>(cells * fraction));
        // The cap depends on the chunk's own sample count, so chunks of different size may get
        // different batches.
        const std::int64_t batch =
            capped ? detail::workload_capped_batch(batch_size, samples, epochs).batch_size
                   : batch_size;
        const std::int64_t steps = training::step_budget(samples, batch, epochs).total_steps;
        seconds += static_cast<double>(steps) * cost.seconds(batch);
        time.steps += steps;
        // Reports the largest batch among the chunks, while the seconds above use each chunk's
        // own.
        time.batch = std::max(time.batch, batch);
      }
    }
  }
  time.minutes = seconds / 60.0;
  return time;
}

}  // namespace zorvkit::encoder
