// The arithmetic of the native training loops, as pure functions: the step
// budget, the cosine learning rate, the loss read-back cadence, the
// smoothed-loss early stop, the coprime-stride pass order of host batches and
// the admission of device-resident sample pools. The in-memory loop and the
// resident-pool loop share them so both train on one schedule.
//
// Thread contract: free functions are re-entrant; an EarlyStopTracker is one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "zorvkit/core/progress.hpp"

namespace zorvkit::core {
class Random;
}

namespace zorvkit::encoder::training {

// Fewest optimizer steps of any run (not 2000, not 2048: the budget the
// accuracy figures of the native trainer were established with).
inline constexpr std::int64_t kMinTrainingSteps = 2005;

struct StepBudget {
  std::int64_t sampling_steps_per_pass = 1;    // steps drawing every valid sample once
  std::int64_t total_steps = kMinTrainingSteps;
  std::int64_t reporting_steps_per_epoch = 1;  // steps of one reported epoch
};

// The budget for `valid_count` samples drawn `batch_size` at a time over
// `epochs` (the integer part of the setting; both sizes >= 1):
// per pass max(ceil(valid / batch), 1); total max(per pass * epochs, 2005);
// per epoch max(total div max(epochs, 1), 1). OverflowError when the total
// does not fit 64 bits.
StepBudget step_budget(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs);

// Floor of the cosine schedule: min(lr, 0.0001).
double eta_min(double lr);
// The learning rate of the step with zero-based index `step`: progress =
// step / max(total, 1); eta_min + ((lr - eta_min) * (1 + cos(pi *
// progress))) * 0.5, in that operation order, so step 0 runs at exactly lr.
double cosine_learning_rate(double lr, std::int64_t step, std::int64_t total_steps);
// The same with the floor `floor_lr` in place of min(lr, 1e-4).
double cosine_learning_rate(double lr, std::int64_t step, std::int64_t total_steps, double floor_lr);

// Whether the step that brings the count to `step_number` (= index + 1)
// reads its loss back: every 100th step, every epoch end and the last step.
bool read_loss_due(std::int64_t step_number, std::int64_t reporting_steps_per_epoch,
                   std::int64_t total_steps);
// Whether the progress postfix is refreshed after `completed_steps` steps.
inline bool postfix_due(std::int64_t completed_steps) { return completed_steps % 100 == 0; }
// The progress postfix of a read-back loss: loss in exponent form
// ("4.00e-04"), then rrmse = 100 * sqrt(max(loss * scale, 0)) with two
// decimals and "%" for the relative loss, else the step's rate `lr`.
core::ProgressFields loss_postfix(double loss, double lr, std::optional<double> rrmse_scale);

// Stops a training whose loss turned non-finite (read back at `step`, at the
// rate `lr`): a diverged model would train on to the end and only its
// saved weights would show it. ValueError naming the settings that scale
// the steps and the coordinates. Cheap: the loss is one number.
void check_loss_finite(double loss, std::int64_t step, double lr);

// Early stopping on an exponential moving average of the epoch mean losses.
// An epoch improves when the average falls strictly below best * (1 -
// min_delta_rel); from epoch `warmup_epochs` on, every epoch that does not
// improve counts towards `patience`, and an improvement resets the count.
//
// What a warm-up epoch (epoch < warmup_epochs) does to the best value:
// kMargin (the native trainers) takes the average only when it improves by
// the margin; kFollow (the CUDA backend) takes any strictly lower average,
// so the first judged epoch is measured against the warm-up's lowest value.
enum class WarmupRule { kMargin, kFollow };

class EarlyStopTracker {
 public:
  EarlyStopTracker(std::int64_t patience, double min_delta_rel, std::int64_t warmup_epochs,
                   double ema_alpha, WarmupRule warmup_rule = WarmupRule::kMargin);
  // Takes the mean loss of epoch `epoch` (1 for the first); true when
  // training must stop now.
  bool update(std::int64_t epoch, double mean_loss);

  const std::optional<double>& ema_loss() const { return ema_loss_; }
  double best_loss() const { return best_loss_; }
  std::int64_t stale_epochs() const { return stale_epochs_; }

