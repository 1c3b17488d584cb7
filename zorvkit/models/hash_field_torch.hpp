// HashFieldTorch: the neural field on the tensor library alone. Same
// settings, evaluation and flat weight buffer as HashField, with hash grids
// (HashGridTorch) and a decoder that computes what the fused MLP computes:
// bias-free linear layers, ReLU between them, no output activation, and an
// input widened to the next multiple of 16 with constant 1.0 columns whose
// weights act as the only bias.
//
// Flat weight buffer: the components of native::model_layout, in order
// ("spatial", then "phenology" or "code" and "time", then "decoder"). The
// deformation branch is never part of it: exports leave it out, imports
// neither read nor expect it.
//
// Thread contract: one thread at a time per network (forward may run
// concurrently with other forwards, never with training or loading).
#pragma once

#include <torch/nn/module.h>
#include <torch/nn/modules/container/sequential.h>
#include <torch/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/models/hash_field_params.hpp"
#include "zorvkit/models/hash_grid_torch.hpp"
#include "zorvkit/native/layout.hpp"

namespace zorvkit::models {

class HashField;

// What both networks return: the decoder's output, (N, n_bands *
// block_pixels), and the deformation offsets (N, 2), absent without
// deformation.
struct FieldOutput {
  torch::Tensor output;
  std::optional<torch::Tensor> offsets;
};

// The decoder: `n_hidden` pairs of bias-free linear layer and ReLU (the
// first taking pad16(in_dim) inputs), then a bias-free linear layer to
// `out_dim` outputs.
torch::nn::Sequential build_mlp(int in_dim, int hidden_dim, std::int64_t out_dim, int n_hidden);

// The decoder's segment of the flat buffer: each layer's weight in the
// top-left corner of its layout matrix (`layout.matrices`), zeros elsewhere
// (the output rows past out_dim), row-major. A new tensor, on the weights'
// device, recorded for gradients: detach it before copying it out.
torch::Tensor flatten_mlp_to_tcnn(torch::nn::Sequential& seq, const native::DecoderLayout& layout);

// Fills the decoder's weights in place from the start of `flat` (rows of the
// layout matrices past the layer's outputs are skipped) and returns the
// floats consumed, layout.size. The caller checks the length first.
std::int64_t load_mlp_from_flat(torch::nn::Sequential& seq, const torch::Tensor& flat,
                                const native::DecoderLayout& layout);

// Fills the grid's table in place from the start of `flat` and returns its
// element count. The caller checks the length first.
std::int64_t load_hash_from_flat(HashGridTorch& grid, const torch::Tensor& flat);

class HashFieldTorch : public torch::nn::Module {
 public:
  // Builds the network. Throws ValueError for settings outside the layout's
  // limits (native::model_layout, including at least one hidden layer),
  // block_size with fewer than two entries, unset latent grid settings, and
  // latent code and time grids of unequal widths.
  explicit HashFieldTorch(const HashFieldParams& params);

  // Evaluates N rows of (x, y, t), or (x, y, z, t) where z is ignored (any
  // column count other than 3 reads columns 0, 1 and 3). Non-float32 input
  // is converted first. Throws ValueError for fewer than 3 columns.
  FieldOutput forward(const torch::Tensor& x);

  // Fills every exported trainable tensor from the flat weight buffer (one
  // dimension, any floating type, any device), in place. The length is
  // checked before anything is copied: a buffer of another length is a
  // ValueError and leaves the network unchanged.
  void load_weights_from_flat_buffer(const torch::Tensor& buffer);

  // The buffer's components in order, with their names ("spatial", ...,
  // "decoder"). Grid components are the grids' own tables (not copies); the
  // decoder component is a new tensor with zero padding rows. Detach before
  // copying to host memory.
  std::pair<std::vector<torch::Tensor>, std::vector<std::string>> export_weight_components();

  // Evaluates `tcnn_model` and this network on `n_samples` uniform random
  // (x, y, t) from the default generator, moves this network to the
  // reference's device, prints "[Verify] MAE=..  MaxErr=..  (PASS|FAIL)" and
  // returns whether the mean absolute error is below `tol` (NaN fails).
  bool verify_against_tcnn(HashField& tcnn_model, std::int64_t n_samples = 500, double tol = 0.01);

  const HashFieldParams& settings() const { return params_; }
  const core::Json& config_params() const { return config_params_; }
  const native::ModelLayout& layout() const { return layout_; }
  std::int64_t n_bands() const { return shape_.n_bands; }
  std::int64_t block_pixels() const { return shape_.block_pixels; }
  std::int64_t decoder_input_dim() const { return decoder_in_dim_; }
  std::int64_t decoder_output_dim() const { return shape_.decoder_output_dim; }
  TemporalBranch temporal() const { return shape_.temporal; }
  std::optional<double> deformation_spatial_scale() const;

  // Submodules; null when the layout has none.
  std::shared_ptr<HashGridTorch> enc_spatial;
  std::shared_ptr<HashGridTorch> enc_phenology;
  std::shared_ptr<HashGridTorch> enc_code;
  std::shared_ptr<HashGridTorch> enc_time;
  std::shared_ptr<HashGridTorch> enc_deform;
  torch::nn::Sequential net_deform{nullptr};
  torch::nn::Sequential decoder{nullptr};

 private:
  HashFieldParams params_;
  HashFieldShape shape_;
  core::Json config_params_;
  native::ModelLayout layout_;
  std::int64_t decoder_in_dim_ = 0;
  std::int64_t deform_in_dim_ = 0;
};

}  // namespace zorvkit::models
