// The native runtime as its callers (the trainer adapter in encoder/, the
// decoder adapter and its pool in reader/) see it: trainer and decoder
// classes chosen by device, each built from the model configuration's JSON
// text alone.
//
//   device   trainer class        decoder class
//   "cpu"    FitRuntime           RuntimeEval        (fit_runtime.hpp, runtime_eval.hpp)
//   "wgpu"   NativeWgpuTrainer    NativeWgpuDecoder  (no WGPU on this build: creation fails)
//   "cuda"   NativeCudaTrainer    NativeCudaDecoder  (no CUDA on this build: creation fails)
//
// Optional operations and attributes are explicit: every optional operation
// has a `has_...()` query and throws NotImplementedError when called on a
// class that lacks it; every optional attribute returns std::nullopt when the
// class lacks it, so the adapters apply their documented defaults without
// guessing.
//
// Arrays are borrowed spans of 32-bit values in row-major order:
// coordinates hold 3 floats per row (normalised x, y, t); targets hold
// output_dim() floats per row; weights are the flat weight buffer of
// layout.hpp. Results are new vectors sharing nothing with the object.
//
// Binding: `native_runtime()` is the bound runtime, or nullptr when it is
// missing; `HAS_NATIVE()` says which. In this build the runtime is always
// bound; tests simulate a missing runtime (or substitute a test double, for
// example a GPU trainer that fails at run time) with ScopedRuntimeBinding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvkit::native {

// A decoder of one chunk's network. Thread contract: the CPU decoder's
// const operations are re-entrant (several threads may evaluate one decoder
// at once, as the native_cpu readers do); loading weights and every
// operation of the GPU classes take one thread at a time.
class RuntimeDecoder {
 public:
  virtual ~RuntimeDecoder() = default;

  virtual std::int64_t output_dim() const = 0;
  // The decoder's unpadded input width (grid features per query).
  virtual std::int64_t decoder_in_dim() const = 0;
  // Replaces the weights whole; returns the number of weights loaded.
  virtual std::int64_t load_weights(std::span<const float> values) = 0;
  // N rows of (x, y, t) -> N rows of output_dim() values, in input order.
  virtual std::vector<float> forward(std::span<const float> coords) const = 0;
  // The regular window of n points: point k at column off_c + k % width and
  // row off_r + k / width, x = (column + 0.5) / div_w, y = (row + 0.5) /
  // div_h, t = t_val; n rows of output_dim() values in the order of k.
  virtual std::vector<float> forward_window(std::int64_t off_c, std::int64_t off_r, double div_w,
                                            double div_h, std::int64_t width, std::int64_t n,
                                            double t_val) const = 0;

  // Optional: quantized weights uploaded through a device recipe.
  virtual bool has_load_gpu_recipe() const { return false; }
  virtual std::int64_t load_gpu_recipe(std::span<const std::uint8_t> raw,
                                       std::span<const std::uint32_t> recipe);
  // Optional: fused evaluation and area reduction (WGPU).
  virtual bool has_forward_area() const { return false; }
  virtual std::vector<float> forward_area(std::span<const float> coords,
                                          std::span<const std::uint32_t> layout,
                                          std::span<const float> areas,
                                          std::span<const float> corrections) const;

  // Optional attributes.
  virtual std::optional<std::string> adapter_name() const { return std::nullopt; }
  virtual std::optional<std::int64_t> area_query_limit() const { return std::nullopt; }
  virtual std::optional<std::int64_t> cache_allocation_count() const { return std::nullopt; }
  virtual std::optional<std::int64_t> weight_buffer_count() const { return std::nullopt; }
  virtual std::optional<bool> cooperative_decode_enabled() const { return std::nullopt; }
  virtual std::optional<bool> fused_decode_enabled() const { return std::nullopt; }
  virtual std::optional<std::int64_t> fused_decode_min_batch() const { return std::nullopt; }
};

// A trainer of one network. Thread contract: one thread at a time (the
// training thread); the CPU trainer parallelises each call internally.
class RuntimeTrainer {
 public:
  virtual ~RuntimeTrainer() = default;

  // Required attributes.
  virtual std::int64_t output_dim() const = 0;
  virtual std::int64_t weight_count() const = 0;
  // Optimizer steps taken so far.
  virtual std::int64_t step() const = 0;
  // Required on the WGPU and CUDA classes; the CPU class has none.
  virtual std::optional<std::string> adapter_name() const { return std::nullopt; }

