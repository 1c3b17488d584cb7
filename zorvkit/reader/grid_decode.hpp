// Evaluating one native chunk's stored field at pixels of the chunk's own
// grid, in physical units: the one decode that the single-chunk reader's
// pixel series and the multi-chunk facade's frame render share, so both give
// the same bits for the same pixel and frame.
//
// A chunk trained with coordinate mode 3 ("norm_mode" 3) is queried at
// x = (col + 0.5) / W, y = (row + 0.5) / H of its own H x W grid (block
// models: the block centre over the number of blocks, partial edge blocks
// counting whole), computed in double, clipped to [0, 1] and rounded to
// float; t is the frame's time value rounded to float. A block model answers
// one query with all bh x bw x bands values of the block (band fastest
// within sub-column within sub-row), of which the pixel's are kept. Values
// are then mapped to physical units by the chunk's ValueScale
// (value_scale.hpp).
//
// Re-entrant: the functions keep no state; evaluation goes through the
// model's own thread contract.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/reader/runtime_eval.hpp"
#include "zorvkit/reader/value_scale.hpp"

namespace zorvkit::reader {

// Queries per decoder call: bounds the coordinate and output buffers of a
// frame decode (a 2048 x 2048 frame goes through in 16 calls) while keeping
// calls large enough for the decoder's threads.
inline constexpr std::size_t kGridDecodeBatch = std::size_t{1} << 18;

// (height, width) of a chunk's grid: items 1 and 2 of its dataset_meta's
// "shape" (T, H, W, C). KeyError without "shape", TypeError when it is not
// a list, IndexError for fewer than three items, the integer conversion's
// errors for the items.
std::pair<std::int64_t, std::int64_t> chunk_grid_size(const core::Json& dataset_meta);

// What the decode reads of a chunk reader's dataset_meta, resolved once.
struct NativeGridGeometry : ValueScale {
  std::int64_t bands = 0;
  std::int64_t height = 0;  // the chunk grid, "shape" items 1 and 2
  std::int64_t width = 0;
  std::int64_t block_h = 1;
  std::int64_t block_w = 1;

  // Resolves the keys in the documented order: NotImplementedError
  // "native viewer render supports norm_mode=3 only" unless "norm_mode"
  // equals 3 (nothing else is read then); KeyError for a missing "n_bands"
  // or "shape"; the integer conversion's errors for its items; then the
  // ValueScale keys. ValueError when a block size is below 1.
  static NativeGridGeometry from_dataset_meta(const core::Json& dataset_meta,
                                          std::int64_t block_h, std::int64_t block_w);
};

// Values of N points (rows[k], cols[k]) of the chunk grid at times t[k]:
// N x bands floats in point order, written to `out`. One decoder call per
// kGridDecodeBatch points. Errors of the model pass through.
void decode_native_points(RuntimeEval& model, const NativeGridGeometry& geometry,
                          std::span<const std::int64_t> rows,
                          std::span<const std::int64_t> cols, std::span<const float> t,
                          std::span<float> out);

// Values of the grid rows x cols at time value `t_val`: a float32 array
// (rows.size(), cols.size(), bands) whose element [i, j] is the pixel
// (rows[i], cols[j]). Decoded in blocks of whole grid rows of at most
// kGridDecodeBatch points, so no frame-sized coordinate array is built.
// Runs of consecutive columns go through the decoder's forward_window, and
// a block model is queried once per distinct block; both give the bits of
// decode_native_points for the same pixels.
core::HostArray decode_native_grid(RuntimeEval& model, const NativeGridGeometry& geometry,
                                   std::span<const std::int64_t> rows,
                                   std::span<const std::int64_t> cols, double t_val);

}  // namespace zorvkit::reader
