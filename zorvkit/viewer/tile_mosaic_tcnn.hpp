// The facade's tensor path: a "tcnn" chunk (its network on the tensor
// library) evaluated on a grid of its own pixels at one time value, in
// physical units. This module lives in zorvkit_torch; the toolkit library,
// which does not link the tensor library, reaches it through the one slot
// dataset::set_tensor_grid_decoder, which register_tensor_path fills. The
// dataset's render, and with it the facade's, then decodes "tcnn" chunks
// like native ones.
//
// Coordinates by the chunk's "norm_mode": 0, the unit-sphere point of the
// pixel centre's longitude and latitude (degrees, through the chunk's
// "transform") mapped from [-1, 1] to [0, 1]; 1, that point rescaled by
// "local_xyz_params" (mode 0 without them); 2 (also when absent), longitude
// and latitude rescaled by "local_planar_params"; 3, the pixel centre over
// the chunk grid's height and width. Any other value maps like mode 0.
//
// Thread contract: re-entrant; a chunk's network is driven by one decode at
// a time (the chunk reader's contract).
#pragma once

#include <torch/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/models/hash_field_torch.hpp"
#include "zorvkit/reader/chunk_reader.hpp"

namespace zorvkit::viewer {

// Queries per network call (2^21): bounds the working memory of one
// evaluation; coordinates and outputs are allocated once per decode.
inline constexpr std::int64_t kTensorDecodeBatch = std::int64_t{1} << 21;

// What the tensor path needs of a "tcnn" chunk's network (the chunk
// reader's tensor_model()).
class TensorFieldModel : public reader::TensorModel {
 public:
  // Pixel points through decode_points_tcnn.
  void decode_points(reader::ChunkReader& cr, std::span<const std::int64_t> rows,
                     std::span<const std::int64_t> cols, std::span<const float> t,
                     std::span<float> out) override;
  // Switches the network to evaluation mode.
  virtual void eval() = 0;
  // N rows of (x, y, t) or (x, y, z, t), float32 on the network's device:
  // the (N, output_dim) outputs; the second part is not used.
  virtual models::FieldOutput forward(const torch::Tensor& input) = 0;
};

// A TensorFieldModel around a field network (models::HashFieldTorch or
// models::HashField), shared with the caller.
template <class Net>
class FieldNetworkModel final : public TensorFieldModel {
 public:
  explicit FieldNetworkModel(std::shared_ptr<Net> net) : net_(std::move(net)) {}
  // The device of the network's first parameter ("cpu" without any).
  std::string device() const override {
    const auto params = net_->parameters();
    return params.empty() ? std::string("cpu") : params.front().device().str();
  }
  void eval() override { net_->eval(); }
  models::FieldOutput forward(const torch::Tensor& input) override { return net_->forward(input); }

 private:
  std::shared_ptr<Net> net_;
};

// The network input's spatial columns for points (rows[k], cols[k]) of
// `cr`'s grid (any integer or float tensors of one shape): a new float32
// tensor on cr.device() with a trailing axis of 2 (modes 2 and 3) or 3
// (every other mode), computed in float32 with the 0.5 pixel-centre offset;
// modes 1 (with parameters), 2 and 3 clamp to [0, 1]. Errors:
// RuntimeError "GeoTransform is required for tcnn norm_mode 0, 1, or 2"
// when a mode other than 3 finds no "transform" (checked before the next);
// RuntimeError "local_planar_params are required for norm_mode=2"; KeyError
// for a missing "shape" (mode 3) or parameter; IndexError for a "shape" of
// fewer than three or a "transform" of fewer than six items; the number
// conversions' errors. Zero spans or sizes are not rejected.
torch::Tensor spatial_coords(const reader::ChunkReader& cr, const torch::Tensor& rows,
                             const torch::Tensor& cols);

// (n_y, n_x, bands) float32 values of the grid local_rows x local_cols of
// `cr`'s chunk at time value `t_val` (rounded to float, not clipped), for a
// model of block size (bh, bw): element [i, j] is the pixel (local_rows[i],
// local_cols[j]). The network (cr.tensor_model(), a TensorFieldModel) is
// switched to evaluation mode and called without gradients once per
// kTensorDecodeBatch queries, in order. A block model is queried at its
// block's coordinates (mode 3: the block centre over the number of blocks,
// partial edge blocks counting whole; else spatial_coords of the block
// indices) and each pixel keeps its values of the block's output row (band
// fastest within sub-column within sub-row). Values then go to physical
// units (reader::ValueScale). Errors: KeyError without "n_bands" (or without
// "shape" for a block model); ValueError for a block size below 1;
// RuntimeError "no chunk is loaded" without a network, TypeError for a
// network of another kind; ValueError when a batch's output is not
// (rows, output_dim); spatial_coords' and the network's errors. No partial
// result.
core::HostArray decode_grid_tcnn(reader::ChunkReader& cr, std::span<const std::int64_t> local_rows,
                                 std::span<const std::int64_t> local_cols, double t_val,
                                 std::int64_t bh, std::int64_t bw);

// Physical values of N points (rows[k], cols[k]) of `cr`'s grid at time
// values t[k] (N x bands floats, point order, into `out`), by the chunk's
// model configuration block size; what decode_grid_tcnn gives for the same
// pixel and time. ValueError for spans of unequal length; otherwise the
// errors of decode_grid_tcnn.
void decode_points_tcnn(reader::ChunkReader& cr, std::span<const std::int64_t> rows,
                        std::span<const std::int64_t> cols, std::span<const float> t,
                        std::span<float> out);

// Installs decode_grid_tcnn as the toolkit's tensor path. Programs that
// link this library call it (any number of times, from any thread) before
// they read "tcnn" chunks.
void register_tensor_path();

}  // namespace zorvkit::viewer
