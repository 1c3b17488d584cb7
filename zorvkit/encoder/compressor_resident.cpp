// Resident-pool training of the native in-memory fit: the valid samples are
// uploaded once as indexed device pools and trained in complete strided
// passes, with importance-weighted correction steps after a warm-up, instead
// of one host batch per optimizer step.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/compressor_resident_internal.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/encoder/training_schedule.hpp"

namespace zorvkit::encoder {
namespace resident {
namespace {

// Rounds the quotient up for a >= 0 and b >= 1. A zero a gives 0, which is why the callers in
// plan_run raise the result to at least 1.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

// The builtin reports overflow through its return value, so an oversized product becomes an error;
// a plain signed multiplication would be undefined behaviour there.
std::int64_t checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    throw core::OverflowError("resident training step count does not fit 64 bits");
  }
  return out;
}

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    throw core::OverflowError("resident training step count does not fit 64 bits");
  }
  return out;
}

// Rows `rows` of the row-major `values` (`width` per row), converted to T.
template <class S, class T>
std::vector<T> gather_rows(std::span<const S> values, std::span<const std::uint32_t> rows,
                           std::size_t width) {
  std::vector<T> out(rows.size() * width);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The row number is widened before the multiplication, so the element offset is not limited to
    // 32 bits.
    const S* src = values.data() + static_cast<std::size_t>(rows[i]) * width;
    T* dst = out.data() + i * width;
    for (std::size_t o = 0; o < width; ++o) {
      // Equal types are copied as they are. Otherwise the value goes through float: half to float
      // is exact, float to half rounds.
      if constexpr (std::is_same_v<S, T>) {
        dst[o] = src[o];
      } else {
        dst[o] = T(static_cast<float>(src[o]));
      }
    }
  }
  return out;
}

}  // namespace

// Takes the number of valid positions rather than the array, so plan_run works on plain numbers
// and needs no sample data.
PlanInputs plan_inputs(const ResidentPoolArgs& args) {
  PlanInputs in;
  in.valid_count = static_cast<std::int64_t>(args.valid_positions.size());
  in.batch_size = args.batch_size;
  in.resident_capacity = args.resident_capacity;
  in.epochs = args.epochs;
  in.imp_warmup_frac = args.imp_warmup_frac;
  in.importance_sampling = args.importance_sampling;
  in.pool_bytes_per_sample = args.pool_bytes_per_sample;
  return in;
}

