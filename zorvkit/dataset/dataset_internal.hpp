// Pieces of the dataset's decode and stitch shared by its frame render and
// its point query, so both give the same bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "zorvkit/reader/chunk_reader.hpp"

namespace zorvkit::dataset::detail {

// A value made finite so that a zero weight cancels it.
inline float finite_or_bounded(float v) {
  if (std::isnan(v)) return 0.0f;
  if (std::isinf(v)) {
    return v > 0 ? std::numeric_limits<float>::max() : std::numeric_limits<float>::lowest();
  }
  return v;
}

// One output pixel's blend: each chunk adds its feather-weighted values
// (a pixel with a non-finite band adds nothing) and the sum is divided at
// the end. Every stitch goes through these two functions, in chunk order,
// so they give the same bits.
inline void blend_add(float* acc, float& wsum, const float* v, float w, std::size_t bands) {
  bool finite = true;
  for (std::size_t b = 0; b < bands; ++b) finite = finite && std::isfinite(v[b]);
  if (!finite) w = 0.0f;
  for (std::size_t b = 0; b < bands; ++b) acc[b] += w * finite_or_bounded(v[b]);
  wsum += w;
}

inline void blend_finish(float* out, const float* acc, float wsum, std::size_t bands) {
  if (wsum > 0.0f) {
    for (std::size_t b = 0; b < bands; ++b) out[b] = acc[b] / wsum;
  } else {
    for (std::size_t b = 0; b < bands; ++b) out[b] = std::numeric_limits<float>::quiet_NaN();
  }
}

// The chunk model's (bh, bw): "block_size", (1, 1) when absent or null.
std::pair<std::int64_t, std::int64_t> block_size_of(const reader::ChunkReader& cr);

}  // namespace zorvkit::dataset::detail
