// FitRuntime: native trainer with ZorvVeva model-layout compatibility.
//
// The adapter through which the native-backend compressor trains a
// hash-grid model on the native runtime's CPU, WGPU or CUDA trainer
// (native/runtime.hpp). One adapter keeps its own copy of the model
// configuration, owns exactly one runtime trainer for its effective device
// and shows the model's size and the trainer's capabilities.
//
// Device states (`requested_device`, `device`, `fallback_reason`):
//   CPU by request                 "cpu"            "cpu"   none
//   GPU                            "wgpu" / "cuda"  same    none
//   CPU after a construction fall  "wgpu" / "cuda"  "cpu"   the creation error's text
//   CPU after a run-time fallback  "wgpu" / "cuda"  "cpu"   "runtime WGPU failure: " + text
// The effective device only ever moves from a GPU to "cpu". At run time
// only `train_step`, `forward` through the trainer and the WGPU streaming
// step fall back: when the GPU trainer's weights are still readable, a CPU
// trainer is built, given those weights (and the loss weights set earlier)
// and the failed operation is repeated once on it. The switch is atomic:
// when building or loading the CPU trainer fails, the adapter keeps the GPU
// trainer and reports nothing as changed. CUDA streaming steps, profiled
// steps, weight initialisation, loss diagnostics and every pool operation
// have no fallback.
//
// Arrays are borrowed row-major spans: coordinates 3 floats per row
// (normalised x, y, t), targets `output_dim()` values per row. The adapter
// checks no shapes; the runtime judges them. Results are new vectors.
//
// Environment (read at every call, never cached):
//   ZORVKIT_WGPU_STREAM_ASYNC (an on/off switch, default on): off makes the
//     WGPU streaming step run the plain, synchronous step instead.
//   ZORVKIT_CUDA_STREAM_TARGET_DTYPE (default "float16"): trimmed and
//     lower-cased; "float32", "f32", "off" or "0" send CUDA streaming
//     targets as 32-bit floats, "float16" or "f16" as packed half floats;
//     another word is a SettingError naming the variable.
//
// Errors: NativeCapabilityError for a configuration outside the native
// profile; ValueError for bad arguments; RuntimeError for a missing runtime
// or trainer class and for operations the device cannot do; runtime errors
// pass through unchanged. core::Interrupted never triggers a fallback.
//
// Thread contract: one thread at a time (the training thread). The adapter
// takes no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvkit/core/half.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/model_evaluator.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::encoder {

// True exactly when the native runtime is bound (read at every call).
using native::HAS_NATIVE;

// The flat weight buffer cut into its stored components, in buffer order:
// "spatial", "phenology" (absent when the temporal grid is disabled),
// "decoder" (always last). arrays[i] holds the values of names[i].
struct ExportedComponents {
  std::vector<std::vector<float>> arrays;
  std::vector<std::string> names;
};

// Targets packed as IEEE 754 half floats, two to a 32-bit word: half 2k in
// bits 0-15 of word k, half 2k+1 in bits 16-31; an odd count gets one +0.0
// half appended. 1.0, 2.0, 3.0 give 0x40003C00, 0x00004200.
std::vector<std::uint32_t> pack_half_words(std::span<const float> values);
std::vector<std::uint32_t> pack_half_words(std::span<const core::Half> values);

// Whether CUDA streaming steps take their targets as half floats
// (ZORVKIT_CUDA_STREAM_TARGET_DTYPE, read at every call).
bool cuda_stream_half_targets();

class FitRuntime final : public ModelEvaluator {
 public:
  // Checks the configuration against the native profile (throws
  // NativeCapabilityError before anything else), then the device ("native
  // training device must be 'cpu', 'wgpu', or 'cuda'", ValueError), then
  // builds the trainer. A GPU trainer that cannot be built is replaced by
  // the CPU trainer with the error's text in `fallback_reason()`; a CPU
  // trainer that cannot be built is an error (RuntimeError
  // "FitRuntime device='cpu' ..." when the runtime is missing).
  explicit FitRuntime(const core::Json& model_config, std::string_view device = "cpu");

  FitRuntime(const FitRuntime&) = delete;
  FitRuntime& operator=(const FitRuntime&) = delete;
  FitRuntime(FitRuntime&&) noexcept;
  FitRuntime& operator=(FitRuntime&&) noexcept;
  ~FitRuntime();