Plan plan_run(const PlanInputs& in, std::string_view extra_frac_text) {
  // This must come first: batch_size is a divisor below, and a zero capacity would append empty
  // pools without end because the remaining count would never fall.
  if (in.batch_size < 1 || in.resident_capacity < 1) {
    throw core::ValueError("batch_size and resident_capacity must be positive");
  }
  Plan p;
  p.epochs = in.epochs;
  p.valid_count = in.valid_count;
  // After the clamp, equality with valid_count means that one pool holds everything; plan_report
  // picks its wording by that comparison. With no valid samples the capacity is 0 and no pool is
  // planned.
  p.resident_capacity = std::min(in.resident_capacity, in.valid_count);
  p.pass_steps = std::max<std::int64_t>(1, ceil_div(in.valid_count, in.batch_size));
  // Small inputs repeat whole passes until an epoch reaches its share of the minimum step count.
  // With 500,000 samples, batch 262,144 and 100 epochs, a pass has 2 steps and the share is 21, so
  // 11 passes give 22 steps. The inner max keeps zero epochs from becoming a division by zero.
  if (in.valid_count < kOnePassSamples) {
    p.minimum_steps_per_epoch = std::max<std::int64_t>(
        1, ceil_div(training::kMinTrainingSteps, std::max<std::int64_t>(1, in.epochs)));
    p.passes_per_epoch =
        std::max<std::int64_t>(1, ceil_div(*p.minimum_steps_per_epoch, p.pass_steps));
  }
  p.uniform_steps_per_epoch = checked_mul(p.pass_steps, p.passes_per_epoch);
  // imp_warmup_frac lies in [0, 1] (checked by the caller), so the product
  // fits and the clamp keeps the result in [0, epochs].
  const double warmup = std::ceil(static_cast<double>(in.epochs) * in.imp_warmup_frac);
  p.warmup_epochs = std::min<std::int64_t>(
      std::max<std::int64_t>(0, core::to_int(core::Json(warmup))), in.epochs);

  double fraction = core::to_float(core::Json(std::string(extra_frac_text)));
  // Zeroing comes before the sign check, so a negative setting is refused only when importance
  // sampling is on.
  if (!in.importance_sampling) fraction = 0.0;
  if (fraction < 0.0) {
    throw core::ValueError("ZORVKIT_IMPORTANCE_EXTRA_FRAC must be non-negative");
  }
  p.importance_extra_frac = fraction;

  // Cuts full pools off the remaining count, so the sizes add up to valid_count and only the last
  // pool can be smaller. The loop step reads back(), the size just pushed.
  for (std::int64_t left = in.valid_count; left > 0; left -= p.pool_sizes.back()) {
    p.pool_sizes.push_back(std::min(p.resident_capacity, left));
  }
  // Rounding is done per pool, as visit_pool does it. Three pools of 2 batches at 0.125 get 1 step
  // each, 3 in all, whereas 6 batches taken together would round up to 1.
  for (std::int64_t n : p.pool_sizes) {
    p.correction_steps_per_pass = checked_add(
        p.correction_steps_per_pass, correction_steps(n, in.batch_size, fraction));
  }
  p.active_importance_epochs = std::max<std::int64_t>(0, in.epochs - p.warmup_epochs);
  // Each pass of an epoch after the warm-up adds the corrections of all pools. This total sets
  // both the length of the cosine schedule and the length of the progress bar, so a new kind of
  // step has to be counted here too.
  p.total_steps = checked_add(
      checked_mul(in.epochs, p.uniform_steps_per_epoch),
      checked_mul(checked_mul(p.active_importance_epochs, p.passes_per_epoch),
                  p.correction_steps_per_pass));
  // Size of one pool at the clamped capacity, whatever the number of pools: 1,048,576 samples at
  // 24 bytes make 25,165,824 bytes, reported as 24 MB.
  p.resident_bytes = checked_mul(p.resident_capacity, in.pool_bytes_per_sample);
  return p;
}

std::vector<std::string> plan_report(const Plan& p) {
  const std::string pools =
      p.resident_capacity < p.valid_count
          ? core::format_thousands(p.resident_capacity) + " of " +
                core::format_thousands(p.valid_count) + " samples per pool"
          : "all " + core::format_thousands(p.valid_count) + " samples";
  std::vector<std::string> lines;
  lines.push_back("Native resident GPU passes: " + pools + ", " +
                  ZORVCompressor::format_mb(p.resident_bytes) + ", " +
                  std::to_string(p.pool_sizes.size()) + " pool(s)/pass");
  lines.push_back("Native epoch coverage: " + std::to_string(p.passes_per_epoch) +
                  " complete pass(es), " + std::to_string(p.uniform_steps_per_epoch) +
                  " uniform steps/epoch");
  // Depends on the fraction and not on the planned steps, so the line also appears when the
  // warm-up covers all epochs and no correction follows.
  if (p.importance_extra_frac > 0.0) {
    lines.push_back("Native importance correction: starts after " +
                    std::to_string(p.warmup_epochs) + " epoch(s), +" +
                    core::format_percent(p.importance_extra_frac, 1) +
                    " weighted steps per resident pool");
  }
  lines.push_back("Native optimizer steps: " + std::to_string(p.uniform_steps()) + " uniform + " +
                  std::to_string(p.total_steps - p.uniform_steps()) + " importance");
  return lines;
}

// A stride coprime with count makes (offset + i * stride) % count reach each index once before it
// repeats. For count 8, a draw of 4 walks up to 5, and from offset 0 the order is 0, 5, 2, 7, 4,
// 1, 6, 3.
std::int64_t random_stride(std::int64_t count, const DrawInteger& draw) {
  if (count <= 2) return 1;
  // For count 3 the division gives 0; the lower bound of 1 keeps 0 out of the draw range.
  const std::int64_t low = std::max<std::int64_t>(count / 4, 1);
  return static_cast<std::int64_t>(training::coprime_stride(
      static_cast<std::uint64_t>(draw(low, count)), static_cast<std::uint64_t>(count)));
}

