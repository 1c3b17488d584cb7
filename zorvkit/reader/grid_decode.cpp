#include "zorvkit/reader/grid_decode.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"

namespace zorvkit::reader {
namespace {

using core::Json;

// Python's floor division and remainder for a positive divisor.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

// One normalised coordinate: (index + 0.5) / count in double, clipped to
// [0, 1], then rounded to float.
float centre(std::int64_t index, std::int64_t count) {
  const double v = (static_cast<double>(index) + 0.5) / static_cast<double>(count);
  return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

}  // namespace

std::pair<std::int64_t, std::int64_t> chunk_grid_size(const Json& meta) {
  const Json& shape = core::record::require_key(meta, "shape");
  core::record::require_array(shape, "shape");
  if (shape.size() < 3) throw core::IndexError("shape holds " + std::to_string(shape.size()) +
                                               " items, not (T, H, W, C)");
  return {core::to_int(shape[1]), core::to_int(shape[2])};
}

NativeGridGeometry NativeGridGeometry::from_dataset_meta(const Json& meta, std::int64_t block_h,
                                                 std::int64_t block_w) {
  const Json* norm_mode = core::record::find(meta, "norm_mode");
  const bool mode3 = norm_mode != nullptr && norm_mode->is_number() &&
                     norm_mode->get<double>() == 3.0;
  if (!mode3) throw core::NotImplementedError("native viewer render supports norm_mode=3 only");
  if (block_h < 1 || block_w < 1) throw core::ValueError("block size must be >= 1");
  NativeGridGeometry geometry;
  geometry.bands = core::to_int(core::record::require_key(meta, "n_bands"));
  std::tie(geometry.height, geometry.width) = chunk_grid_size(meta);
  if (geometry.bands < 1 || geometry.height < 1 || geometry.width < 1) {
    throw core::ValueError("a chunk grid needs at least one band, row and column");
  }
  geometry.block_h = block_h;
  geometry.block_w = block_w;

  static_cast<ValueScale&>(geometry) = ValueScale::from_dataset_meta(meta, geometry.bands);
  return geometry;
}

ValueScale ValueScale::from_dataset_meta(const Json& meta, std::int64_t bands) {
  ValueScale values;
  const Json* range = core::record::find(meta, "data_range");
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(bands, 0));
  if (range != nullptr && range->is_array() && !range->empty()) {
    if (range->size() == n && (*range)[0].is_array()) {
      for (const Json& pair : *range) {
        core::record::require_array(pair, "data_range entry");
        if (pair.size() < 2) throw core::IndexError("data_range entry holds fewer than 2 values");
        const auto low = static_cast<float>(core::to_float(pair[0]));
        const auto high = static_cast<float>(core::to_float(pair[1]));
        values.scale.push_back(high - low);
        values.offset.push_back(low);
      }
    } else if (range->size() == 2) {
      const double low = core::to_float((*range)[0]);
      const double high = core::to_float((*range)[1]);
      values.scale.assign(n, static_cast<float>(high - low));
      values.offset.assign(n, static_cast<float>(low));
    }
  }
  const Json* use_log = core::record::find(meta, "use_log");
  values.use_log = use_log != nullptr && core::truth(*use_log);
  return values;
}

void decode_native_points(RuntimeEval& model, const NativeGridGeometry& geometry,
                          std::span<const std::int64_t> rows,
                          std::span<const std::int64_t> cols, std::span<const float> t,
                          std::span<float> out) {
  const std::size_t n = rows.size();
  const auto bands = static_cast<std::size_t>(geometry.bands);
  if (cols.size() != n || t.size() != n || out.size() != n * bands) {
    throw core::ValueError("point decode: rows, cols, times and output disagree in length");
  }
  const bool block_mode = geometry.block_h != 1 || geometry.block_w != 1;
  const std::int64_t blocks_h = (geometry.height + geometry.block_h - 1) / geometry.block_h;
  const std::int64_t blocks_w = (geometry.width + geometry.block_w - 1) / geometry.block_w;
  const auto block_values = static_cast<std::size_t>(geometry.block_h * geometry.block_w) * bands;
  if (model.out_dim() != static_cast<std::int64_t>(block_mode ? block_values : bands)) {
    throw core::ValueError("the chunk's network gives " + std::to_string(model.out_dim()) +
                           " values per query, its grid needs " +
                           std::to_string(block_mode ? block_values : bands));
  }

  std::vector<float> coords;
  std::vector<std::size_t> slot;  // block mode: offset of the pixel's values in its row
  for (std::size_t begin = 0; begin < n; begin += kGridDecodeBatch) {
    const std::size_t count = std::min(kGridDecodeBatch, n - begin);
    coords.resize(3 * count);
    slot.assign(count, 0);
    for (std::size_t k = 0; k < count; ++k) {
      const std::int64_t r = rows[begin + k];
      const std::int64_t c = cols[begin + k];
      if (block_mode) {
        const std::int64_t brow = floor_div(r, geometry.block_h);
        const std::int64_t bcol = floor_div(c, geometry.block_w);
        const std::int64_t sub_r = r - brow * geometry.block_h;
        const std::int64_t sub_c = c - bcol * geometry.block_w;
        coords[3 * k] = centre(bcol, blocks_w);
        coords[3 * k + 1] = centre(brow, blocks_h);
        slot[k] = static_cast<std::size_t>(sub_r * geometry.block_w + sub_c) * bands;
      } else {
        coords[3 * k] = centre(c, geometry.width);
        coords[3 * k + 1] = centre(r, geometry.height);
      }
      coords[3 * k + 2] = t[begin + k];
    }
    const std::vector<float> raw = model.forward(std::span<const float>(coords));
    const std::size_t row_len = block_mode ? block_values : bands;
    if (raw.size() != count * row_len) {
      throw core::ValueError("the chunk's network returned " + std::to_string(raw.size()) +
                             " values for " + std::to_string(count) + " queries");
    }
    for (std::size_t k = 0; k < count; ++k) {
      const float* src = raw.data() + k * row_len + slot[k];
      float* dst = out.data() + (begin + k) * bands;
      for (std::size_t b = 0; b < bands; ++b) {
        float v = src[b];
        if (!geometry.scale.empty()) v = v * geometry.scale[b] + geometry.offset[b];
        if (geometry.use_log) v = std::expm1(v);
        dst[b] = v;
      }
    }
  }
}

core::HostArray decode_native_grid(RuntimeEval& model, const NativeGridGeometry& geometry,
                                   std::span<const std::int64_t> rows,
                                   std::span<const std::int64_t> cols, double t_val) {
  const std::size_t n_y = rows.size();
  const std::size_t n_x = cols.size();
  const auto bands = static_cast<std::size_t>(geometry.bands);
  core::HostArray out = core::HostArray::uninitialized(core::DType::f32, {n_y, n_x, bands});
  if (n_y == 0 || n_x == 0) return out;
  std::span<float> values = out.span<float>();
  // Whole grid rows per call, at least one even when a row is longer than
  // the batch (decode_native_points splits it further).
  const std::size_t rows_per_block = std::max<std::size_t>(1, kGridDecodeBatch / n_x);
  const auto t = static_cast<float>(t_val);
  std::vector<std::int64_t> block_rows;
  std::vector<std::int64_t> block_cols;
  std::vector<float> block_t;
  for (std::size_t first = 0; first < n_y; first += rows_per_block) {
    const std::size_t count = std::min(rows_per_block, n_y - first);
    block_rows.resize(count * n_x);
    block_cols.resize(count * n_x);
    block_t.assign(count * n_x, t);
    for (std::size_t i = 0; i < count; ++i) {
      std::fill_n(block_rows.begin() + static_cast<std::ptrdiff_t>(i * n_x), n_x,
                  rows[first + i]);
      std::copy(cols.begin(), cols.end(), block_cols.begin() + static_cast<std::ptrdiff_t>(i * n_x));
    }
    decode_native_points(model, geometry, block_rows, block_cols, block_t,
                         values.subspan(first * n_x * bands, count * n_x * bands));
  }
  return out;
}

}  // namespace zorvkit::reader
