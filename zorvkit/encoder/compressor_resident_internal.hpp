// Training from device-resident sample pools (compressor_resident.cpp): the
// plan of a run as a pure function, the step-schedule rules, and the run
// object that holds a run's state and drives the trainer's pool operations.
//
// A run cuts the valid samples into pools of at most the resident capacity,
// uploads each as an indexed pool (32-bit global sample indices plus target
// rows; the device derives coordinates from the index) and trains complete
// strided passes over them, with importance-weighted correction steps per
// pool once a warm-up share of the epochs is over.
//
// Thread contract: the free functions are re-entrant; a ResidentPoolRun
// belongs to the training thread and starts no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/core/random.hpp"
#include "zorvkit/encoder/compressor.hpp"

namespace zorvkit::encoder {
class FitRuntime;
}

namespace zorvkit::encoder::resident {

// Seed of a run's generator: sweep strides and offsets, and the global shard
// permutation, are fixed by it.
inline constexpr std::uint64_t kRunSeed = 29071;
// Inputs of this size or larger make exactly one pass per epoch; smaller
// ones repeat complete passes up to the minimum step count.
inline constexpr std::int64_t kOnePassSamples = 1000000;
// Every 100th step of a run reads its loss back.
inline constexpr std::int64_t kReadBackPeriod = 100;

struct PlanInputs {
  std::int64_t valid_count = 0;
  std::int64_t batch_size = 1;
  std::int64_t resident_capacity = 1;
  std::int64_t epochs = 0;
  double imp_warmup_frac = 0.0;
  bool importance_sampling = false;
  std::int64_t pool_bytes_per_sample = 0;
};

struct Plan {
  std::int64_t epochs = 0;
  std::int64_t valid_count = 0;
  std::int64_t resident_capacity = 0;  // clamped to valid_count
  std::int64_t pass_steps = 1;
  std::optional<std::int64_t> minimum_steps_per_epoch;  // below kOnePassSamples only
  std::int64_t passes_per_epoch = 1;
  std::int64_t uniform_steps_per_epoch = 1;
  std::int64_t warmup_epochs = 0;
  double importance_extra_frac = 0.0;  // 0 with importance sampling off
  std::vector<std::int64_t> pool_sizes;
  std::int64_t correction_steps_per_pass = 0;
  std::int64_t active_importance_epochs = 0;
  std::int64_t total_steps = 0;
  std::int64_t resident_bytes = 0;
  std::int64_t uniform_steps() const { return epochs * uniform_steps_per_epoch; }
};

// What the plan reads of the run's arguments.
PlanInputs plan_inputs(const ResidentPoolArgs& args);

// The plan of one run. `extra_frac_text` is ZORVKIT_IMPORTANCE_EXTRA_FRAC's
// text (default "0.125"), parsed even with importance sampling off.
// Throws ValueError "batch_size and resident_capacity must be positive";
// the conversion's ValueError for unparsable text; ValueError
// "ZORVKIT_IMPORTANCE_EXTRA_FRAC must be non-negative" (importance on
// only); a non-finite fraction fails in correction_steps; OverflowError
// when the step total does not fit 64 bits.
Plan plan_run(const PlanInputs& in, std::string_view extra_frac_text);

// The four report lines (three without importance correction), without
// line ends.
std::vector<std::string> plan_report(const Plan& plan);

// Draws one integer uniformly from [low, high).
using DrawInteger = std::function<std::int64_t(std::int64_t low, std::int64_t high)>;

// A stride coprime with `count` (>= 1) in 1 .. max(1, count - 1): 1 without
// a draw for count <= 2, else one draw from [max(count div 4, 1), count)
// walked upward to the first coprime value.
std::int64_t random_stride(std::int64_t count, const DrawInteger& draw);

// Importance steps one pool of `count` samples gets per pass: 0 for a
// fraction <= 0, else ceil(ceil(count / batch_size) * fraction) (quotient
// in floating point). The outer ceiling converts through core::to_int, so a
// NaN fraction is a ValueError and an infinite one an OverflowError.
std::int64_t correction_steps(std::int64_t count, std::int64_t batch_size, double fraction);

// What the run needs of the compressor.
struct RunContext {
  FitRuntime& model;
  std::ostream& out;
  const core::Json& meta_info;       // its "width" is the training grid's width
  const std::string& train_dtype;    // "float16" or "float32"
};

// One run of resident-pool training: plan, report, set-up, epochs.
struct ResidentPoolRun {
  ResidentPoolRun(RunContext context, ResidentPoolArgs args, Plan plan);

  // Prints the report, clears the device pools, fixes the shard
  // permutation and (all-resident) uploads every pool, then trains. True
  // when at least one optimizer step was issued.
  bool run();

  // Set-up: drops the coordinate table, clears the device pools, fixes the
  // shard permutation, then prints the rotation line (rotating) or uploads
  // every pool in order (all-resident).
  void set_up();
  // Makes shard `pool_index` the selected device pool, uploading it when it
  // is not on the device.
  void upload_pool_shard(std::int64_t pool_index);
  // random_stride over the run's generator.
  std::int64_t random_stride(std::int64_t count);
  std::int64_t correction_steps(std::int64_t count) const;
  // The cosine rate of the next step.
  double learning_rate() const;

  RunContext ctx;
  ResidentPoolArgs args;
  Plan plan;

  core::Random rng{kRunSeed};
  std::uint64_t upload_stride = 1;
  std::uint64_t upload_offset = 0;
  std::vector<std::int64_t> pool_offsets;
  std::optional<std::int64_t> gpu_pool_index;
  std::vector<bool> cdf_initialized;
  std::vector<bool> uploaded;
  double eta_min = 0.0;
  std::int64_t completed_steps = 0;

 private:
  // One pool visit of a pass: sweep, then the correction phase.
  void visit_pool(std::int64_t epoch, std::int64_t pass, std::size_t k, bool importance_active,
                  core::ProgressBar& progress, double& epoch_loss,
                  std::int64_t& epoch_loss_count);
  void show_loss(core::ProgressBar& progress, double loss, double rate) const;
};

}  // namespace zorvkit::encoder::resident
