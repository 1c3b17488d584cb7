// Coordinate handling shared by HashField and HashFieldTorch (and the
// tiny-cuda-nn stand-in of the tests). Not part of the public interface.
#pragma once

#include <torch/types.h>

#include <cstdint>

namespace zorvkit::models::detail {

// Appends constant 1.0 columns up to `padded` columns: the fused decoder's
// input padding, whose weights act as the first layer's bias.
torch::Tensor pad_with_ones(const torch::Tensor& features, std::int64_t padded);

// Checks that `x` has at least three columns and splits it as both networks
// do: float32 `x`, contiguous (x, y), and contiguous (x, y, t) taking
// columns 0, 1, 2 of a 3-column input and columns 0, 1, 3 otherwise.
struct SplitCoords {
  torch::Tensor x;
  torch::Tensor xy;
  torch::Tensor xyt;
};
SplitCoords split_coords(const torch::Tensor& x);

// Multiplies the deformation offsets of rows whose t lies less than 1e-6
// from `ref_t` by 0 (no-op when `ref_t` < 0). `t` is the time column the
// grids see (column 2 of the split (x, y, t)), so an input with extra
// columns anchors on its time, not on whatever its last column holds.
torch::Tensor anchor_offsets(const torch::Tensor& offsets, const torch::Tensor& t, double ref_t);

}  // namespace zorvkit::models::detail
