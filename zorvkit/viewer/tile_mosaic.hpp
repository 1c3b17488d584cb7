// MultiChunkReaderShim: one multi-chunk container read as one image through
// the single-reader surface. It wraps an open dataset, answers the
// composite metadata from the container's Meta and one flags peek per chunk
// without loading any chunk, and renders decimated grids of global pixels
// chunk by chunk (the dataset's render_window): each chunk decodes only its
// share, in its own window's coordinates, gets its mask and residuals, and
// overlapping halos are feather-blended; pixels no chunk supplies stay NaN.
//
// The composite masks, mask series and residual frame route a frame to the
// chunks whose core time range holds it and paste each chunk's core, cut out
// of its window, over the image; where cores overlap the later chunk wins.
//
// Thread contract: one thread at a time (it drives the dataset's reader
// cache).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/reader/reader.hpp"

namespace zorvkit::viewer {

using dataset::RenderOptions;

// Stands in for a single reader's mask volume: always true, holds nothing.
struct CompositeMaskSentinel {
  explicit operator bool() const noexcept { return true; }
  std::string text() const { return "<composite-mask>"; }
};

// Stands in for a single reader's model: evaluation goes through the
// facade's reading operations, so a direct call is refused.
struct CompositeModelSentinel {
  CompositeModelSentinel& eval() noexcept { return *this; }
  explicit operator bool() const noexcept { return true; }
  // NotImplementedError, whatever the arguments.
  template <class... Args>
  [[noreturn]] void operator()(Args&&...) const {
    refuse();
  }
  std::vector<float> parameters() const { return {}; }

 private:
  [[noreturn]] static void refuse();
};

class MultiChunkReaderShim {
 public:
  static constexpr bool is_composite = true;

  // Keeps the dataset (shared with the caller, who may close it), scans
  // each chunk's flags (a chunk whose flags cannot be read is skipped) and
  // builds the composite metadata. Errors of reading the Meta (no "y" or
  // "x" axis) pass through; frame times that cannot be computed leave
  // "t_norms" [].
  explicit MultiChunkReaderShim(std::shared_ptr<dataset::ZORVDataset> dataset);

  // Closes the dataset; an error of closing is swallowed.
  void reset();

  const std::string& mode() const noexcept { return mode_; }
  // "gpu" for "native_wgpu" and "native_cuda", "cuda" for "tcnn_cuda",
  // "cpu" otherwise.
  const std::string& device() const noexcept { return device_; }
  // The composite metadata: "shape", "height", "width", "n_bands", "dtype",
  // "timestamps", "global_start_date", "global_end_date", "crs",
  // "transform", "trans_matrix", "scale_factor", "data_range", "use_log",
  // "block_size", "norm_mode", "local_xyz_params", "local_planar_params",
  // "bounds", "t_norms", in this order.
  const core::Json& dataset_meta() const noexcept { return *dataset_meta_; }
  dataset::ZORVDataset& ds() const noexcept { return *ds_; }
  // True when at least one chunk carries a residual track.
  bool has_residuals() const noexcept { return has_residuals_; }
  // The mask sentinel when at least one chunk stores a nodata mask.
  const std::optional<CompositeMaskSentinel>& mask_vol() const noexcept { return mask_vol_; }
  // True when some chunk has a mask and every masked chunk's is static.
  bool mask_is_static() const noexcept { return mask_is_static_; }
  // Always absent: each chunk has its own weight quantization.
  std::optional<std::string> quant_mode() const { return std::nullopt; }
  CompositeModelSentinel& model() noexcept { return model_; }

  // A window of frame `t_idx` (or normalised time `t_norm`), (height,
  // width, C) float32 from the dataset's extract; (0, 0, C) zeros without
  // reading anything when height or width is not positive. A band_idx >= 0
  // keeps that band as a band axis of extent 1 (0 past the last band) when
  // the container has more than one band.
  core::HostArray reconstruct_window(std::optional<std::int64_t> t_idx = std::nullopt,
                                     std::optional<double> t_norm = std::nullopt,
                                     std::int64_t row_off = 0, std::int64_t col_off = 0,
                                     std::int64_t height = 0, std::int64_t width = 0,
                                     std::int64_t band_idx = -1);
  // Frame t_idx from the dataset's read: (H, W, C), or (H, W) for one band
  // (band_idx >= 0) or a one-band container. IndexError for a band past the
  // last. chunk_size, apply_mask and add_residuals are accepted and unused:
  // the dataset's read decides.
  core::HostArray reconstruct_single_frame(std::int64_t t_idx, std::int64_t band_idx = -1,
                                           std::int64_t chunk_size = 262144,
                                           bool apply_mask = true, bool add_residuals = true);
  // Pixel (row, col) over all frames, (T, C) float32 (the dataset's series).
  core::HostArray reconstruct_pixel_series(std::int64_t row, std::int64_t col);

