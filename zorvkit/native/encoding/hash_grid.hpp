// The multiresolution hash-grid encoding over a view of its parameter
// table (one grid component of the flat weight buffer, layout.hpp).
//
// For every level the point is scaled (x*s_l + 0.5, rounded to float before
// the addition), split into floor and fraction, and the 2^D surrounding
// vertices are blended with multilinear weights. Corner c has offset bit d
// of c in dimension d (dimension 0 changes fastest). A vertex's entry is,
// on dense levels, (c_0 + c_1*R + c_2*R^2 ...) floor-mod T, and on hashed
// levels (XOR over d of the low 32 bits of c_d * prime_d) mod T. Weights are
// the product of the per-dimension factors in dimension order; the blend
// sums the corners in corner order from 0.0f. The output is level-major:
// feature f of level l is output row l*F + f.
//
// Positions are clamped to +-2^24 before the floor (float positions beyond
// that are whole numbers anyway); the result is unchanged for every
// coordinate whose scaled value lies inside that range.
//
// Thread contract: immutable after construction; all methods re-entrant.
// Kernels check nothing: callers pass finite coordinates and sizes that fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "zorvkit/native/layout.hpp"

namespace zorvkit::native {

class HashGrid {
 public:
  // Throws ValueError for a grid of other than 2 or 3 dimensions.
  explicit HashGrid(const GridLayout& layout);

  int dims() const { return dims_; }
  int n_levels() const { return static_cast<int>(levels_.size()); }
  int features() const { return features_; }
  int output_width() const { return n_levels() * features_; }
  std::uint64_t size() const { return size_; }

  // Features of `n` points for levels [level_begin, level_end): in[d][s] is
  // coordinate d of point s; feature row r (global, l*F + f) of point s goes
  // to out[r * out_stride + s]. `table` is the grid's component.
  void encode(const float* const* in, int n, const float* table, float* out,
              std::size_t out_stride, int level_begin, int level_end) const;

  // Adds the gradient of one level for `n` points to `grad` (the grid's
  // gradient component), in point order, corner order within a point:
  // grad[entry] += weight * dfeat, with dfeat row f of point s at
  // dfeat[f * dfeat_stride + s] (the level's own F rows).
  void backprop_level(int level, const float* const* in, int n, const float* dfeat,
                      std::size_t dfeat_stride, float* grad) const;

  struct Level {
    float scale = 0;              // s_l
    std::uint32_t table_size = 0; // T_l
    std::uint32_t hash_mask = 0;  // T_l - 1 on hashed levels (T_l = 2^H there)
    bool hashed = false;
    std::uint64_t offset = 0;     // first float of the level
    std::int64_t stride[3] = {1, 0, 0};  // dense strides 1, R, R^2
  };
  const std::vector<Level>& levels() const { return levels_; }

 private:
  int dims_ = 2;
  int features_ = 2;
  std::uint64_t size_ = 0;
  std::vector<Level> levels_;
};

}  // namespace zorvkit::native
