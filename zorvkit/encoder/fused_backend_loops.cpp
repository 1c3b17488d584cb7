// The CUDA backend's training loops: the in-memory loop with its strided
// passes, importance corrections and out-of-memory fallback, the
// importance weights and draw, and the streaming loop fed by the producer.
#include <c10/util/Exception.h>

#include <chrono>
#include <cstring>
#include <new>
#include <optional>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_steps_internal.hpp"
#include "zorvkit/encoder/fused_backend_train_internal.hpp"
#include "zorvkit/models/hash_field.hpp"

namespace zorvkit::fused_backend {
namespace detail {
namespace {

constexpr const char* kInMemoryLabel = "Training (In-Memory)";
constexpr const char* kStreamLabel = "Training (Stream)";
constexpr std::int64_t kPostfixEvery = 1000;

// Puts the network back into training mode however the pass ends.
struct TrainModeOnExit {
  models::HashField& model;
  ~TrainModeOnExit() { model.train(); }
};

// The tensor library's CPU allocator reports a failed allocation as a plain
// error with this text.
bool host_allocation_failure(const c10::Error& e) {
  // The match depends on the library's exact wording. If that text changed, the failure would
  // propagate out of training instead of switching to draws with replacement.
  return std::strstr(e.what(), "DefaultCPUAllocator: can't allocate memory") != nullptr;
}

// Announces a large allocation by name and size just before it is made. The calls sit inside the
// try blocks, so an exception thrown by the hook takes the same path as a real allocation failure.
void allocation_point(const BackendEnvironment& env, const std::string& name, std::int64_t bytes) {
  if (env.allocation_hook) env.allocation_hook(name, bytes);
}

// An environment without the query counts as having no CUDA.
bool cuda_available(const BackendEnvironment& env) { return env.cuda_available && env.cuda_available(); }

// Row errors of (prediction, target) pairs: the mean of the squared
// differences over each row's finite targets, 0 for a row without one.
torch::Tensor row_errors(const torch::Tensor& pred, const torch::Tensor& target) {
  // Works in float32 so that half-precision inputs are not squared in their own narrow range. For
  // targets (0.5, NaN) and predictions (0.7, 0.1) the squares are 0.04 and 0, divided by one
  // finite channel: 0.04. The lower bound on the count turns 0/0 into 0 for a row without a finite
  // target.
  const auto tgt = target.to(torch::kFloat);
  const auto finite = torch::isfinite(tgt);
  const auto diff = torch::where(finite, pred.to(torch::kFloat) - tgt, torch::zeros_like(tgt));
  const auto channel_weight = finite.sum(1).to(diff.scalar_type()).clamp_min(1e-8);
  return diff.pow(2).sum(1) / channel_weight;
}

// (error clamped at 0)^alpha + 1e-8, in place.
void errors_to_weights(torch::Tensor& w, double alpha) { w.clamp_min_(0.0).pow_(alpha).add_(1e-8); }

}  // namespace

// Finds the first entry that is not below the draw. With cdf (1, 3, 6) a draw of 2.5 or 3 gives
// row 1; a draw beyond 6 would give 3 and is clamped to row 2. The cdf must not be empty.
torch::Tensor cdf_positions(const torch::Tensor& cdf, const torch::Tensor& draws) {
  return torch::searchsorted(cdf, draws).clamp_max(cdf.size(0) - 1);
}

// Scales uniform numbers by the last entry, the total weight, so the cdf need not be normalised.
// The m rows are drawn with replacement and may repeat.
torch::Tensor draw_from_cdf(const torch::Tensor& cdf, std::int64_t m) {
  const auto r = torch::rand({m}, cdf.options()) * cdf[cdf.size(0) - 1];
  return cdf_positions(cdf, r);
}

// The pass yields places in valid_pos, not pixel numbers, and the lookup translates them: places
// (2, 0) in (4, 9, 12) give pixels 12 and 4. The pass carries its progress between calls, so one
// run must keep using the same object.
torch::Tensor pass_batch(const torch::Tensor& valid_pos, StridedPass& pass, std::int64_t batch) {
  const auto positions = pass.next(valid_pos.numel(), batch);
  return valid_pos.index_select(0, positions);
}

// Tries to hold all data on the device and reports how it ended. Running out of device memory,
// even in the middle of training, returns kFallback; steps already taken are not undone here.
// Smaller shortages are handled on the way: a missing host index means random draws, missing
// importance tensors mean uniform sampling. Other errors propagate.
InMemoryEnd train_in_memory(ZORVCompressor& c, FitRun& run) {
  std::ostream& o = c.out();
  const BackendEnvironment& env = c.environment();
  const torch::Device dev = env.device;
  FitContext& ctx = *run.ctx;
  const FitArgs& a = run.args;
  const StepPlan& plan = run.plan;
  const std::int64_t batch = run.inputs.batch_size;
  const std::int64_t total_pixels = run.inputs.total_pixels;

  o << "[Mode: In-Memory] Loading all data to device (" << c.device() << ")...\n";
  // Declared outside the try so that the handler can release it. The index and importance tensors
  // live inside and are already gone when the handler runs.
  torch::Tensor gpu_all_mask;
  try {
    ctx.gpu_all_values = c.cpu_values.to(dev);
    gpu_all_mask = c.cpu_mask.to(dev).reshape({-1});
    ctx.gpu_xyz_cache = c.xyz_cache.to(dev);
    ctx.gpu_time_lut = c.time_lut;

    torch::Tensor valid_pos;
    bool use_perm = true;
    std::int64_t n_valid_idx = 0;
    // Positions are below total_pixels, so under the limit they fit 4 bytes instead of 8: 200000
    // valid pixels take 800000 bytes rather than 1600000.
    const bool narrow_index = total_pixels < kIndex32Limit;
    try {
      allocation_point(env, "valid_pos", run.inputs.num_valid_pixels * (narrow_index ? 4 : 8));
      valid_pos = torch::nonzero(c.cpu_mask.reshape({-1})).reshape({-1});
      if (narrow_index) valid_pos = valid_pos.to(torch::kInt);
      n_valid_idx = valid_pos.numel();
      const double mib = static_cast<double>(valid_pos.element_size() * n_valid_idx) / 1048576.0;
      o << "  [sampling] without-replacement over " << n_valid_idx << " valid pixels (CPU index "
        << core::format_fixed(mib, 0) << " MB, strided, ~2 MB/step to device)\n";
    } catch (const c10::OutOfMemoryError&) {
      // OutOfMemoryError derives from c10::Error, so it needs its own handler ahead of the general
      // one. Rethrown, it reaches the outer handler and leads to streaming.
      throw;
    } catch (const c10::Error& e) {
      if (!host_allocation_failure(e)) throw;
      valid_pos = torch::Tensor();
      use_perm = false;
    } catch (const std::bad_alloc&) {
      valid_pos = torch::Tensor();
      use_perm = false;
    }
    if (!use_perm) o << "  [sampling] index array too large for RAM -> with-replacement random\n";
    if (use_perm && n_valid_idx == 0) {
      // fit counted every position (force_zero_training) while preparation
      // masked them all: there is nothing to draw a pass from.
      o << "Warning: No valid pixels found! Skipping training.\n";
      return InMemoryEnd::kNoValidSample;
    }

    // Corrections draw from the list of valid positions, so they need the index to have been
    // built.
    bool imp_on = a.importance_sampling && plan.importance_extra_frac > 0.0 && use_perm;
    torch::Tensor imp_valid_pos_gpu, imp_weights, imp_cdf;
    if (imp_on) {
      try {
        // 12 bytes per valid pixel: 8 for the 64-bit position and 4 for the float weight.
        allocation_point(env, "importance", n_valid_idx * 12);
        imp_valid_pos_gpu = valid_pos.to(dev).to(torch::kLong);
        imp_weights = torch::ones({n_valid_idx}, torch::TensorOptions().dtype(torch::kFloat).device(dev));
      } catch (const c10::OutOfMemoryError&) {
        // The index may have fitted before the weights failed; dropping it gives that memory back
        // to training.
        imp_valid_pos_gpu = torch::Tensor();
        imp_weights = torch::Tensor();
        imp_on = false;
        o << "  [importance] index/weights don't fit VRAM -> uniform sampling\n";
      }
    }
    std::int64_t imp_refresh_steps = 1;
    bool imp_active = false;
    if (imp_on) {
      // Truncated to whole steps but at least 1, since it is used as a divisor below. 250 steps
      // per epoch at 0.5 epochs give 125; 1 step at 0.5 gives 0 and is raised to 1.
      imp_refresh_steps = std::max<std::int64_t>(
          1, static_cast<std::int64_t>(static_cast<double>(plan.es_steps_per_epoch) * a.imp_refresh_epochs));
      o << "  [importance] ON: uniform warmup " << plan.imp_warmup_steps << " steps ("
        << core::format_percent(a.imp_warmup_frac, 0) << "), then +" << core::format_percent(plan.importance_extra_frac, 1)
        << " error^" << core::float_repr(a.imp_alpha) << " correction steps; refresh every " << imp_refresh_steps
        << " uniform steps\n";
    }

    core::ProgressBar bar(kInMemoryLabel, plan.optimizer_steps);
    // Counts uniform and correction steps together, while the loop bound plan.steps counts uniform
    // ones only.
    std::int64_t optimizer_step = 0;
    double importance_budget = 0.0;
    StridedPass pass;
    for (std::int64_t uniform_step = 0; uniform_step < plan.steps; ++uniform_step) {
      torch::Tensor indices;
      if (use_perm) {
        // Only the batch's slice of the host index crosses to the device.
        indices = pass_batch(valid_pos, pass, batch).to(dev, /*non_blocking=*/true).to(torch::kLong);
      } else {
        // Draws over all pixels and drops the masked ones, so a batch can come out smaller than
        // asked. When nothing is left, the uniform step is used up without an optimizer step.
        const auto draws =
            torch::randint(0, total_pixels, {batch}, torch::TensorOptions().dtype(torch::kLong).device(dev));
        indices = draws.masked_select(gpu_all_mask.index_select(0, draws));
        if (indices.numel() == 0) continue;
      }
      const auto [coords, targets] = gpu_batch(ctx, indices);
      const auto [loss_total, loss_main] = train_step(ctx, coords, targets, optimizer_step);
      ++optimizer_step;
      bar.update();
      if (optimizer_step % kPostfixEvery == 0) {
        bar.set_postfix(progress_postfix(ctx, loss_total, loss_main, group_lr(ctx.optimizer->param_groups().front())));
      }
      // Fed by uniform batches only; correction batches favour large errors and would distort the
      // loss it watches.
      if (run.early_stop->update(loss_main, uniform_step + 1, bar, kInMemoryLabel)) break;

      if (imp_on && uniform_step >= plan.imp_warmup_steps) {
        // With a warmup of 100 and a refresh of 50, the weights are recomputed at uniform steps
        // 100, 150, 200 and so on. In between, draws use the older errors.
        if (!imp_active || (uniform_step - plan.imp_warmup_steps) % imp_refresh_steps == 0) {
          imp_weights = c.importance_weights(imp_valid_pos_gpu, ctx.gpu_all_values, ctx.gpu_xyz_cache,
                                             ctx.gpu_time_lut, ctx.spatial_size, batch, a.imp_alpha);
          imp_cdf = torch::cumsum(imp_weights, 0);
          imp_active = true;
        }
        // Turns the fraction into whole steps and carries the rest: at 0.3 the budget reaches 1.2
        // after four uniform steps, one correction runs and 0.2 remains. At most one correction
        // follows a uniform step.
        importance_budget += plan.importance_extra_frac;
        if (importance_budget >= 1.0) {
          // Row i of the cdf belongs to entry i of imp_valid_pos_gpu, so the drawn rows are
          // translated to pixels here.
          const auto drawn = imp_valid_pos_gpu.index_select(0, draw_from_cdf(imp_cdf, std::min(batch, n_valid_idx)));
          const auto [cc, ct] = gpu_batch(ctx, drawn);
          train_step(ctx, cc, ct, optimizer_step);
          ++optimizer_step;
          importance_budget -= 1.0;
          bar.update();
        }
      }
    }
    bar.close();
    return InMemoryEnd::kDone;
  } catch (const c10::OutOfMemoryError&) {
    o << "OOM in in-memory mode! Falling back to Streaming...\n";
    // Streaming never reads the resident copies; dropped here, they give
    // back the memory that ran out.
    ctx.gpu_all_values = torch::Tensor();
    ctx.gpu_xyz_cache = torch::Tensor();
    ctx.gpu_time_lut = torch::Tensor();
    gpu_all_mask = torch::Tensor();
    // Comes after the handles are dropped, because the cache can only give back blocks that no
    // tensor still uses.
    if (cuda_available(env)) env.release_cached_memory();
    return InMemoryEnd::kFallback;
  }
}

namespace {

// Cumulative sampling weights of a pool's rows from the current network:
// one gradient-free forward per batch of rows.
torch::Tensor pool_importance_cdf(const ZORVCompressor& c, const torch::Tensor& coords, const torch::Tensor& targets,
                                  std::int64_t batch, double alpha) {
  torch::NoGradGuard no_grad;
  const std::int64_t pool_size = coords.size(0);
  auto perr = torch::empty({pool_size}, torch::TensorOptions().dtype(torch::kFloat).device(coords.device()));
  for (std::int64_t i = 0; i < pool_size; i += batch) {
    const std::int64_t j = std::min(i + batch, pool_size);
    torch::Tensor pred;
    {
      // The inner scope ends mixed precision after the forward pass, so the errors are computed
      // outside it.
      MixedPrecisionRegion region(c.use_amp() && c.environment().mixed_precision_region);
      pred = c.model->forward(coords.slice(0, i, j).to(torch::kFloat)).output;
    }
    perr.slice(0, i, j).copy_(row_errors(pred, targets.slice(0, i, j)));
  }
  // The one buffer holds errors, then weights, then their running sum, without further allocations
  // of pool size.
  errors_to_weights(perr, alpha);
  return perr.cumsum_(0);
}

}  // namespace

// Trains on pools taken from the producer's queue, cutting each into consecutive batches. It ends
// by step count or early stop, and corrections draw only from the pool at hand.
void train_streaming(ZORVCompressor& c, FitRun& run) {
  std::ostream& o = c.out();
  const torch::Device dev = c.environment().device;
  FitContext& ctx = *run.ctx;
  const FitArgs& a = run.args;
  const StepPlan& plan = run.plan;
  const std::int64_t batch = run.inputs.batch_size;

  o << "[Mode: Threaded Streaming] Double-Buffering Enabled.\n";
  ctx.super_batch_size = super_batch_size_for(batch);
  o << " -> Super Batch Size: " << ctx.super_batch_size << '\n';
  const bool imp_stream = a.importance_sampling && plan.importance_extra_frac > 0.0;
  if (imp_stream) {
    o << "  [importance] ON (streaming, per-pool): uniform warmup " << plan.imp_warmup_steps << " steps ("
      << core::format_percent(a.imp_warmup_frac, 0) << "), then error^" << core::float_repr(a.imp_alpha)
      << " correction within each pool (+" << core::format_percent(plan.importance_extra_frac, 1) << " steps)\n";
  }
  // A fresh queue and stop flag for this run.
  ctx.data_queue.reset();
  ctx.stop_event.reset();
  ProducerThread producer(ctx, o);
  std::int64_t uniform_step_count = 0;
  std::int64_t optimizer_step = 0;
  double importance_budget = 0.0;
  core::ProgressBar bar(kStreamLabel, plan.optimizer_steps);
  // The first super batch is waited for even when there is nothing to
  // train; the wait ends early when the producer delivers an error.
  std::optional<SuperBatch> pending = take_super_batch(ctx);

  while (uniform_step_count < plan.steps) {
    SuperBatch super_batch = pending ? std::move(*pending) : take_super_batch(ctx);
    pending.reset();
    const auto pool_coords = super_batch.first.to(dev, /*non_blocking=*/true);
    const auto pool_targets = super_batch.second.to(dev, /*non_blocking=*/true);
    // Gives up the host handles before the steps run; the pool tensors hold what training needs.
    super_batch = SuperBatch();
    const std::int64_t pool_size = pool_coords.size(0);
    // Rounds up so the remainder is trained too: 1000 rows in batches of 300 make 4 steps, the
    // last with rows 900 to 999.
    const std::int64_t inner_steps = std::max<std::int64_t>(1, (pool_size + batch - 1) / batch);
    torch::Tensor pool_cdf;
    // Decided once per pool. With a warmup of 100, a pool begun at step 98 gets no corrections,
    // even for its steps after 100.
    if (imp_stream && uniform_step_count >= plan.imp_warmup_steps) {
      pool_cdf = pool_importance_cdf(c, pool_coords, pool_targets, batch, a.imp_alpha);
    }
    for (std::int64_t k = 0; k < inner_steps; ++k) {
      if (uniform_step_count >= plan.steps) break;
      const std::int64_t start = k * batch;
      const std::int64_t end = std::min(start + batch, pool_size);
      const auto [loss_total, loss_main] = train_step(ctx, pool_coords.slice(0, start, end),
                                                      pool_targets.slice(0, start, end), optimizer_step);
      ++optimizer_step;
      ++uniform_step_count;
      bar.update();
      if (optimizer_step % kPostfixEvery == 0) {
        bar.set_postfix(progress_postfix(ctx, loss_total, loss_main, group_lr(ctx.optimizer->param_groups().front())));
      }
      if (run.early_stop->update(loss_main, uniform_step_count, bar, kStreamLabel)) {
        // The break leaves only the inner loop; raising the count to the limit ends the outer one
        // as well.
        uniform_step_count = plan.steps;
        break;
      }
      if (pool_cdf.defined()) {
        importance_budget += plan.importance_extra_frac;
        if (importance_budget >= 1.0) {
          const auto rows = draw_from_cdf(pool_cdf, std::min(batch, pool_size));
          train_step(ctx, pool_coords.index_select(0, rows), pool_targets.index_select(0, rows), optimizer_step);
          ++optimizer_step;
          importance_budget -= 1.0;
          bar.update();
        }
      }
    }
  }
  // The loop ends by step count rather than by running out of data, so the producer has to be told
  // to finish.
  producer.stop();
  bar.close();
}

}  // namespace detail

// Entry i of the result is the weight of valid_pos_gpu[i], found with one gradient-free forward
// per batch. The training loop turns the weights into a cdf in the same order.
torch::Tensor ZORVCompressor::importance_weights(const torch::Tensor& valid_pos_gpu, const torch::Tensor& values,
                                                 const torch::Tensor& xyz, const torch::Tensor& time_lut,
                                                 std::int64_t spatial_size, std::int64_t batch, double alpha) {
  if (!model) throw core::RuntimeError("no model: call build_zorv_model before fit");
  // The loop below advances by batch, so a value of 0 would never finish.
  if (batch < 1) throw core::ValueError("batch must be positive");
  torch::NoGradGuard no_grad;
  // Set up before eval(), so an exception in a forward also ends in training mode. The model is
  // left training even if it was not before the call.
  detail::TrainModeOnExit restore{*model};
  model->eval();
  // A temporary context with just the lookup tables, so gpu_batch can build the same coordinates
  // and targets as in training.
  detail::FitContext tables;
  tables.gpu_all_values = values;
  tables.gpu_xyz_cache = xyz;
  tables.gpu_time_lut = time_lut;
  tables.spatial_size = spatial_size;
  const std::int64_t n = valid_pos_gpu.numel();
  auto w = torch::empty({n}, torch::TensorOptions().dtype(torch::kFloat).device(values.device()));
  for (std::int64_t i = 0; i < n; i += batch) {
    const std::int64_t j = std::min(i + batch, n);
    const auto [coords, targets] = detail::gpu_batch(tables, valid_pos_gpu.slice(0, i, j));
    torch::Tensor pred;
    {
      detail::MixedPrecisionRegion region(use_amp_ && env_->mixed_precision_region);
      pred = model->forward(coords.to(torch::kFloat)).output;
    }
    w.slice(0, i, j).copy_(detail::row_errors(pred, targets));
  }
  detail::errors_to_weights(w, alpha);
  return w;
}

}  // namespace zorvkit::fused_backend