  // H x W booleans of frame t_idx, true = nodata: every chunk whose core
  // time range holds the frame writes its core (false without a mask);
  // pixels no such chunk covers are true.
  core::HostArray get_mask(std::int64_t t_idx);
  // R x C booleans at the global rows x cols: only chunks with a mask frame
  // write; everything else, indices outside the image included, is false.
  // All false, reading nothing, without a frame.
  core::HostArray get_mask_decimated(std::optional<std::int64_t> t_idx,
                                     std::span<const std::int64_t> row_idx,
                                     std::span<const std::int64_t> col_idx);
  // T booleans of pixel (row, col), true = nodata: each chunk whose core
  // covers the pixel writes its time range (false without a mask); frames
  // nobody covers are true.
  core::HostArray get_pixel_mask_series(std::int64_t row, std::int64_t col);
  // H x W x C float32 corrections of frame t_idx, 0 where no chunk stores
  // one; absent when no chunk contributes (or none carries residuals).
  std::optional<core::HostArray> get_residual(std::int64_t t_idx);

  // (row, col) of the pixel nearest the world position, through a, c, e
  // and f of the container's transform, halves rounded to even. ValueError
  // "dataset has no transform; lonlat unavailable" without a transform.
  std::pair<std::int64_t, std::int64_t> lonlat_to_rowcol(double lon, double lat) const;
  // Always NotImplementedError: the chunks have their own coordinate spaces.
  template <class... Args>
  [[noreturn]] void coords_from_rowcol(Args&&...) const {
    refuse_coords_from_rowcol();
  }

  // Values of the global pixels rows x cols at one frame (the dataset's
  // render_window): a float32 array (R, C, B), NaN where no chunk supplies
  // a value, (0, 0, B) when either list is empty. `t_idx` selects the
  // chunks whose time range holds the frame and the chunk-local frame of
  // masks and residuals; without it every chunk is decoded at its time for
  // `t_norm` and no mask or residual is applied. Indices outside the image
  // are NaN. Mask and residual failures leave the chunk's values unmasked
  // or uncorrected, with one warning for each chunk and section (the
  // dataset's warnings()); every other error passes through with no
  // partial result.
  core::HostArray render_decimated_window(std::optional<double> t_norm,
                                          std::optional<std::int64_t> t_idx,
                                          std::span<const std::int64_t> row_idx,
                                          std::span<const std::int64_t> col_idx,
                                          const RenderOptions& options = {});

 private:
  friend struct MultiChunkReaderShimTestPeer;

  // The time value chunk `cr` decodes frame `t_idx` (or normalised time
  // `t_norm`) at; `tb` is the chunk window's frame range.
  double chunk_t_val(const reader::ChunkReader& cr, std::optional<std::int64_t> t_idx,
                     std::optional<double> t_norm, const reader::AxisRange& tb) const;
  // (n_y, n_x, B) physical values of the chunk grid rows x cols. They read
  // nothing of the facade.
  static core::HostArray decode_grid_native(reader::ChunkReader& cr,
                                            std::span<const std::int64_t> local_rows,
                                            std::span<const std::int64_t> local_cols,
                                            double t_val, std::int64_t bh, std::int64_t bw);
  // The tensor path (dataset::decode_tensor_grid): MissingLibraryError
  // unless the tensor library installed it.
  static core::HostArray decode_grid_tcnn(reader::ChunkReader& cr,
                                          std::span<const std::int64_t> local_rows,
                                          std::span<const std::int64_t> local_cols, double t_val,
                                          std::int64_t bh, std::int64_t bw);

  [[noreturn]] static void refuse_coords_from_rowcol();

  std::shared_ptr<dataset::ZORVDataset> ds_;
  std::string mode_;
  std::string device_;
  bool has_residuals_ = false;
  std::optional<CompositeMaskSentinel> mask_vol_;
  bool mask_is_static_ = false;
  CompositeModelSentinel model_;
  // Released without allocating when the facade ends (an unload).
  core::JsonTree dataset_meta_;
};

}  // namespace zorvkit::viewer