  // The device asked for; never changes.
  const std::string& requested_device() const { return requested_device_; }
  // The device of the trainer in use.
  const std::string& device() const { return device_; }
  // Why a CPU trainer replaced the requested GPU trainer, if it did.
  const std::optional<std::string>& fallback_reason() const { return fallback_reason_; }
  // Outputs per coordinate and flat weight count, as the trainer reports.
  std::int64_t output_dim() const { return output_dim_; }
  std::int64_t weight_count() const { return weight_count_; }

  // Read live from the trainer at every access. adapter_name is "CPU" on
  // the CPU trainer (the runtime is not asked); on a GPU trainer that
  // reports none it is a RuntimeError. Capabilities the trainer does not
  // report take: weight_buffer_count 1, the other integers 0, the truth
  // values false.
  std::string adapter_name() const;
  std::int64_t step() const;
  std::int64_t weight_buffer_count() const;
  std::int64_t storage_limit_bytes() const;
  std::int64_t training_scratch_bytes_per_query() const;
  bool cooperative_matrix_enabled() const;
  bool fused_mlp_enabled() const;
  std::int64_t fused_mlp_min_batch() const;
  std::int64_t resident_training_pool_count() const;
  std::int64_t resident_training_pool_total() const;

  // Weights. No fallback on any of these.
  std::int64_t initialize_weights(std::uint64_t seed = 42);
  // A fresh copy of the trainer's flat weight buffer.
  std::vector<float> weights() const;
  // Hands the values to the trainer (which judges their length); returns
  // the trainer's result.
  std::int64_t load_weights(std::span<const float> values);
  // The flat buffer cut by the grid geometry of native/layout.hpp. Throws
  // RuntimeError when the trainer's buffer length differs from its
  // `weight_count()` or is too short for the counted grids, so a mis-sized
  // buffer is never stored under wrong component boundaries.
  ExportedComponents export_weight_components() const;

  // N rows of (x, y, t) -> N rows of output_dim() normalised outputs, from
  // the trainer's own evaluation (with fallback) or from a decoder of the
  // current device built on first use and cached until the weights change.
  std::vector<float> forward(std::span<const float> coords) override;

  // One synchronous step; returns its loss. Falls back once on a GPU
  // failure (see above).
  double train_step(std::span<const float> coords, std::span<const float> targets,
                    double learning_rate);
  // One step the device may run without the host waiting; the loss, or
  // nullopt when the runtime's streaming step did not read it. See the
  // environment settings above for which runtime step runs.
  std::optional<double> train_step_streaming(std::span<const float> coords,
                                             std::span<const float> targets, double learning_rate,
                                             bool read_loss = false);
  // The same with half-precision targets; they reach a CUDA half-precision
  // streaming step without conversion.
  std::optional<double> train_step_streaming(std::span<const float> coords,
                                             std::span<const core::Half> targets,
                                             double learning_rate, bool read_loss = false);

  // Diagnostics, no update and no fallback.
  double mse_loss(std::span<const float> coords, std::span<const float> targets);
  std::pair<double, std::vector<float>> loss_and_gradients(std::span<const float> coords,
                                                           std::span<const float> targets);

  // One GPU step with the runtime's pass timings. Throws RuntimeError
  // "GPU profiling requires device='wgpu' or device='cuda'" on the CPU
  // trainer. Record keys, in order: loss, resident_sample_ms, backward_ms,
  // forward_ms, hash_forward_ms, mlp_forward_ms, loss_ms,
  // mlp_input_gradient_ms, hash_gradient_ms, mlp_gradient_ms, adam_ms,
  // gpu_total_ms (= resident_sample_ms + backward_ms + mlp_gradient_ms +
  // adam_ms), host_total_ms. A runtime result of other than 12 values is a
  // ValueError.
  core::Json profile_train_step(std::span<const float> coords, std::span<const float> targets,
                                double learning_rate);

  // Per-output loss weights (flattened; output_dim() values, else
  // ValueError "loss weights have N values, expected M"). A trainer without
  // weighted loss accepts all-one weights (returns their count) and refuses
  // others with RuntimeError. The adapter remembers accepted weights and
  // applies them again to a CPU trainer that replaces a failed GPU trainer,
  // so a fallback never silently changes the training loss.
  std::int64_t set_loss_weights(std::span<const float> weights);

