/*
 * Implements the two binding factories with ordinary CPU modules. Each factory first records its
 * call under a mutex, then turns the JSON config into a grid or decoder description and builds a
 * module from it. Encodings delegate to a hash grid, while networks read their matrices out of one
 * flat parameter vector on each forward. Both kinds answer through the same small interface of
 * output width, parameters and forward.
 */
#include "testing/torch/tcnn_stand_in.hpp"

#include <torch/nn/functional/activation.h>

#include "zorvkit/models/field_internal.hpp"
#include "zorvkit/models/hash_grid_torch.hpp"
#include "zorvkit/native/layout.hpp"

namespace zorvkit::testing {
namespace {

class GridStandIn : public models::TcnnModule {
 public:
  explicit GridStandIn(const native::GridParams& params)
      : grid_(register_module("grid", std::make_shared<models::HashGridTorch>(params))) {}
  std::int64_t n_output_dims() const override { return grid_->output_dim(); }
  torch::Tensor params() override { return grid_->params(); }
  torch::Tensor forward(const torch::Tensor& x) override { return grid_->forward(x); }

 private:
  std::shared_ptr<models::HashGridTorch> grid_;
};

// Evaluates a fused-MLP parameter vector as it is laid out: inputs padded
// with 1.0 to pad16(I), each matrix row-major (row = output), ReLU between
// layers, the first Q outputs of the padded last matrix kept.
class MlpStandIn : public models::TcnnModule {
 public:
  // The initial weights are small normal values with a standard deviation of 0.05, drawn from
  // torch's default generator, so seeding it before the build makes them repeatable.
  explicit MlpStandIn(native::DecoderLayout layout) : layout_(std::move(layout)) {
    params_ = register_parameter(
        "params", torch::randn({static_cast<std::int64_t>(layout_.size)}) * 0.05);
  }
  std::int64_t n_output_dims() const override { return layout_.output_width; }
  torch::Tensor params() override { return params_; }
  torch::Tensor forward(const torch::Tensor& x) override {
    auto h = models::detail::pad_with_ones(x, layout_.padded_input_width);
    for (std::size_t i = 0; i < layout_.matrices.size(); ++i) {
      const auto& m = layout_.matrices[i];
      // The slice is a view of the flat vector, not a copy. Gradients of all layers thus gather in
      // the one parameter, and values written into it in place take effect at the next forward.
      const auto w = params_.narrow(0, static_cast<std::int64_t>(m.offset),
                                    static_cast<std::int64_t>(m.size()))
                         .view({m.rows, m.cols});
      // Samples are rows of h, so multiplying by the transpose turns (N, cols) into (N, rows). The
      // cols of each matrix must equal the width left by the step before it, which for the first
      // is the padded input width.
      h = h.matmul(w.t());
      // The last matrix gets no ReLU, so outputs may be negative. With three matrices, only the
      // results of the first two are clipped.
      if (i + 1 < layout_.matrices.size()) h = torch::relu(h);
    }
    return h.narrow(1, 0, layout_.output_width);
  }

 private:
  native::DecoderLayout layout_;
  torch::Tensor params_;
};

}  // namespace

std::shared_ptr<models::TcnnModule> TcnnStandIn::Encoding(std::int64_t n_input_dims,
                                                          const core::Json& config) const {
  {
    // The lock covers only the log entry and is released before the module is built. As the entry
    // comes before the config is read, a call that then throws is still recorded.
    std::lock_guard lock(mutex_);
    calls_.push_back({"Encoding", n_input_dims, 0, config});
  }
  native::GridParams grid;
  grid.dims = static_cast<int>(n_input_dims);
  grid.n_levels = config.at("n_levels").get<int>();
  grid.features_per_level = config.at("n_features_per_level").get<int>();
  grid.log2_hashmap_size = config.at("log2_hashmap_size").get<int>();
  grid.base_resolution = config.at("base_resolution").get<double>();
  grid.per_level_scale = config.at("per_level_scale").get<double>();
  return std::make_shared<GridStandIn>(grid);
}

std::shared_ptr<models::TcnnModule> TcnnStandIn::Network(std::int64_t n_input_dims,
                                                         std::int64_t n_output_dims,
                                                         const core::Json& config) const {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back({"Network", n_input_dims, n_output_dims, config});
  }
  return std::make_shared<MlpStandIn>(native::decoder_layout(
      static_cast<int>(n_input_dims), config.at("n_neurons").get<int>(),
      config.at("n_hidden_layers").get<int>(), n_output_dims));
}

// Returns a copy made under the lock, so the caller can go through it while further calls are
// being recorded.
std::vector<TcnnCall> TcnnStandIn::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace zorvkit::testing
