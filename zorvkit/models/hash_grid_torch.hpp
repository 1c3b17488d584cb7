// Multiresolution hash-grid encoding on the tensor library, element for
// element compatible with a hash-grid component of the flat weight buffer.
//
// The level geometry comes from native::grid_layout (the one definition of
// resolutions, table sizes and offsets); this module only evaluates it:
// vertex indexing, the prime-XOR hash and multilinear interpolation.
//
// Thread contract: evaluation reads the module and changes nothing, so
// concurrent forward calls on one grid are safe; training or loading it must
// not overlap with evaluation.
#pragma once

#include <torch/nn/module.h>
#include <torch/types.h>

#include <cstdint>
#include <vector>

#include "zorvkit/native/layout.hpp"

namespace zorvkit::models {

class HashGridTorch : public torch::nn::Module {
 public:
  // Builds the level tables of `params` (native::grid_layout: ValueError for
  // invalid settings) and a trainable table drawn uniformly from
  // [-1e-4, 1e-4] by the tensor library's default generator.
  explicit HashGridTorch(const native::GridParams& params);

  // (N, dim) 32-bit coordinates on the grid's device to (N, n_levels *
  // features_per_level) features, level-major. Coordinates are not clamped:
  // corners past the last vertex wrap (dense levels) or are hashed. N may
  // be 0.
  torch::Tensor forward(const torch::Tensor& coords);

  // The same features for one level (N, features_per_level), computing only
  // the entry index that level uses. Equal to the level's columns of
  // forward up to the rounding of the corner sum.
  torch::Tensor interp(const torch::Tensor& coords, int level);

  // Entry index of integer vertices `c` (..., D) on a hashed level: the XOR
  // of the low 32 bits of c_d * prime_d, modulo `table_size`.
  static torch::Tensor hash_index(const torch::Tensor& c, std::int64_t table_size);
  // Dense linear index c_0 + c_1*n + c_2*n^2 ... of vertices `c` (..., D),
  // not reduced.
  static torch::Tensor ravel_index(const torch::Tensor& c, std::int64_t n_verts);

  const native::GridLayout& layout() const { return layout_; }
  int dim() const { return layout_.params.dims; }
  int n_levels() const { return layout_.params.n_levels; }
  int n_features_per_level() const { return layout_.params.features_per_level; }
  std::int64_t output_dim() const { return layout_.output_width(); }
  std::int64_t n_params() const { return static_cast<std::int64_t>(layout_.size); }
  // The trainable table itself (not a copy): writing to it changes the grid.
  torch::Tensor& params() { return hash_table_; }

 private:
  native::GridLayout layout_;
  // Derived lookup tables: state that moves with the module between devices
  // but is neither trainable nor part of the exported weights.
  torch::Tensor level_scales_;       // float32 (L): s_l
  torch::Tensor resolutions_;        // int64 (L): R_l
  torch::Tensor level_sizes_;        // int64 (L): T_l
  torch::Tensor level_is_hashed_;    // bool (L)
  torch::Tensor level_base_offsets_; // int64 (L): O_l
  torch::Tensor corner_offsets_;     // int64 (2^D, D): bit d of corner k
  torch::Tensor corner_mask_;        // bool (2^D, D)
  torch::Tensor feature_offsets_;    // int64 (F): 0..F-1
  torch::Tensor hash_table_;         // float32 (G), trainable
};

}  // namespace zorvkit::models
