// The runtime's CPU trainer class `FitRuntime`: trains one network of the
// native profile with the weighted mean squared error (loss/mse.hpp) and
// Adam (optimizer/adam.hpp: b1 = 0.9, b2 = 0.99, eps = 1e-15, one learning
// rate for all weights).
//
// Memory: one aligned allocation of 4 * weight_count() floats holds the
// weights, their gradient and the two Adam moments; the grid tables and
// decoder matrices are views placed by layout.hpp. A step adds the batch's
// coordinates in structure-of-arrays form, the grid-feature gradients of
// one chunk of at most 65,536 samples, and per-item decoder gradients;
// there is no per-thread copy of any grid gradient.
//
// Determinism: the same seed and data give the same bits whatever the
// thread count. Samples are cut into fixed items of kItemPoints; decoder
// gradients are summed per item lane-wise and the items are added in item
// order; each grid level's gradient is applied by one owner in sample order;
// Adam is element-wise.
//
// Operations this CPU class does not offer: the streaming steps (the
// adapter then runs train_step), per-step profiling and resident training
// pools (they throw RuntimeError naming the missing support).
//
// Thread contract: one thread at a time; each call runs on up to
// thread_count() threads internally.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/native/aligned_buffer_internal.hpp"
#include "zorvkit/native/field.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::native {

class FitRuntime final : public RuntimeTrainer {
 public:
  // Throws ValueError for JSON text that does not parse, the errors of
  // validate_native_config and parse_model_config, and ValueError for a
  // layout larger than kMaxWeightCount (checked before allocating). The
  // weights start at zero until initialize_weights or load_weights.
  explicit FitRuntime(const std::string& config_json);

  std::int64_t output_dim() const override { return field_.output_dim(); }
  std::int64_t weight_count() const override {
    return static_cast<std::int64_t>(field_.weight_count());
  }
  std::int64_t step() const override { return step_; }

  // Grid tables uniform in [-1e-4, 1e-4]; each decoder matrix uniform in
  // +-sqrt(6 / (rows + cols)). Value i of the buffer comes from the i-th
  // output of SplitMix64 seeded with `seed` (its top 24 bits as a fraction),
  // so the result is the same on every machine and thread count. Resets the
  // Adam moments and the step count. Returns weight_count().
  std::int64_t initialize_weights(std::uint64_t seed) override;
  // Exact length (ValueError otherwise, nothing changed). Resets the Adam
  // moments and the step count. Returns weight_count().
  std::int64_t load_weights(std::span<const float> values) override;
  std::vector<float> weights() const override;
  std::span<const float> weight_view() const;

  bool has_forward() const override { return true; }
  // Same code path (and bits) as RuntimeEval::forward.
  std::vector<float> forward(std::span<const float> coords) const override;

  // Coordinates: rows of 3 finite values (ValueError otherwise); targets:
  // N * output_dim() values (ValueError otherwise), non-finite ones skipped.
  // With no finite target the loss is 0.0 and the gradient zero.
  double mse_loss(std::span<const float> coords, std::span<const float> targets) override;
  std::pair<double, std::vector<float>> loss_and_gradients(
      std::span<const float> coords, std::span<const float> targets) override;
  // One Adam step; returns the loss before the update. A batch without any
  // finite target changes nothing and returns 0.0. learning_rate must be
  // finite (ValueError).
  double train_step(std::span<const float> coords, std::span<const float> targets,
                    double learning_rate) override;

  std::vector<double> profile_train_step(std::span<const float> coords,
                                         std::span<const float> targets,
                                         double learning_rate) override;

  // output_dim() finite values (ValueError otherwise); all ones initially.
  bool has_set_loss_weights() const override { return true; }
  std::int64_t set_loss_weights(std::span<const float> weights) override;

  std::int64_t upload_training_pool(std::span<const float> coords,
                                    std::span<const float> targets) override;
  std::int64_t append_indexed_training_pool(std::span<const std::uint32_t> indices,
                                            std::span<const std::uint32_t> target_words,
                                            bool targets_f16, std::span<const float> times,
                                            std::int64_t spatial_size,
                                            std::int64_t grid_width) override;
  std::int64_t select_training_pool(std::int64_t index) override;
  std::int64_t update_training_pool_cdf(std::span<const float> values) override;
  std::int64_t refresh_training_pool_cdf() override;
  void set_training_pool_importance_alpha(double alpha) override;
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

  // Threads one call may use (default: all hardware threads). Results do
  // not depend on it.
  void set_thread_count(int threads);
  int thread_count() const { return threads_; }

  const Field& field() const { return field_; }

 private:
  // Loss of the batch and, when `with_gradient`, the gradient in grad().
  double evaluate(std::span<const float> coords, std::span<const float> targets,
                  bool with_gradient, std::int64_t* n_finite);
  std::size_t checked_rows(std::span<const float> coords, std::span<const float> targets) const;
  void reset_optimizer();

  float* weights_ptr() { return state_.data(); }
  const float* weights_ptr() const { return state_.data(); }
  float* grad() { return state_.data() + count_; }
  float* moment1() { return state_.data() + 2 * count_; }
  float* moment2() { return state_.data() + 3 * count_; }

  Field field_;
  std::size_t count_ = 0;
  detail::AlignedFloats state_;  // weights | gradient | m | v
  std::vector<float> loss_weights_;
  // Step scratch: chunk coordinates (x, y, t, scaled x, scaled y), grid
  // feature gradients of the chunk, per-item decoder gradients.
  std::vector<float> chunk_coords_;
  std::vector<float> chunk_feature_grad_;
  std::vector<float> item_decoder_grad_;
  std::int64_t step_ = 0;
  double beta1_power_ = 1.0;
  double beta2_power_ = 1.0;
  int threads_;
};

}  // namespace zorvkit::native
