// The step functions of the CUDA backend's training: the per-call state
// FitContext, the losses and their selection, the band-wise loss weights,
// the coprime-stride passes, the device batch gather, the super-batch
// samplers and their producer thread, the training step and the progress
// postfix. Not part of the public API; the training entry builds one
// FitContext per call.
//
// Thread contract: a FitContext belongs to the training thread, except
// while a producer runs: then the producer thread alone calls the sampler
// and touches std_state, sampler_generator and the compressor's streaming
// pool, and the two threads meet only through data_queue and stop_event.
// Draws use the tensor library's default host generator, or
// sampler_generator when it is set (the producer's own).
#pragma once

#include <ATen/autocast_mode.h>
#include <ATen/core/Generator.h>
#include <torch/nn/module.h>
#include <torch/optim/adam.h>
#include <torch/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "zorvkit/core/concurrency.hpp"

namespace zorvkit::models {
class HashField;
}

namespace zorvkit::fused_backend {
class ZORVCompressor;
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

// A super batch: (coords, targets) host tensors with one row per sample;
// both undefined when the sampler had nothing to draw.
using SuperBatch = std::pair<torch::Tensor, torch::Tensor>;
using SamplerFunction = std::function<SuperBatch(std::int64_t size)>;

// `_std`: the standard sampler's state for one fit call. `pos` holds the
// ascending flat indices of the valid rows (32-bit below 2^31 positions,
// see valid_index_type); `pass` walks them; `fallback`, once set, makes
// every later call draw with replacement.
struct StandardSamplerState {
  torch::Tensor pos;  // undefined until the first call
  std::int64_t n = 0;
  StridedPass pass;
  bool fallback = false;
};

// What the producer hands the training thread: a super batch, the error
// that ended it, or the end of its run.
struct ProducerEnd {};
using SuperBatchItem = std::variant<SuperBatch, std::exception_ptr, ProducerEnd>;
inline constexpr std::size_t kSuperBatchQueueDepth = 3;

// What fit shares with its step functions.
struct FitContext {
  // The compressor fit trains: host rows, mask, coordinate cache, output
  // stream, streaming source and pool.
  ZORVCompressor* self = nullptr;
  std::int64_t total_pixels = 0;  // frames x cells per frame
  torch::Tensor cpu_time_lut;     // host float32 copy of the time table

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

  // The samplers: the standard one's state, the one the producer calls,
  // and the generator of their draws (nullopt: the default one).
  StandardSamplerState std_state;
  SamplerFunction sampler_func;
  std::optional<at::Generator> sampler_generator;

  // Streaming training: rows per super batch, the hand-over queue and the
  // stop flag the training thread sets once.
  std::int64_t super_batch_size = 0;
  std::shared_ptr<core::BoundedQueue<SuperBatchItem>> data_queue;
  std::shared_ptr<core::StopEvent> stop_event;
};

// Steps 1-10 of the loss setup, on ctx.self (which must be set): the host
// time table, the band-wise weights for "MSE_RRMSE" (rrmse_band_weights),
// the loss selection (select_loss), a fresh std_state, and sampler_func
// (the pool sampler exactly when the compressor has a streaming source).
// Lines go to the compressor's stream.
void setup_losses(FitContext& ctx, bool force_zero_training);

// For loss type "MSE_RRMSE" only: rrmse_loss_weights (mean 1, float32 on
// the compressor's device) and rrmse_scale from the compressor's host rows
// (the rows of cpu_mask, every row with force_zero_training), and the line
// "TCNN loss: global band-wise relative MSE (power=[...], weights=[...])".
// Other loss types: both unset, nothing printed. ValueErrors, in this
// order: no host rows, use_log, an output width that is not a multiple of
// the range count; all-zero spans give the weights' own ValueError.
void rrmse_band_weights(FitContext& ctx, bool force_zero_training, std::ostream& out);

// Sets criterion_sam and compute_loss for ctx.loss_type and prints the
// selection line (nothing for an unknown type, whose compute_loss stays
// empty).
void select_loss(FitContext& ctx, std::ostream& out);

// The main loss of one batch through ctx.compute_loss; RuntimeError
// "loss_type 'X' selects no loss; expected one of: ..." when it is empty.
torch::Tensor main_loss(const FitContext& ctx, const torch::Tensor& preds, const torch::Tensor& targets,
                        std::int64_t step, const torch::Tensor& coords);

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

// The element type of the valid-row index table: 32-bit while
// total_pixels < 2^31, else 64-bit.
torch::ScalarType valid_index_type(std::int64_t total_pixels);

// `size` rows of the compressor's host rows, walked without replacement in
// strided passes over the valid rows (the index table is built on the first
// call; a failure to build it switches to draws with replacement for good).
// coords: float32 (N, D + 1), the cell's xyz_cache row then the frame's
// time; targets: the value rows as stored. Undefined pair: no valid row.
SuperBatch prepare_super_batch_standard(FitContext& ctx, std::int64_t size);

// Reads a new pool of whole frames from the compressor's streaming source:
// up to streaming_chunks_in_pool (32) random chunks of
// streaming_chunk_size (24) consecutive frames. The pool state changes
// only once the read has succeeded. ValueError "streaming pool settings
// must be positive" before any read for a setting below 1.
void refresh_streaming_pool(FitContext& ctx);

// `size` samples drawn with replacement from the cells of the pool, which
// is refreshed first when absent or used streaming_pool_refresh_every (16)
// times. coords as above; targets in the pool's element type. Undefined
// pair: the pool has no cell.
SuperBatch prepare_super_batch_streaming(FitContext& ctx, std::int64_t size);

// The rows a super batch asks for: max(50 * batch_size, 4,194,304) rounded
// down to a multiple of 4.
std::int64_t super_batch_size_for(std::int64_t batch_size);

// The producer thread's body: until ctx.stop_event is set, calls
// ctx.sampler_func(ctx.super_batch_size) and puts each defined super batch
// on ctx.data_queue (waiting for room). An error prints "Producer Thread
// Error: <text>" on `out` and is delivered, followed by the end marker;
// 1000 empty draws in a row are such an error. Nothing is put once the
// stop event is set, except a super batch already being put.
void producer(FitContext& ctx, std::ostream& out);

// The producer thread of one streaming run. Construction creates the
// queue (depth 3) and the stop event when absent, seeds
// ctx.sampler_generator from the default generator on the calling thread
// (so a run the caller seeded is repeatable) and starts `producer`; needs
// sampler_func and super_batch_size. stop() (also at destruction) sets the
// stop event, drains the queue until the producer has ended, and joins it:
// a producer ends within one draw.
class ProducerThread {
 public:
  ProducerThread(FitContext& ctx, std::ostream& out);
  ~ProducerThread();
  ProducerThread(const ProducerThread&) = delete;
  ProducerThread& operator=(const ProducerThread&) = delete;
  void stop();

 private:
  FitContext& ctx_;
  std::shared_ptr<std::atomic<bool>> done_;
  std::thread thread_;
};

// The next super batch from ctx.data_queue (waiting for it); rethrows a
// delivered error; RuntimeError when the producer ended without one.
SuperBatch take_super_batch(FitContext& ctx);

// The progress bar's postfix: ("loss", "mse", "lr") in exponent form, or
// with rrmse_scale ("loss", "rrmse" in percent).
std::vector<std::pair<std::string, std::string>> progress_postfix(const FitContext& ctx,
                                                                  const torch::Tensor& loss_total,
                                                                  const torch::Tensor& loss_main,
                                                                  double current_lr);

}  // namespace zorvkit::fused_backend::detail