// Both roundings go up, so a positive finite fraction gives a non-empty pool at least one step.
// For 801 samples at batch 100 and 0.125, 9 batches make 1.125, hence 2 steps.
std::int64_t correction_steps(std::int64_t count, std::int64_t batch_size, double fraction) {
  if (fraction <= 0.0) return 0;  // NaN goes on and fails in the conversion
  const double batches =
      std::ceil(static_cast<double>(count) / static_cast<double>(batch_size));
  return core::to_int(core::Json(std::ceil(batches * fraction)));
}

// Leaves the device alone. The pool offsets and the upload flags stay empty until set_up, which
// must therefore run before upload_pool_shard.
ResidentPoolRun::ResidentPoolRun(RunContext context, ResidentPoolArgs run_args, Plan run_plan)
    : ctx(context), args(std::move(run_args)), plan(std::move(run_plan)) {
  eta_min = training::eta_min(args.lr);
}

// All strides and offsets of a run come from this one seeded generator, so adding, removing or
// reordering a draw changes every draw after it.
std::int64_t ResidentPoolRun::random_stride(std::int64_t count) {
  return resident::random_stride(
      count, [this](std::int64_t low, std::int64_t high) { return rng.integers(low, high); });
}

std::int64_t ResidentPoolRun::correction_steps(std::int64_t count) const {
  return resident::correction_steps(count, args.batch_size, plan.importance_extra_frac);
}

// Uses the number of steps already issued, so the first step runs at the full lr. It must be read
// before completed_steps is raised for the step.
double ResidentPoolRun::learning_rate() const {
  return training::cosine_learning_rate(args.lr, completed_steps, plan.total_steps);
}

void ResidentPoolRun::upload_pool_shard(std::int64_t pool_index) {
  const auto k = static_cast<std::size_t>(pool_index);
  // With all pools resident, shard k is device pool k and stays there once uploaded. With rotation
  // the device holds one shard, at device index 0, and gpu_pool_index tells which shard that is.
  if (!args.rotate_pools) {
    if (uploaded[k]) {
      ctx.model.select_training_pool(pool_index);
      return;
    }
  } else {
    if (gpu_pool_index == pool_index) {
      ctx.model.select_training_pool(0);
      return;
    }
    // The old shard goes before the new one is appended, so that the new one takes device index 0
    // and two shards are not held together.
    ctx.model.clear_training_pools();
  }

  const auto n = static_cast<std::size_t>(plan.pool_sizes[k]);
  const auto first = static_cast<std::uint64_t>(pool_offsets[k]);
  const auto valid_count = static_cast<std::uint64_t>(plan.valid_count);
  const auto positions = args.valid_positions.span<const std::uint32_t>();
  // Positions, stride and offset are all below 2^32, so the product plus
  // the offset stays below 2^64 (signed 64 bits would overflow).
  std::vector<std::uint32_t> selected(n);
  // Shard k is a slice of one permutation of all valid samples. With 8 samples, stride 5 and
  // offset 3, a shard starting at 4 takes entries 7, 4, 1 and 6. Stride and offset stay fixed
  // during the run, so shards do not overlap and a shard uploaded again has the same rows.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t q = ((first + i) * upload_stride + upload_offset) % valid_count;
    selected[i] = positions[q];
  }

  const auto width = static_cast<std::size_t>(args.values.dim(1));
  if (!ctx.meta_info.contains("width")) throw core::KeyError("'width'");
  const std::int64_t grid_width = core::to_int(ctx.meta_info["width"]);
  const auto times = args.time_values.span<const float>();
  // The stored type and the training type are independent, which gives four combinations. The span
  // must have the stored type; gather_rows converts to the training type.
  if (ctx.train_dtype == "float16") {
    std::vector<core::Half> targets =
        args.values.dtype() == core::DType::f16
            ? gather_rows<core::Half, core::Half>(args.values.span<const core::Half>(), selected,
                                                  width)
            : gather_rows<float, core::Half>(args.values.span<const float>(), selected, width);
    ctx.model.append_indexed_training_pool(selected, targets, times, args.spatial_size,
                                           grid_width, ctx.train_dtype);
  } else {
    std::vector<float> targets =
        args.values.dtype() == core::DType::f16
            ? gather_rows<core::Half, float>(args.values.span<const core::Half>(), selected, width)
            : gather_rows<float, float>(args.values.span<const float>(), selected, width);
    ctx.model.append_indexed_training_pool(selected, targets, times, args.spatial_size,
                                           grid_width, ctx.train_dtype);
  }

  // The bookkeeping follows the append, so an upload that throws is not recorded as present.
  // Clearing the CDF flag makes the next importance visit rebuild the distribution; with several
  // rotating shards that means at each such visit, whatever imp_refresh_epochs says.
  gpu_pool_index = pool_index;
  uploaded[k] = true;
  cdf_initialized[k] = false;
  ctx.model.select_training_pool(args.rotate_pools ? 0 : pool_index);
  ctx.model.set_training_pool_importance_alpha(args.imp_alpha);
  ctx.out << "  Persistent pool " << pool_index + 1 << "/" << plan.pool_sizes.size()
          << " uploaded (" << core::format_thousands(plan.pool_sizes[k]) << " samples"
          << (args.rotate_pools ? ", rotating" : "") << ")\n";
}

