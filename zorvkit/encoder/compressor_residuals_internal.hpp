// The residual scans over explicit arrays: the per-batch escape rules, the
// in-memory window loop and the streamed chunk loop, with their statistics.
// compressor_residuals.cpp gathers the compressor's state and calls these.
// Not public API.
//
// Escape rule (every path): a value at a valid slot escapes when its
// difference is finite and |difference| >= its band's threshold, compared in
// float32 (equal escapes). An escaped value adds its full error to the
// model's statistics and nothing to the residual statistics; a value in the
// dead zone adds the same error to both. A non-finite difference never
// escapes and adds to no sum or maximum; its slot still counts as scanned.
//
// Re-entrant: pure functions over the arguments, except that the window
// loop reads ZORVKIT_RESIDUAL_NATIVE at every one-pixel batch.
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/compressor_quality_internal.hpp"
#include "zorvkit/encoder/model_evaluator.hpp"
#include "zorvkit/native/runtime.hpp"

namespace zorvkit::encoder::detail {

// Model calls of a residual scan never exceed this many samples or cells.
inline constexpr std::int64_t kResidualBatchCap = 65536;

// What the runtime's one-pixel filter returns for one batch.
using native::ResidualFilterResult;

// The track and the per-band statistics of one scan.
struct ResidualTrack {
  explicit ResidualTrack(std::size_t bands);
  ResidualOutliers outliers;
  std::vector<double> model_sse, model_sae, model_max;
  std::vector<double> residual_sse, residual_sae, residual_max;
  std::int64_t valid_total = 0;
};

// One-pixel array variant: n samples of C bands (`difference` n x C) whose
// flat sample indices are `global_indices`; escaped values go in as
// g * C + band. Adds n to valid_total.
void one_pixel_batch(std::span<const std::int64_t> global_indices,
                     std::span<const float> difference, std::span<const float> thresholds,
                     ResidualTrack& track);

// Folds a native filter's batch result into the track: its per-band vectors
// must hold C entries each and its indices and values agree in length
// (ValueError otherwise). Adds n to valid_total.
void apply_filter_result(const ResidualFilterResult& result, std::int64_t n,
                         ResidualTrack& track);

// General path: `difference` n x block_factor x C, `slots` the slot mapping
// of the n samples. Escaped values go in as pixel * C + band. A batch
// without a valid slot changes nothing.
void general_batch(std::span<const float> difference, const SlotInfo& slots,
                   std::span<const float> thresholds, std::int64_t block_factor,
                   ResidualTrack& track);

// The result of a finished scan.
struct ResidualScanResult {
  ResidualOutliers outliers;
  core::Json base;   // "model" record, or null
  core::Json resid;  // "residual" record, or null
};

// Prints "<prefix><m> values (<pct>%<suffix>" with pct = 100 m /
// max(1, original_total_pixels * C) to four decimals, then builds both
// records from the track.
ResidualScanResult finish_scan(ResidualTrack&& track, std::int64_t original_total_pixels,
                               const std::string& prefix, const std::string& suffix,
                               std::ostream& out);

// The native one-pixel filter, when the runtime offers one.
using ResidualFilter = std::function<ResidualFilterResult(
    std::span<const std::int64_t>, std::span<const float>, std::span<const float>)>;

// The quality pass's inputs and what the scan adds to them.
struct InMemoryScanInputs : QualityInputs {
  std::vector<float> thresholds;  // one per band
  std::int64_t original_total_pixels = 0;
  bool one_pixel = false;
};

// The in-memory scan: windows of `batch_size` consecutive samples (already
// capped; 0 is ValueError "batch_size must be positive" before the first
// window, a negative one scans nothing) under the "Native Residual Stream"
// bar on `progress`; valid samples of a window decoded at once; the
// one-pixel path (through `filter` when the runtime offers one, the
// switch ZORVKIT_RESIDUAL_NATIVE is not off (core::env_switch, default on) and every difference
// is finite) or the general path through `slots`. Ends with the outlier line
// on `out`.
ResidualScanResult scan_in_memory(const InMemoryScanInputs& in, std::int64_t batch_size,
                                  ModelEvaluator& model, const SlotMapper& slots,
                                  const std::function<ResidualFilter()>& filter_lookup,
                                  std::ostream& out, std::ostream& progress);

struct StreamingScanInputs {
  std::int64_t n_bands = 0;
  std::int64_t block_factor = 1;
  OutputDenorm denorm;
  std::vector<float> thresholds;
  std::span<const float> spatial_coords;
  std::span<const float> time_values;
  std::int64_t frame_count = 0;
  std::int64_t spatial_size = 0;
  std::int64_t original_total_pixels = 0;
  std::int64_t chunk_size = 24;
};

// The samples of the given frames in the training layout, in the data's
// units: frames x cells x block_factor x C values (float32, or converted to
// it).
using PoolReader = std::function<core::HostArray(std::span<const std::int64_t> frames)>;

// The streamed scan: chunks of `chunk_size` frames read through `read_pool`
// under the "Native Streaming Residual" bar, every cell of every frame
// decoded in batches of `batch_size` (0: ValueError at the first frame),
// validity by `slots`, the general path's rules. A pool of the wrong size is
// a ValueError before it is used. Ends with the streaming outlier line.
ResidualScanResult scan_streaming(const StreamingScanInputs& in, std::int64_t batch_size,
                                  ModelEvaluator& model, const SlotMapper& slots,
                                  const PoolReader& read_pool, std::ostream& out,
                                  std::ostream& progress);

// The window length of a scan: the integer of `batch_size` (a fraction is
// truncated toward zero), capped at kResidualBatchCap.
std::int64_t residual_batch_size(const core::Json& batch_size);

}  // namespace zorvkit::encoder::detail
