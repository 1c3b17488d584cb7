/*
 * Evaluates the model at many points: one or two hash grids turn coordinates into features and a
 * decoder network maps these to outputs. Both entry points cut the points into items, and each
 * item is worked off in blocks of kBlock on a per-thread scratch block: prepare sizes it,
 * coordinates are loaded, forward_block runs all lanes, and store_rows copies out the lanes in
 * use. Items write disjoint parts of the output, so they need no lock.
 */
#include "zorvkit/native/field.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "zorvkit/core/concurrency.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/native/parallel.hpp"
#include "zorvkit/native/profile.hpp"

namespace zorvkit::native {
namespace {

const GridLayout& grid_of(const ModelLayout& layout, std::size_t index) {
  return *layout.components.at(index).grid;
}

const ModelConfig& checked(const ModelConfig& config) {
  if (config.temporal == TemporalLayout::kLatent) {
    throw core::NativeCapabilityError(
        "Native V1 cannot interpret temporal_mode='latent'; this native-only build supports "
        "norm_mode=3 hash3d models only.");
  }
  return config;
}

}  // namespace

ModelConfig parse_native_config_text(const std::string& config_json) {
  // Released without allocating when the configuration is refused or
  // memory runs out: a chunk record's configuration is a file's tree.
  const core::JsonTree config = core::json_loads(config_json);
  validate_native_config(*config);
  return parse_model_config(*config);
}

// An empty span is valid and gives 0 rows. The finite check matters because the grid kernels turn
// positions into integers without checking them.
std::size_t check_coords(std::span<const float> coords) {
  if (coords.size() % 3 != 0) {
    throw core::ValueError("coords must hold rows of 3 values (x, y, t), got " +
                           std::to_string(coords.size()) + " values");
  }
  for (float v : coords) {
    if (!std::isfinite(v)) throw core::ValueError("coords must be finite");
  }
  return coords.size() / 3;
}

// The initialisers depend on each other: layout_ reads config_, and the grids and mlp_ read
// layout_, so the members must be declared in that order. A latent configuration is refused before
// a layout is built from it.
Field::Field(const ModelConfig& config)
    : config_(checked(config)),
      layout_(model_layout(config_)),
      spatial_(grid_of(layout_, 0)),
      mlp_(layout_.decoder),
      spatial_scale_(static_cast<float>(config_.spatial_scale)) {
  if (config_.temporal == TemporalLayout::kHash3d) phenology_.emplace(grid_of(layout_, 1));
}

void Field::prepare(Block& b) const {
  const std::size_t rows_in = static_cast<std::size_t>(mlp_.padded_input_width());
  const std::size_t w = static_cast<std::size_t>(mlp_.hidden_width());
  // Filled with 1.0 rather than just resized: the encoders overwrite the grids' rows, and padding
  // rows beyond them keep 1.0 for every block of the item.
  b.features.assign(rows_in * kBlock, 1.0f);
  b.hidden.resize(static_cast<std::size_t>(mlp_.n_hidden_layers()) * w * kBlock);
  b.out.resize(static_cast<std::size_t>(mlp_.output_width()) * kBlock);
  b.dout.resize(b.out.size());
  b.dh.resize(2 * w * kBlock);
  b.dx.resize(static_cast<std::size_t>(mlp_.input_width()) * kBlock);
}

void Field::load_rows(const float* coords, int n, Block& b) const {
  for (int s = 0; s < n; ++s) {
    b.x[s] = coords[3 * s];
    b.y[s] = coords[3 * s + 1];
    b.t[s] = coords[3 * s + 2];
  }
  // The kernels run over all kBlock lanes, so the unused ones need finite coordinates; store_rows
  // skips their outputs.
  for (int s = n; s < kBlock; ++s) b.x[s] = b.y[s] = b.t[s] = 0.0f;
}

void Field::load_window(std::int64_t off_c, std::int64_t off_r, float div_w, float div_h,
                        std::int64_t width, std::int64_t k0, int n, float t, Block& b) const {
  // k0 counts row by row through a window of width columns. With width 5, k0 = 7 starts at row 1,
  // column 2, and after three points moves on to row 2, column 0. width must not be 0.
  std::int64_t row = k0 / width;
  std::int64_t col = k0 % width;
  for (int s = 0; s < n; ++s) {
    // The training coordinate table's formula: centre in float, one
    // correctly rounded float division.
    b.x[s] = (static_cast<float>(off_c + col) + 0.5f) / div_w;
    b.y[s] = (static_cast<float>(off_r + row) + 0.5f) / div_h;
    b.t[s] = t;
    if (++col == width) {
      col = 0;
      ++row;
    }
  }
  for (int s = n; s < kBlock; ++s) b.x[s] = b.y[s] = b.t[s] = 0.0f;
}

void Field::forward_block(const float* weights, Block& b) const {
  const float* xy[2] = {b.x, b.y};
  spatial_.encode(xy, kBlock, weights + spatial_offset(), b.features.data(), kBlock, 0,
                  spatial_.n_levels());
  if (phenology_) {
    for (int s = 0; s < kBlock; ++s) {
      // Just x and y are scaled for the second grid; t goes in unchanged, and the spatial grid has
      // already read the unscaled x and y.
      b.sx[s] = b.x[s] * spatial_scale_;
      b.sy[s] = b.y[s] * spatial_scale_;
    }
    const float* xyt[3] = {b.sx, b.sy, b.t};
    phenology_->encode(xyt, kBlock, weights + phenology_offset(),
                       b.features.data() + static_cast<std::size_t>(spatial_.output_width()) * kBlock,
                       kBlock, 0, phenology_->n_levels());
  }
  mlp_.forward(weights + decoder_offset(), b.features.data(), b.hidden.data(), b.out.data());
}

void Field::store_rows(const Block& b, int n, float* out) const {
  const int q = mlp_.output_width();
  for (int s = 0; s < n; ++s) {
    // Turns one row per output into one row per point: with q = 2, output 1 of point 3 moves from
    // b.out[kBlock + 3] to out[7].
    for (int o = 0; o < q; ++o) out[static_cast<std::size_t>(s) * q + o] = b.out[o * kBlock + s];
  }
}

void Field::forward(const float* weights, std::span<const float> coords, std::span<float> out,
                    int threads) const {
  const std::size_t n = coords.size() / 3;
  const std::size_t q = static_cast<std::size_t>(output_dim());
  const std::size_t items = (n + kItemPoints - 1) / kItemPoints;
  parallel_for(items, threads, [&](std::size_t item) {
    Block& b = core::thread_scratch<Block>();
    prepare(b);
    const std::size_t end = std::min(n, (item + 1) * kItemPoints);
    for (std::size_t p = item * kItemPoints; p < end; p += kBlock) {
      const int m = static_cast<int>(std::min<std::size_t>(kBlock, end - p));
      load_rows(coords.data() + 3 * p, m, b);
      forward_block(weights, b);
      store_rows(b, m, out.data() + p * q);
    }
  });
}

void Field::forward_window(const float* weights, std::int64_t off_c, std::int64_t off_r,
                           double div_w, double div_h, std::int64_t width, std::int64_t n,
                           double t_val, std::span<float> out, int threads) const {
  const std::size_t count = static_cast<std::size_t>(n);
  const std::size_t q = static_cast<std::size_t>(output_dim());
  const std::size_t items = (count + kItemPoints - 1) / kItemPoints;
  // Narrowed once here so that load_window divides in float; dividing by the double value could
  // give other coordinates.
  const float fw = static_cast<float>(div_w);
  const float fh = static_cast<float>(div_h);
  const float ft = static_cast<float>(t_val);
  parallel_for(items, threads, [&](std::size_t item) {
    Block& b = core::thread_scratch<Block>();
    prepare(b);
    const std::size_t end = std::min(count, (item + 1) * kItemPoints);
    for (std::size_t p = item * kItemPoints; p < end; p += kBlock) {
      const int m = static_cast<int>(std::min<std::size_t>(kBlock, end - p));
      // Each block derives its row and column from p alone, so the result does not depend on which
      // thread runs the item or in what order.
      load_window(off_c, off_r, fw, fh, width, static_cast<std::int64_t>(p), m, ft, b);
      forward_block(weights, b);
      store_rows(b, m, out.data() + p * q);
    }
  });
}

}  // namespace zorvkit::native
