#include "zorvkit/reader/grid_decode.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>
#include <unordered_map>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/native/parallel.hpp"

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

// A run of consecutive indices: at output position `pos`, indices
// first .. first + len - 1.
struct IndexRun {
  std::size_t pos = 0;
  std::int64_t first = 0;
  std::size_t len = 0;
};

std::vector<IndexRun> index_runs(std::span<const std::int64_t> indices) {
  std::vector<IndexRun> runs;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (!runs.empty() && indices[i] == runs.back().first + static_cast<std::int64_t>(runs.back().len)) {
      ++runs.back().len;
    } else {
      runs.push_back({i, indices[i], 1});
    }
  }
  return runs;
}

bool all_within(std::span<const std::int64_t> indices, std::int64_t count) {
  return std::all_of(indices.begin(), indices.end(),
                     [count](std::int64_t i) { return i >= 0 && i < count; });
}

// Columns per window call below which a grid goes through point queries
// instead (decimated renders): a window call's set-up would outweigh it.
constexpr std::size_t kMinWindowRun = 8;

// Raw network outputs (row_len values per point) of the lattice points
// rows x cols, point (r, c) at x = (c + 0.5) / count_w, y = (r + 0.5) /
// count_h, time t_val, row-major into `raw`. Runs of consecutive columns
// and rows inside the lattice go through forward_window, one rectangle per
// call; anything else through forward with centre(). The runtime's window
// computes (c + 0.5f) / count_w in float, which rounds the same quotient
// once where centre() rounds it twice; the two agree for any lattice below
// 2^28 points a side (the quotient of two such integers cannot fall within
// a double's rounding of a float tie without being one), and a point's
// output does not depend on its batch, so both paths give the same bits.
void evaluate_lattice(RuntimeEval& model, std::span<const std::int64_t> rows,
                      std::span<const std::int64_t> cols, std::int64_t count_h,
                      std::int64_t count_w, double t_val, std::size_t row_len,
                      std::span<float> raw) {
  const std::size_t n_y = rows.size();
  const std::size_t n_x = cols.size();
  const std::vector<IndexRun> col_runs = index_runs(cols);
  const bool windows = all_within(rows, count_h) && all_within(cols, count_w) &&
                       col_runs.size() * kMinWindowRun <= n_x;
  if (!windows) {
    const auto t = static_cast<float>(t_val);
    std::vector<float> coords;
    const std::size_t n = n_y * n_x;
    for (std::size_t begin = 0; begin < n; begin += kGridDecodeBatch) {
      const std::size_t count = std::min(kGridDecodeBatch, n - begin);
      coords.resize(3 * count);
      for (std::size_t k = 0; k < count; ++k) {
        coords[3 * k] = centre(cols[(begin + k) % n_x], count_w);
        coords[3 * k + 1] = centre(rows[(begin + k) / n_x], count_h);
        coords[3 * k + 2] = t;
      }
      const std::vector<float> out = model.forward(std::span<const float>(coords));
      if (out.size() != count * row_len) {
        throw core::ValueError("the chunk's network returned " + std::to_string(out.size()) +
                               " values for " + std::to_string(count) + " queries");
      }
      std::copy(out.begin(), out.end(), raw.begin() + static_cast<std::ptrdiff_t>(begin * row_len));
    }
    return;
  }
  for (const IndexRun& row_run : index_runs(rows)) {
    for (const IndexRun& col_run : col_runs) {
      const std::size_t per_call = std::max<std::size_t>(1, kGridDecodeBatch / col_run.len);
      for (std::size_t i = 0; i < row_run.len; i += per_call) {
        const std::size_t count = std::min(per_call, row_run.len - i);
        const auto n = static_cast<std::int64_t>(count * col_run.len);
        const std::vector<float> out = model.forward_window(
            col_run.first, row_run.first + static_cast<std::int64_t>(i),
            static_cast<double>(count_w), static_cast<double>(count_h),
            static_cast<std::int64_t>(col_run.len), n, t_val);
        if (out.size() != static_cast<std::size_t>(n) * row_len) {
          throw core::ValueError("the chunk's network returned " + std::to_string(out.size()) +
                                 " values for " + std::to_string(n) + " queries");
        }
        for (std::size_t k = 0; k < count; ++k) {
          std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(k * col_run.len * row_len),
                      col_run.len * row_len,
                      raw.begin() + static_cast<std::ptrdiff_t>(
                                        ((row_run.pos + i + k) * n_x + col_run.pos) * row_len));
        }
      }
    }
  }
}

// Points per work item of the parallel denormalisation.
constexpr std::size_t kDenormaliseItem = 16384;

// The chunk's data range and log mapping applied to one point's values.
void denormalise(const NativeGridGeometry& geometry, const float* src, float* dst) {
  const auto bands = static_cast<std::size_t>(geometry.bands);
  for (std::size_t b = 0; b < bands; ++b) dst[b] = geometry.physical(b, src[b]);
}

