// Step functions of the CUDA backend's training: losses and their
// selection, band-wise weights, coprime-stride passes, the device gather,
// the super-batch samplers and their producer, the training step and the
// postfix.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <span>

#include <ATen/CPUGeneratorImpl.h>
#include <ATen/autocast_mode.h>
#include <c10/util/Exception.h>
#include <torch/nn/functional/loss.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/compressor_stream_train_internal.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_internal.hpp"
#include "zorvkit/encoder/fused_backend_steps_internal.hpp"
#include "zorvkit/encoder/sampling_internal.hpp"
#include "zorvkit/encoder/training_schedule.hpp"
#include "zorvkit/models/hash_field.hpp"
#include "zorvkit/native/parallel.hpp"

namespace zorvkit::fused_backend::detail {
namespace {

// Shown in main_loss's error text only. Each name has a branch in select_loss, so a new loss type
// has to be added in both places.
constexpr const char* kLossNames =
    "MSE, MSE_REL, MSE_REL03, MSE_REL_B3_03, MSE_RRMSE, L1, MSE_SAM, MSE_LAI_FPAR";

// Divides each error by the target's size, but by no less than `floor`, so small targets cannot
// blow up the ratio. With floor 0.05, a target of 0.01 and a prediction of 0.02 give (0.01 /
// 0.05)^2 = 0.04 instead of 1. `floor` broadcasts: a scalar tensor or one value per column.
torch::Tensor relative_mse(const torch::Tensor& preds, const torch::Tensor& targets,
                           const torch::Tensor& floor) {
  const auto scale = torch::maximum(targets.abs(), floor);
  return ((preds - targets) / scale).pow(2).mean();
}

// 128-bit intermediates of the pass arithmetic.
__extension__ typedef __int128 Wide;

// `high` is exclusive. Each call advances the library's default host generator, so callers that
// pass no draw share its sequence.
std::int64_t default_draw(std::int64_t low, std::int64_t high) {
  return torch::randint(low, high, {1}, torch::TensorOptions().dtype(torch::kLong)).item<std::int64_t>();
}

// (coords, targets) of the flat sample indices: value rows, the cell's
// coordinate row, then the frame's time.
std::pair<torch::Tensor, torch::Tensor> gather_rows(const torch::Tensor& values, const torch::Tensor& xyz,
                                                    const torch::Tensor& time_lut, std::int64_t spatial_size,
                                                    const torch::Tensor& indices) {
  const auto targets = values.index_select(0, indices);
  // Flat indices run cell by cell within a frame: with spatial_size 100, index 250 is frame 2,
  // cell 50. The indices must be on the same device as the tables they select from.
  const auto frame = torch::div(indices, spatial_size, "floor");
  const auto cell = torch::remainder(indices, spatial_size);
  const auto spatial = xyz.index_select(0, cell).to(torch::kFloat);
  const auto t = time_lut.index_select(0, frame).to(torch::kFloat).unsqueeze(1);
  return {torch::cat({spatial, t}, 1), targets};
}

constexpr std::int64_t kScaleGrowthInterval = 2000;

}  // namespace

// The cast is unchecked, so the group must hold Adam options; set_group_lr relies on the same.
double group_lr(const torch::optim::OptimizerParamGroup& group) {
  return static_cast<const torch::optim::AdamOptions&>(group.options()).lr();
}

void set_group_lr(torch::optim::OptimizerParamGroup& group, double lr) {
  static_cast<torch::optim::AdamOptions&>(group.options()).lr(lr);
}

bool GradScaler::step(torch::optim::Optimizer& optimizer) {
  if (!enabled_) {
    optimizer.step();
    return true;
  }
  bool finite = true;
  torch::NoGradGuard no_grad;
  // All groups are unscaled before the decision, so a single bad gradient rejects the whole update
  // and no parameter moves alone. An overflow from the scaled backward pass is still infinite
  // after the division, so checking afterwards finds it.
  for (auto& group : optimizer.param_groups()) {
    for (auto& p : group.params()) {
      // Parameters the loss did not reach have no gradient and say nothing about overflow.
      if (!p.grad().defined()) continue;
      p.grad().div_(scale_);
      if (!torch::isfinite(p.grad()).all().item<bool>()) finite = false;
    }
  }
  if (!finite) {
    // The gradients keep their non-finite values here; train_step clears them at the start of the
    // next step. Resetting the count means growth needs a full new run of finite steps.
    scale_ *= 0.5;
    finite_steps_ = 0;
    return false;
  }
  optimizer.step();
  // The count restarts after a doubling, so from 65536 the scale reaches 131072 after 2000 clean
  // steps and 262144 after 2000 more.
  if (++finite_steps_ == kScaleGrowthInterval) {
    scale_ *= 2.0;
    finite_steps_ = 0;
  }
  return true;
}

// Records the starting rates here, so the optimizer must already have its final groups and rates.
// It must also outlive the schedule, which keeps a reference. A t_max below 1 becomes 1.
CosineSchedule::CosineSchedule(torch::optim::Optimizer& optimizer, std::int64_t t_max, double eta_min)
    : optimizer_(optimizer), t_max_(std::max<std::int64_t>(t_max, 1)), eta_min_(eta_min) {
  for (const auto& group : optimizer_.param_groups()) initial_.push_back(group_lr(group));
}

void CosineSchedule::step() {
  // Advancing first makes the first call set the rate for t = 1; the rate for t = 0 is the one the
  // optimizer started with. Each rate comes from the recorded starting rate, not the current one,
  // so a rate set elsewhere is overwritten at the next call.
  ++t_;
  auto& groups = optimizer_.param_groups();
  for (std::size_t i = 0; i < groups.size(); ++i) {
    set_group_lr(groups[i], encoder::training::cosine_learning_rate(initial_[i], t_, t_max_, eta_min_));
  }
}

std::pair<torch::Tensor, torch::Tensor> train_step(FitContext& ctx, const torch::Tensor& coords,
                                                   const torch::Tensor& targets, std::int64_t step) {
  // Gradients accumulate across backward calls, and a skipped update leaves its own behind, so
  // they are cleared before the forward pass.
  ctx.optimizer->zero_grad();
  torch::Tensor loss, loss_main;
  {
    // The region ends with this block, so the backward pass runs outside it. Inside, the network
    // may produce half-precision output, which is why predictions and targets are cast to float32
    // before the losses.
    MixedPrecisionRegion region(ctx.use_amp && ctx.mixed_precision_region);
    const auto coords_f32 = coords.to(torch::kFloat);
    const models::FieldOutput out = ctx.model->forward(coords_f32);
    const torch::Tensor& preds = out.output;
    loss_main = main_loss(ctx, preds.to(torch::kFloat), targets.to(torch::kFloat), step, coords_f32);
    torch::Tensor loss_anchor;
    const double ref_t = ctx.model->settings().ref_t_for_deformation;
    // A negative reference time turns the anchor term off.
    if (ref_t >= 0.0) {
      // Time is the last coordinate column, as gather_rows and the streaming sampler append it.
      // The small tolerance absorbs float32 rounding of the stored times.
      const auto t_batch = coords_f32.select(1, coords_f32.size(1) - 1);
      const auto is_ref = (t_batch - ref_t).abs() < 1e-5;
      // The mean over an empty selection is NaN and would spoil the total, so a batch without
      // reference-time samples gets no anchor term. Reading the flag makes the host wait for the
      // device.
      if (is_ref.any().item<bool>()) {
        const auto diff = preds.index({is_ref}).to(torch::kFloat) - targets.index({is_ref}).to(torch::kFloat);
        loss_anchor = diff.pow(2).mean() * 1.0;
      }
    }
    loss = loss_main;
    if (out.offsets.has_value() && out.offsets->defined()) loss = loss + 1.0 * out.offsets->pow(2).mean();
    if (loss_anchor.defined()) loss = loss + loss_anchor;
  }
  // Only the backward pass sees the scaled loss; `loss` itself stays unscaled, so the returned
  // values do not depend on the scale.
  ctx.scaler->scale(loss).backward();
  ctx.scaler->step(*ctx.optimizer);
  ctx.scheduler->step();
  return {loss.detach(), loss_main.detach()};
}

torch::Tensor SAMLoss::forward(const torch::Tensor& pred, const torch::Tensor& target) {
  const auto dot = (pred * target).sum(1);
  const auto norms = pred.norm(2, 1) * target.norm(2, 1);
  // The slope of acos is infinite at -1 and 1, so the clamp keeps gradients finite for parallel
  // rows. A perfect match therefore gives about 0.0005 rad rather than 0. The 1e-8 covers all-zero
  // rows, whose cosine becomes 0 and whose angle is pi / 2.
  const auto cos_sim = (dot / (norms + 1e-8)).clamp(-0.9999999, 0.9999999);
  return torch::acos(cos_sim).mean();
}

torch::Tensor criterion_mse(const torch::Tensor& preds, const torch::Tensor& targets) {
  const auto finite = torch::isfinite(targets);
  // Replacing the difference, rather than multiplying by a mask, matters because NaN * 0 is still
  // NaN.
  const auto diff = torch::where(finite, preds - targets, torch::zeros_like(preds));
  // Targets (1, NaN) with predictions (3, 5) give differences (2, 0), a count of 1 and a row value
  // of 4. A row with no finite target gives 0 / 1e-8 = 0, yet still counts as a row in the final
  // mean.
  const auto weight = finite.sum(1, true).to(preds.scalar_type()).clamp_min(1e-8);
  return (diff.pow(2).sum(1, true) / weight).mean();
}

// Clears the previous selection first, so an unknown type cannot keep an old loss and main_loss
// reports it at the first batch. For "MSE_RRMSE", rrmse_band_weights must have run already,
// because the weights are captured here.
void select_loss(FitContext& ctx, std::ostream& out) {
  ctx.criterion_sam = ctx.loss_type.find("SAM") != std::string::npos ? std::make_shared<SAMLoss>() : nullptr;
  ctx.compute_loss = nullptr;
  const std::string& t = ctx.loss_type;
  using T = const torch::Tensor&;
  if (t == "MSE") {
    out << "Using MSE Loss.\n";
    ctx.compute_loss = [](T p, T y, std::int64_t, T) { return criterion_mse(p, y); };
  } else if (t == "MSE_REL" || t == "MSE_REL03") {
    const double floor = t == "MSE_REL" ? 0.05 : 0.03;
    out << (t == "MSE_REL" ? "Using relative MSE Loss.\n" : "Using relative MSE Loss (min scale 0.03).\n");
    ctx.compute_loss = [floor](T p, T y, std::int64_t, T) {
      return relative_mse(p, y, torch::full({}, floor, y.options()));
    };
  } else if (t == "MSE_REL_B3_03") {
    out << "Using relative MSE Loss (B3 min scale 0.03, others 0.05).\n";
    ctx.compute_loss = [](T p, T y, std::int64_t, T) {
      // Built per batch from the targets' options, so the floors match their device and element
      // type.
      auto floors = torch::full({y.size(1)}, 0.05, y.options());
      // Column 2 is the third output; narrower tables keep 0.05 throughout. Assigning to the
      // indexed view writes into `floors`.
      if (y.size(1) > 2) floors[2] = 0.03;
      return relative_mse(p, y, floors.unsqueeze(0));
    };
  } else if (t == "MSE_RRMSE") {
    out << "Using global band-wise RRMSE Loss.\n";
    // The lambda holds its own handle to the weights, so replacing ctx.rrmse_loss_weights later
    // has no effect until select_loss runs again.
    const torch::Tensor weights = ctx.rrmse_loss_weights;
    ctx.compute_loss = [weights](T p, T y, std::int64_t, T) {
      return ((p - y).pow(2) * weights.unsqueeze(0)).mean();
    };
  } else if (t == "L1") {
    out << "Using L1 Loss.\n";
    ctx.compute_loss = [](T p, T y, std::int64_t, T) { return torch::nn::functional::l1_loss(p, y); };
  } else if (t == "MSE_SAM") {
    out << "Using MSE_SAM Loss.\n";
    const auto sam = ctx.criterion_sam;
    // The angle is in radians and weighted lightly: a mean angle of 0.1 adds 0.001 to the squared
    // error.
    ctx.compute_loss = [sam](T p, T y, std::int64_t, T) { return criterion_mse(p, y) + 0.01 * sam->forward(p, y); };
  } else if (t == "MSE_LAI_FPAR") {
    out << "Using MSE_LAI_FPAR Loss.\n";
    ctx.compute_loss = [](T p, T y, std::int64_t, T) {
      if (p.size(1) < 2) {
        throw core::IndexError("MSE_LAI_FPAR needs two output columns, got " + std::to_string(p.size(1)));
      }
      // Each column is averaged over its own finite targets, so a gap in one does not change the
      // other. Column errors of 0.02 and 0.01 give 0.02 + 5 * 0.01 = 0.07. Further columns do not
      // enter the loss.
      return criterion_mse(p.narrow(1, 0, 1), y.narrow(1, 0, 1)) +
             5.0 * criterion_mse(p.narrow(1, 1, 1), y.narrow(1, 1, 1));
    };
  }
}

torch::Tensor main_loss(const FitContext& ctx, const torch::Tensor& preds, const torch::Tensor& targets,
                        std::int64_t step, const torch::Tensor& coords) {
  if (!ctx.compute_loss) {
    throw core::RuntimeError("loss_type '" + ctx.loss_type + "' selects no loss; expected one of: " + kLossNames);
  }
  return ctx.compute_loss(preds, targets, step, coords);
}

std::int64_t rand_coprime_stride(std::int64_t n, const IntegerDraw& draw) {
  if (n <= 2) return 1;
  for (int attempt = 0; attempt < 128; ++attempt) {
    // The lower bound keeps the stride above a quarter of n, so neighbouring samples of a batch
    // lie far apart. For n = 10 the draw is from 3 to 9, of which 3, 7 and 9 are accepted.
    // Rejected values also advance the generator.
    const std::int64_t s = draw ? draw(n / 4 + 1, n) : default_draw(n / 4 + 1, n);
    if (std::gcd(s, n) == 1) return s;
  }
  // 1 is coprime with any n, so the pass still visits each position once, only in sequential
  // order.
  return 1;
}

torch::Tensor StridedPass::next(std::int64_t n, std::int64_t batch, const IntegerDraw& draw) {
  if (n <= 0) throw core::ValueError("a strided pass needs at least one position");
  // Opens a pass on the first call or once the last one is used up. n must stay the same within a
  // pass, since cursor and stride belong to it. The offset is drawn before the stride; swapping
  // them would change the sequence of a seeded run.
  if (!opened || cursor >= n) {
    cursor = 0;
    offset = draw ? draw(0, n) : default_draw(0, n);
    stride = rand_coprime_stride(n, draw);
    opened = true;
  }
  // The last batch of a pass may be short. With n = 10, batch 4, offset 4 and stride 3, the
  // batches are 4 7 0 3, then 6 9 2 5, then 8 1. The next call starts a new pass.
  const std::int64_t take = std::min(batch, n - cursor);
  std::vector<std::int64_t> positions(static_cast<std::size_t>(std::max<std::int64_t>(take, 0)));
  for (std::int64_t i = 0; i < take; ++i) {
    // 128-bit products keep the pass a permutation for any n.
    const Wide k = cursor + i;
    positions[static_cast<std::size_t>(i)] = static_cast<std::int64_t>((static_cast<Wide>(offset) + k * stride) % n);
  }
  cursor += take;
  return torch::tensor(positions, torch::TensorOptions().dtype(torch::kLong));
}

std::pair<torch::Tensor, torch::Tensor> gpu_batch(const FitContext& ctx, const torch::Tensor& indices) {
  // Checked here so that a missing table gives a clear message instead of a failure inside the
  // gather. `indices` must be on the tables' device.
  if (!ctx.gpu_all_values.defined() || !ctx.gpu_xyz_cache.defined() || !ctx.gpu_time_lut.defined()) {
    throw core::RuntimeError("gpu_batch needs the device tables of in-memory training");
  }
  return gather_rows(ctx.gpu_all_values, ctx.gpu_xyz_cache, ctx.gpu_time_lut, ctx.spatial_size, indices);
}

std::vector<std::pair<std::string, std::string>> progress_postfix(const FitContext& ctx,
                                                                  const torch::Tensor& loss_total,
                                                                  const torch::Tensor& loss_main,
                                                                  double current_lr) {
  // Reading the value waits for the device to finish the step, so frequent calls slow training.
  const double main_value = loss_main.item<double>();
  if (ctx.rrmse_scale) {
    // The scale undoes the normalisation of the weights. A main loss of 0.0004 and a scale of 25
    // give 0.01, whose root is 0.1, shown as 10.00%.
    const double product = main_value * *ctx.rrmse_scale;
    const double shown = 0.0 > product ? 0.0 : product;  // a NaN product passes through
    return {{"loss", core::format_exponent(main_value, 2)},
            {"rrmse", core::format_fixed(100.0 * std::sqrt(shown), 2) + "%"}};
  }
  return {{"loss", core::format_exponent(loss_total.item<double>(), 2)},
          {"mse", core::format_exponent(main_value, 2)},
          {"lr", core::format_exponent(current_lr, 2)}};
}

}  // namespace zorvkit::fused_backend::detail

