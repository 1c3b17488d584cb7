// The per-batch pieces of the CUDA backend's accuracy passes that tests
// reach directly: the dead-zone filter with its error sums, and the mapping
// of block rows to pixel rows. Not part of the public API.
//
// Thread contract: functions of the arguments; an ErrorSums belongs to one
// scan.
#pragma once

#include <torch/types.h>

#include <cstdint>
#include <span>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/compressor_quality_internal.hpp"

namespace zorvkit::fused_backend::detail {

// The seven per-band accumulators of a residual scan, float64 on the scan's
// device, all zero at first: the network alone (m_*), the error left after
// the escape track (r_*), and the finite values seen (m_n, both sets).
struct ErrorSums {
  ErrorSums(std::int64_t bands, const torch::Device& device);
  torch::Tensor m_sse, m_sae, m_max;
  torch::Tensor r_sse, r_sae, r_max;
  torch::Tensor m_n;
  // "model" and "residual" records (null when no value was finite).
  core::Json model_record() const;
  core::Json residual_record() const;
};

// Adds the entries of `diff` (K x C) to the model sums and counts, but for
// NaN (a value the pixel lacks): an infinity (a value the network decodes as
// NaN or an infinity) is an infinite error. Returns `diff` with every
// non-finite entry replaced by 0.
torch::Tensor add_model_errors(const torch::Tensor& diff, ErrorSums& sums);

// Counts the infinite entries of `diff` (K x C) of the pixels `pixel_index`
// in `track` ("unbounded", the first as pixel * C + band, rows in order)
// and, when given, in `faults`.
void count_unbounded(const torch::Tensor& diff, std::span<const std::int64_t> pixel_index,
                     encoder::ResidualOutliers& track, encoder::detail::DecodeFaults* faults = nullptr);

// One batch of the scan: `diff` (K x C float32, target minus prediction in
// physical units) of the pixels `pixel_index` (K entries, host). NaN
// entries count nowhere; infinite ones are counted unbounded in `track`
// (count_unbounded) and as infinite model errors; finite ones add to the
// model sums; a value whose magnitude is strictly below its column's
// `threshold` (1 x C) adds its error to the residual sums, every other
// nonzero value escapes: it is appended to `track` as pixel * C + band with
// its exact residual, rows in order, bands ascending within a row. `diff`
// is not changed.
void dead_zone_filter(const torch::Tensor& diff, std::span<const std::int64_t> pixel_index,
                      const torch::Tensor& threshold, ErrorSums& sums, encoder::ResidualOutliers& track);

// Rows of one pass batch turned into pixel rows.
struct PixelRows {
  torch::Tensor values;              // (rows, C), on the values' device
  std::vector<std::int64_t> pixels;  // (t * H + y) * W + x of every row
};

// `values` (K x block_factor*C; the slots of a block by sub-row, then
// sub-column, band fastest) of the training positions `scan_index` (frame *
// cells + cell of the block grid) as one row per unpadded pixel slot, in
// position then slot order. Padding slots of edge blocks are left out;
// every other slot of a block counts. With 1 x 1 blocks the rows stay as
// they are and the pixels are the scan indices.
PixelRows pixel_rows(const torch::Tensor& values, std::span<const std::int64_t> scan_index,
                     std::int64_t cells, const encoder::detail::SlotGeometry& geometry,
                     std::int64_t bands);

}  // namespace zorvkit::fused_backend::detail
