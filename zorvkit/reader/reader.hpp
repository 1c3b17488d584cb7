// The single-chunk reader: one chunk's stored network, nodata mask and
// residual track, decoded through the reader stack's one chunk-decoding path
// and read back in physical units.
//
// `load(path)` reads a single-chunk container; `load_chunk` reads one chunk
// of an open multi-chunk container over its window (reader/manifest.hpp,
// chunk_window), which is how datasets build their chunk readers. Either
// way the reader's grid, frames, mask and residuals are the chunk's window:
// pixel (0, 0) and frame 0 are the window's first row, column and frame.
//
// Decode modes: "native_cpu", "native_wgpu" (a WGPU decoder that cannot be
// used falls back to the CPU), "native_cuda", and "tcnn_cuda", whose chunk
// network is built on the tensor library through the installed tensor
// model loader (set_tensor_model_loader); without one, loading refuses it.
//
// Thread contract: one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/reader/chunk_reader.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/manifest.hpp"
#include "zorvkit/reader/mask_section.hpp"
#include "zorvkit/reader/preparation.hpp"
#include "zorvkit/reader/residual_section.hpp"
#include "zorvkit/reader/runtime_eval.hpp"

namespace zorvkit::reader {

// Builds a "tcnn_cuda" chunk's network from the chunk record's model
// configuration and its decoded float32 weights (the flat weight buffer).
// Its errors (a missing library among them) are the load's.
using TensorModelLoader = std::function<std::unique_ptr<TensorModel>(
    const core::Json& model_config, const std::vector<float>& weights)>;

// Installs the loader (an empty function removes it); returns the one it
// replaces. Filled by the CUDA backend's registration in programs that link
// the tensor library. Any thread.
TensorModelLoader set_tensor_model_loader(TensorModelLoader loader);

class ZORVReader : public ChunkReader {
 public:
  // Opens nothing. ValueError "mode must be one of: native_cpu, native_wgpu,
  // native_cuda, tcnn_cuda" for another mode; a decoder pool is used only in
  // "native_wgpu" (it is ignored otherwise).
  explicit ZORVReader(std::string mode = "native_wgpu",
                      std::shared_ptr<NativeWgpuDecoderPool> decoder_pool = nullptr);
  ZORVReader(const ZORVReader&) = delete;
  ZORVReader& operator=(const ZORVReader&) = delete;
  ~ZORVReader() override;

  // Opens the container at `path` and loads its only chunk (replacing what
  // the reader held). FileNotFoundError for a missing file; ValueError for a
  // container of other than one chunk, a manifest that does not fit the
  // cube, or a chunk that does not fit its window ("chunk 'F' does not fit
  // its window: ..." for its mask, residual grid, band count or a recorded
  // train_time_range frame count that differs), and for a weights section
  // that does not inflate to the size its record implies
  // (stored_weights_bytes; "'<container>': member '<chunk>': weights
  // section is invalid: ...", refused before it is inflated when its frame
  // declares another size); NotImplementedError in mode "tcnn_cuda" without
  // a tensor model loader (MissingLibraryError); errors of the container,
  // the chunk codec and the section decoders pass through. On failure the
  // reader is left empty.
  void load(const std::filesystem::path& path);

  // Loads `entry` of `container` over `window` (its chunk_window). With
  // `prepared` (a read-ahead worker's prepare_chunk result for this entry's
  // blob) the blob is not read again. Errors as for load.
  void load_chunk(const Container& container, const ChunkEntry& entry, const ChunkBounds& window,
                  std::optional<PreparedChunk> prepared = std::nullopt);

  // Releases the model, mask, residuals and metadata; the reader is empty
  // (as constructed) afterwards.
  void reset() override;
  // The float32 weights, the mask bitmaps and the residual section held.
  std::int64_t resident_bytes() const noexcept override { return resident_bytes_; }

  const std::string& mode() const noexcept { return mode_; }
  // The decoder's device ("cpu" after a WGPU fallback; a "tcnn_cuda"
  // chunk's network's tensor device); before a load, the device the mode
  // asks for.
  std::string device() const override;
  // "native" ("tcnn" only in mode "tcnn_cuda").
  const std::string& backend() const noexcept override { return backend_; }
  bool loaded() const noexcept override { return model_ != nullptr || tensor_model_ != nullptr; }
  // The chunk's decoder; null while nothing is loaded and in mode
  // "tcnn_cuda".
  RuntimeEval* model() noexcept override { return model_.get(); }
  // The chunk's tensor-library network (mode "tcnn_cuda"); null otherwise.
  TensorModel* tensor_model() noexcept override { return tensor_model_.get(); }
  // The chunk record's model configuration (null while nothing is loaded).
  const core::Json& model_config() const noexcept override { return *model_config_; }
  const format::ChunkMeta& chunk_meta() const;
  bool has_residuals() const noexcept override { return residuals_.has_value(); }
  bool has_mask() const noexcept override { return mask_.has_value(); }
  // The decoded nodata mask; absent when the chunk stores none.
  const std::optional<NodataMask>& mask_vol() const noexcept { return mask_; }

