/*
 * Turns point coordinates into blended table features, and scatters feature gradients back to the
 * same table entries. Both directions share the corners step, which finds the cell around each
 * point and yields an entry and a weight for every cell vertex, in tiles of up to 64 points.
 * Encoding reads the table through these pairs and backprop adds to the gradient through them, so
 * a change to that step reaches both. HashGrid holds the per-level constants and picks a kernel by
 * dimension and feature count on each call.
 */
#include "zorvkit/native/encoding/hash_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/native/simd_internal.hpp"

namespace zorvkit::native {
namespace {

// Float positions past 2^24 have no fraction; the clamp keeps the floor in
// 32-bit range and the dense index sums far from 64-bit overflow.
constexpr float kPositionLimit = 16777216.0f;
// Points handled per inner pass (positions and corners kept on the stack).
constexpr int kTile = 64;

template <int D>
struct Corners {
  static constexpr int kCount = 1 << D;
  std::uint32_t entry[kCount][kTile];
  float weight[kCount][kTile];
};

// Weight and entry of corner C (its offset bits known at compile time).
template <int D, int C>
[[gnu::always_inline]] inline void one_corner(const HashGrid::Level& lv, int n,
                                              const float (&f0)[D][kTile],
                                              const float (&f1)[D][kTile],
                                              const std::uint32_t (&h0)[D][kTile],
                                              const std::uint32_t (&h1)[D][kTile],
                                              const std::int64_t (&s0)[D][kTile],
                                              Corners<D>& out) {
    float* w = out.weight[C];
    for (int s = 0; s < n; ++s) {
      // Bit d of C picks the upper factor in dimension d: C = 5 in 3D is binary 101 and gives
      // f1[0] * f0[1] * f1[2]. The product runs in dimension order because another order could
      // round differently.
      float v = (C & 1) ? f1[0][s] : f0[0][s];
      for (int d = 1; d < D; ++d) v = v * (((C >> d) & 1) ? f1[d][s] : f0[d][s]);
      w[s] = v;
    }
    std::uint32_t* e = out.entry[C];
    if (lv.hashed) {
      for (int s = 0; s < n; ++s) {
        std::uint32_t h = (C & 1) ? h1[0][s] : h0[0][s];
        for (int d = 1; d < D; ++d) h ^= ((C >> d) & 1) ? h1[d][s] : h0[d][s];
        // The table size is a power of two here, so the mask equals the modulo. Different vertices
        // can land on one entry, and they then share its values.
        e[s] = h & lv.hash_mask;
      }
      return;
    }
    const auto t = static_cast<std::int64_t>(lv.table_size);
    bool wrapped = false;
    std::int64_t sum[kTile];
    for (int s = 0; s < n; ++s) {
      // Dimension 0 has stride 1, so its upper vertex adds just the bit. With R = 16 and T = 256,
      // vertex (16, 0) sums to 16, and (0, 16) sums to 256, which the single subtraction below
      // brings to 0.
      std::int64_t v = s0[0][s] + (C & 1);
      for (int d = 1; d < D; ++d) v += s0[d][s] + (((C >> d) & 1) ? lv.stride[d] : 0);
      // Points inside the unit cube reach at most one table length past the
      // end (upper-edge corners); anything else takes the full modulo.
      v = v >= t ? v - t : v;
      sum[s] = v;
      wrapped |= v < 0 || v >= t;
    }
    // One point out of range sends the whole tile through the modulo, which leaves sums already in
    // [0, t) unchanged.
    if (wrapped) {
      for (int s = 0; s < n; ++s) {
        // The C++ remainder takes the sign of the dividend: with t = 256, -1 % 256 is -1, and
        // adding t gives entry 255.
        std::int64_t v = sum[s] % t;
        sum[s] = v < 0 ? v + t : v;
      }
    }
    for (int s = 0; s < n; ++s) e[s] = static_cast<std::uint32_t>(sum[s]);
  }

template <int D, int... C>
[[gnu::always_inline]] inline void all_corners(const HashGrid::Level& lv, int n,
                                               const float (&f0)[D][kTile],
                                               const float (&f1)[D][kTile],
                                               const std::uint32_t (&h0)[D][kTile],
                                               const std::uint32_t (&h1)[D][kTile],
                                               const std::int64_t (&s0)[D][kTile],
                                               Corners<D>& out, std::integer_sequence<int, C...>) {
  (one_corner<D, C>(lv, n, f0, f1, h0, h1, s0, out), ...);
}

// Entries and weights of every corner of `n` (<= kTile) points on one
// level. Per dimension the two candidate factors (1 - frac, frac) and the
// two candidate index terms are formed once; each corner then picks its
// terms by its bits, known at compile time.
template <int D>
ZORV_KERNEL void corners(const HashGrid::Level& lv, const float* const* in, int base, int n,
                         Corners<D>& out) {
  // f1 holds the fraction and f0 its complement. With scale 16, x = 0.171875 gives p = 2.75 + 0.5
  // = 3.25, hence cell 3, f1 = 0.25 and f0 = 0.75.
  float f0[D][kTile], f1[D][kTile];
  std::int32_t cell[D][kTile];
  // Only the index terms of the level's kind are formed (and read).
  std::uint32_t h0[D][kTile], h1[D][kTile];
  std::int64_t s0[D][kTile];
  using detail::v8f;
  using v8i = std::int32_t __attribute__((vector_size(32)));
  const v8f scale = v8f{} + lv.scale;
  const v8f lo = v8f{} - kPositionLimit;
  const v8f hi = v8f{} + kPositionLimit;
  const v8f half = v8f{} + 0.5f;
  const v8f one = v8f{} + 1.0f;
  for (int d = 0; d < D; ++d) {
    const float* x = in[d] + base;
    int s = 0;
    for (; s + 8 <= n; s += 8) {
      v8f p = detail::load8(x + s) * scale;
      p = p + half;
      p = p < lo ? lo : p;
      p = p > hi ? hi : p;
      // floor: truncate, then step down where truncation went up (exact
      // for |p| <= 2^24).
      const v8i ti = __builtin_convertvector(p, v8i);
      v8f fl = __builtin_convertvector(ti, v8f);
      // For p = -0.25 truncation gives 0, which exceeds p, so the floor becomes -1 and the
      // fraction 0.75.
      fl = fl > p ? fl - one : fl;
      const v8f fr = p - fl;
      detail::store8(f1[d] + s, fr);
      detail::store8(f0[d] + s, one - fr);
      const v8i ci = __builtin_convertvector(fl, v8i);
      std::memcpy(cell[d] + s, &ci, sizeof ci);
    }
    // The last n % 8 points go through the same steps one at a time, so a point's result does not
    // depend on its place in the tile.
    for (; s < n; ++s) {
      float p = x[s] * lv.scale;
      p = p + 0.5f;
      p = p < -kPositionLimit ? -kPositionLimit : p;
      p = p > kPositionLimit ? kPositionLimit : p;
      const float fl = std::floor(p);
      const float fr = p - fl;
      f1[d][s] = fr;
      f0[d][s] = 1.0f - fr;
      cell[d][s] = static_cast<std::int32_t>(fl);
    }
  }
  if (lv.hashed) {
    for (int d = 0; d < D; ++d) {
      // Casting a negative cell to unsigned wraps modulo 2^32, so points below the grid still get
      // a defined hash.
      for (int s = 0; s < n; ++s) {
        // (c + 1) * prime = c * prime + prime, modulo 2^32.
        h0[d][s] = static_cast<std::uint32_t>(cell[d][s]) * kHashPrimes[d];
        h1[d][s] = h0[d][s] + kHashPrimes[d];
      }
    }
  } else {
    for (int d = 0; d < D; ++d) {
      for (int s = 0; s < n; ++s) s0[d][s] = static_cast<std::int64_t>(cell[d][s]) * lv.stride[d];
    }
  }
  all_corners<D>(lv, n, f0, f1, h0, h1, s0, out, std::make_integer_sequence<int, (1 << D)>{});
}

// Tables larger than this are looked up with software prefetches.
constexpr std::size_t kPrefetchBytes = std::size_t{256} << 10;

template <int D>
[[gnu::always_inline]] inline void prefetch_entries(const HashGrid::Level& lv, int features,
                                                    const float* t, int m,
                                                    const Corners<D>& cs) {
  // Tables below the limit return early; 32768 entries of 2 features are exactly 256 KiB and are
  // prefetched.
  if (static_cast<std::size_t>(lv.table_size) * features * sizeof(float) < kPrefetchBytes) return;
  for (int c = 0; c < Corners<D>::kCount; ++c) {
    for (int s = 0; s < m; ++s) {
      __builtin_prefetch(t + static_cast<std::size_t>(cs.entry[c][s]) * features);
    }
  }
}

// Large hashed tables make the lookups memory-latency bound: while the
// lookups of one level are blended, the entries of the next two levels are
// already computed and prefetched, so their cache misses overlap (one level
// ahead left part of the latency exposed on random coordinates).
template <int D, int FT>
ZORV_KERNEL void encode_impl(const std::vector<HashGrid::Level>& levels, int f_runtime,
                             const float* const* in, int n, const float* table, float* out,
                             std::size_t out_stride, int level_begin, int level_end) {
  const int F = FT > 0 ? FT : f_runtime;
  if (level_begin >= level_end) return;
  constexpr int kAhead = 2;
  // A ring of three slots holds the current level and the two after it. At level l the slot
  // refilled for l + 2 is the one level l - 1 has just finished with, so fewer slots would
  // overwrite corners still to be blended.
  Corners<D> cs[kAhead + 1];
  for (int base = 0; base < n; base += kTile) {
    const int m = std::min(kTile, n - base);
    for (int l = level_begin; l < std::min(level_end, level_begin + kAhead); ++l) {
      Corners<D>& c = cs[(l - level_begin) % (kAhead + 1)];
      corners<D>(levels[l], in, base, m, c);
      prefetch_entries<D>(levels[l], F, table + levels[l].offset, m, c);
    }
    for (int l = level_begin; l < level_end; ++l) {
      if (l + kAhead < level_end) {
        const HashGrid::Level& nx = levels[l + kAhead];
        Corners<D>& c = cs[(l + kAhead - level_begin) % (kAhead + 1)];
        corners<D>(nx, in, base, m, c);
        prefetch_entries<D>(nx, F, table + nx.offset, m, c);
      }
      const Corners<D>& cc = cs[(l - level_begin) % (kAhead + 1)];
      const float* t = table + levels[l].offset;
      // Rows count from level 0 and not from level_begin, so calls on separate level ranges can
      // fill one output array without moving the pointer.
      float* o = out + static_cast<std::size_t>(l) * F * out_stride + base;
      // Corners in order into each output, one sample per lane.
      for (int f = 0; f < F; ++f) {
        float* of = o + f * out_stride;
        // The output is overwritten, not accumulated, so the caller need not clear it.
        for (int s = 0; s < m; ++s) of[s] = 0.0f;
      }
      // Summing in corner order fixes the rounding, which the test's exact comparison with the
      // scalar reference relies on.
      for (int c = 0; c < Corners<D>::kCount; ++c) {
        const std::uint32_t* e = cc.entry[c];
        const float* w = cc.weight[c];
        for (int f = 0; f < F; ++f) {
          float* of = o + f * out_stride;
          const float* tf = t + f;
          for (int s = 0; s < m; ++s) of[s] += w[s] * tf[static_cast<std::size_t>(e[s]) * F];
        }
      }
    }
  }
}

template <int D, int FT>
ZORV_KERNEL void backprop_impl(const HashGrid::Level& lv, int f_runtime, const float* const* in,
                               int n, const float* dfeat, std::size_t dstride, float* grad) {
  const int F = FT > 0 ? FT : f_runtime;
  // Two slots alternate: one serves the current tile while the other is filled for the next tile,
  // which gives that tile's prefetches a head start.
  Corners<D> cs[2];
  float* g = grad + lv.offset;
  int cur = 0;
  if (n > 0) {
    corners<D>(lv, in, 0, std::min(kTile, n), cs[0]);
    prefetch_entries<D>(lv, F, g, std::min(kTile, n), cs[0]);
  }
  for (int base = 0; base < n; base += kTile) {
    const int m = std::min(kTile, n - base);
    if (base + kTile < n) {
      const int mn = std::min(kTile, n - base - kTile);
      corners<D>(lv, in, base + kTile, mn, cs[1 - cur]);
      prefetch_entries<D>(lv, F, g, mn, cs[1 - cur]);
    }
    const Corners<D>& cc = cs[cur];
    // Points are handled one after another because several points, or several corners of one
    // point, may hit the same entry; each addition must see the one before it.
    for (int s = 0; s < m; ++s) {
      // With FT = 0 the buffer has kMaxFeaturesPerLevel floats, so the runtime feature count must
      // not exceed that.
      float d[FT > 0 ? FT : kMaxFeaturesPerLevel];
      for (int f = 0; f < F; ++f) d[f] = dfeat[f * dstride + base + s];
      for (int c = 0; c < Corners<D>::kCount; ++c) {
        const float w = cc.weight[c][s];
        float* v = g + static_cast<std::size_t>(cc.entry[c][s]) * F;
        for (int f = 0; f < F; ++f) v[f] += w * d[f];
      }
    }
    cur = 1 - cur;
  }
}

using EncodeFn = void (*)(const std::vector<HashGrid::Level>&, int, const float* const*, int,
                          const float*, float*, std::size_t, int, int);
using BackpropFn = void (*)(const HashGrid::Level&, int, const float* const*, int, const float*,
                            std::size_t, float*);

template <int D>
EncodeFn pick_encode(int f) {
  switch (f) {
    case 1: return &encode_impl<D, 1>;
    case 2: return &encode_impl<D, 2>;
    case 4: return &encode_impl<D, 4>;
    case 8: return &encode_impl<D, 8>;
    default: return &encode_impl<D, 0>;
  }
}
template <int D>
BackpropFn pick_backprop(int f) {
  switch (f) {
    case 1: return &backprop_impl<D, 1>;
    case 2: return &backprop_impl<D, 2>;
    case 4: return &backprop_impl<D, 4>;
    case 8: return &backprop_impl<D, 8>;
    default: return &backprop_impl<D, 0>;
  }
}

}  // namespace

HashGrid::HashGrid(const GridLayout& layout)
    : dims_(layout.params.dims), features_(layout.params.features_per_level), size_(layout.size) {
  if (dims_ != 2 && dims_ != 3) {
    throw core::ValueError("the native hash grid supports 2 or 3 input dimensions, got " +
                           std::to_string(dims_));
  }
  for (const LevelGeometry& g : layout.levels) {
    Level lv;
    lv.scale = g.position_scale;
    lv.table_size = g.table_size;
    lv.hashed = g.hashed;
    lv.hash_mask = g.hashed ? g.table_size - 1 : 0;
    lv.offset = g.offset;
    lv.stride[0] = 1;
    // For R = 17 the strides are 1, 17 and 289, so on a dense level vertex (3, 5) is entry 3 + 5 *
    // 17 = 88. The third stride is not read in 2D.
    for (int d = 1; d < 3; ++d) lv.stride[d] = lv.stride[d - 1] * g.resolution;
    levels_.push_back(lv);
  }
}

void HashGrid::encode(const float* const* in, int n, const float* table, float* out,
                      std::size_t out_stride, int level_begin, int level_end) const {
  const EncodeFn fn = dims_ == 2 ? pick_encode<2>(features_) : pick_encode<3>(features_);
  fn(levels_, features_, in, n, table, out, out_stride, level_begin, level_end);
}

// grad gets plain, unsynchronised additions, so concurrent calls for the same level need separate
// gradient buffers.
void HashGrid::backprop_level(int level, const float* const* in, int n, const float* dfeat,
                              std::size_t dfeat_stride, float* grad) const {
  const BackpropFn fn = dims_ == 2 ? pick_backprop<2>(features_) : pick_backprop<3>(features_);
  fn(levels_[level], features_, in, n, dfeat, dfeat_stride, grad);
}

}  // namespace zorvkit::native
