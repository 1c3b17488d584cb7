/*
 * Decodes pixel values of one chunk by running its neural field network through libtorch. A decode
 * takes either a grid of rows x cols at one time or a list of points with their own times, and
 * both end in the same flat-point routine. That routine turns chunk-local indices into the
 * network's spatial inputs, appends the time, runs the network in batches and undoes the value
 * scaling. The results are then copied into host memory. The grid decoder is reached from the
 * dataset only after it has been registered there, and the network itself is taken from the chunk
 * reader on every decode.
 */
#include "zorvkit/viewer/tile_mosaic_tcnn.hpp"

#include <torch/torch.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/dataset/dataset_internal.hpp"
#include "zorvkit/reader/grid_decode.hpp"

namespace zorvkit::viewer {
namespace {

using core::Json;

double number_at(const Json& params, const char* key) {
  return core::to_float(core::record::require_key(params, key));
}

// Item i of "transform" as a double; IndexError past its end.
double transform_item(const Json& transform, std::size_t i) {
  core::record::require_array(transform, "transform");
  // All six items are demanded even though the callers read only 0, 2, 4 and 5, so an index up to
  // 5 is in range after this check; further items are ignored.
  if (transform.size() < 6) {
    throw core::IndexError("transform holds " + std::to_string(transform.size()) +
                           " items, not (a, b, c, d, e, f)");
  }
  return core::to_float(transform[i]);
}

// Borrows the network from the reader without taking ownership. The cast separates two failures:
// no model at all is a RuntimeError, a model of another kind a TypeError.
TensorFieldModel& field_model(reader::ChunkReader& cr) {
  reader::TensorModel* model = cr.tensor_model();
  if (model == nullptr) throw core::RuntimeError("no chunk is loaded");
  auto* field = dynamic_cast<TensorFieldModel*>(model);
  if (field == nullptr) {
    throw core::TypeError("the chunk's tensor model is not a field network of the tensor path");
  }
  return *field;
}

// A host vector as a 64-bit integer tensor on `device` (a copy).
torch::Tensor index_tensor(std::span<const std::int64_t> values, const torch::Device& device) {
  // Built in host memory first because memcpy cannot write to a GPU tensor; the move to `device`
  // comes last.
  torch::Tensor out = torch::empty({static_cast<std::int64_t>(values.size())}, torch::kInt64);
  if (!values.empty()) std::memcpy(out.data_ptr<std::int64_t>(), values.data(), values.size_bytes());
  return out.to(device);
}

}  // namespace

// Returns one row per point: two columns (x, then y) for norm_mode 2 and 3, three columns on the
// unit sphere for other modes. Rows and cols must have the same length, since they are combined
// element by element.
torch::Tensor spatial_coords(const reader::ChunkReader& cr, const torch::Tensor& rows,
                             const torch::Tensor& cols) {
  const Json& meta = cr.dataset_meta();
  const torch::Device device(cr.device());
  const torch::Tensor r = rows.to(device, torch::kFloat32);
  const torch::Tensor c = cols.to(device, torch::kFloat32);
  const Json* mode_value = core::record::find(meta, "norm_mode");
  // A chunk without "norm_mode" is treated as mode 2, which then needs both a transform and the
  // planar parameters.
  const std::int64_t mode = mode_value == nullptr ? 2 : core::to_int(*mode_value);

  if (mode == 3) {
    const auto [height, width] = reader::chunk_grid_size(meta);
    // The half step samples pixel centres: with width 4, columns 0 to 3 give 0.125, 0.375, 0.625
    // and 0.875. This mode returns before the transform is looked up, so it works without one.
    const torch::Tensor x = ((c + 0.5) / width).clamp(0.0, 1.0);
    const torch::Tensor y = ((r + 0.5) / height).clamp(0.0, 1.0);
    return torch::stack({x, y}, -1);
  }

  const Json* transform = core::record::find_set(meta, "transform");
  if (transform == nullptr) {
    throw core::RuntimeError("GeoTransform is required for tcnn norm_mode 0, 1, or 2");
  }
  // x = a * col + b * row + c, y = d * col + e * row + f; the rotation
  // terms b and d are not used.
  const double a = transform_item(*transform, 0);
  const double c0 = transform_item(*transform, 2);
  const double e = transform_item(*transform, 4);
  const double f = transform_item(*transform, 5);

  if (mode == 2) {
    const Json* params = core::record::find_set(meta, "local_planar_params");
    if (params == nullptr) {
      throw core::RuntimeError("local_planar_params are required for norm_mode=2");
    }
    // In double precision up to the normalised value, as the training
    // coordinates were made: in single precision a map coordinate far from
    // its origin (one step is 4e-6 at latitude 50, 0.03 at 500,000 m) loses
    // a visible share of a small chunk's span.
    const torch::Tensor rd = rows.to(device, torch::kFloat64);
    const torch::Tensor cd = cols.to(device, torch::kFloat64);
    // With a = 0.01, c0 = 10, lon_min = 10 and lon_span = 1, column 49 gives (49.5 * 0.01 + 10 -
    // 10) / 1 = 0.495. Points outside the span are clamped to its edge below.
    const torch::Tensor x =
        ((cd + 0.5) * a + c0 - number_at(*params, "lon_min")) / number_at(*params, "lon_span");
    const torch::Tensor y =
        ((rd + 0.5) * e + f - number_at(*params, "lat_min")) / number_at(*params, "lat_span");
    return torch::stack({x.clamp(0.0, 1.0), y.clamp(0.0, 1.0)}, -1).to(torch::kFloat32);
  }

  const torch::Tensor longitude = (c + 0.5) * a + c0;
  const torch::Tensor latitude = (r + 0.5) * e + f;

  // The unit sphere: x towards (0°, 0°), y towards (90°E, 0°), z north.
  const torch::Tensor lon_rad = torch::deg2rad(longitude);
  const torch::Tensor lat_rad = torch::deg2rad(latitude);
  const torch::Tensor cos_latitude = torch::cos(lat_rad);
  const torch::Tensor raw_x = cos_latitude * torch::cos(lon_rad);
  const torch::Tensor raw_y = cos_latitude * torch::sin(lon_rad);
  const torch::Tensor raw_z = torch::sin(lat_rad);
  const Json* params = core::record::find_set(meta, "local_xyz_params");
  // Mode 1 without its parameters does not fail; it falls through to the mapping of the whole
  // sphere, as does any mode other than 1, 2 and 3.
  if (mode == 1 && params != nullptr) {
    const torch::Tensor x = (raw_x - number_at(*params, "x_min")) / number_at(*params, "x_span");
    const torch::Tensor y = (raw_y - number_at(*params, "y_min")) / number_at(*params, "y_span");
    const torch::Tensor z = (raw_z - number_at(*params, "z_min")) / number_at(*params, "z_span");
    return torch::stack({x.clamp(0.0, 1.0), y.clamp(0.0, 1.0), z.clamp(0.0, 1.0)}, -1);
  }
  // Every component lies in [-1, 1], so these lie in [0, 1] unclamped.
  return torch::stack({(raw_x + 1.0) * 0.5, (raw_y + 1.0) * 0.5, (raw_z + 1.0) * 0.5}, -1);
}

namespace {

// Physical values (n, bands) float32 on the network's device of the points
// (flat_rows[k], flat_cols[k]) at the time values `times` (n, 1).
torch::Tensor decode_flat_points(reader::ChunkReader& cr, const torch::Tensor& flat_rows,
                                 const torch::Tensor& flat_cols, const torch::Tensor& times,
                                 std::int64_t bands, std::int64_t bh, std::int64_t bw) {
  const Json& meta = cr.dataset_meta();
  // With blocks larger than one pixel, a single network query yields a whole block of bh x bw
  // pixels, so the query position is the block's and the wanted pixel is picked out afterwards.
  const bool block_mode = bh != 1 || bw != 1;
  const torch::Device device(cr.device());

  torch::Tensor spatial;
  torch::Tensor sub_rows;
  torch::Tensor sub_cols;
  if (block_mode) {
    const auto [height, width] = reader::chunk_grid_size(meta);
    // Partial blocks at the bottom and right edges count as whole ones.
    const std::int64_t block_height = (height + bh - 1) / bh;
    const std::int64_t block_width = (width + bw - 1) / bw;
    // Splits each index into block and position inside it: row 13 with bh 4 is block 3, sub-row 1.
    // Sub-indices stay in [0, bh) because the division rounds down.
    const torch::Tensor block_rows = torch::div(flat_rows, bh, "floor");
    const torch::Tensor block_cols = torch::div(flat_cols, bw, "floor");
    sub_rows = flat_rows - block_rows * bh;
    sub_cols = flat_cols - block_cols * bw;
    const Json* norm_mode = core::record::find(meta, "norm_mode");
    if (norm_mode != nullptr && norm_mode->is_number() && norm_mode->get<double>() == 3.0) {
      // Mode 3 is worked out here because spatial_coords divides by the grid size in pixels,
      // whereas block indices have to be divided by the number of blocks.
      const torch::Tensor x =
          ((block_cols.to(torch::kFloat32) + 0.5) / block_width).clamp(0.0, 1.0);
      const torch::Tensor y =
          ((block_rows.to(torch::kFloat32) + 0.5) / block_height).clamp(0.0, 1.0);
      spatial = torch::stack({x, y}, -1);
    } else {
      spatial = spatial_coords(cr, block_rows, block_cols);
    }
  } else {
    spatial = spatial_coords(cr, flat_rows, flat_cols);
  }

  const std::int64_t n = spatial.size(0);
  const std::int64_t output_dim = block_mode ? bh * bw * bands : bands;
  // Left uninitialised because the batches below cover rows 0 to n without gaps, and a batch of
  // the wrong shape throws before it is copied.
  torch::Tensor raw =
      torch::empty({n, output_dim}, torch::TensorOptions().dtype(torch::kFloat32).device(device));

  TensorFieldModel& model = field_model(cr);
  model.eval();
  {
    // Without this guard autograd would record every forward pass and hold on to its intermediate
    // tensors.
    torch::NoGradGuard no_grad;
    // Batching bounds the memory of one forward pass. The last batch may be shorter, and with n =
    // 0 the network is not run at all.
    for (std::int64_t start = 0; start < n; start += kTensorDecodeBatch) {
      const std::int64_t end = std::min(start + kTensorDecodeBatch, n);
      // The time is the last input column, after the spatial ones; row k of `times` belongs to
      // point k.
      const torch::Tensor input =
          torch::cat({spatial.slice(0, start, end), times.slice(0, start, end)}, -1);
      const torch::Tensor out = model.forward(input).output;
      // An output of another shape would broadcast into the rows silently.
      if (out.dim() != 2 || out.size(0) != end - start || out.size(1) != output_dim) {
        core::HostArray::Shape got;
        for (const std::int64_t extent : out.sizes()) got.push_back(static_cast<std::size_t>(extent));
        throw core::ValueError("the chunk's network returned " + core::shape_text(got) + " for " +
                               std::to_string(end - start) + " queries of " +
                               std::to_string(output_dim) + " values");
      }
      raw.slice(0, start, end).copy_(out);
    }
  }

  if (block_mode) {
    // The three index tensors are matched element by element, so point k takes raw[k, sub_rows[k],
    // sub_cols[k]] with all its bands, and the result is (n, bands) again.
    const torch::Tensor indices =
        torch::arange(n, torch::TensorOptions().dtype(torch::kInt64).device(device));
    raw = raw.view({n, bh, bw, bands}).index({indices, sub_rows, sub_cols});
  }
  const reader::ValueScale scale = reader::ValueScale::from_dataset_meta(meta, bands);
  if (!scale.scale.empty()) {
    const auto options = torch::TensorOptions().dtype(torch::kFloat32).device(device);
    // Scale and offset broadcast along the band axis. This has to precede expm1, because the
    // scaling applies to the logarithmic values; expm1 then inverts log1p.
    raw = raw * torch::tensor(scale.scale, options) + torch::tensor(scale.offset, options);
  }
  if (scale.use_log) raw = torch::expm1(raw);
  return raw;
}

std::int64_t band_count(const reader::ChunkReader& cr) {
  const std::int64_t bands = core::to_int(core::record::require_key(cr.dataset_meta(), "n_bands"));
  // Rejected here, before the count is used for tensor and array extents.
  if (bands < 1) throw core::ValueError("n_bands must be >= 1");
  return bands;
}

// The number of bytes comes from `out`, so `values` must be float32 and hold at least that many
// elements. contiguous() guarantees that memcpy reads them in row-major order.
void copy_to_host(const torch::Tensor& values, std::span<float> out) {
  const torch::Tensor host = values.to(torch::kCPU).contiguous();
  if (!out.empty()) std::memcpy(out.data(), host.data_ptr<float>(), out.size_bytes());
}

}  // namespace

core::HostArray decode_grid_tcnn(reader::ChunkReader& cr, std::span<const std::int64_t> local_rows,
                                 std::span<const std::int64_t> local_cols, double t_val,
                                 std::int64_t bh, std::int64_t bw) {
  const std::int64_t bands = band_count(cr);
  if (bh < 1 || bw < 1) throw core::ValueError("block size must be >= 1");
  const torch::Device device(cr.device());
  const auto n_y = static_cast<std::int64_t>(local_rows.size());
  const auto n_x = static_cast<std::int64_t>(local_cols.size());

  // "ij" makes rows vary slowest: rows {5, 6} and cols {1, 2, 3} flatten to 5,5,5,6,6,6 and
  // 1,2,3,1,2,3. That is already the order of the (n_y, n_x, bands) result, so the copy needs no
  // reordering.
  const std::vector<torch::Tensor> grid =
      torch::meshgrid({index_tensor(local_rows, device), index_tensor(local_cols, device)}, "ij");
  const torch::Tensor flat_rows = grid[0].reshape({-1});
  const torch::Tensor flat_cols = grid[1].reshape({-1});
  const torch::Tensor times =
      torch::full({flat_rows.size(0), 1}, static_cast<float>(t_val),
                  torch::TensorOptions().dtype(torch::kFloat32).device(device));
  const torch::Tensor raw = decode_flat_points(cr, flat_rows, flat_cols, times, bands, bh, bw);

  core::HostArray result = core::HostArray::uninitialized(
      core::DType::f32,
      {static_cast<std::size_t>(n_y), static_cast<std::size_t>(n_x), static_cast<std::size_t>(bands)});
  copy_to_host(raw, result.span<float>());
  return result;
}

// Unlike the grid decode, each point has its own time and the block size is read from the chunk.
// `out` is filled point by point with the bands adjacent, so 4 points of 3 bands need exactly 12
// floats.
void decode_points_tcnn(reader::ChunkReader& cr, std::span<const std::int64_t> rows,
                        std::span<const std::int64_t> cols, std::span<const float> t,
                        std::span<float> out) {
  const std::int64_t bands = band_count(cr);
  if (rows.size() != cols.size() || rows.size() != t.size() ||
      out.size() != rows.size() * static_cast<std::size_t>(bands)) {
    throw core::ValueError("point rows, columns, times and outputs differ in length");
  }
  const auto [bh, bw] = dataset::detail::block_size_of(cr);
  if (bh < 1 || bw < 1) throw core::ValueError("block size must be >= 1");
  const torch::Device device(cr.device());
  torch::Tensor times = torch::empty({static_cast<std::int64_t>(t.size()), 1}, torch::kFloat32);
  if (!t.empty()) std::memcpy(times.data_ptr<float>(), t.data(), t.size_bytes());
  const torch::Tensor raw = decode_flat_points(cr, index_tensor(rows, device),
                                               index_tensor(cols, device), times.to(device), bands,
                                               bh, bw);
  copy_to_host(raw, out);
}

// The network that runs is the one held by `cr`, not necessarily this object, so callers should
// pass the reader that owns this model.
void TensorFieldModel::decode_points(reader::ChunkReader& cr, std::span<const std::int64_t> rows,
                                     std::span<const std::int64_t> cols, std::span<const float> t,
                                     std::span<float> out) {
  decode_points_tcnn(cr, rows, cols, t, out);
}

// Has to run before the dataset can decode grids on the tensor path. It hands over a plain
// function pointer, so there is no state to keep alive.
void register_tensor_path() { dataset::set_tensor_grid_decoder(&decode_grid_tcnn); }

}  // namespace zorvkit::viewer