// ValueError unless the network answers a query with what the grid needs:
// bands values, or a whole block's.
void check_out_dim(const RuntimeEval& model, const NativeGridGeometry& geometry) {
  const bool block_mode = geometry.block_h != 1 || geometry.block_w != 1;
  const auto needed = static_cast<std::size_t>(geometry.block_h * geometry.block_w * geometry.bands);
  if (model.out_dim() != static_cast<std::int64_t>(block_mode ? needed : static_cast<std::size_t>(geometry.bands))) {
    throw core::ValueError("the chunk's network gives " + std::to_string(model.out_dim()) +
                           " values per query, its grid needs " +
                           std::to_string(block_mode ? needed : static_cast<std::size_t>(geometry.bands)));
  }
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

void decode_native_points(RuntimeEval& model, const NativeGridGeometry& geometry,
                          std::span<const std::int64_t> rows,
                          std::span<const std::int64_t> cols, std::span<const float> t,
                          std::span<float> out) {
  const std::size_t n = rows.size();
  const auto bands = static_cast<std::size_t>(geometry.bands);
  if (cols.size() != n || t.size() != n || out.size() != n * bands) {
    throw core::ValueError("point decode: rows, cols, times and output disagree in length");
  }
  check_out_dim(model, geometry);
  const bool block_mode = geometry.block_h != 1 || geometry.block_w != 1;
  const std::int64_t blocks_h = (geometry.height + geometry.block_h - 1) / geometry.block_h;
  const std::int64_t blocks_w = (geometry.width + geometry.block_w - 1) / geometry.block_w;
  const auto block_values = static_cast<std::size_t>(geometry.block_h * geometry.block_w) * bands;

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
      denormalise(geometry, raw.data() + k * row_len + slot[k], out.data() + (begin + k) * bands);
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
  check_out_dim(model, geometry);
  std::span<float> values = out.span<float>();
  // Whole grid rows per step, at least one even when a row is longer than
  // the batch (evaluate_lattice splits it further).
  const std::size_t rows_per_block = std::max<std::size_t>(1, kGridDecodeBatch / n_x);
  std::vector<float> raw;

  if (geometry.block_h == 1 && geometry.block_w == 1) {
    for (std::size_t first = 0; first < n_y; first += rows_per_block) {
      const std::size_t count = std::min(rows_per_block, n_y - first);
      raw.resize(count * n_x * bands);
      evaluate_lattice(model, rows.subspan(first, count), cols, geometry.height, geometry.width,
                       t_val, bands, raw);
      // Each point is mapped alone, so the fixed-size items run on the
      // native worker threads without changing a bit.
      const std::size_t points = count * n_x;
      const std::size_t items = (points + kDenormaliseItem - 1) / kDenormaliseItem;
      native::parallel_for(items, native::default_thread_count(), [&](std::size_t item) {
        const std::size_t end = std::min(points, (item + 1) * kDenormaliseItem);
        for (std::size_t p = item * kDenormaliseItem; p < end; ++p) {
          denormalise(geometry, raw.data() + p * bands, values.data() + (first * n_x + p) * bands);
        }
      });
    }
    return out;
  }

  // Block models: each distinct block of the requested pixels is queried
  // once (its answer holds every pixel of the block), then each pixel takes
  // its slot of its block's values.
  const std::int64_t bh = geometry.block_h;
  const std::int64_t bw = geometry.block_w;
  const std::int64_t blocks_h = (geometry.height + bh - 1) / bh;
  const std::int64_t blocks_w = (geometry.width + bw - 1) / bw;
  const auto block_values = static_cast<std::size_t>(bh * bw) * bands;
  // Distinct block rows or columns of `indices`, in first-seen order, and
  // each index's place among them.
  const auto distinct_blocks = [](std::span<const std::int64_t> indices, std::int64_t block,
                                  std::vector<std::int64_t>& distinct,
                                  std::vector<std::size_t>& place) {
    distinct.clear();
    place.resize(indices.size());
    std::unordered_map<std::int64_t, std::size_t> seen;
    for (std::size_t i = 0; i < indices.size(); ++i) {
      const auto [it, added] = seen.emplace(floor_div(indices[i], block), distinct.size());
      if (added) distinct.push_back(it->first);
      place[i] = it->second;
    }
  };
  std::vector<std::int64_t> block_cols;
  std::vector<std::size_t> col_place;
  distinct_blocks(cols, bw, block_cols, col_place);
  std::vector<std::int64_t> block_rows;
  std::vector<std::size_t> row_place;
  for (std::size_t first = 0; first < n_y; first += rows_per_block) {
    const std::size_t count = std::min(rows_per_block, n_y - first);
    const auto row_span = rows.subspan(first, count);
    distinct_blocks(row_span, bh, block_rows, row_place);
    raw.resize(block_rows.size() * block_cols.size() * block_values);
    evaluate_lattice(model, block_rows, block_cols, blocks_h, blocks_w, t_val, block_values, raw);
    for (std::size_t k = 0; k < count; ++k) {
      const std::int64_t sub_r = row_span[k] - floor_div(row_span[k], bh) * bh;
      for (std::size_t l = 0; l < n_x; ++l) {
        const std::int64_t sub_c = cols[l] - floor_div(cols[l], bw) * bw;
        const float* src = raw.data() +
                           (row_place[k] * block_cols.size() + col_place[l]) * block_values +
                           static_cast<std::size_t>(sub_r * bw + sub_c) * bands;
        denormalise(geometry, src, values.data() + ((first + k) * n_x + l) * bands);
      }
    }
  }
  return out;
}

}  // namespace zorvkit::reader