  // Device-resident training pools (pool numbers 0, 1, ... in the order
  // added; cleared pools restart at 0). Counts, indices, starts and strides
  // must lie in [0, 2^32) (ValueError). No fallback: runtime errors pass
  // through and the trainer stays.
  // RuntimeError "resident training pools require device='wgpu' or
  // device='cuda'" on the CPU trainer, before anything else.
  std::int64_t upload_training_pool(std::span<const float> coords, std::span<const float> targets);
  // target_dtype "float16" packs the targets as half words, "float32" as
  // float bit patterns; anything else is ValueError "target_dtype must be
  // 'float16' or 'float32'".
  std::int64_t append_indexed_training_pool(std::span<const std::uint32_t> global_indices,
                                            std::span<const float> targets,
                                            std::span<const float> time_values,
                                            std::int64_t spatial_size, std::int64_t grid_width,
                                            std::string_view target_dtype);
  std::int64_t append_indexed_training_pool(std::span<const std::uint32_t> global_indices,
                                            std::span<const core::Half> targets,
                                            std::span<const float> time_values,
                                            std::int64_t spatial_size, std::int64_t grid_width,
                                            std::string_view target_dtype);
  std::int64_t select_training_pool(std::int64_t index);
  std::int64_t update_training_pool_cdf(std::span<const float> cdf);
  std::int64_t refresh_training_pool_cdf();
  void set_training_pool_importance_alpha(double alpha);
  // Does nothing on a trainer without pools (the CPU trainer).
  void clear_training_pools();

  double train_step_from_pool(std::int64_t batch_size, double learning_rate,
                              bool importance = false);
  void train_step_from_pool_async(std::int64_t batch_size, double learning_rate,
                                  bool importance = false);
  double train_step_from_pool_range(std::int64_t start, std::int64_t stride,
                                    std::int64_t batch_size, double learning_rate);
  void train_step_from_pool_range_async(std::int64_t start, std::int64_t stride,
                                        std::int64_t batch_size, double learning_rate);
  // Record keys as profile_train_step, but host_total_ms before
  // gpu_total_ms; fewer than 12 runtime values leave later keys out (a
  // missing summed entry is KeyError naming it), extra values are dropped.
  // Checks no device; keeps the cached decoder.
  core::Json profile_train_step_from_pool(std::int64_t batch_size, double learning_rate,
                                          bool importance = false);

 private:
  friend struct FitRuntimeTestPeer;

  static void validate_config(const core::Json& model_config);
  // Number of floats of one grid from the five prefix_ keys of `config`.
  static std::int64_t grid_weight_count(const core::Json& config, std::string_view prefix,
                                        int dimensions);
  // Builds the trainer for `device`; only when it is built and sized do
  // device, trainer and sizes change together (and the decoder is dropped).
  void set_trainer(std::string_view device);
  // True when a GPU trainer whose weights are readable was replaced by a
  // CPU trainer holding them; false (nothing changed) otherwise.
  bool fallback_to_cpu(const std::exception& error);
  std::optional<double> streaming_step(std::span<const float> coords,
                                       std::span<const float> float_targets,
                                       std::span<const core::Half> half_targets, bool half_given,
                                       double learning_rate, bool read_loss);
  std::int64_t append_indexed(std::span<const std::uint32_t> global_indices,
                              std::span<const float> float_targets,
                              std::span<const core::Half> half_targets, bool half_given,
                              std::span<const float> time_values, std::int64_t spatial_size,
                              std::int64_t grid_width, std::string_view target_dtype);
  bool on_gpu() const { return device_ == "wgpu" || device_ == "cuda"; }

  core::Json config_;
  std::string requested_device_;
  std::optional<std::string> fallback_reason_;
  std::string device_;
  std::unique_ptr<native::RuntimeTrainer> trainer_;
  std::int64_t output_dim_ = 0;
  std::int64_t weight_count_ = 0;
  std::unique_ptr<native::RuntimeDecoder> inference_decoder_;
  // Loss weights the current trainer accepted through its own operation.
  std::optional<std::vector<float>> loss_weights_;
};

}  // namespace zorvkit::encoder
