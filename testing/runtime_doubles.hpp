// Test doubles of the native runtime, for the tests of the trainer adapter
// and of the training loops that drive it. Never linked into the toolkit.
//
// This machine has no GPU, so the GPU paths of the toolkit run against
// `TrainerDouble`: a runtime trainer that does its maths on the real CPU
// engine (the runtime's CPU trainer, built from the same configuration) and
// adds what only the GPU trainers have:
//   - streaming steps (float targets, and half targets packed two to a word,
//     half 2k in the low 16 bits of word k), which return the loss only
//     when asked;
//   - host-resident training pools with the device semantics: pools
//     numbered 0, 1, ... in the order added, cleared pools restart at 0, the
//     first pool usable without selecting it; coordinate pools, and indexed
//     pools whose coordinates are generated from the global sample index
//     (frame = g div spatial_size, cell = g mod spatial_size, column = cell
//     mod grid_width, row = cell div grid_width, x = (column + 0.5) /
//     grid_width, y = (row + 0.5) / rows in 32-bit floats, t = times[frame]);
//     uniform draws, importance-weighted draws from a distribution rebuilt
//     from the current per-sample error raised to the importance exponent
//     (or uploaded as a cumulative table), and strided ranges (start + j *
//     stride) mod pool size;
//   - profiled steps that perform the update and return twelve values;
//   - capability attributes and an adapter name.
// Every pool or step that cannot run is a core::RuntimeError, as on a device.
//
// A test steers the doubles through a shared `TrainerDoubleControl`:
// failure injection per operation (once or always; "create" fails the
// construction), optional operations switched on and off, capability
// values, the profile values, and a log of every operation called.
//
// `TestRuntime` is a runtime that serves these doubles under the device
// names a test installs ("wgpu", "cuda", even "cpu") and passes everything
// else to an engine runtime (by default the built-in one). Bind it with
// native::ScopedRuntimeBinding:
//
//   testing::TestRuntime runtime;
//   auto gpu = runtime.install_trainer_double("wgpu");
//   native::ScopedRuntimeBinding bind(&runtime);
//   encoder::FitRuntime fit(config, "wgpu");
//   gpu->fail("train_step");            // the next step fails once
//
// Thread contract: one thread at a time, like the trainers they stand for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorvkit/native/runtime.hpp"

namespace zorvkit::testing {

enum class FailMode { kOnce, kAlways };

// One runtime operation as the double received it.
struct TrainerCall {
  std::string op;                    // the runtime operation's name, e.g. "train_step"
  std::vector<double> scalars;       // scalar arguments in order (flags as 0/1)
  std::vector<std::uint32_t> words;  // target words of the f16 step and of indexed pools
  std::vector<std::int64_t> rows;    // pool samples a pool step trained on, in batch order
};

class TrainerDouble;

// Shared by every trainer a TestRuntime builds for one device, so a test
// keeps control after the adapter has built or replaced its trainer.
struct TrainerDoubleControl {
  // Optional operations offered.
  bool has_forward = true;
  bool has_train_step_streaming = true;
  bool has_train_step_streaming_f16 = true;
  bool has_set_loss_weights = true;
  bool has_clear_training_pools = true;

  // Capability attributes; nullopt: the trainer reports none.
  std::optional<std::string> adapter_name = "Test GPU adapter";
  std::optional<std::int64_t> weight_buffer_count;
  std::optional<std::int64_t> storage_limit_bytes;
  std::optional<std::int64_t> training_scratch_bytes_per_query;
  std::optional<std::int64_t> fused_mlp_min_batch;
  std::optional<bool> cooperative_matrix_enabled;
  std::optional<bool> fused_mlp_enabled;
  // Pool figures are live (pool count, total samples) unless switched off.
  bool report_pool_figures = true;

  // What the profiled steps return after performing their update; unset:
  // the step's loss, ten zero pass timings and the host time in ms.
  std::optional<std::vector<double>> profile_values;

  // weights() returns this many values (cut or zero-padded) when set, to
  // stand for a runtime whose buffer disagrees with its weight_count.
  std::optional<std::size_t> weights_size;

  // Every operation called, in order (attribute reads are not logged).
  std::vector<TrainerCall> calls;
  int trainers_created = 0;
  // The trainer built last while it lives (for its pool contents).
  const TrainerDouble* latest = nullptr;

  // Arms a core::RuntimeError for operation `op` ("create" for the
  // trainer's construction); the message defaults to "injected <op>
  // failure". kOnce disarms after the first failure.
  void fail(const std::string& op, FailMode mode = FailMode::kOnce, std::string message = {});
  void clear_failures() { failures_.clear(); }