namespace zorvkit::fused_backend::detail {
namespace {

// Counts consecutive empty draws; it stops the producer from spinning for ever, with the training
// thread waiting, when there is nothing to sample.
constexpr std::int64_t kEmptyDrawLimit = 1000;

ZORVCompressor& compressor_of(const FitContext& ctx) {
  if (ctx.self == nullptr) throw core::RuntimeError("the training state has no compressor");
  return *ctx.self;
}

const torch::Tensor& host_time_table(const FitContext& ctx) {
  if (!ctx.cpu_time_lut.defined()) {
    throw core::RuntimeError("the samplers need the time table: prepare the training data first");
  }
  return ctx.cpu_time_lut;
}

const torch::Tensor& coordinate_cache(const ZORVCompressor& self) {
  if (!self.xyz_cache.defined()) {
    throw core::RuntimeError("the samplers need the coordinate cache: prepare the training data first");
  }
  return self.xyz_cache;
}

// The samplers' generator in the tensor library's own optional.
c10::optional<at::Generator> sampler_generator(const FitContext& ctx) {
  if (ctx.sampler_generator) return *ctx.sampler_generator;
  return c10::nullopt;
}

IntegerDraw generator_draw(const FitContext& ctx) {
  // A generator object is a handle, so the captured copy shares its state with
  // ctx.sampler_generator: draws made here and directly by the samplers form one sequence.
  return [gen = sampler_generator(ctx)](std::int64_t low, std::int64_t high) {
    return torch::randint(low, high, {1}, gen, torch::TensorOptions().dtype(torch::kLong)).item<std::int64_t>();
  };
}

// Calls the environment's allocation hook, if any, before a large host
// allocation.
void announce_allocation(const ZORVCompressor& self, const char* name, std::int64_t bytes) {
  const auto& hook = self.environment().allocation_hook;
  if (hook) hook(name, bytes);
}

// The valid rows' index table; nullopt when it cannot be built.
std::optional<torch::Tensor> build_valid_index(const ZORVCompressor& self, std::int64_t total_pixels) {
  try {
    const torch::ScalarType type = valid_index_type(total_pixels);
    // The number of valid rows is not known yet, so the announced size is the upper bound with
    // every position valid: 1000 positions of 32 bits give 4000 bytes. The hook is called inside
    // the try block, so an allocation error it throws also leads to the fallback.
    announce_allocation(self, "valid_index", total_pixels * static_cast<std::int64_t>(c10::elementSize(type)));
    // nonzero returns 64-bit indices in ascending order, one per row; the reshape makes them a
    // flat list. Narrowing afterwards halves what the table occupies for the rest of the fit.
    torch::Tensor p = torch::nonzero(self.cpu_mask.reshape(-1)).reshape(-1);
    if (type != torch::kLong) p = p.to(type);
    return p;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const c10::Error&) {
    return std::nullopt;
  }
}

void deliver(core::BoundedQueue<SuperBatchItem>& queue, const core::StopEvent& stop, SuperBatchItem item) {
  // The put can wait for room in a full queue; ProducerThread::stop keeps taking items until the
  // producer has ended, which releases it.
  if (!stop.is_set()) queue.put(std::move(item));
}

}  // namespace

void rrmse_band_weights(FitContext& ctx, bool force_zero_training, std::ostream& out) {
  // Cleared before any return or throw, so weights of an earlier setup cannot survive;
  // progress_postfix also picks its format by whether rrmse_scale is set.
  ctx.rrmse_scale.reset();
  ctx.rrmse_loss_weights = torch::Tensor();
  if (ctx.loss_type != "MSE_RRMSE") return;
  const ZORVCompressor& self = compressor_of(ctx);
  if (!self.cpu_values.defined()) {
    throw core::ValueError("TCNN MSE_RRMSE requires materialized CPU training values");
  }
  const bool use_log = self.meta_info.contains("use_log") && core::truth(self.meta_info.at("use_log"));
  if (use_log) throw core::ValueError("MSE_RRMSE is not supported together with use_log");
  const torch::Tensor values = self.cpu_values.contiguous();
  if (values.dim() != 2) throw core::ValueError("the host training rows must form a (rows, outputs) table");
  const auto width = static_cast<std::size_t>(values.size(1));
  const auto count = static_cast<std::size_t>(values.numel());
  // Declared outside the block because valid_rows points into this tensor's memory and is read by
  // the weight computation further down.
  torch::Tensor mask;
  std::optional<std::span<const bool>> valid_rows;
  // With force_zero_training, valid_rows stays empty and the mask is not read at all.
  if (!force_zero_training) {
    mask = self.cpu_mask.to(torch::kBool).contiguous().reshape(-1);
    valid_rows = std::span<const bool>(mask.data_ptr<bool>(), static_cast<std::size_t>(mask.numel()));
  }
  const core::Json& data_range = self.meta_info.at("data_range");
  const int workers = native::default_thread_count();
  encoder::RrmseLossWeights w;
  // Half-precision rows are read in place, which avoids a float32 copy of the whole table. Other
  // element types are converted, which costs nothing extra when they are already contiguous
  // float32.
  if (values.scalar_type() == torch::kHalf) {
    static_assert(sizeof(core::Half) == sizeof(at::Half));
    const auto* data = reinterpret_cast<const core::Half*>(values.data_ptr<at::Half>());
    w = encoder::detail::rrmse_loss_weights<core::Half>({data, count}, width, valid_rows, data_range, false,
                                                         workers);
  } else {
    const torch::Tensor f32 = values.to(torch::kFloat).contiguous();
    w = encoder::detail::rrmse_loss_weights<float>({f32.data_ptr<float>(), count}, width, valid_rows,
                                                    data_range, false, workers);
  }
  out << "TCNN loss: global band-wise relative MSE (power=" << core::format_array(w.band_power, 4)
      << ", weights=" << core::format_array(std::span<const float>(w.weights), 3) << ")\n";
  ctx.rrmse_loss_weights = torch::tensor(w.weights, torch::TensorOptions().dtype(torch::kFloat))
                               .to(self.environment().device);
  ctx.rrmse_scale = w.relative_scale;
}

void setup_losses(FitContext& ctx, bool force_zero_training) {
  ZORVCompressor& self = compressor_of(ctx);
  std::ostream& out = self.out();
  // The forced copy keeps the samplers' table separate from time_lut, even when that is already a
  // float32 host tensor.
  ctx.cpu_time_lut = self.time_lut.defined()
                         ? self.time_lut.to(torch::TensorOptions().device(torch::kCPU).dtype(torch::kFloat),
                                            /*non_blocking=*/false, /*copy=*/true)
                         : torch::Tensor();
  // Must come before select_loss, which captures the weights this call computes.
  rrmse_band_weights(ctx, force_zero_training, out);
  select_loss(ctx, out);
  // Drops the index table and the fallback flag, so the next draw rebuilds them from the current
  // mask.
  ctx.std_state = StandardSamplerState{};
  if (self.streaming_source) {
    // Both lambdas refer to ctx itself, so it must stay at the same address for as long as
    // sampler_func may be called.
    ctx.sampler_func = [&ctx](std::int64_t size) { return prepare_super_batch_streaming(ctx, size); };
  } else {
    ctx.sampler_func = [&ctx](std::int64_t size) { return prepare_super_batch_standard(ctx, size); };
  }
}

torch::ScalarType valid_index_type(std::int64_t total_pixels) {
  return total_pixels < (std::int64_t{1} << 31) ? torch::kInt : torch::kLong;
}

SuperBatch prepare_super_batch_standard(FitContext& ctx, std::int64_t size) {
  const ZORVCompressor& self = compressor_of(ctx);
  if (!self.cpu_values.defined() || !self.cpu_mask.defined()) {
    throw core::RuntimeError("the standard sampler needs the host training rows and their mask");
  }
  StandardSamplerState& st = ctx.std_state;
  // The table is built on the first draw, on whichever thread makes it. Once built or given up on,
  // it is not tried again until setup_losses resets the state.
  if (!st.pos.defined() && !st.fallback) {
    if (auto pos = build_valid_index(self, ctx.total_pixels)) {
      st.pos = std::move(*pos);
      st.n = st.pos.numel();
      st.pass = StridedPass{};  // the first draw opens a pass
    } else {
      st.fallback = true;
    }
  }
  torch::Tensor rows;
  const auto take = std::max<std::int64_t>(size, 0);
  if (st.fallback) {
    if (ctx.total_pixels <= 0) return {};
    const auto drawn = torch::randint(0, ctx.total_pixels, {take}, sampler_generator(ctx),
                                      torch::TensorOptions().dtype(torch::kLong));
    // Invalid positions are dropped after the draw, so the batch is shorter than asked: with a
    // quarter of the rows valid, 4000 draws leave about 1000. If none are left, the undefined pair
    // tells the caller to draw again.
    rows = drawn.masked_select(self.cpu_mask.reshape(-1).to(torch::kBool).index_select(0, drawn));
    if (rows.numel() == 0) return {};
  } else {
    // Returns before the pass, which throws for zero positions.
    if (st.n == 0) return {};
    const auto positions = st.pass.next(st.n, take, generator_draw(ctx));
    // The pass yields places in the index table, not rows; the table turns them into flat rows,
    // widened to 64 bits for the index arithmetic.
    rows = st.pos.index_select(0, positions).to(torch::kLong);
  }
  return gather_rows(self.cpu_values, coordinate_cache(self), host_time_table(ctx), ctx.spatial_size, rows);
}

void refresh_streaming_pool(FitContext& ctx) {
  ZORVCompressor& self = compressor_of(ctx);
  if (!self.streaming_source) throw core::RuntimeError("the pool sampler needs a streaming source");
  const std::int64_t chunks_in_pool = self.streaming_chunks_in_pool.value_or(32);
  const std::int64_t chunk_size = self.streaming_chunk_size.value_or(24);
  if (chunks_in_pool < 1 || chunk_size < 1) throw core::ValueError("streaming pool settings must be positive");
  const std::int64_t frames = self.streaming_source->n_timesteps();
  // Whole chunks only: the last frames mod chunk_size never enter a pool.
  const std::int64_t n_chunks = std::max<std::int64_t>(frames / chunk_size, 1);
  // Taking the front of a permutation gives distinct chunks. For example, 100 frames in chunks of
  // 24 make 4 chunks, so a pool setting of 32 draws just those 4, in random order. With fewer
  // frames than one chunk there is a single chunk 0.
  const torch::Tensor order = torch::randperm(n_chunks, sampler_generator(ctx), torch::TensorOptions().dtype(torch::kLong));
  const std::int64_t drawn = std::min(chunks_in_pool, n_chunks);
  std::vector<std::uint64_t> chunks(static_cast<std::size_t>(drawn));
  for (std::int64_t i = 0; i < drawn; ++i) chunks[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(order[i].item<std::int64_t>());
  std::vector<std::int64_t> time_indices = encoder::stream_train::pool_frames(chunks, chunk_size, frames);
  core::HostArray pool = self.streaming_source->read_timesteps(time_indices);
  self.streaming_pool_data = std::move(pool);
  self.streaming_pool_time_indices = std::move(time_indices);
  self.streaming_pool_uses = 0;
}

SuperBatch prepare_super_batch_streaming(FitContext& ctx, std::int64_t size) {
  ZORVCompressor& self = compressor_of(ctx);
  const std::int64_t refresh_every = self.streaming_pool_refresh_every.value_or(16);
  if (!self.streaming_pool_data || self.streaming_pool_uses >= refresh_every) refresh_streaming_pool(ctx);
  const core::HostArray& pool = *self.streaming_pool_data;
  if (pool.ndim() != 4) {
    throw core::ValueError("the streaming pool must have four axes (frames, height, width, bands), got " +
                           std::to_string(pool.ndim()));
  }
  const auto& shape = pool.shape();
  const auto frames = static_cast<std::int64_t>(shape[0]);
  const auto cells = static_cast<std::int64_t>(shape[1] * shape[2]);
  const auto bands = static_cast<std::int64_t>(shape[3]);
  const std::int64_t pool_size = frames * cells;
  // Drawing from an empty range would throw, so an empty pool gives the undefined pair, which the
  // producer counts as an empty draw.
  if (pool_size == 0) return {};
  // Although samples are drawn with replacement, a super batch has at most as many rows as the
  // pool has cells.
  const std::int64_t n = std::clamp<std::int64_t>(size, 0, pool_size);
  const auto flat = torch::randint(0, pool_size, {n}, sampler_generator(ctx), torch::TensorOptions().dtype(torch::kLong));
  const auto k = torch::div(flat, cells, "floor");
  const auto cell = torch::remainder(flat, cells);
  // index_select makes a new tensor, so the batch stays valid after a refresh replaces the pool.
  const torch::Tensor targets = host_tensor_over(pool, {pool_size, bands}).index_select(0, flat);
  const torch::Tensor spatial = coordinate_cache(self).index_select(0, cell).to(torch::kFloat);
  // Maps a place in the pool to the frame of the full series: with pool frames 48, 49, 50 and 100
  // cells each, flat index 250 is place 2, cell 50, and takes the time of frame 50.
  const torch::Tensor frame_of = torch::tensor(self.streaming_pool_time_indices, torch::TensorOptions().dtype(torch::kLong));
  const torch::Tensor t = host_time_table(ctx).index_select(0, frame_of.index_select(0, k)).to(torch::kFloat).unsqueeze(1);
  ++self.streaming_pool_uses;
  return {torch::cat({spatial, t}, 1), targets};
}

std::int64_t super_batch_size_for(std::int64_t batch_size) {
  // A batch size of 8192 asks for 409,600 rows and gets the minimum of 4,194,304; 100,001 asks for
  // 5,000,050 and gets 5,000,048.
  return std::max<std::int64_t>(50 * batch_size, 4194304) / 4 * 4;
}

void producer(FitContext& ctx, std::ostream& out) {
  const auto queue = ctx.data_queue;
  const auto stop = ctx.stop_event;
  std::exception_ptr error;
  try {
    std::int64_t empty_draws = 0;
    // The event is checked between draws only, so a stop takes effect after the current draw and
    // its put.
    while (!stop->is_set()) {
      SuperBatch batch = ctx.sampler_func(ctx.super_batch_size);
      if (!batch.first.defined()) {
        if (++empty_draws >= kEmptyDrawLimit) {
          throw core::RuntimeError("the streaming sampler found nothing to draw in " +
                                   std::to_string(kEmptyDrawLimit) + " attempts");
        }
        continue;
      }
      empty_draws = 0;
      queue->put(SuperBatchItem(std::move(batch)));
    }
  } catch (const std::exception& e) {
    out << "Producer Thread Error: " << e.what() << "\n" << std::flush;
    error = std::current_exception();
  } catch (...) {
    // An interruption: no line, but the training thread must still learn of it.
    error = std::current_exception();
  }
  if (error) {
    // The end marker follows the error so that a training thread that catches the error and takes
    // again gets an exception rather than waiting for ever. A normal stop delivers neither.
    deliver(*queue, *stop, error);
    deliver(*queue, *stop, ProducerEnd{});
  }
}

// The thread uses ctx and `out` by reference, so both must outlive it. It starts last, when the
// queue, event and generator are in place; from then on the caller must leave the sampler state
// alone until stop() returns.
ProducerThread::ProducerThread(FitContext& ctx, std::ostream& out)
    : ctx_(ctx), done_(std::make_shared<std::atomic<bool>>(false)) {
  if (!ctx.sampler_func) throw core::RuntimeError("the producer needs a sampler");
  if (!ctx.data_queue) ctx.data_queue = std::make_shared<core::BoundedQueue<SuperBatchItem>>(kSuperBatchQueueDepth);
  if (!ctx.stop_event) ctx.stop_event = std::make_shared<core::StopEvent>();
  // Seeded here, on the caller's thread, so that a run seeded by the caller
  // draws the same super batches whatever the threads do meanwhile.
  const auto seed = torch::randint(0, std::numeric_limits<std::int64_t>::max(), {1},
                                   torch::TensorOptions().dtype(torch::kLong))
                        .item<std::int64_t>();
  ctx.sampler_generator = at::detail::createCPUGenerator(static_cast<std::uint64_t>(seed));
  thread_ = std::thread([&ctx, &out, done = done_] {
    producer(ctx, out);
    // Set after the producer has returned, so once stop() reads true nothing more can enter the
    // queue.
    done->store(true);
  });
}

// Destroying a thread that is still joinable would terminate the process, so it is joined here at
// the latest.
ProducerThread::~ProducerThread() { stop(); }

// Repeated calls are harmless, as a joined thread is no longer joinable. The event stays set, so
// ctx needs a new stop_event before another producer can run on it.
void ProducerThread::stop() {
  if (!thread_.joinable()) return;
  ctx_.stop_event->set();
  // A producer waiting for room finishes its put and then sees the event.
  while (!done_->load()) ctx_.data_queue->try_take_for(std::chrono::milliseconds(10));
  thread_.join();
  // Discards what was put between the last take and the end of the thread, releasing those super
  // batches.
  while (ctx_.data_queue->try_take_for(std::chrono::milliseconds(0))) {
  }
}

SuperBatch take_super_batch(FitContext& ctx) {
  if (!ctx.data_queue) throw core::RuntimeError("no producer delivers super batches");
  SuperBatchItem item = ctx.data_queue->take();
  if (auto* batch = std::get_if<SuperBatch>(&item)) return std::move(*batch);
  // Rethrows the sampler's original exception on the training thread, with its type intact.
  if (auto* error = std::get_if<std::exception_ptr>(&item)) std::rethrow_exception(*error);
  throw core::RuntimeError("the super-batch producer ended without delivering");
}

}  // namespace zorvkit::fused_backend::detail
