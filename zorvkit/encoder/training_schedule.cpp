/*
 * Holds the arithmetic that plans a training run: its step count, learning rate, loss reporting,
 * early stopping, sample order and memory budget. Only `EarlyStopTracker` keeps state between
 * calls; the rest work from their arguments. `draw_pass_order` fixes the order of a pass, and
 * `pass_positions` then computes any batch of it directly, provided both get the same sample
 * count. `plan_resident_pools` relies on `resident_capacity` for the number of samples that fit.
 */
#include "zorvkit/encoder/training_schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/random.hpp"

namespace zorvkit::encoder::training {
namespace {

constexpr double kMb = 1048576.0;

// trunc(value) as an integer; the conversion errors of the settings.
std::int64_t truncate_checked(double value) {
  // NaN is tested first because it would pass the magnitude comparison below, and casting it to an
  // integer is undefined.
  if (std::isnan(value)) throw core::ValueError("cannot convert float NaN to integer");
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (std::isinf(value) || std::fabs(value) >= 9223372036854775808.0) {
    throw core::OverflowError("cannot convert float infinity to integer");
  }
  return static_cast<std::int64_t>(value);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero, so an inexact quotient of mixed signs is lowered by one: -7 /
  // 2 gives -3, then -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

StepBudget step_budget(std::int64_t valid_count, std::int64_t batch_size, std::int64_t epochs) {
  StepBudget b;
  const std::int64_t batch = std::max<std::int64_t>(batch_size, 1);
  // Rounds up so a partial batch still counts: 1000 samples in batches of 300 take 4 steps.
  b.sampling_steps_per_pass = std::max<std::int64_t>((valid_count + batch - 1) / batch, 1);
  std::int64_t product = 0;
  if (__builtin_mul_overflow(b.sampling_steps_per_pass, epochs, &product)) {
    throw core::OverflowError("training step budget does not fit 64 bits");
  }
  b.total_steps = std::max(product, kMinTrainingSteps);
  // Derived from the final total, so when the minimum raises a short run, each reported epoch
  // spans more steps than one sampling pass.
  b.reporting_steps_per_epoch =
      std::max<std::int64_t>(b.total_steps / std::max<std::int64_t>(epochs, 1), 1);
  return b;
}

double eta_min(double lr) { return std::min(lr, 0.0001); }

double cosine_learning_rate(double lr, std::int64_t step, std::int64_t total_steps) {
  return cosine_learning_rate(lr, step, total_steps, eta_min(lr));
}

double cosine_learning_rate(double lr, std::int64_t step, std::int64_t total_steps, double floor_lr) {
  const double progress =
      static_cast<double>(step) / static_cast<double>(std::max<std::int64_t>(total_steps, 1));
  const double a = lr - floor_lr;
  const double b = 1.0 + std::cos(std::numbers::pi * progress);
  const double c = a * b;
  const double d = c * 0.5;
  return floor_lr + d;
}

core::ProgressFields loss_postfix(double loss, double lr, std::optional<double> rrmse_scale) {
  if (rrmse_scale) {
    // A loss times scale of 0.0004 shows as 2.00%; the clamp keeps a negative product out of the
    // square root.
    const double rrmse = 100.0 * std::sqrt(std::max(loss * *rrmse_scale, 0.0));
    return {{"loss", core::format_exponent(loss, 2)}, {"rrmse", core::format_fixed(rrmse, 2) + "%"}};
  }
  return {{"loss", core::format_exponent(loss, 2)}, {"lr", core::format_exponent(lr, 2)}};
}

void check_loss_finite(double loss, std::int64_t step, double lr) {
  if (std::isfinite(loss)) return;
  throw core::ValueError(
      "training diverged: the loss is " + core::float_repr(loss) + " at step " +
      std::to_string(step) + " (learning rate " + core::float_repr(lr) +
      "); lower train.lr and train.lr_hash, or train.spatial_scale and the grids' "
      "base_resolution and per_level_scale, and run again");
}

bool read_loss_due(std::int64_t step_number, std::int64_t reporting_steps_per_epoch,
                   std::int64_t total_steps) {
  if (step_number % 100 == 0) return true;
  // The positive test also protects the modulo from a zero divisor.
  if (reporting_steps_per_epoch > 0 && step_number % reporting_steps_per_epoch == 0) return true;
  return step_number == total_steps;
}

EarlyStopTracker::EarlyStopTracker(std::int64_t patience, double min_delta_rel,
                                   std::int64_t warmup_epochs, double ema_alpha,
                                   WarmupRule warmup_rule)
    : patience_(patience),
      min_delta_rel_(min_delta_rel),
      warmup_epochs_(warmup_epochs),
      ema_alpha_(ema_alpha),
      warmup_rule_(warmup_rule),
      best_loss_(std::numeric_limits<double>::infinity()) {}

// Returns true when training should stop. Decisions use the moving average, which the first call
// seeds with its own loss.
bool EarlyStopTracker::update(std::int64_t epoch, double mean_loss) {
  ema_loss_ = ema_loss_ ? ema_alpha_ * mean_loss + (1.0 - ema_alpha_) * *ema_loss_ : mean_loss;
  if (warmup_rule_ == WarmupRule::kFollow && epoch < warmup_epochs_) {
    // A NaN average compares false and leaves the best value alone.
    if (*ema_loss_ < best_loss_) best_loss_ = *ema_loss_;
    return false;
  }
  // The gain is relative: with a best of 0.5 and a delta of 0.01 the average must drop below
  // 0.495. Smaller gains leave the best value in place, so slow progress can add up to a success.
  // A NaN average fails the test and counts as no gain.
  if (*ema_loss_ < best_loss_ * (1.0 - min_delta_rel_)) {
    best_loss_ = *ema_loss_;
    stale_epochs_ = 0;
    return false;
  }
  // Under the other warmup rule, early epochs reach this point but do not add to the stale count.
  if (epoch >= warmup_epochs_) {
    ++stale_epochs_;
    return stale_epochs_ >= patience_;
  }
  return false;
}

// Raises the draw until it shares no factor with the count: 3 of 12 becomes 5. The search ends at
// `valid_count - 1` at the latest, which is always coprime.
std::uint64_t coprime_stride(std::uint64_t draw, std::uint64_t valid_count) {
  std::uint64_t stride = draw;
  while (stride + 1 < valid_count && std::gcd(stride, valid_count) != 1) ++stride;
  return stride;
}

PassOrder draw_pass_order(core::Random& rng, std::uint64_t valid_count) {
  PassOrder order;
  const auto count = static_cast<std::int64_t>(valid_count);
  if (valid_count > 2) {
    const std::int64_t low = std::max<std::int64_t>(1, count / 4);
    order.stride = coprime_stride(static_cast<std::uint64_t>(rng.integers(low, count)),
                                  valid_count);
  }
  order.offset = static_cast<std::uint64_t>(rng.integers(0, count));
  return order;
}

void pass_positions(const PassOrder& order, std::uint64_t local_step, std::uint64_t valid_count,
                    std::span<std::uint64_t> out) {
  // Unsigned arithmetic wraps modulo 2^64 by definition; every result stays
  // below valid_count whatever wrapped.
  const std::uint64_t base = local_step * static_cast<std::uint64_t>(out.size());
  // A coprime stride visits every position once per `valid_count` draws. Offset 2, stride 5 and
  // count 12 in batches of 4 give 2, 7, 0, 5, then 10, 3, 8, 1.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = (order.offset + (base + i) * order.stride) % valid_count;
  }
}

std::int64_t resident_capacity(std::int64_t storage_limit_bytes, double limit_fraction,
                               double max_pool_mb, std::int64_t bytes_per_sample,
                               std::int64_t sample_count) {
  if (bytes_per_sample < 1) throw core::ValueError("bytes per sample must be positive");
  const std::int64_t by_fraction =
      truncate_checked(static_cast<double>(storage_limit_bytes) * limit_fraction);
  const std::int64_t by_cap = truncate_checked(max_pool_mb * kMb);
  // The tighter byte limit decides: 4,000,000 by fraction against a 2 MB cap leaves 2,097,152
  // bytes, or 104,857 samples of 20 bytes.
  return std::min(sample_count, floor_div(std::min(by_fraction, by_cap), bytes_per_sample));
}

ResidentPoolPlan plan_resident_pools(const ResidentPoolInputs& in) {
  ResidentPoolPlan plan;
  const std::int64_t by_fraction =
      truncate_checked(static_cast<double>(in.storage_limit_bytes) * in.limit_fraction);
  const std::int64_t by_cap = truncate_checked(in.max_pool_mb * kMb);
  plan.pool_limit = std::min(by_fraction, by_cap);
  const std::int64_t target_bytes = in.half_targets ? 2 : 4;
  // Three outputs at half width take 4 + 6 + 8 = 18 bytes per sample, or 24 at full width.
  plan.bytes_per_sample = 4 + in.outputs * target_bytes + 8;
  plan.persistent_bytes = in.valid_count * plan.bytes_per_sample + in.time_bytes;
  plan.resident_capacity = resident_capacity(in.storage_limit_bytes, in.limit_fraction,
                                             in.max_pool_mb, plan.bytes_per_sample,
                                             in.valid_count);
  const std::int64_t persistent_cap = truncate_checked(in.persistent_max_mb * kMb);
  plan.rotate_pools = plan.persistent_bytes > persistent_cap;

  // Requiring at least one full batch keeps the rounding below from exceeding the capacity; 1000
  // samples with a batch of 300 become 900.
  if (plan.resident_capacity >= in.batch_size && in.mask_count <= kMaxUint32Samples) {
    plan.admitted = true;
    if (plan.resident_capacity < in.valid_count) {
      // A pool that cannot hold every sample holds a whole number of batches.
      plan.resident_capacity = std::max(
          in.batch_size, (plan.resident_capacity / in.batch_size) * in.batch_size);
    }
    return plan;
  }
  // Exceeding the persistent budget takes precedence when the mask count is also too large.
  if (plan.rotate_pools) {
    plan.refusal = ResidentRefusal::kOverBudget;
  } else if (in.mask_count > kMaxUint32Samples) {
    plan.refusal = ResidentRefusal::kIndexWidth;
  }
  return plan;
}

}  // namespace zorvkit::encoder::training
