// Training data preparation of the CUDA backend's compressor: the value
// rows and validity mask of the loaded cube, per-channel normalisation, the
// block hand-off, the time table and the spatial coordinate cache.
#include <cmath>
#include <numbers>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/artifacts_internal.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_internal.hpp"
#include "zorvkit/encoder/model_head.hpp"
#include "zorvkit/encoder/prepare_internal.hpp"
#include "zorvkit/reader/value_scale.hpp"

namespace zorvkit::fused_backend {
namespace {

const char* py_bool(bool v) { return v ? "True" : "False"; }

// Serves the two paths whose ranges are given before the data is looked at. The loaded-cube path
// prints its own lines inside the band loop, as each range is found.
void print_band_lines(std::ostream& os, const std::vector<std::array<double, 2>>& ranges,
                      const char* suffix) {
  for (std::size_t c = 0; c < ranges.size(); ++c) {
    os << "    Band " << c << ": Range [" << core::format_fixed(ranges[c][0], 4) << ", "
       << core::format_fixed(ranges[c][1], 4) << "]" << suffix << '\n';
  }
}

// One [low, high] pair per band, in band order. The numbers go in unrounded, unlike the four
// decimals that the log lines show.
core::Json ranges_json(const std::vector<std::array<double, 2>>& ranges) {
  core::Json out = core::Json::array();
  for (const auto& r : ranges) out.push_back(core::Json::array({r[0], r[1]}));
  return out;
}

// `[a, b]`: the tensor library's shapes, printed as lists.
std::string shape_text(const torch::Tensor& t) {
  std::string s = "[";
  for (std::int64_t i = 0; i < t.dim(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(t.size(i));
  }
  return s + "]";
}

// The four numbers of the geotransform the spherical and planar modes read
// (a, c, e, f); b and d are ignored.
struct PlaneTransform {
  // Pixel centres follow as x = (column + 0.5) * a + c and y = (row + 0.5) * e + f, so a and e are
  // the cell steps and c and f the outer corner.
  double a, c, e, f;
};

// Fails with a TypeError when the matrix is unset, null or not a list, and with an IndexError when
// it has fewer than six entries. Entries past the sixth are ignored.
PlaneTransform plane_transform(const std::optional<core::Json>& trans_matrix) {
  if (!trans_matrix || trans_matrix->is_null()) {
    throw core::TypeError("trans_matrix is not set: norm_mode 0, 1 and 2 need the geotransform");
  }
  const core::Json& t = *trans_matrix;
  if (!t.is_array()) {
    throw core::TypeError(std::string("trans_matrix must be a list of six numbers, not ") +
                          core::kind_name(t));
  }
  if (t.size() < 6) {
    throw core::IndexError("trans_matrix holds " + std::to_string(t.size()) +
                           " entries, six are needed");
  }
  // Positions 0, 2, 4 and 5 of a list ordered (a, b, c, d, e, f).
  return {core::to_float(t[0]), core::to_float(t[2]), core::to_float(t[4]), core::to_float(t[5])};
}

// (x, y) cache from two axes: cell (i, j) takes x_j and y_i.
torch::Tensor grid_cache(const torch::Tensor& x_1d, const torch::Tensor& y_1d) {
  // Rows come out row-major: cell (i, j) lands in row i * W + j, so with W = 3 cell (1, 0) is row
  // 3. The spherical branch below builds its grid in the same order, and both must agree with the
  // order of pixels within a frame.
  const std::int64_t H = y_1d.size(0), W = x_1d.size(0);
  const auto gx = x_1d.unsqueeze(0).expand({H, W}).reshape({-1});
  const auto gy = y_1d.unsqueeze(1).expand({H, W}).reshape({-1});
  return torch::stack({gx, gy}, 1).to(torch::kFloat).contiguous();
}

}  // namespace

// Checks the arguments, brings the values to their normalised form by one of three paths, then
// runs the shared tail: block hand-off, recorded layout, time table and coordinate cache. The tail
// needs t_norms, height and width in meta_info, and norm_mode 0, 1 and 2 also need trans_matrix.
// What is recorded in meta_info along the way describes how the values and coordinates were
// scaled.
void ZORVCompressor::prepare_training_data_optimized(const core::Json& use_log_arg,
                                                     const core::Json& norm_mode_arg,
                                                     const core::Json& force_zero_arg,
                                                     const core::Json& block_size_arg) {
  std::ostream& os = out();
  // Recorded as passed, not as the int derived below.
  meta_info["norm_mode"] = norm_mode_arg;
  // Equal in value to 0, 1, 2 or 3 (3.0 is 3); booleans and texts are not.
  const double mode_value = norm_mode_arg.is_number() ? core::to_float(norm_mode_arg) : -1.0;
  // The -1.0 given to non-numbers fails here, as do fractions such as 2.5 and NaN, which is
  // unequal to everything. The cast to int that follows is therefore exact.
  if (mode_value != 0.0 && mode_value != 1.0 && mode_value != 2.0 && mode_value != 3.0) {
    throw core::ValueError("norm_mode must be 0, 1, 2 or 3");
  }
  const int norm_mode = static_cast<int>(mode_value);
  const auto [bh, bw] = encoder::block_pair(block_size_arg);
  encoder::detail::checked_block(bh, bw);
  const bool blocks = bh != 1 || bw != 1;
  const bool use_log = core::truth(use_log_arg);
  const bool force_zero = core::truth(force_zero_arg);

  if (blocks && streaming_source) {
    throw core::NotImplementedError(
        "block prediction (block_size != (1,1)) is not yet supported in streaming mode.");
  }

  // Three sources of values: a streaming source, which leaves no rows in memory; a volume that was
  // already normalised, whose rows stay untouched here; and a loaded cube, which is masked,
  // optionally logged and scaled in place.
  if (streaming_source) {
    if (use_log) throw core::NotImplementedError("use_log is not yet supported in streaming mode.");
    // Drops rows left from earlier preparation. The undefined tensor is also what makes the block
    // step further down pass over streaming data.
    cpu_values = torch::Tensor();
    cpu_mask = torch::Tensor();
    meta_info["use_log"] = false;
    const auto range = streaming_source->valid_range();
    if (!range) {
      throw core::ValueError(
          "Streaming mode requires input_valid_range to be specified in the config (it serves as "
          "the normalisation range when the full volume is not available).");
    }
    // The one pair is repeated for each band: three bands with a range of (0, 1) give three pairs
    // [0, 1].
    const std::vector<std::array<double, 2>> ranges(
        static_cast<std::size_t>(streaming_source->n_bands()), {range->first, range->second});
    // Runs before the ranges are stored, so if the check throws, channel_ranges and data_range
    // keep what they held.
    encoder::detail::check_band_widths(ranges, meta_info,
                                       "input_valid_range (" + core::float_repr(range->first) + ", " +
                                           core::float_repr(range->second) +
                                           "), over which every band is normalised");
    channel_ranges = ranges;
    meta_info["data_range"] = ranges_json(*channel_ranges);
    print_band_lines(os, *channel_ranges, " (from input_valid_range)");
  } else if (volume_prenormalized) {
    if (use_log) throw core::NotImplementedError("use_log is not yet supported in zarr in-memory mode.");
    os << "[Optimized] Step 1+2 skipped (pre-normalised zarr volume).\n";
    // With no ranges set the list is empty and no band lines are printed.
    const std::vector<std::array<double, 2>> ranges =
        channel_ranges.value_or(std::vector<std::array<double, 2>>{});
    print_band_lines(os, ranges, " (from input_valid_range)");
    encoder::detail::check_band_widths(ranges, meta_info, "input_valid_range, over which every band is normalised");
  } else {
    // ---- Step 1: the volume's storage becomes the value rows.
    os << "[Optimized] Step 1: Converting to Tensor (Force Zero Training: " << py_bool(force_zero)
       << ")...\n";
    // Both members are reset further down, so a second call on this path ends here until a cube is
    // loaded again.
    if (!volume || !nodata_mask_vol) {
      throw core::RuntimeError("no cube is loaded: load a dataset before preparing it");
    }
    if (volume->ndim() != 4) {
      throw core::ValueError("volume must have four axes (frames, rows, columns, bands), got " +
                             std::to_string(volume->ndim()));
    }
    const auto N = static_cast<std::int64_t>(volume->dim(0)), H = static_cast<std::int64_t>(volume->dim(1)),
               W = static_cast<std::int64_t>(volume->dim(2)), C = static_cast<std::int64_t>(volume->dim(3));
    // One row per pixel and frame: 6 frames of 8 by 8 pixels make 384 rows, with one column per
    // band.
    const std::int64_t rows = N * H * W;
    if (static_cast<std::int64_t>(nodata_mask_vol->size()) != rows) {
      throw core::IndexError("nodata_mask_vol holds " + std::to_string(nodata_mask_vol->size()) +
                             " flags for " + std::to_string(rows) + " pixels");
    }
    torch::Tensor values = detail::host_tensor_over(*volume, {rows, C});
    // The flags must be boolean to work as a mask: an int64 tensor used as an index would be read
    // as row positions instead.
    const core::HostArray flags = nodata_mask_vol->dtype() == core::DType::boolean
                                      ? *nodata_mask_vol
                                      : nodata_mask_vol->astype(core::DType::boolean);
    torch::Tensor raw_nodata = detail::host_tensor_over(flags, {rows});
    // Must come before log1p and the range scan: a fill value below -1 would turn into NaN under
    // log1p, while 0 stays 0.
    values.index_put_({raw_nodata}, 0);
    cpu_values = values;
    if (force_zero) {
      os << " -> [Option] Enabled: NoData pixels are treated as 0.0 and INCLUDED in training.\n";
      // With every row marked valid, the zeros written above also take part in the range scan and
      // can widen a band's range.
      cpu_mask = torch::ones({rows}, torch::TensorOptions().dtype(torch::kBool));
    } else {
      os << " -> [Option] Disabled: NoData pixels are MASKED OUT (ignored during training).\n";
      // Inverts the flags in place, so from here on raw_nodata no longer marks the nodata rows.
      // The zeroing above has to come first.
      cpu_mask = raw_nodata.logical_not_();
    }
    volume.reset();
    nodata_mask_vol.reset();
    os << " -> host volume released\n";
    os << "[Optimized] Step 2: Normalization (Channel-wise & Chunked)...\n";
    if (use_log) {
      if (cpu_values.scalar_type() == torch::kHalf) {
        // No half log1p on the host: each chunk runs in float32 and is
        // rounded once to half, which is the single rounding of the
        // half-precision operation.
        for (std::int64_t i = 0; i < rows; i += detail::kRangeChunkRows) {
          // narrow gives a view, so copy_ writes the result back into cpu_values. The min shortens
          // the last chunk when rows is not a multiple of the chunk size.
          auto part = cpu_values.narrow(0, i, std::min(detail::kRangeChunkRows, rows - i));
          part.copy_(part.to(torch::kFloat).log1p_());
        }
      } else {
        cpu_values.log1p_();
      }
      meta_info["use_log"] = true;
    } else {
      meta_info["use_log"] = false;
    }

    // ---- Step 2: per-channel ranges and normalisation.
    channel_ranges = std::vector<std::array<double, 2>>{};
    os << " -> Computing Min/Max per channel (C=" << C << ", ChunkSize=" << detail::kRangeChunkRows
       << ")...\n";
    for (std::int64_t c = 0; c < C; ++c) {
      // Measured on the values as they stand now, after log1p if use_log is set, so the recorded
      // range is then in log units.
      const auto range = detail::channel_range(cpu_values, cpu_mask, c);
      os << "    Band " << c << ": Range [" << core::format_fixed(range[0], 4) << ", "
         << core::format_fixed(range[1], 4) << "]\n";
      // Has to precede the division below, since a band holding a single constant value has a
      // width of 0.
      encoder::detail::check_band_width(
          "band " + encoder::detail::band_label(meta_info, static_cast<std::size_t>(c)), range[0], range[1], {},
          use_log);
      channel_ranges->push_back(range);
      // Divided by the width every reader multiplies the recorded range by.
      const reader::ValueScale mapping = reader::ValueScale::from_band_range(range[0], range[1]);
      // select returns a view of the column, so both in-place steps change cpu_values itself. With
      // an offset of 2 and a divisor of 8, a value of 6 becomes (6 - 2) / 8 = 0.5.
      auto column = cpu_values.select(1, c);
      column.sub_(mapping.offset[0]);
      column.div_(mapping.divisor(0));
    }
    meta_info["data_range"] = ranges_json(*channel_ranges);
    // Scaling moved the masked zeros too: with an offset of 2 and a divisor of 8 they became
    // -0.25. This sets them back to 0. Under force_zero they count as data and keep their scaled
    // value.
    if (!force_zero) cpu_values.index_put_({cpu_mask.logical_not()}, 0);
  }

  // ---- Block hand-off, recorded layout and time table (every path).
  if (blocks && cpu_values.defined()) apply_block_reshape({bh, bw});
  meta_info["block_size"] = core::Json::array({bh, bw});
  // A shape already recorded is kept. Otherwise it is frames, height, width and bands, for example
  // [6, 8, 8, 3]; a missing entry counts as 0, or as 1 for the bands.
  if (!meta_info.contains("original_shape")) {
    const core::Json* stamps = core::record::find(meta_info, "timestamps");
    const core::Json* height = core::record::find(meta_info, "height");
    const core::Json* width = core::record::find(meta_info, "width");
    const core::Json* bands = core::record::find(meta_info, "n_bands");
    meta_info["original_shape"] = core::Json::array(
        {stamps != nullptr && stamps->is_array() ? stamps->size() : 0,
         height != nullptr ? *height : core::Json(0), width != nullptr ? *width : core::Json(0),
         bands != nullptr ? *bands : core::Json(1)});
  }
  // The times are narrowed to float32 and the table is placed on the environment's device, whereas
  // the coordinate cache below is built in host memory.
  const core::Json t_norms = core::record::require_key(meta_info, "t_norms");
  std::vector<float> times;
  for (const auto& t : t_norms) times.push_back(static_cast<float>(core::to_float(t)));
  time_lut = torch::tensor(times, torch::TensorOptions().dtype(torch::kFloat).device(env_->device));

  // ---- Step 3: spatial coordinate cache.
  os << "[Optimized] Step 3: Pre-computing Spatial Coordinates Cache (Mode=" << core::to_text(norm_mode_arg)
     << ")...\n";
  // Read after the block step, so a size changed there is the one the cache is built for.
  const std::int64_t H = core::to_int(core::record::require_key(meta_info, "height"));
  const std::int64_t W = core::to_int(core::record::require_key(meta_info, "width"));
  const auto f32 = torch::TensorOptions().dtype(torch::kFloat);
  if (norm_mode == 3) {
    os << " -> [Mode] Pixel Coordinates Normalization (0-1)\n";
    const auto centres = encoder::detail::cell_centres(static_cast<std::size_t>(H),
                                                       static_cast<std::size_t>(W));
    // from_blob only borrows the memory of centres, which is destroyed at the end of this branch.
    // The clone gives the cache storage of its own.
    xyz_cache = torch::from_blob(const_cast<float*>(centres.data()), {H * W, 2}, f32).clone();
    meta_info["pixel_norm_params"] = core::Json{{"H", H}, {"W", W}};
  } else if (norm_mode == 2) {
    const PlaneTransform t = plane_transform(trans_matrix);
    os << " -> [Mode] 2D Plane Normalization\n";
    // Centres of the first and last cells, half a cell inside the edges. With a = 0.5, c = 10 and
    // W = 4 they are 10.25 and 11.75.
    const double lon_start = t.c + 0.5 * t.a, lat_start = t.f + 0.5 * t.e;
    const double lon_end = t.c + (static_cast<double>(W) - 0.5) * t.a;
    const double lat_end = t.f + (static_cast<double>(H) - 0.5) * t.e;
    // The first centre need not be the smallest: with a negative e, latitude falls as the row
    // number grows.
    const double lon_min = std::min(lon_start, lon_end), lon_max = std::max(lon_start, lon_end);
    const double lat_min = std::min(lat_start, lat_end), lat_max = std::max(lat_start, lat_end);
    // The 1e-6 keeps the span above zero when the grid has a single column or row. The recorded
    // spans include it, so coordinates recomputed from them use the same divisor.
    const double lon_span = (lon_max - lon_min) + 1e-6, lat_span = (lat_max - lat_min) + 1e-6;
    meta_info["local_planar_params"] = core::Json{
        {"lon_min", lon_min}, {"lon_span", lon_span}, {"lat_min", lat_min}, {"lat_span", lat_span}};
    // The ends keep the direction of the axis, so with a negative e the y axis below runs from
    // just under 1 down to 0. The clamp catches float rounding past either end.
    const auto x_1d = torch::linspace((lon_start - lon_min) / lon_span, (lon_end - lon_min) / lon_span, W, f32)
                          .clamp_(0.0, 1.0);
    const auto y_1d = torch::linspace((lat_start - lat_min) / lat_span, (lat_end - lat_min) / lat_span, H, f32)
                          .clamp_(0.0, 1.0);
    xyz_cache = grid_cache(x_1d, y_1d);
  } else {
    const PlaneTransform t = plane_transform(trans_matrix);
    os << " -> [Mode] 3D Spherical\n";
    const auto i64 = torch::TensorOptions().dtype(torch::kLong);
    const auto rows = torch::arange(H, i64), cols = torch::arange(W, i64);
    // For H = 2 and W = 3, g_row is 0 0 0 1 1 1 and g_col is 0 1 2 0 1 2, the same row-major order
    // as grid_cache.
    const auto g_row = rows.unsqueeze(1).expand({H, W}).reshape({-1});
    const auto g_col = cols.unsqueeze(0).expand({H, W}).reshape({-1});
    // Multiplying a float32 tensor by a double scalar stays in float32, so the degrees and all
    // that follows from them carry float32 precision.
    const auto lon_deg = (g_col.to(torch::kFloat) + 0.5) * t.a + t.c;
    const auto lat_deg = (g_row.to(torch::kFloat) + 0.5) * t.e + t.f;
    const auto lon_rad = lon_deg * (std::numbers::pi / 180.0);
    const auto lat_rad = lat_deg * (std::numbers::pi / 180.0);
    const auto cos_lat = torch::cos(lat_rad);
    // Points on the unit sphere: longitude 0 and latitude 0 give (1, 0, 0), and longitude 90 on
    // the equator gives (0, 1, 0).
    const auto raw_x = cos_lat * torch::cos(lon_rad);
    const auto raw_y = cos_lat * torch::sin(lon_rad);
    const auto raw_z = torch::sin(lat_rad);
    if (norm_mode == 0) {
      // A fixed map from [-1, 1] to [0, 1] that does not depend on the area covered: (1, 0, 0)
      // becomes (1, 0.5, 0.5). No parameters are needed to repeat it, hence the null below.
      xyz_cache = torch::stack({(raw_x + 1.0) * 0.5, (raw_y + 1.0) * 0.5, (raw_z + 1.0) * 0.5}, 1)
                      .to(torch::kFloat)
                      .contiguous();
      meta_info["local_xyz_params"] = nullptr;
    } else {
      // Mode 1 stretches each axis over the extent this grid really has. If x runs from 0.70 to
      // 0.72, then 0.71 maps to about 0.5 rather than the 0.855 of mode 0. The 1e-6 guards an axis
      // without extent, such as z on a grid of one row.
      const auto x_min = raw_x.min(), y_min = raw_y.min(), z_min = raw_z.min();
      const auto x_span = (raw_x.max() - x_min) + 1e-6;
      const auto y_span = (raw_y.max() - y_min) + 1e-6;
      const auto z_span = (raw_z.max() - z_min) + 1e-6;
      // Reads the float32 scalar and widens it exactly, so the recorded numbers are the ones the
      // division below uses.
      const auto widened = [](const torch::Tensor& v) { return static_cast<double>(v.item<float>()); };
      meta_info["local_xyz_params"] =
          core::Json{{"x_min", widened(x_min)}, {"x_span", widened(x_span)},
                     {"y_min", widened(y_min)}, {"y_span", widened(y_span)},
                     {"z_min", widened(z_min)}, {"z_span", widened(z_span)}};
      xyz_cache = torch::stack({((raw_x - x_min) / x_span).clamp_(0.0, 1.0),
                                ((raw_y - y_min) / y_span).clamp_(0.0, 1.0),
                                ((raw_z - z_min) / z_span).clamp_(0.0, 1.0)},
                               1)
                      .to(torch::kFloat)
                      .contiguous();
    }
  }
  // The width depends on the mode: an 8 by 8 grid prints [64, 3] for modes 0 and 1 and [64, 2] for
  // modes 2 and 3.
  os << " -> Spatial Cache Created: Shape " << shape_text(xyz_cache) << '\n';
  os << "Ready for Training.\n";
}

}  // namespace zorvkit::fused_backend