  // Optional capability attributes (nullopt: the class reports none).
  virtual std::optional<std::int64_t> weight_buffer_count() const { return std::nullopt; }
  virtual std::optional<std::int64_t> storage_limit_bytes() const { return std::nullopt; }
  virtual std::optional<std::int64_t> training_scratch_bytes_per_query() const {
    return std::nullopt;
  }
  virtual std::optional<std::int64_t> fused_mlp_min_batch() const { return std::nullopt; }
  virtual std::optional<std::int64_t> resident_training_pool_count() const {
    return std::nullopt;
  }
  virtual std::optional<std::int64_t> resident_training_pool_total() const {
    return std::nullopt;
  }
  virtual std::optional<bool> cooperative_matrix_enabled() const { return std::nullopt; }
  virtual std::optional<bool> fused_mlp_enabled() const { return std::nullopt; }

  // Weights. initialize_weights and load_weights return the weight count.
  virtual std::int64_t initialize_weights(std::uint64_t seed) = 0;
  virtual std::int64_t load_weights(std::span<const float> values) = 0;
  virtual std::vector<float> weights() const = 0;

  // Optional: evaluation by the trainer itself.
  virtual bool has_forward() const { return false; }
  virtual std::vector<float> forward(std::span<const float> coords) const;

  // Loss diagnostics (no update): the loss, and the loss with its gradient
  // with respect to every weight (weight_count() floats, buffer order).
  virtual double mse_loss(std::span<const float> coords, std::span<const float> targets) = 0;
  virtual std::pair<double, std::vector<float>> loss_and_gradients(
      std::span<const float> coords, std::span<const float> targets) = 0;

  // One synchronous optimizer step; returns the step's loss.
  virtual double train_step(std::span<const float> coords, std::span<const float> targets,
                            double learning_rate) = 0;
  // Optional: steps the device may run without the host waiting; the loss
  // when read_loss is true, else nullopt. target_words hold targets as
  // float bits, or as half floats two per word (earlier value low).
  virtual bool has_train_step_streaming() const { return false; }
  virtual std::optional<double> train_step_streaming(std::span<const float> coords,
                                                     std::span<const float> targets,
                                                     double learning_rate, bool read_loss);
  virtual bool has_train_step_streaming_f16() const { return false; }
  virtual std::optional<double> train_step_streaming_f16(
      std::span<const float> coords, std::span<const std::uint32_t> target_words,
      double learning_rate, bool read_loss);
  // Exactly 12 values: loss, resident_sample_ms, backward_ms, forward_ms,
  // hash_forward_ms, mlp_forward_ms, loss_ms, mlp_input_gradient_ms,
  // hash_gradient_ms, mlp_gradient_ms, adam_ms, host_total_ms.
  virtual std::vector<double> profile_train_step(std::span<const float> coords,
                                                 std::span<const float> targets,
                                                 double learning_rate) = 0;

  // Optional: per-output loss weights (output_dim() values); returns their
  // count.
  virtual bool has_set_loss_weights() const { return false; }
  virtual std::int64_t set_loss_weights(std::span<const float> weights);

  // Device-resident training pools. Pools are numbered 0, 1, ... in the
  // order they are added; the first pool is usable without selecting it.
  virtual std::int64_t upload_training_pool(std::span<const float> coords,
                                            std::span<const float> targets) = 0;
  virtual std::int64_t append_indexed_training_pool(std::span<const std::uint32_t> indices,
                                                    std::span<const std::uint32_t> target_words,
                                                    bool targets_f16,
                                                    std::span<const float> times,
                                                    std::int64_t spatial_size,
                                                    std::int64_t grid_width) = 0;
  virtual std::int64_t select_training_pool(std::int64_t index) = 0;
  virtual std::int64_t update_training_pool_cdf(std::span<const float> values) = 0;
  virtual std::int64_t refresh_training_pool_cdf() = 0;
  virtual void set_training_pool_importance_alpha(double alpha) = 0;
  // Optional: drop every pool.
  virtual bool has_clear_training_pools() const { return false; }
  virtual void clear_training_pools();
  virtual double train_step_from_pool(std::int64_t batch_size, double learning_rate,
                                      bool importance) = 0;
  virtual void train_step_from_pool_async(std::int64_t batch_size, double learning_rate,
                                          bool importance) = 0;
  virtual double train_step_from_pool_range(std::int64_t start, std::int64_t stride,
                                            std::int64_t batch_size, double learning_rate) = 0;
  virtual void train_step_from_pool_range_async(std::int64_t start, std::int64_t stride,
                                                std::int64_t batch_size,
                                                double learning_rate) = 0;
  // The 12 values of profile_train_step, for one pool step.
  virtual std::vector<double> profile_train_step_from_pool(std::int64_t batch_size,
                                                           double learning_rate,
                                                           bool importance) = 0;
};

