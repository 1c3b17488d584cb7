// The CUDA backend's fit: prologue (optimiser, banner, scaler), training
// inputs, step budget and schedule, early-stop state, routing, then the
// loops of fused_backend_loops.cpp and the end-of-fit line.
#include <torch/optim/adam.h>

#include <cmath>
#include <limits>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_steps_internal.hpp"
#include "zorvkit/encoder/fused_backend_train_internal.hpp"
#include "zorvkit/models/hash_field.hpp"

namespace zorvkit::fused_backend {
namespace detail {
namespace {

// Below this many valid pixels, plan_steps may repeat the pass over the data within one epoch to
// reach a minimum number of steps.
constexpr std::int64_t kPassFloorValid = 1000000;

// Integer division truncates toward zero, so one is added only when there is a remainder and the
// exact quotient is positive: 7 / 2 gives 4, and -7 / 2 gives -3. The divisor must not be zero;
// plan_steps clamps its own divisors to at least 1, and the batch size was checked earlier.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 && (a > 0) == (b > 0)); }

// Truncation toward zero of a product that must fit 64 bits.
std::int64_t truncated(double value, const char* what) {
  // NaN fails every comparison, so the range test below would report it as an overflow; testing it
  // first gives the right message.
  if (std::isnan(value)) throw core::ValueError(std::string(what) + " is not a number");
  // The bounds are plus and minus 2^63 as doubles. The test has to come before the cast, since
  // converting a double outside the integer's range is undefined behaviour.
  if (!(value > -9.2233720368547758e18 && value < 9.2233720368547758e18)) {
    throw core::OverflowError(std::string(what) + " does not fit a 64-bit integer");
  }
  return static_cast<std::int64_t>(value);
}

// An unset hook counts as no CUDA instead of being called.
bool cuda_available(const BackendEnvironment& env) { return env.cuda_available && env.cuda_available(); }

}  // namespace

// For S2_SR the size is rounded down to a multiple of 4: 10 becomes 8 with a warning, and 3 would
// become 0 and throws. Other loss types keep any positive size. The step plan has to use the
// returned value, not the one asked for.
std::int64_t adjusted_batch_size(std::int64_t batch_size, const std::string& loss_type, std::ostream& out) {
  if (batch_size < 1) throw core::ValueError("batch_size must be positive");
  if (loss_type == "S2_SR" && batch_size % 4 != 0) {
    batch_size = batch_size / 4 * 4;
    if (batch_size == 0) throw core::ValueError("batch_size must be at least 4 for S2_SR");
    out << "Warning: Batch size adjusted to " << batch_size << " for S2_SR mode.\n";
  }
  return batch_size;
}

// Adds up the flattened mask slice by slice: 10 positions with a chunk of 4 are read as [0, 4),
// [4, 8) and [8, 10). The result is a sum of mask values, so it is a count only for a mask of
// zeros and ones. The chunk must be positive, or the loop would not advance.
std::int64_t count_valid_positions(const torch::Tensor& mask, std::ostream& out, std::int64_t chunk) {
  const torch::Tensor flat = mask.reshape({-1});
  const std::int64_t total_len = flat.numel();
  out << "Counting valid pixels in chunks (Total: " << total_len << ")...\n";
  std::int64_t count = 0;
  for (std::int64_t i = 0; i < total_len; i += chunk) {
    const std::int64_t end = std::min(i + chunk, total_len);
    // Summing as 64-bit integers keeps a narrow mask type from limiting the total.
    count += flat.slice(0, i, end).sum(torch::kLong).item<std::int64_t>();
  }
  return count;
}

// An empty result means there is nothing to train on, and fit then returns false. Missing metadata
// or a missing mask throws instead.
std::optional<TrainingInputs> training_inputs(const ZORVCompressor& c, const FitArgs& args, std::ostream& out,
                                              std::int64_t chunk) {
  const core::Json& stamps = core::record::require_key(c.meta_info, "timestamps");
  const auto n_files = static_cast<std::int64_t>(stamps.size());
  const std::int64_t h = core::to_int(core::record::require_key(c.meta_info, "height"));
  const std::int64_t w = core::to_int(core::record::require_key(c.meta_info, "width"));
  TrainingInputs in;
  in.total_pixels = n_files * h * w;
  in.spatial_size = h * w;
  in.batch_size = adjusted_batch_size(args.batch_size, args.loss_type, out);
  // The mask matters only when invalid positions are to be left out. Zero training and a streaming
  // source take every pixel as valid, so neither needs cpu_mask.
  if (!args.force_zero_training && !c.streaming_source) {
    if (!c.cpu_mask.defined()) throw core::KeyError("cpu_mask");
    in.num_valid_pixels = count_valid_positions(c.cpu_mask, out, chunk);
  } else {
    in.num_valid_pixels = in.total_pixels;
  }
  // When every pixel counts as valid, this also stops an empty dataset before the ratio below
  // would divide by zero.
  if (in.num_valid_pixels == 0) {
    out << "Warning: No valid pixels found! Skipping training.\n";
    return std::nullopt;
  }
  out << "Total Pixels: " << in.total_pixels << '\n';
  out << "Valid Pixels: " << in.num_valid_pixels << " (Ratio: "
      << core::format_percent(static_cast<double>(in.num_valid_pixels) / static_cast<double>(in.total_pixels), 2)
      << ")\n";
  return in;
}

// Falls back to 0.125 when the variable is unset. The range is checked in plan_steps, and there
// only if importance sampling is on.
double importance_extra_frac_setting() { return core::env_float("ZORVKIT_IMPORTANCE_EXTRA_FRAC", "0.125"); }

// Turns pixel counts into step counts. With 800 uniform steps, a warm-up fraction of 0.25 and an
// extra fraction of 0.125, warm-up takes 200 steps, the other 600 earn 75 importance steps, and
// the optimiser is planned for 875.
StepPlan plan_steps(std::int64_t num_valid_pixels, std::int64_t batch_size, std::int64_t epochs,
                    bool importance_sampling, double imp_warmup_frac, double extra_frac) {
  StepPlan p;
  p.pass_steps_per_epoch = std::max<std::int64_t>(1, ceil_div(num_valid_pixels, batch_size));
  if (num_valid_pixels < kPassFloorValid) {
    p.minimum_steps_per_epoch =
        std::max<std::int64_t>(1, ceil_div(encoder::training::kMinTrainingSteps, std::max<std::int64_t>(1, epochs)));
    // Rounds up to whole passes so that the minimum is met: a minimum of 50 steps with 20 steps
    // per pass gives 3 passes, or 60 steps per epoch.
    p.passes_per_epoch = std::max<std::int64_t>(1, ceil_div(*p.minimum_steps_per_epoch, p.pass_steps_per_epoch));
  }
  // An epoch for early stopping spans all of its passes, not a single one.
  p.es_steps_per_epoch = p.pass_steps_per_epoch * p.passes_per_epoch;
  p.steps = p.es_steps_per_epoch * epochs;

  // With importance sampling off the setting is replaced by zero, so a bad value in the
  // environment cannot fail the run.
  p.importance_extra_frac = importance_sampling ? extra_frac : 0.0;
  if (p.importance_extra_frac < 0.0) throw core::ValueError("ZORVKIT_IMPORTANCE_EXTRA_FRAC must be non-negative");
  // An infinite fraction would make the planned count undefined, and NaN
  // would silently disable the corrections the user asked for.
  if (!std::isfinite(p.importance_extra_frac)) {
    throw core::ValueError("ZORVKIT_IMPORTANCE_EXTRA_FRAC must be a finite number");
  }
  p.imp_warmup_steps = truncated(static_cast<double>(p.steps) * imp_warmup_frac, "imp_warmup_steps");
  // A warm-up fraction above 1 would make the remainder negative; the clamp turns that into no
  // extra steps.
  p.importance_extra_steps = truncated(
      static_cast<double>(std::max<std::int64_t>(0, p.steps - p.imp_warmup_steps)) * p.importance_extra_frac,
      "importance_extra_steps");
  p.optimizer_steps = p.steps + p.importance_extra_steps;
  // Zero epochs plan zero steps, and the clamp still gives the schedule a length of at least 1.
  p.t_max = std::max<std::int64_t>(1, p.optimizer_steps);
  return p;
}

std::string total_steps_line(const StepPlan& p, std::int64_t batch_size) {
  return "Total Steps: " + std::to_string(p.steps) + " uniform + " + std::to_string(p.importance_extra_steps) +
         " importance (Batch Size: " + std::to_string(batch_size) + ", " + std::to_string(p.passes_per_epoch) +
         " complete pass(es)/epoch)";
}

// Picks the size above which data is streamed: the environment setting first, then half the device
// memory but at least 2 GB, then 6 GB without CUDA. A 24 GB device gives 12 and a 3 GB device
// gives 2.
double stream_cutoff_gb(const BackendEnvironment& env) {
  // An explicit threshold is used as given; the 2 GB floor does not apply to it.
  if (core::env_get("ZORVKIT_STREAM_THRESHOLD_GB")) return core::env_float("ZORVKIT_STREAM_THRESHOLD_GB", "");
  if (cuda_available(env)) {
    const double total_gb = static_cast<double>(env.memory_info().total_bytes) / kGiB;
    return std::max(2.0, total_gb / 2.0);
  }
  return 6.0;
}

// Returns true for streaming. The size rule makes the first choice, and the rules after it can
// switch streaming on but never off, so their order affects only what is printed.
bool route_training(const RoutingInputs& in, const BackendEnvironment& env, std::ostream& out) {
  std::int64_t data_size_bytes = 0;
  if (in.cpu_values_bytes) {
    data_size_bytes = *in.cpu_values_bytes;
  } else {
    if (!in.n_bands) throw core::KeyError("n_bands");
    // Without loaded values the size is estimated: 1,000,000 pixels with 4 bands of 2 bytes come
    // to 8,000,000 bytes. The band count is required on this path alone.
    data_size_bytes = in.total_pixels * *in.n_bands * in.bytes_per_pixel;
  }
  const double cutoff = stream_cutoff_gb(env);
  // A NaN or infinite cutoff compares false: the size rule never streams.
  bool use_streaming = static_cast<double>(data_size_bytes) > cutoff * kGiB;
  out << "  [router] in-memory cutoff " << core::format_fixed(cutoff, 1) << " GB  (this chunk "
      << core::format_fixed(static_cast<double>(data_size_bytes) / kGiB, 2) << " GB)\n";
  if (in.loss_type == "S2_SR") {
    use_streaming = true;
    out << "Force Streaming Mode for S2_SR to ensure structured batch sampling.\n";
  }
  if (in.streaming_source) {
    use_streaming = true;
    out << "Force Streaming Mode: zarr_streaming source detected.\n";
  }
  // Importance sampling needs more device memory than the data itself, so a choice of in-memory
  // training is checked again against what is free now.
  if (in.importance_sampling && !use_streaming && cuda_available(env)) {
    // Data, one byte per pixel, 16 bytes per valid pixel and a fixed margin of kGiB. For 8,000,000
    // data bytes, 1,000,000 pixels and 500,000 valid ones that is 17,000,000 bytes plus the
    // margin.
    const std::int64_t est_peak =
        data_size_bytes + in.total_pixels + 16 * in.num_valid_pixels + static_cast<std::int64_t>(kGiB);
    const double usable = 0.9 * static_cast<double>(env.memory_info().free_bytes);
    if (static_cast<double>(est_peak) > usable) {
      use_streaming = true;
      out << "  [importance] Full-GPU footprint ~" << core::format_fixed(static_cast<double>(est_peak) / kGiB, 1)
          << " GB > " << core::format_fixed(usable / kGiB, 1)
          << " GB free -> routing to streaming (per-pool importance, works at any size)\n";
    }
  }
  return use_streaming;
}

// The running loss is a scalar tensor on the training device, so adding to it needs no transfer to
// the host. Steps per epoch are clamped to 1 because update divides by them.
EarlyStopState::EarlyStopState(const FitArgs& args, std::int64_t es_steps_per_epoch, torch::Device device)
    : enabled_(args.early_stop),
      steps_per_epoch_(std::max<std::int64_t>(1, es_steps_per_epoch)),
      device_(device),
      sum_(torch::zeros({}, torch::TensorOptions().dtype(torch::kFloat).device(device))),
      tracker_(args.early_stop_patience, args.early_stop_min_delta_rel, args.early_stop_warmup_epochs,
               args.early_stop_ema_alpha, encoder::training::WarmupRule::kFollow) {}

// Expects the running step number n, counted from 1, and returns true only on a step that closes
// an epoch and on which the tracker asks to stop. With 60 steps per epoch, n = 120 closes epoch 2,
// while n = 121 only adds its loss.
bool EarlyStopState::update(const torch::Tensor& loss_main, std::int64_t n, core::ProgressBar& bar,
                            const std::string& label) {
  if (!enabled_) return false;
  sum_.add_(loss_main.to(torch::kFloat));
  ++count_;
  if (n % steps_per_epoch_ != 0) return false;
  const std::int64_t epoch_idx = n / steps_per_epoch_;
  // Reading the value back makes the host wait for the device, so it is done once per epoch. The
  // mean divides by the losses really added, not by the nominal epoch length.
  const double mean_loss = (sum_ / static_cast<double>(std::max<std::int64_t>(1, count_))).item<double>();
  sum_ = torch::zeros({}, torch::TensorOptions().dtype(torch::kFloat).device(device_));
  count_ = 0;
  if (!tracker_.update(epoch_idx, mean_loss)) return false;
  // Kept for fit, which names this epoch in its closing line.
  stopped_at_ = epoch_idx;
  bar.set_label(label + "  [early stop @ epoch " + std::to_string(epoch_idx) +
                " ema=" + core::format_exponent(*tracker_.ema_loss(), 3) + "]");
  return true;
}

std::string early_stop_banner(const FitArgs& a, std::int64_t es_steps_per_epoch) {
  return "Early stop ON: patience=" + std::to_string(a.early_stop_patience) +
         " epochs, min_delta_rel=" + core::float_repr(a.early_stop_min_delta_rel) +
         ", ema_alpha=" + core::float_repr(a.early_stop_ema_alpha) +
         ", warmup=" + std::to_string(a.early_stop_warmup_epochs) + " epochs (1 epoch = " +
         std::to_string(es_steps_per_epoch) + " steps).";
}

std::string end_of_fit_line(const FitArgs& a, const std::optional<std::int64_t>& stopped_at) {
  if (a.early_stop && stopped_at) {
    return "Training Done (early stopped at epoch " + std::to_string(*stopped_at) + " of " +
           std::to_string(a.epochs) + ").";
  }
  return "Training Done.";
}

// Two parameter groups are made only when lr_hash is given and differs from lr; otherwise one
// group covers every model parameter. The model must exist already, which fit checks first.
std::shared_ptr<torch::optim::Optimizer> build_optimizer(const ZORVCompressor& c, const FitArgs& a,
                                                         std::ostream& out) {
  using torch::optim::AdamOptions;
  std::shared_ptr<torch::optim::Optimizer> optimizer;
  // lr_hash equal to lr (numerically) is the one-group form.
  if (a.lr_hash && *a.lr_hash != a.lr) {
    auto [hash_params, mlp_params] = c.split_optimizer_params();
    std::vector<torch::optim::OptimizerParamGroup> groups;
    groups.emplace_back(std::move(hash_params), std::make_unique<AdamOptions>(*a.lr_hash));
    groups.emplace_back(std::move(mlp_params), std::make_unique<AdamOptions>(a.lr));
    // Each group carries its own options, so the rate passed here is only the default and does not
    // override lr_hash.
    optimizer = std::make_shared<torch::optim::Adam>(std::move(groups), AdamOptions(a.lr));
    out << "Training Start: epochs=" << a.epochs << ", LR_hash=" << core::float_repr(*a.lr_hash)
        << " / LR_mlp=" << core::float_repr(a.lr) << " (Device: " << c.device() << ")\n";
  } else {
    optimizer = std::make_shared<torch::optim::Adam>(c.model->parameters(), AdamOptions(a.lr));
    out << "Training Start: epochs=" << a.epochs << ", LR=" << core::float_repr(a.lr) << " (Device: " << c.device()
        << ")\n";
  }
  return optimizer;
}

}  // namespace detail

// A null module yields an empty list, so optional parts can be passed without a check. A fused
// module gives its single flat tensor if that is trainable; anything else falls through to the
// ordinary parameter list.
std::vector<torch::Tensor> ZORVCompressor::trainable_params(const std::shared_ptr<torch::nn::Module>& module) {
  if (!module) return {};
  if (auto* fused = dynamic_cast<models::TcnnModule*>(module.get())) {
    torch::Tensor flat = fused->params();
    if (flat.defined() && flat.requires_grad()) return {flat};
  }
  return module->parameters();
}

// Encoders go to the hash list, the decoder and the deformation network to the other. A new
// submodule has to be added to one of the two loops: the single-group optimiser would pick it up
// through model->parameters(), but the two-group one would leave it untrained.
std::pair<std::vector<torch::Tensor>, std::vector<torch::Tensor>> ZORVCompressor::split_optimizer_params() const {
  if (!model) throw core::RuntimeError("no model: call build_zorv_model before fit");
  std::vector<torch::Tensor> hash_params, mlp_params;
  const auto append = [](std::vector<torch::Tensor>& to, const std::shared_ptr<models::TcnnModule>& m) {
    for (auto& p : trainable_params(m)) to.push_back(p);
  };
  for (const auto* m : {&model->enc_spatial, &model->enc_phenology, &model->enc_code, &model->enc_time,
                        &model->enc_deform}) {
    append(hash_params, *m);
  }
  for (const auto* m : {&model->decoder, &model->net_deform}) append(mlp_params, *m);
  return {std::move(hash_params), std::move(mlp_params)};
}

// Converts the loosely typed settings and hands over to the other overload. A new setting has to
// be copied here as well, or its FitArgs default stays in force.
bool ZORVCompressor::fit(const encoder::FitSettings& s, std::optional<bool> force_zero_training) {
  FitArgs a;
  a.epochs = s.epochs.to_int("epochs");
  a.batch_size = s.batch_size.to_int("batch_size");
  a.lr = s.lr.to_double();
  // Left empty when absent, which build_optimizer reads as a single rate for all parameters.
  if (s.lr_hash) a.lr_hash = s.lr_hash->to_double();
  a.loss_type = s.loss_type;
  a.force_zero_training = force_zero_training.value_or(false);
  a.early_stop = s.early_stop;
  a.early_stop_patience = s.early_stop_patience;
  a.early_stop_min_delta_rel = s.early_stop_min_delta_rel;
  a.early_stop_warmup_epochs = s.early_stop_warmup_epochs;
  a.early_stop_ema_alpha = s.early_stop_ema_alpha;
  a.importance_sampling = s.importance_sampling;
  a.imp_warmup_frac = s.imp_warmup_frac;
  a.imp_alpha = s.imp_alpha;
  a.imp_refresh_epochs = s.imp_refresh_epochs.to_double();
  return fit(a);
}

// Returns false when there are no valid pixels or the in-memory loop finds no valid sample, and
// true once a loop has finished. Bad settings and missing metadata are reported by exceptions.
bool ZORVCompressor::fit(const FitArgs& args) {
  if (!model) throw core::RuntimeError("no model: call build_zorv_model before fit");
  std::ostream& o = out();
  const BackendEnvironment& env = *env_;

  // Prologue: cached device memory goes back before the optimiser state or
  // any training data is allocated.
  if (detail::cuda_available(env)) env.release_cached_memory();
  auto ctx = std::make_shared<detail::FitContext>();
  ctx->self = this;
  ctx->optimizer = detail::build_optimizer(*this, args, o);
  ctx->scaler = std::make_shared<detail::GradScaler>(use_amp_);
  ctx->model = model;
  ctx->use_amp = use_amp_;
  ctx->mixed_precision_region = env.mixed_precision_region;
  ctx->loss_type = args.loss_type;

  const auto inputs = detail::training_inputs(*this, args, o);
  // Leaves after the start banner but before any step is planned or taken, and without the closing
  // line.
  if (!inputs) return false;
  ctx->spatial_size = inputs->spatial_size;
  ctx->total_pixels = inputs->total_pixels;

  const double extra_frac = detail::importance_extra_frac_setting();
  detail::FitRun run;
  run.args = args;
  run.inputs = *inputs;
  run.plan = detail::plan_steps(inputs->num_valid_pixels, inputs->batch_size, args.epochs, args.importance_sampling,
                                args.imp_warmup_frac, extra_frac);
  o << detail::total_steps_line(run.plan, inputs->batch_size) << '\n';
  run.early_stop = std::make_unique<detail::EarlyStopState>(args, run.plan.es_steps_per_epoch, env.device);
  if (args.early_stop) o << detail::early_stop_banner(args, run.plan.es_steps_per_epoch) << '\n';
  // Needs both the optimiser and the planned length, which counts importance steps as well as
  // uniform ones.
  ctx->scheduler = std::make_shared<detail::CosineSchedule>(*ctx->optimizer, run.plan.t_max);

  detail::setup_losses(*ctx, args.force_zero_training);
  run.ctx = ctx;

  detail::RoutingInputs routing;
  // Stays unset when no values are loaded, which tells the router to estimate the size.
  if (cpu_values.defined()) routing.cpu_values_bytes = cpu_values.numel() * static_cast<std::int64_t>(cpu_values.element_size());
  // A missing band count is no error at this point; the router throws only if its estimate needs
  // it.
  if (const core::Json* bands = core::record::find(meta_info, "n_bands")) routing.n_bands = core::to_int(*bands);
  routing.bytes_per_pixel = bytes_per_pixel_;
  routing.total_pixels = inputs->total_pixels;
  routing.num_valid_pixels = inputs->num_valid_pixels;
  routing.loss_type = args.loss_type;
  routing.importance_sampling = args.importance_sampling;
  routing.streaming_source = streaming_source != nullptr;
  bool use_streaming = detail::route_training(routing, env, o);

  if (!use_streaming) {
    switch (detail::train_in_memory(*this, run)) {
      case detail::InMemoryEnd::kDone:
        break;
      // The streaming loop then receives the same run, with its plan, optimiser and early-stop
      // state.
      case detail::InMemoryEnd::kFallback:
        use_streaming = true;
        break;
      case detail::InMemoryEnd::kNoValidSample:
        return false;
    }
  }
  // A separate test rather than an else branch, because the in-memory attempt above may have set
  // the flag.
  if (use_streaming) detail::train_streaming(*this, run);
  o << detail::end_of_fit_line(args, run.early_stop->stopped_at()) << '\n';
  return true;
}

}  // namespace zorvkit::fused_backend
