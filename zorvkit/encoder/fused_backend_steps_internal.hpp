// The step functions of the CUDA backend's training: the per-call state
// FitContext, the losses and their selection, the coprime-stride passes,
// the device batch gather and the progress postfix. Not part of the public
// API; the training entry builds one FitContext per call.
//
// Thread contract: a FitContext belongs to the training thread; the
// stride draws use the tensor library's default host generator.
#pragma once

#include <ATen/autocast_mode.h>
#include <torch/nn/module.h>
#include <torch/optim/adam.h>
#include <torch/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zorvkit::models {
class HashField;
}

namespace zorvkit::fused_backend::detail {

// The device's automatic mixed-precision region, open while it lives (the
// training step and both accuracy passes evaluate the network inside it).
class MixedPrecisionRegion {
 public:
  explicit MixedPrecisionRegion(bool open) : open_(open) {
    if (open_) {
      previous_ = at::autocast::is_enabled();
      at::autocast::set_enabled(true);
      at::autocast::increment_nesting();
    }
  }
  ~MixedPrecisionRegion() {
    if (open_) {
      if (at::autocast::decrement_nesting() == 0) at::autocast::clear_cache();
      at::autocast::set_enabled(previous_);
    }
  }
  MixedPrecisionRegion(const MixedPrecisionRegion&) = delete;
  MixedPrecisionRegion& operator=(const MixedPrecisionRegion&) = delete;

 private:
  bool open_;
  bool previous_ = false;
};

// Dynamic loss scaling for half-precision training. Enabled: the loss is
// multiplied by the scale (2^16 at first); a step unscales the gradients
// and is skipped, halving the scale, when one of them is not finite; after
// 2000 finite steps in a row the scale doubles. Disabled: the loss stays
// unscaled, every step is taken and no scale is kept.
class GradScaler {
 public:
  explicit GradScaler(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }
  double scale() const { return scale_; }
  torch::Tensor scale(const torch::Tensor& loss) const { return enabled_ ? loss * scale_ : loss; }
  // Unscales, steps `optimizer` unless a gradient is not finite, updates
  // the scale. True when the update was applied.
  bool step(torch::optim::Optimizer& optimizer);

 private:
  bool enabled_;
  double scale_ = 65536.0;
  std::int64_t finite_steps_ = 0;
};

// Cosine annealing of every parameter group from its starting rate to
// `eta_min` over `t_max` advances (the same formula past t_max).
class CosineSchedule {
 public:
  CosineSchedule(torch::optim::Optimizer& optimizer, std::int64_t t_max, double eta_min = 1e-4);
  void step();
  std::int64_t steps_taken() const { return t_; }

 private:
  torch::optim::Optimizer& optimizer_;
  std::vector<double> initial_;
  std::int64_t t_max_;
  double eta_min_;
  std::int64_t t_ = 0;
};

// The learning rate of a parameter group (Adam groups).
double group_lr(const torch::optim::OptimizerParamGroup& group);
void set_group_lr(torch::optim::OptimizerParamGroup& group, double lr);

// The spectral angle loss: no parameters; forward gives the mean over rows
// of acos(clamp(dot / (|pred| |target| + 1e-8), -0.9999999, 0.9999999)).
class SAMLoss : public torch::nn::Module {
 public:
  SAMLoss() = default;
  torch::Tensor forward(const torch::Tensor& pred, const torch::Tensor& target);
};

// The NaN-aware mean squared error: per row, the squared differences at
// finite targets summed and divided by the row's finite count (at least
// 1e-8); the mean over rows. Non-finite targets give neither value nor
// gradient.
torch::Tensor criterion_mse(const torch::Tensor& preds, const torch::Tensor& targets);

using LossFunction = std::function<torch::Tensor(const torch::Tensor& preds, const torch::Tensor& targets,
                                                 std::int64_t step, const torch::Tensor& coords)>;

// What fit shares with its step functions (the members built so far).
struct FitContext {
  std::string loss_type = "MSE";
  // "MSE_RRMSE": one weight per output column on the device, and the mean
  // of the raw weights that turns the loss into the relative MSE.
  torch::Tensor rrmse_loss_weights;
  std::optional<double> rrmse_scale;
  std::shared_ptr<SAMLoss> criterion_sam;  // loss types containing "SAM"
  LossFunction compute_loss;               // empty: the loss type selects none

  // In-memory training: device copies of the values, the coordinate cache
  // and the time table, and the cells per frame.
  torch::Tensor gpu_all_values;
  torch::Tensor gpu_xyz_cache;
  torch::Tensor gpu_time_lut;
  std::int64_t spatial_size = 0;

  // The training step's network, optimiser, scaler and schedule.
  std::shared_ptr<models::HashField> model;
  bool use_amp = false;
  bool mixed_precision_region = false;  // the device has an autocast region
  std::shared_ptr<torch::optim::Optimizer> optimizer;
  std::shared_ptr<GradScaler> scaler;
  std::shared_ptr<CosineSchedule> scheduler;
};

// Sets criterion_sam and compute_loss for ctx.loss_type and prints the
// selection line (nothing for an unknown type, whose compute_loss stays
// empty).
void select_loss(FitContext& ctx, std::ostream& out);

// The main loss of one batch through ctx.compute_loss; RuntimeError
// "loss_type 'X' selects no loss; expected one of: ..." when it is empty.
torch::Tensor main_loss(const FitContext& ctx, const torch::Tensor& preds, const torch::Tensor& targets,
                        std::int64_t step, const torch::Tensor& coords);

// `_rand_coprime_stride`: 1 for n <= 2 without a draw; else up to 128
// draws from [n / 4 + 1, n - 1] until one is coprime with n; 1 after that.
// `draw(low, high)` returns one integer of [low, high) (the tensor
// library's host generator by default).
using IntegerDraw = std::function<std::int64_t(std::int64_t low, std::int64_t high)>;
std::int64_t rand_coprime_stride(std::int64_t n, const IntegerDraw& draw = {});

// One strided pass over n positions: a batch is at most `batch` positions
// (offset + k * stride) mod n for consecutive k; a batch never crosses into
// the next pass, which opens with a new offset and stride.
struct StridedPass {
  std::int64_t offset = 0;
  std::int64_t stride = 1;
  std::int64_t cursor = 0;  // >= n: the next batch opens a new pass
  bool opened = false;

  // The positions of the next batch (64-bit, on the host). n must be > 0.
  torch::Tensor next(std::int64_t n, std::int64_t batch, const IntegerDraw& draw = {});
};

// (coords, targets) of the flat sample indices: the value rows, the cell's
// coordinate row followed by the frame's time (float32); on the device.
std::pair<torch::Tensor, torch::Tensor> gpu_batch(const FitContext& ctx, const torch::Tensor& indices);

// One optimiser step on a batch already on the device: forward (in the
// device's mixed-precision region when use_amp), main loss, the
// deformation anchor and offset terms, scaled backward, scaler step and
// update, one schedule advance (also when the update was skipped).
// Returns (total, main), detached.
std::pair<torch::Tensor, torch::Tensor> train_step(FitContext& ctx, const torch::Tensor& coords,
                                                   const torch::Tensor& targets, std::int64_t step);

// The progress bar's postfix: ("loss", "mse", "lr") in exponent form, or
// with rrmse_scale ("loss", "rrmse" in percent).
std::vector<std::pair<std::string, std::string>> progress_postfix(const FitContext& ctx,
                                                                  const torch::Tensor& loss_total,
                                                                  const torch::Tensor& loss_main,
                                                                  double current_lr);

}  // namespace zorvkit::fused_backend::detail