  // The chunk's metadata, keys in this order: "shape" [T, H, W, C] of the
  // window, "height", "width", "n_bands", "transform" (a..f of the window,
  // or null), "crs", "timestamps" (the container's time values of the
  // window, as stored), "t_norms" (one per stamp, or [] when the stamps do
  // not parse), "global_start_date", "global_end_date" (the range the
  // t_norms use), "band_names", "band_wavelengths", "source_path",
  // "norm_mode", "local_xyz_params", "local_planar_params" (chunk extras,
  // null when absent), "data_range" (the record's train_data_range),
  // "use_log" (the chunk's flag when its extras hold one, else meta.json's),
  // "block_size". An empty object while nothing is loaded.
  const core::Json& dataset_meta() const noexcept override { return *dataset_meta_; }

  // Number of frames, rows, columns and bands of the window.
  std::int64_t frames() const noexcept override { return frames_; }
  std::int64_t height() const noexcept override { return height_; }
  std::int64_t width() const noexcept override { return width_; }
  std::int64_t bands() const noexcept override { return bands_; }

  // The time value at which chunk frame `t` decodes: its "t_norms" entry,
  // or t / max(1, frames - 1) beyond the recorded list (negative t and t
  // past the frames extrapolate linearly).
  double frame_time(std::int64_t t) const override;

  // (T, C) float32 values of pixel (row, col) over all frames, physical
  // units, residuals added when asked; with apply_mask, NaN at the frames
  // where the pixel is nodata. IndexError for a pixel outside the grid,
  // RuntimeError when nothing is loaded; checked before decoding.
  core::HostArray reconstruct_pixel_series(std::int64_t row, std::int64_t col, bool apply_mask,
                                           bool add_residuals = true) override;
  // (T) booleans, true = nodata; all false without a mask.
  core::HostArray get_pixel_mask_series(std::int64_t row, std::int64_t col) const override;
  // (H, W) booleans of frame t, true = nodata; absent without a mask.
  std::optional<core::HostArray> get_mask(std::int64_t t) const override;
  // (rows, cols) booleans of frame t at the given grid indices; absent
  // without a mask. IndexError for an index outside the grid.
  std::optional<core::HostArray> get_mask_decimated(std::int64_t t,
                                                    std::span<const std::int64_t> rows,
                                                    std::span<const std::int64_t> cols) const override;
  // (H, W, C) float32 corrections of frame t in physical units (0 where
  // nothing is stored); absent when the chunk stores no residual in it.
  std::optional<core::HostArray> get_residual(std::int64_t t) const override;
  // Adds only the stored corrections (the frame's sparse track); IndexError
  // for a frame, row or column outside the window.
  void add_residual(std::int64_t t, std::span<const std::int64_t> rows,
                    std::span<const std::int64_t> cols, std::span<float> values) const override;

 private:
  void require_loaded() const;
  void check_frame(std::int64_t t) const;
  // The decoded residual frame `f`. The last one decoded is kept: a viewer
  // asks for the same frame at every render, and decoding its value stream
  // costs more than the render's own work on it.
  const ResidualFrame& residual_frame(std::size_t f) const;
  void check_pixel(std::int64_t row, std::int64_t col) const;
  // The one chunk-decoding path: record, weights, decoder, mask, residuals.
  void decode(const Container& container, const ChunkEntry& entry, const ChunkBounds& window,
              std::optional<PreparedChunk> prepared, const std::string& source_path);

  std::string mode_;
  std::string device_name_;  // "cpu", "wgpu", "cuda"
  std::string backend_;
  std::shared_ptr<NativeWgpuDecoderPool> decoder_pool_;

  std::unique_ptr<RuntimeEval> model_;
  std::unique_ptr<TensorModel> tensor_model_;
  std::optional<format::ChunkMeta> chunk_meta_;
  // Trees released without allocating whenever they end (core::JsonTree).
  core::JsonTree model_config_;
  core::JsonTree dataset_meta_ = core::Json::object();
  std::optional<NodataMask> mask_;
  std::optional<ResidualTrack> residuals_;
  mutable std::optional<std::pair<std::size_t, ResidualFrame>> residual_cache_;
  std::vector<double> t_norms_;
  std::int64_t frames_ = 0;
  std::int64_t height_ = 0;
  std::int64_t width_ = 0;
  std::int64_t bands_ = 0;
  std::int64_t block_h_ = 1;
  std::int64_t block_w_ = 1;
  std::int64_t resident_bytes_ = 0;
};

}  // namespace zorvkit::reader
