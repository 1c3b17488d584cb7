// HashField: the neural field of the CUDA backend, whose hash grids and
// fused decoder are tiny-cuda-nn modules inside a tensor-library module.
//
// tiny-cuda-nn is reached only through the narrow seam below (its encoding
// and network factories). This build carries no bindings: tcnn_bindings()
// is null and constructing a HashField raises core::MissingLibraryError;
// HashFieldTorch computes the same network on the tensor library alone.
//
// Flat weight buffer: the components of native::model_layout in order
// ("spatial", then "phenology" or "code" and "time", then "decoder"); the
// deformation branch is never part of it (`params` leaves it out, loading
// neither reads nor expects it).
//
// Thread contract: one thread at a time per network for training and
// loading; forward keeps no state.
#pragma once

#include <torch/nn/module.h>
#include <torch/types.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "zorvkit/core/json.hpp"
#include "zorvkit/models/hash_field_params.hpp"
#include "zorvkit/models/hash_field_torch.hpp"

namespace zorvkit::models {

// One tiny-cuda-nn module (an encoding or a network) as HashField uses it.
class TcnnModule : public torch::nn::Module {
 public:
  // Output width of the module.
  virtual std::int64_t n_output_dims() const = 0;
  // The module's flat trainable parameter vector itself (not a copy).
  virtual torch::Tensor params() = 0;
  // Evaluates (N, n_input_dims) inputs to (N, n_output_dims).
  virtual torch::Tensor forward(const torch::Tensor& x) = 0;
};

// The factories of the tiny-cuda-nn bindings. Immutable; shared by every
// network built with them.
class TcnnBindings {
 public:
  virtual ~TcnnBindings() = default;
  // `encoding_config` keys: otype "HashGrid", n_levels, n_features_per_level,
  // log2_hashmap_size, base_resolution, per_level_scale.
  virtual std::shared_ptr<TcnnModule> Encoding(std::int64_t n_input_dims,
                                               const core::Json& encoding_config) const = 0;
  // `network_config` keys: otype "FullyFusedMLP", activation "ReLU",
  // output_activation "None", n_neurons, n_hidden_layers.
  virtual std::shared_ptr<TcnnModule> Network(std::int64_t n_input_dims, std::int64_t n_output_dims,
                                              const core::Json& network_config) const = 0;
};

// The bindings of this build: none, tiny-cuda-nn is not compiled in.
std::shared_ptr<const TcnnBindings> tcnn_bindings();

class HashField : public torch::nn::Module {
 public:
  // Builds the grids and networks through `bindings`, in the order
  // deformation grid, deformation network, spatial grid, temporal grid(s),
  // decoder. Throws core::MissingLibraryError when `bindings` is null
  // (before anything is built), ValueError for block_size with fewer than two
  // entries, unset latent grid settings, and latent code and time grids of
  // unequal widths.
  explicit HashField(const HashFieldParams& params,
                     std::shared_ptr<const TcnnBindings> bindings = tcnn_bindings());

  // Evaluates N rows of (x, y, t), or (x, y, z, t) where z is ignored.
  // Mixed precision is switched off around the tiny-cuda-nn modules; both
  // results leave as float32. Throws ValueError for fewer than 3 columns.
  FieldOutput forward(const torch::Tensor& x);

  // A new tensor: the flat weight buffer of this network (the components'
  // parameter vectors in buffer order, no deformation branch).
  torch::Tensor params();

  // Fills the components from `buffer` (one dimension, any floating type,
  // any device) in buffer order and prints "Weights loaded successfully.
  // Total params: N". The length is checked first: a shorter or longer
  // buffer is a ValueError ("Buffer too small: need N, got M") and leaves
  // every component unchanged.
  void load_weights_from_flat_buffer(const torch::Tensor& buffer);

  const HashFieldParams& settings() const { return params_; }
  const core::Json& config_params() const { return config_params_; }
  std::int64_t n_bands() const { return shape_.n_bands; }
  std::int64_t block_pixels() const { return shape_.block_pixels; }
  std::int64_t decoder_input_dim() const { return decoder_input_dim_; }
  std::int64_t decoder_output_dim() const { return shape_.decoder_output_dim; }
  std::optional<double> deformation_spatial_scale() const;

  // Submodules; null when the layout has none.
  std::shared_ptr<TcnnModule> enc_deform;
  std::shared_ptr<TcnnModule> net_deform;
  std::shared_ptr<TcnnModule> enc_spatial;
  std::shared_ptr<TcnnModule> enc_code;
  std::shared_ptr<TcnnModule> enc_time;
  std::shared_ptr<TcnnModule> enc_phenology;
  std::shared_ptr<TcnnModule> decoder;

 private:
  // The components of the flat buffer, in buffer order.
  std::vector<TcnnModule*> buffer_components();

  HashFieldParams params_;
  HashFieldShape shape_;
  core::Json config_params_;
  std::int64_t decoder_input_dim_ = 0;
};

// The configuration dictionaries HashField hands to the factories.
core::Json hash_grid_config(const native::GridParams& grid);
core::Json fused_mlp_config(int n_neurons, int n_hidden_layers);

}  // namespace zorvkit::models
