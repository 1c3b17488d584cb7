// What a multi-chunk dataset needs of one chunk's reader: the chunk's
// metadata, its decoder, its nodata mask and residual track, in the chunk
// window's pixels and frames (pixel (0, 0) and frame 0 are the window's
// first row, column and frame). ZORVReader implements it; datasets take a
// factory, so a test double can stand in for every chunk.
//
// Thread contract: one thread at a time per reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/manifest.hpp"
#include "zorvkit/reader/runtime_eval.hpp"

namespace zorvkit::reader {

class ChunkReader;

// A chunk's network on the tensor library ("tcnn" chunks). Opaque here:
// this library does not link the tensor library; its decode path there
// knows the concrete type (viewer::TensorFieldModel).
class TensorModel {
 public:
  virtual ~TensorModel() = default;
  // The device the network lives on ("cpu", "cuda", ...); empty when the
  // model does not say.
  virtual std::string device() const { return {}; }
  // Physical values of the N points (rows[k], cols[k]) of `cr`'s grid at the
  // time values t[k]: N x bands floats in point order, written to `out`.
  // This default raises NotImplementedError.
  virtual void decode_points(ChunkReader& cr, std::span<const std::int64_t> rows,
                             std::span<const std::int64_t> cols, std::span<const float> t,
                             std::span<float> out);
};

class ChunkReader {
 public:
  virtual ~ChunkReader() = default;

  // "native", or "tcnn" for a chunk decoded by the tensor library.
  virtual const std::string& backend() const noexcept = 0;
  // The decoder's device.
  virtual std::string device() const = 0;
  virtual bool loaded() const noexcept = 0;
  // The native decoder; null while nothing is loaded or for another backend.
  virtual RuntimeEval* model() noexcept = 0;
  // The tensor-library network of a "tcnn" chunk; null while nothing is
  // loaded or for another backend.
  virtual TensorModel* tensor_model() noexcept { return nullptr; }
  // The chunk record's model configuration ("block_size", ...).
  virtual const core::Json& model_config() const noexcept = 0;
  // The chunk's metadata (ZORVReader::dataset_meta lists its keys).
  virtual const core::Json& dataset_meta() const noexcept = 0;

  // Frames, rows, columns and bands of the window.
  virtual std::int64_t frames() const noexcept = 0;
  virtual std::int64_t height() const noexcept = 0;
  virtual std::int64_t width() const noexcept = 0;
  virtual std::int64_t bands() const noexcept = 0;
  // The time value at which window frame `t` decodes.
  virtual double frame_time(std::int64_t t) const = 0;

  // True when the chunk stores a nodata mask.
  virtual bool has_mask() const noexcept = 0;
  virtual bool has_residuals() const noexcept = 0;
  // (H, W) booleans of window frame t, true = nodata; absent without a mask.
  virtual std::optional<core::HostArray> get_mask(std::int64_t t) const = 0;
  // (rows, cols) booleans of window frame t at the given window indices.
  virtual std::optional<core::HostArray> get_mask_decimated(
      std::int64_t t, std::span<const std::int64_t> rows,
      std::span<const std::int64_t> cols) const = 0;
  // (T) booleans of window pixel (row, col), true = nodata.
  virtual core::HostArray get_pixel_mask_series(std::int64_t row, std::int64_t col) const = 0;
  // (H, W, C) float32 corrections of window frame t; absent when none.
  virtual std::optional<core::HostArray> get_residual(std::int64_t t) const = 0;
  // Adds the corrections of window frame t at the window pixels rows x cols
  // to `values` ((rows, cols, C) float32, row-major); nothing is added when
  // it throws. This default reads get_residual; a reader that holds its
  // corrections sparsely adds only the stored ones.
  virtual void add_residual(std::int64_t t, std::span<const std::int64_t> rows,
                            std::span<const std::int64_t> cols, std::span<float> values) const {
    const std::optional<core::HostArray> res = get_residual(t);
    if (!res) return;
    const auto rv = res->span<const float>();
    const auto w = static_cast<std::size_t>(width());
    const auto c = static_cast<std::size_t>(bands());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      for (std::size_t l = 0; l < cols.size(); ++l) {
        const float* src = rv.data() + (static_cast<std::size_t>(rows[k]) * w +
                                        static_cast<std::size_t>(cols[l])) * c;
        float* dst = values.data() + (k * cols.size() + l) * c;
        for (std::size_t b = 0; b < c; ++b) dst[b] += src[b];
      }
    }
  }
  // (T, C) float32 values of window pixel (row, col) over the window's frames.
  virtual core::HostArray reconstruct_pixel_series(std::int64_t row, std::int64_t col,
                                                   bool apply_mask, bool add_residuals) = 0;

  // Releases the model and everything decoded; empty afterwards.
  virtual void reset() = 0;

  // Estimated bytes the reader holds decoded (weights, mask, residual
  // track); what a shared model cache weighs it by. 0 when empty.
  virtual std::int64_t resident_bytes() const noexcept { return 0; }
};

// Builds the reader of `entry` of `container` over `window`. Errors of
// loading pass through.
using ChunkReaderFactory = std::function<std::shared_ptr<ChunkReader>(
    const Container& container, const ChunkEntry& entry, const ChunkBounds& window)>;

}  // namespace zorvkit::reader