  // The operation names of `calls`, and how often `op` was called.
  std::vector<std::string> ops() const;
  int count(std::string_view op) const;
  // The last call of `op`; fails the calling test when there is none.
  const TrainerCall& last(std::string_view op) const;

  // Used by the doubles: logs the call, then throws when a failure is armed.
  void enter(std::string op, std::vector<double> scalars = {},
             std::vector<std::uint32_t> words = {});
  void check_failure(std::string_view op);

 private:
  struct Injection {
    FailMode mode;
    std::string message;
  };
  std::map<std::string, Injection, std::less<>> failures_;
};

class TrainerDouble final : public native::RuntimeTrainer {
 public:
  // Builds the engine trainer ("cpu" of `engine`) from the configuration.
  TrainerDouble(std::shared_ptr<TrainerDoubleControl> control, const native::Runtime& engine,
                const std::string& config_json);
  ~TrainerDouble() override;
  TrainerDouble(const TrainerDouble&) = delete;
  TrainerDouble& operator=(const TrainerDouble&) = delete;

  std::int64_t output_dim() const override;
  std::int64_t weight_count() const override;
  std::int64_t step() const override;
  std::optional<std::string> adapter_name() const override { return control_->adapter_name; }
  std::optional<std::int64_t> weight_buffer_count() const override {
    return control_->weight_buffer_count;
  }
  std::optional<std::int64_t> storage_limit_bytes() const override {
    return control_->storage_limit_bytes;
  }
  std::optional<std::int64_t> training_scratch_bytes_per_query() const override {
    return control_->training_scratch_bytes_per_query;
  }
  std::optional<std::int64_t> fused_mlp_min_batch() const override {
    return control_->fused_mlp_min_batch;
  }
  std::optional<std::int64_t> resident_training_pool_count() const override;
  std::optional<std::int64_t> resident_training_pool_total() const override;
  std::optional<bool> cooperative_matrix_enabled() const override {
    return control_->cooperative_matrix_enabled;
  }
  std::optional<bool> fused_mlp_enabled() const override { return control_->fused_mlp_enabled; }

  std::int64_t initialize_weights(std::uint64_t seed) override;
  std::int64_t load_weights(std::span<const float> values) override;
  std::vector<float> weights() const override;

  bool has_forward() const override { return control_->has_forward; }
  std::vector<float> forward(std::span<const float> coords) const override;

  double mse_loss(std::span<const float> coords, std::span<const float> targets) override;
  std::pair<double, std::vector<float>> loss_and_gradients(std::span<const float> coords,
                                                           std::span<const float> targets) override;

  double train_step(std::span<const float> coords, std::span<const float> targets,
                    double learning_rate) override;
  bool has_train_step_streaming() const override { return control_->has_train_step_streaming; }
  std::optional<double> train_step_streaming(std::span<const float> coords,
                                             std::span<const float> targets, double learning_rate,
                                             bool read_loss) override;
  bool has_train_step_streaming_f16() const override {
    return control_->has_train_step_streaming_f16;
  }
  std::optional<double> train_step_streaming_f16(std::span<const float> coords,
                                                 std::span<const std::uint32_t> target_words,
                                                 double learning_rate, bool read_loss) override;
  std::vector<double> profile_train_step(std::span<const float> coords,
                                         std::span<const float> targets,
                                         double learning_rate) override;

  bool has_set_loss_weights() const override { return control_->has_set_loss_weights; }
  std::int64_t set_loss_weights(std::span<const float> weights) override;

  // Pool operations return: upload and append the new pool's number,
  // select the selected number, update and refresh the pool's size.
  std::int64_t upload_training_pool(std::span<const float> coords,
                                    std::span<const float> targets) override;
  std::int64_t append_indexed_training_pool(std::span<const std::uint32_t> indices,
                                            std::span<const std::uint32_t> target_words,
                                            bool targets_f16, std::span<const float> times,
                                            std::int64_t spatial_size,
                                            std::int64_t grid_width) override;
  std::int64_t select_training_pool(std::int64_t index) override;
  // A cumulative table over the selected pool: one finite, non-decreasing
  // value per sample, the last above 0.
  std::int64_t update_training_pool_cdf(std::span<const float> values) override;
  std::int64_t refresh_training_pool_cdf() override;
  void set_training_pool_importance_alpha(double alpha) override;
  bool has_clear_training_pools() const override { return control_->has_clear_training_pools; }
  void clear_training_pools() override;
  double train_step_from_pool(std::int64_t batch_size, double learning_rate,
                              bool importance) override;
  void train_step_from_pool_async(std::int64_t batch_size, double learning_rate,
                                  bool importance) override;
  double train_step_from_pool_range(std::int64_t start, std::int64_t stride,
                                    std::int64_t batch_size, double learning_rate) override;
  void train_step_from_pool_range_async(std::int64_t start, std::int64_t stride,
                                        std::int64_t batch_size, double learning_rate) override;
  std::vector<double> profile_train_step_from_pool(std::int64_t batch_size, double learning_rate,
                                                   bool importance) override;

