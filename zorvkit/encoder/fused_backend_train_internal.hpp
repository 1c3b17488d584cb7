// The decisions of the CUDA backend's fit as functions of their inputs
// (batch rounding, the valid count, the step budget, the in-memory cutoff
// and the routing), the early-stop state both loops share, the importance
// draw, and the two training loops. Not part of the public API.
//
// Thread contract: the functions run on the training thread; the routing
// and the budget read the environment at every call.
#pragma once

#include <torch/optim/optimizer.h>
#include <torch/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/training_schedule.hpp"

namespace zorvkit::core {
class ProgressBar;
}

namespace zorvkit::fused_backend::detail {

struct FitContext;

// Mask entries reduced at a time when counting valid positions: one
// integer per chunk crosses back, and each partial sum stays exact.
inline constexpr std::int64_t kMaskCountChunk = std::int64_t{1} << 27;
// Index width switch of the host index of valid samples.
inline constexpr std::int64_t kIndex32Limit = std::int64_t{1} << 31;
inline constexpr double kGiB = 1073741824.0;

// The prologue's Adam: one group of every model parameter at lr, or the
// groups "hash" (lr_hash) then "mlp" (lr) when lr_hash is set and differs;
// prints the start banner.
std::shared_ptr<torch::optim::Optimizer> build_optimizer(const ZORVCompressor& c, const FitArgs& args,
                                                         std::ostream& out);

// The batch size after the "S2_SR" rounding (with its warning line).
// ValueError "batch_size must be positive" below 1, "batch_size must be at
// least 4 for S2_SR" when the rounding leaves 0.
std::int64_t adjusted_batch_size(std::int64_t batch_size, const std::string& loss_type, std::ostream& out);

// Counts the true flags of `mask` in chunks of `chunk` entries into 64 bits,
// after the counting line.
std::int64_t count_valid_positions(const torch::Tensor& mask, std::ostream& out,
                                   std::int64_t chunk = kMaskCountChunk);

// What the inputs phase hands on.
struct TrainingInputs {
  std::int64_t total_pixels = 0;
  std::int64_t spatial_size = 0;
  std::int64_t batch_size = 0;
  std::int64_t num_valid_pixels = 0;
};

// The inputs phase: sizes from meta_info (KeyError when one is missing),
// the batch rounding, the count (skipped with force_zero_training or a
// streaming source) and the pixel report. nullopt after the "No valid
// pixels" warning.
std::optional<TrainingInputs> training_inputs(const ZORVCompressor& c, const FitArgs& args,
                                              std::ostream& out, std::int64_t chunk = kMaskCountChunk);

struct StepPlan {
  std::int64_t pass_steps_per_epoch = 1;
  std::optional<std::int64_t> minimum_steps_per_epoch;  // under 1,000,000 valid only
  std::int64_t passes_per_epoch = 1;
  std::int64_t es_steps_per_epoch = 1;
  std::int64_t steps = 0;  // uniform steps of the run
  double importance_extra_frac = 0.0;
  std::int64_t imp_warmup_steps = 0;
  std::int64_t importance_extra_steps = 0;
  std::int64_t optimizer_steps = 0;
  std::int64_t t_max = 1;  // max(1, optimizer_steps)
};

// ZORVKIT_IMPORTANCE_EXTRA_FRAC (default "0.125") as a number, read now;
// a text that is no finite number of at least 0 is a SettingError whether
// or not importance sampling is on.
double importance_extra_frac_setting();

// The step budget. `extra_frac` is the setting above; it counts only with
// importance sampling, and is then refused when negative ("...must be
// non-negative") or not finite ("...must be a finite number").
StepPlan plan_steps(std::int64_t num_valid_pixels, std::int64_t batch_size, std::int64_t epochs,
                    bool importance_sampling, double imp_warmup_frac, double extra_frac);

// "Total Steps: ..." without the line end.
std::string total_steps_line(const StepPlan& plan, std::int64_t batch_size);

// The in-memory cutoff in GB: ZORVKIT_STREAM_THRESHOLD_GB when set (a text
// that is no finite number of at least 0, the empty text included, is a
// SettingError), else max(2, half the
// device's total) with CUDA and 6 without.
double stream_cutoff_gb(const BackendEnvironment& env);

struct RoutingInputs {
  std::optional<std::int64_t> cpu_values_bytes;  // set when cpu_values is
  std::optional<std::int64_t> n_bands;           // needed when cpu_values is not
  std::int64_t bytes_per_pixel = 2;
  std::int64_t total_pixels = 0;
  std::int64_t num_valid_pixels = 0;
  std::string loss_type;
  bool importance_sampling = false;
  bool streaming_source = false;
};

// The routing decision with its lines: true for streaming. KeyError
// "n_bands" when the data size needs it and it is missing.
bool route_training(const RoutingInputs& in, const BackendEnvironment& env, std::ostream& out);

// The early-stopping state of one fit, shared by both loops: the epoch sum
// stays a device scalar between epoch ends.
class EarlyStopState {
 public:
  EarlyStopState(const FitArgs& args, std::int64_t es_steps_per_epoch, torch::Device device);
  // The update after uniform step number `n` (1-based, of the calling loop)
  // with its main loss. True when training must stop; the bar's label then
  // names the epoch and the average.
  bool update(const torch::Tensor& loss_main, std::int64_t n, core::ProgressBar& bar, const std::string& label);

  const std::optional<std::int64_t>& stopped_at() const { return stopped_at_; }
  const std::optional<double>& ema() const { return tracker_.ema_loss(); }
  std::int64_t pending_steps() const { return count_; }

 private:
  bool enabled_;
  std::int64_t steps_per_epoch_;
  torch::Device device_;
  torch::Tensor sum_;
  std::int64_t count_ = 0;
  encoder::training::EarlyStopTracker tracker_;
  std::optional<std::int64_t> stopped_at_;
};

// "Early stop ON: ..." without the line end.
std::string early_stop_banner(const FitArgs& args, std::int64_t es_steps_per_epoch);
// "Training Done." or "Training Done (early stopped at epoch E of N)."
std::string end_of_fit_line(const FitArgs& args, const std::optional<std::int64_t>& stopped_at);

// Positions of `draws` (values in [0, total weight)) in the running sum
// `cdf`: the first entry not below each, at most n - 1.
torch::Tensor cdf_positions(const torch::Tensor& cdf, const torch::Tensor& draws);
// `m` draws from `cdf` with the device's generator.
torch::Tensor draw_from_cdf(const torch::Tensor& cdf, std::int64_t m);

struct StridedPass;
// The flat indices of the next batch of a strided pass over the host index
// `valid_pos` (as wide as it is).
torch::Tensor pass_batch(const torch::Tensor& valid_pos, StridedPass& pass, std::int64_t batch);

// Everything the loops read of one fit call besides the FitContext.
struct FitRun {
  FitArgs args;
  TrainingInputs inputs;
  StepPlan plan;
  std::unique_ptr<EarlyStopState> early_stop;
  std::shared_ptr<FitContext> ctx;
};

// How the in-memory loop ended.
enum class InMemoryEnd { kDone, kFallback, kNoValidSample };

// The in-memory loop (set-up, uniform steps, importance corrections) in
// its guarded region: a device out-of-memory condition there returns
// kFallback after its line, with the device copies dropped.
InMemoryEnd train_in_memory(ZORVCompressor& c, FitRun& run);

// The streaming loop fed by the producer thread. Every way out stops,
// drains and joins the producer and closes the bar first; an error then
// leaves through here.
void train_streaming(ZORVCompressor& c, FitRun& run);

}  // namespace zorvkit::fused_backend::detail