void ResidentPoolRun::set_up() {
  // The device derives coordinates from the sample indices: the table is
  // never uploaded, so the run does not keep it alive.
  args.spatial_coords = core::HostArray();
  ctx.model.clear_training_pools();
  // One permutation serves the whole run, so it is fixed before the first upload. For an empty
  // valid set the stride needs no draw, but the offset's empty range is refused.
  upload_stride = static_cast<std::uint64_t>(random_stride(plan.valid_count));
  upload_offset = static_cast<std::uint64_t>(rng.integers(0, plan.valid_count));
  pool_offsets.assign(plan.pool_sizes.size(), 0);
  // Running sums of the sizes before each pool: 768, 768 and 464 give offsets 0, 768 and 1536.
  for (std::size_t k = 1; k < plan.pool_sizes.size(); ++k) {
    pool_offsets[k] = pool_offsets[k - 1] + plan.pool_sizes[k - 1];
  }
  gpu_pool_index.reset();
  cdf_initialized.assign(plan.pool_sizes.size(), false);
  uploaded.assign(plan.pool_sizes.size(), false);
  if (args.rotate_pools) {
    ctx.out << "Native rotating GPU pools: one shard resident at a time, "
            << plan.pool_sizes.size() << " shard(s), "
            << ZORVCompressor::format_mb(plan.resident_bytes) << " each\n";
  } else {
    // Ascending order is required, because shard k is later selected as device pool k.
    for (std::size_t k = 0; k < plan.pool_sizes.size(); ++k) {
      upload_pool_shard(static_cast<std::int64_t>(k));
    }
  }
  eta_min = training::eta_min(args.lr);
  completed_steps = 0;
}