// The runtime's fused host batch gather: index computation and gather of one
// uniform host batch in one call. Thread contract: one thread at a time.
class NativeBatchGather {
 public:
  virtual ~NativeBatchGather() = default;
  // Writes every row i < batch (batch = coords.size() / 3) of the pair: k =
  // (offset + (start + i) * stride) mod valid_positions.size() in wrapping
  // 64-bit arithmetic, g = valid_positions[k], coords row i = (spatial_coords
  // of cell g mod spatial_size (2 floats a cell), time_values[g div
  // spatial_size]), targets row i = row g of stream_values (`columns` floats
  // a row).
  virtual void fill(std::span<const std::uint32_t> valid_positions,
                    std::span<const float> stream_values, std::int64_t columns,
                    std::span<const float> spatial_coords, std::span<const float> time_values,
                    std::int64_t spatial_size, std::uint64_t start, std::uint64_t stride,
                    std::uint64_t offset, std::span<float> coords, std::span<float> targets) = 0;
};

// What the residual filter finds in one batch of n samples of C bands:
// outlier flat indices g * C + b (|difference| >= the band's threshold,
// compared in float32) with their differences, and per band the sums of
// squared and absolute differences and the largest absolute difference over
// all values, then the same over the values that do not escape (largest 0
// when none remains).
struct ResidualFilterResult {
  std::vector<std::int64_t> indices;
  std::vector<float> values;
  std::vector<double> sse, sae, max_abs;
  std::vector<double> kept_sse, kept_sae, kept_max_abs;
};

// The runtime module: its trainer and decoder classes by device.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Whether the runtime has a trainer (decoder) class for the device name
  // ("cpu", "wgpu", "cuda"); unknown names have none.
  virtual bool has_trainer_class(std::string_view device) const = 0;
  virtual bool has_decoder_class(std::string_view device) const = 0;
  // Builds one object from the configuration's JSON text. Throws what the
  // class's construction throws (ValueError, KeyError, TypeError for a bad
  // configuration; RuntimeError when the device is not available); throws
  // KeyError for a device without a class.
  virtual std::unique_ptr<RuntimeTrainer> create_trainer(std::string_view device,
                                                         const std::string& config_json) const = 0;
  virtual std::unique_ptr<RuntimeDecoder> create_decoder(std::string_view device,
                                                         const std::string& config_json) const = 0;
  // Optional WGPU adapter listing: JSON text of a list of adapter records,
  // or nullopt when the runtime cannot list adapters (this build).
  virtual std::optional<std::string> wgpu_adapters_json() const { return std::nullopt; }
  // Optional fused host batch gather (`NativeBatchGather(workers)`): a new
  // gather; throws what its construction throws. This build has none.
  virtual bool has_native_batch_gather() const { return false; }
  virtual std::unique_ptr<NativeBatchGather> create_native_batch_gather(
      std::int64_t workers) const;
  // Optional one-pixel residual filter (`native_residual_filter_1x1`):
  // `global_indices` n sample indices, `difference` n x C finite float32
  // differences, `thresholds` C values. This build has none.
  virtual bool has_native_residual_filter_1x1() const { return false; }
  virtual ResidualFilterResult native_residual_filter_1x1(
      std::span<const std::int64_t> global_indices, std::span<const float> difference,
      std::span<const float> thresholds) const;
};

// The built-in runtime of this build: CPU trainer and decoder; WGPU and
// CUDA classes that exist but whose creation fails with a RuntimeError
// naming the missing device support.
const Runtime& builtin_runtime();

// The bound runtime, or nullptr when it is missing. Re-entrant.
const Runtime* native_runtime() noexcept;
// `HAS_NATIVE`: true exactly when a runtime is bound.
bool HAS_NATIVE() noexcept;

// Test hook: binds `runtime` (nullptr simulates a build without the
// runtime) until the object is destroyed, then restores the previous
// binding. The runtime must outlive the scope. Not for concurrent use with
// other threads that read the binding.
class ScopedRuntimeBinding {
 public:
  explicit ScopedRuntimeBinding(const Runtime* runtime) noexcept;
  ~ScopedRuntimeBinding();
  ScopedRuntimeBinding(const ScopedRuntimeBinding&) = delete;
  ScopedRuntimeBinding& operator=(const ScopedRuntimeBinding&) = delete;

 private:
  const Runtime* previous_;
};

}  // namespace zorvkit::native