 private:
  std::int64_t patience_;
  double min_delta_rel_;
  std::int64_t warmup_epochs_;
  double ema_alpha_;
  WarmupRule warmup_rule_;
  std::optional<double> ema_loss_;
  double best_loss_;
  std::int64_t stale_epochs_ = 0;
};

// The pass order of host batches: position j of a pass is sample
// (offset + j * stride) mod valid_count, a permutation since the stride is
// coprime with the count.
struct PassOrder {
  std::uint64_t stride = 1;
  std::uint64_t offset = 0;
};

// `draw` raised by one until it is coprime with `valid_count` (valid_count
// - 1 always is, for valid_count >= 2).
std::uint64_t coprime_stride(std::uint64_t draw, std::uint64_t valid_count);
// A new pass order from `rng`: for valid_count <= 2 the stride is 1, else a
// uniform draw from [max(1, valid_count div 4), valid_count) made coprime;
// then the offset, uniform in [0, valid_count). valid_count >= 1.
PassOrder draw_pass_order(core::Random& rng, std::uint64_t valid_count);
// Positions of the batch at `local_step` of a pass: out[i] = (offset +
// (local_step * batch + i) * stride) mod valid_count for i < out.size(), in
// wrapping 64-bit arithmetic (batch = out.size()).
void pass_positions(const PassOrder& order, std::uint64_t local_step, std::uint64_t valid_count,
                    std::span<std::uint64_t> out);

// Largest element count whose flat indices fit unsigned 32 bits.
inline constexpr std::uint64_t kMaxUint32Samples = 4294967295ull;

// What decides the admission of device-resident pools.
struct ResidentPoolInputs {
  std::int64_t storage_limit_bytes = 0;
  double limit_fraction = 0.75;       // share of the storage limit one pool may take
  double max_pool_mb = 1536;          // cap on one pool, in MB of 1,048,576 bytes
  double persistent_max_mb = 8192;    // above this the pools rotate one at a time
  bool half_targets = false;          // targets held as 16-bit floats
  std::int64_t outputs = 1;           // target values per sample
  std::int64_t valid_count = 1;
  std::uint64_t mask_count = 1;       // element count of the validity mask
  std::int64_t time_bytes = 0;        // byte size of the frame-time table
  std::int64_t batch_size = 1;
};

// Why the resident path was refused, for the line the fit prints.
enum class ResidentRefusal {
  kNone,           // admitted, or refused silently (pool budget below one batch)
  kOverBudget,     // "Native persistent pools exceed budget (...)"
  kIndexWidth,     // "Native indexed persistent pools require uint32 sample indices; ..."
};

struct ResidentPoolPlan {
  std::int64_t pool_limit = 0;        // bytes one pool may take
  std::int64_t bytes_per_sample = 0;  // 4 + outputs * target bytes + 8
  std::int64_t persistent_bytes = 0;  // all valid samples plus the time table
  std::int64_t resident_capacity = 0; // samples per pool; whole batches when not all fit
  bool rotate_pools = false;
  bool admitted = false;
  ResidentRefusal refusal = ResidentRefusal::kNone;
};

// Samples of a device-resident pool: min(sample_count, pool_limit div
// bytes_per_sample) (floor division, negative for a negative limit), with
// pool_limit = min(trunc(storage_limit_bytes * limit_fraction),
// trunc(max_pool_mb * 1048576)) formed in doubles. ValueError (NaN) or
// OverflowError (infinite or outside 64 bits) when a product cannot be
// truncated; ValueError for bytes_per_sample < 1.
std::int64_t resident_capacity(std::int64_t storage_limit_bytes, double limit_fraction,
                               double max_pool_mb, std::int64_t bytes_per_sample,
                               std::int64_t sample_count);

// Sizes and admits the resident pools. Products with a fraction or an MB
// count are formed in doubles and truncated; the capacity uses floor
// division (negative for a negative fraction). ValueError (NaN) or
// OverflowError (infinite or outside 64 bits) when a product cannot be
// truncated to an integer.
ResidentPoolPlan plan_resident_pools(const ResidentPoolInputs& in);

}  // namespace zorvkit::encoder::training
