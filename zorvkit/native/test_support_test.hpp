// Random data and a scalar reference of the network
// shared by the native runtime's tests. The reference is written straight
// from the definitions (per-level lookup, bias-free decoder with inputs
// padded by ones) without any of the kernels' blocking or vectors.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testing/tiny_config.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/native/layout.hpp"

namespace zorvkit::native::testing {

// The shared tiny configuration (testing/tiny_config.hpp).
using ::zorvkit::testing::tiny_config;

inline std::string text(const core::Json& config) { return core::json_dumps(config); }

inline std::vector<float> uniform(std::size_t n, float lo, float hi, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<float> out(n);
  for (auto& v : out) v = lo + (hi - lo) * static_cast<float>(gen() >> 8) / 16777216.0f;
  return out;
}

// Coordinates in [lo, hi) for x and y and [0, 1) for t.
inline std::vector<float> coords(std::size_t n, std::uint32_t seed, float lo = 0, float hi = 1) {
  std::vector<float> c = uniform(3 * n, lo, hi, seed);
  for (std::size_t i = 0; i < n; ++i) c[3 * i + 2] = (c[3 * i + 2] - lo) / (hi - lo);
  return c;
}

// One grid's level-major features of one point.
inline std::vector<float> reference_grid(const GridLayout& g, const float* table,
                                         const std::vector<float>& x) {
  const int dims = g.params.dims;
  const int f_count = g.params.features_per_level;
  std::vector<float> out;
  for (const LevelGeometry& lv : g.levels) {
    std::vector<std::int64_t> cell(dims);
    std::vector<float> frac(dims);
    for (int d = 0; d < dims; ++d) {
      const float product = x[d] * lv.position_scale;
      const float scaled = product + 0.5f;
      const float fl = std::floor(scaled);
      cell[d] = static_cast<std::int64_t>(fl);
      frac[d] = scaled - fl;
    }
    std::vector<float> acc(f_count, 0.0f);
    for (int c = 0; c < (1 << dims); ++c) {
      float w = 1.0f;
      std::int64_t dense = 0, stride = 1;
      std::uint64_t h = 0;
      for (int d = 0; d < dims; ++d) {
        const int bit = (c >> d) & 1;
        w = d == 0 ? (bit ? frac[d] : 1.0f - frac[d]) : w * (bit ? frac[d] : 1.0f - frac[d]);
        const std::int64_t v = cell[d] + bit;
        dense += v * stride;
        stride *= lv.resolution;
        h ^= static_cast<std::uint64_t>(v * static_cast<std::int64_t>(kHashPrimes[d])) &
             0xFFFFFFFFull;
      }
      const std::int64_t t = lv.table_size;
      const std::int64_t entry =
          lv.hashed ? static_cast<std::int64_t>(h % static_cast<std::uint64_t>(t))
                    : ((dense % t) + t) % t;
      for (int f = 0; f < f_count; ++f) {
        acc[f] += w * table[lv.offset + static_cast<std::uint64_t>(entry) * f_count + f];
      }
    }
    out.insert(out.end(), acc.begin(), acc.end());
  }
  return out;
}

// The whole network at one point (x, y, t), in double for the decoder.
inline std::vector<double> reference_forward(const ModelConfig& m, const ModelLayout& layout,
                                             const std::vector<float>& w, float x, float y,
                                             float t) {
  std::vector<float> features =
      reference_grid(*layout.components[0].grid, w.data() + layout.components[0].offset, {x, y});
  if (m.temporal == TemporalLayout::kHash3d) {
    const float ss = static_cast<float>(m.spatial_scale);
    const auto more = reference_grid(*layout.components[1].grid,
                                     w.data() + layout.components[1].offset,
                                     {x * ss, y * ss, t});
    features.insert(features.end(), more.begin(), more.end());
  }
  const DecoderLayout& d = layout.decoder;
  std::vector<double> in(features.begin(), features.end());
  in.resize(d.padded_input_width, 1.0);  // padding inputs carry the bias
  const float* dec = w.data() + layout.decoder_component().offset;
  for (std::size_t i = 0; i < d.matrices.size(); ++i) {
    const MatrixLayout& mat = d.matrices[i];
    const bool last = i + 1 == d.matrices.size();
    const int rows = last ? d.output_width : mat.rows;
    std::vector<double> out(rows, 0.0);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < mat.cols; ++c) out[r] += dec[mat.offset + r * mat.cols + c] * in[c];
      if (!last) out[r] = std::max(0.0, out[r]);
    }
    in = std::move(out);
  }
  return in;
}

}  // namespace zorvkit::native::testing
