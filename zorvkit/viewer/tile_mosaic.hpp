// MultiChunkReaderShim: one multi-chunk container read as one image through
// the single-reader surface. It wraps an open dataset, answers the
// composite metadata from the container's Meta without loading any chunk,
// and renders decimated grids of global pixels chunk by chunk: each chunk
// decodes only its share, in its own window's coordinates, gets its mask and
// residuals, and overlapping halos are feather-blended; pixels no chunk
// supplies stay NaN.
//
// Thread contract: one thread at a time (it drives the dataset's reader
// cache).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/reader/reader.hpp"

namespace zorvkit::viewer {

// Flags of render_decimated_window.
struct RenderOptions {
  bool apply_mask = true;      // apply each chunk's nodata mask
  bool add_residuals = true;   // add each chunk's residual corrections
  bool retain_readers = true;  // keep chunk readers cached after use
};

class MultiChunkReaderShim {
 public:
  static constexpr bool is_composite = true;

  // Keeps the dataset (shared with the caller, who may close it) and builds
  // the composite metadata. Errors of reading the Meta (no "y" or "x" axis)
  // pass through; frame times that cannot be computed leave "t_norms" [].
  explicit MultiChunkReaderShim(std::shared_ptr<dataset::ZORVDataset> dataset);

  const std::string& mode() const noexcept { return mode_; }
  // "gpu" for "native_wgpu" and "native_cuda", "cuda" for "tcnn_cuda",
  // "cpu" otherwise.
  const std::string& device() const noexcept { return device_; }
  // The composite metadata: "shape", "height", "width", "n_bands", "dtype",
  // "timestamps", "global_start_date", "global_end_date", "crs",
  // "transform", "trans_matrix", "scale_factor", "data_range", "use_log",
  // "block_size", "norm_mode", "local_xyz_params", "local_planar_params",
  // "bounds", "t_norms", in this order.
  const core::Json& dataset_meta() const noexcept { return dataset_meta_; }
  dataset::ZORVDataset& ds() const noexcept { return *ds_; }

  // Values of the global pixels rows x cols at one frame: a float32 array
  // (R, C, B), NaN where no chunk supplies a value, (0, 0, B) when either
  // list is empty. `t_idx` selects the chunks whose time range holds the
  // frame and the chunk-local frame of masks and residuals; without it every
  // chunk is decoded at its time for `t_norm` and no mask or residual is
  // applied. Indices outside the image are NaN. Mask and residual failures
  // leave the chunk's values unmasked or uncorrected; every other error
  // passes through with no partial result.
  core::HostArray render_decimated_window(std::optional<double> t_norm,
                                          std::optional<std::int64_t> t_idx,
                                          std::span<const std::int64_t> row_idx,
                                          std::span<const std::int64_t> col_idx,
                                          const RenderOptions& options = {});

 private:
  friend struct MultiChunkReaderShimTestPeer;

  // The time value chunk `cr` decodes frame `t_idx` (or normalised time
  // `t_norm`) at; `tb` is the chunk window's frame range.
  double chunk_t_val(const reader::ZORVReader& cr, std::optional<std::int64_t> t_idx,
                     std::optional<double> t_norm, const reader::AxisRange& tb) const;
  // (n_y, n_x, B) physical values of the chunk grid rows x cols.
  core::HostArray decode_grid_native(reader::ZORVReader& cr,
                                     std::span<const std::int64_t> local_rows,
                                     std::span<const std::int64_t> local_cols, double t_val,
                                     std::int64_t bh, std::int64_t bw) const;
  // The tensor-library path: not built (NotImplementedError).
  core::HostArray decode_grid_tcnn(reader::ZORVReader& cr,
                                   std::span<const std::int64_t> local_rows,
                                   std::span<const std::int64_t> local_cols, double t_val,
                                   std::int64_t bh, std::int64_t bw) const;

  std::shared_ptr<dataset::ZORVDataset> ds_;
  std::string mode_;
  std::string device_;
  core::Json dataset_meta_;
};

}  // namespace zorvkit::viewer