void ResidentPoolRun::visit_pool(std::int64_t epoch, std::int64_t pass, std::size_t k,
                                 bool importance_active, core::ProgressBar& progress,
                                 double& epoch_loss, std::int64_t& epoch_loss_count) {
  const std::int64_t pool_count = plan.pool_sizes[k];
  upload_pool_shard(static_cast<std::int64_t>(k));
  // Drawn anew for each visit, so repeated passes over a pool cut it into different batches.
  const std::int64_t pool_stride = random_stride(pool_count);
  const std::int64_t pool_offset = rng.integers(0, pool_count);
  const bool last_visit_of_epoch =
      pass == plan.passes_per_epoch - 1 && k + 1 == plan.pool_sizes.size();

  for (std::int64_t cursor = 0; cursor < pool_count;) {
    // The last batch takes what is left: 464 samples at batch 64 make seven full batches and one
    // of 16. For a pool of 8 with offset 3, stride 5 and batch 3, the batches start at 3, 2 and 1
    // and cover rows 3, 0, 5, then 2, 7, 4, then 1, 6.
    const std::int64_t count = std::min(pool_count - cursor, args.batch_size);
    // cursor and stride are below 2^32: the product fits unsigned 64 bits.
    const auto start = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(pool_offset) +
         static_cast<std::uint64_t>(cursor) * static_cast<std::uint64_t>(pool_stride)) %
        static_cast<std::uint64_t>(pool_count));
    const std::int64_t next_step = completed_steps + 1;
    // The other steps go through the asynchronous call and return no loss. Reading the final batch
    // of the epoch gives even a short epoch a loss for the early-stop mean.
    const bool read_loss = next_step % kReadBackPeriod == 0 ||
                           (last_visit_of_epoch && cursor + count >= pool_count);
    const double rate = learning_rate();
    if (read_loss) {
      const double loss = ctx.model.train_step_from_pool_range(start, pool_stride, count, rate);
      // Runs before the loss enters the epoch mean, so a non-finite value does not reach the
      // early-stop tracker.
      training::check_loss_finite(loss, next_step, rate);
      epoch_loss += loss;
      ++epoch_loss_count;
      progress.set_postfix(training::loss_postfix(loss, rate, args.rrmse_scale));
    } else {
      ctx.model.train_step_from_pool_range_async(start, pool_stride, count, rate);
    }
    ++completed_steps;
    progress.update(1);
    cursor += count;
  }

  if (!importance_active) return;
  // The flag forces a rebuild before a pool's first corrections, even if that epoch is no multiple
  // of the refresh period. In a refresh epoch each pass rebuilds again. The max avoids a modulo by
  // zero.
  const bool refresh_full_pool =
      !cdf_initialized[k] || epoch % std::max<std::int64_t>(1, args.imp_refresh_epochs) == 0;
  if (refresh_full_pool) {
    ctx.model.refresh_training_pool_cdf();
    cdf_initialized[k] = true;
  }
  const std::int64_t corrections = correction_steps(pool_count);
  const std::int64_t draw_count = std::min(pool_count, args.batch_size);
  // These steps advance the schedule like uniform ones but return no loss, so they do not enter
  // the epoch mean even when the running count reaches a multiple of the read-back period.
  for (std::int64_t c = 0; c < corrections; ++c) {
    ctx.model.train_step_from_pool_async(draw_count, learning_rate(), true);
    ++completed_steps;
    progress.update(1);
  }
}

bool ResidentPoolRun::run() {
  for (const std::string& line : plan_report(plan)) ctx.out << line << "\n";
  set_up();
  training::EarlyStopTracker early_stop(args.early_stop_patience, args.early_stop_min_delta_rel,
                                        args.early_stop_warmup_epochs,
                                        args.early_stop_ema_alpha);
  core::ProgressBar progress("Training native_" + ctx.model.device(), plan.total_steps);
  for (std::int64_t epoch = 0; epoch < plan.epochs; ++epoch) {
    double epoch_loss = 0.0;
    std::int64_t epoch_loss_count = 0;
    const bool importance_active =
        epoch >= plan.warmup_epochs && plan.importance_extra_frac > 0.0;
    for (std::int64_t pass = 0; pass < plan.passes_per_epoch; ++pass) {
      for (std::size_t k = 0; k < plan.pool_sizes.size(); ++k) {
        visit_pool(epoch, pass, k, importance_active, progress, epoch_loss, epoch_loss_count);
      }
    }
    // The tracker numbers epochs from 1: its epoch is this loop's epoch + 1.
    if (args.early_stop && epoch_loss_count > 0 &&
        early_stop.update(epoch + 1,
                          epoch_loss / static_cast<double>(epoch_loss_count))) {
      // Stopping here leaves the cosine schedule unfinished, since its length was fixed for all
      // planned epochs.
      break;
    }
  }
  progress.close();
  // With zero epochs the pools are still set up, but the result is false.
  return completed_steps > 0;
}

}  // namespace resident

bool ZORVCompressor::fit_native_resident_pools(ResidentPoolArgs args) {
  if (!model) throw core::RuntimeError("Build the model before calling fit().");
  // The setting's rule first; the plan reads the text it keeps.
  core::env_float("ZORVKIT_IMPORTANCE_EXTRA_FRAC", "0.125");
  resident::Plan plan = resident::plan_run(
      resident::plan_inputs(args), core::env_or("ZORVKIT_IMPORTANCE_EXTRA_FRAC", "0.125"));
  // The plan has already read args, so they can be moved now. The context keeps references to the
  // compressor's members, which outlive this local run.
  resident::ResidentPoolRun run({*model, *out_, meta_info, train_dtype_str_}, std::move(args),
                                std::move(plan));
  return run.run();
}

}  // namespace zorvkit::encoder