  // The samples of pool `index` (coordinates 3 per row, targets
  // output_dim() per row), for tests of the pool layout.
  const std::vector<float>& pool_coords(std::int64_t index) const;
  const std::vector<float>& pool_targets(std::int64_t index) const;

 private:
  struct Pool {
    std::vector<float> coords;
    std::vector<float> targets;
    std::vector<double> cdf;  // normalised cumulative weights; empty: not built
    std::int64_t size() const { return static_cast<std::int64_t>(coords.size() / 3); }
  };

  std::int64_t add_pool(Pool pool);
  Pool& selected_pool(const char* op);
  const Pool& pool_at(std::int64_t index) const;
  std::vector<std::int64_t> draw(Pool& pool, std::int64_t batch_size, bool importance);
  double step_on(const Pool& pool, std::span<const std::int64_t> rows, double learning_rate);
  std::vector<double> profile_values(double loss, double host_ms) const;
  std::vector<float> predictions(std::span<const float> coords) const;

  std::shared_ptr<TrainerDoubleControl> control_;
  const native::Runtime& engine_runtime_;
  std::string config_json_;
  std::unique_ptr<native::RuntimeTrainer> engine_;
  std::vector<Pool> pools_;
  std::int64_t selected_ = 0;
  double importance_alpha_ = 1.0;
  std::mt19937_64 rng_{29071};
};

class TestRuntime final : public native::Runtime {
 public:
  // `engine` builds the CPU engine of every double and serves every device
  // no double is installed for; it must outlive this runtime.
  explicit TestRuntime(const native::Runtime& engine = native::builtin_runtime());

  // Serves TrainerDoubles under `device` from now on; returns their control.
  std::shared_ptr<TrainerDoubleControl> install_trainer_double(const std::string& device);
  // The device has no trainer (and no decoder) class from now on.
  void remove_device(const std::string& device);

  // Fills the optional hooks with stand-ins (an empty function: absent
  // again). Without one, the engine answers.
  using BatchGatherFactory =
      std::function<std::unique_ptr<native::NativeBatchGather>(std::int64_t workers)>;
  void set_batch_gather(BatchGatherFactory factory) { batch_gather_ = std::move(factory); }
  using ResidualFilter = std::function<native::ResidualFilterResult(
      std::span<const std::int64_t>, std::span<const float>, std::span<const float>)>;
  void set_residual_filter(ResidualFilter filter) { residual_filter_ = std::move(filter); }

  // Objects built so far, in order: "trainer:wgpu", "decoder:cpu", ...
  const std::vector<std::string>& created() const { return created_; }

  bool has_trainer_class(std::string_view device) const override;
  bool has_decoder_class(std::string_view device) const override;
  // Decoders of an installed device are the engine's CPU decoders.
  std::unique_ptr<native::RuntimeTrainer> create_trainer(
      std::string_view device, const std::string& config_json) const override;
  std::unique_ptr<native::RuntimeDecoder> create_decoder(
      std::string_view device, const std::string& config_json) const override;
  bool has_native_batch_gather() const override;
  std::unique_ptr<native::NativeBatchGather> create_native_batch_gather(
      std::int64_t workers) const override;
  bool has_native_residual_filter_1x1() const override;
  native::ResidualFilterResult native_residual_filter_1x1(
      std::span<const std::int64_t> global_indices, std::span<const float> difference,
      std::span<const float> thresholds) const override;

 private:
  const native::Runtime& engine_;
  BatchGatherFactory batch_gather_;
  ResidualFilter residual_filter_;
  std::map<std::string, std::shared_ptr<TrainerDoubleControl>, std::less<>> doubles_;
  std::set<std::string, std::less<>> removed_;
  mutable std::vector<std::string> created_;
};

}  // namespace zorvkit::testing
