/*
 * Measures how far the model's decoded output lies from the reference data and collects the band
 * differences that reach their threshold as outliers. An in-memory scan and a chunked streaming
 * scan both turn samples into coordinates, run the model, subtract its decoded output from the
 * references and add the differences to one ResidualTrack. That track holds per-band sums for the
 * model alone and for what is left once outliers are taken out, and finish_scan turns it into two
 * sets of metrics plus the outlier list. The compressor methods pick a scan, gather its inputs and
 * keep the metrics in members, so a scan must run before those members describe its threshold.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/artifacts_internal.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/compressor_residuals_internal.hpp"

namespace zorvkit::encoder::detail {

namespace {

// Coordinates of n samples: the cell's (x, y) and the frame's time.
void fill_coords(std::span<const std::int64_t> frames, std::span<const std::int64_t> cells,
                 std::span<const float> spatial_coords, std::span<const float> time_values,
                 std::vector<float>& coords) {
  // Rows are laid out as x, y, time, so sample i starts at 3 * i. The vector is resized rather
  // than rebuilt, which lets the scans reuse one buffer for their batches.
  coords.resize(frames.size() * 3);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The unsigned casts make a negative index fail the upper-bound tests below: -1 turns into the
    // largest 64-bit value.
    const auto cell = static_cast<std::uint64_t>(cells[i]);
    const auto frame = static_cast<std::uint64_t>(frames[i]);
    // The y of a cell sits at 2 * cell + 1, so testing that position covers x as well. Cell 3
    // needs at least 8 values in the table.
    if (2 * cell + 1 >= spatial_coords.size()) {
      throw core::IndexError("cell " + std::to_string(cells[i]) + " has no coordinates");
    }
    if (frame >= time_values.size()) {
      throw core::IndexError("frame " + std::to_string(frames[i]) + " has no normalised time");
    }
    coords[3 * i] = spatial_coords[2 * cell];
    coords[3 * i + 1] = spatial_coords[2 * cell + 1];
    coords[3 * i + 2] = time_values[frame];
  }
}

// reference - prediction, the prediction decoded as every reader decodes
// it and `reference` already in the data's units (reference_values). A
// missing band (a NaN reference) stays NaN; a value the model decodes as NaN
// or an infinity where the reference has one becomes an infinity, so the
// scan can tell a value no residual corrects from one that is not there.
void physical_difference(std::vector<float>& prediction, std::vector<float>& reference,
                         const OutputDenorm& denorm) {
  // Both arguments are changed in place: the prediction moves to the data's units, then the
  // reference is overwritten by the difference. Callers must not use the reference buffer as
  // references afterwards.
  to_physical(prediction, denorm);
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const float d = reference[i] - prediction[i];
    // A NaN difference under a reference that is not NaN has to come from the model, or from
    // subtracting equal infinities. Reference 5 with prediction NaN is therefore stored as
    // infinity, while reference NaN stays NaN whatever was predicted.
    reference[i] = std::isnan(d) && !std::isnan(reference[i]) ? kInf : d;
  }
}

// A NaN fails this test just as an infinity does, so a batch with one missing band is also kept
// away from the runtime filter and accounted value by value.
bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// One band's difference of one pixel: the model's error always counts; it is
// kept as an outlier at or above the band's threshold, else it is what the
// residual track leaves. A non-finite difference adds to no sum; an
// infinite one is counted, since no stored residual can bound it (NaN is a
// band the pixel lacks).
void account_difference(float raw, std::size_t band, std::int64_t pixel,
                        std::span<const float> thresholds, ResidualTrack& track) {
  if (std::isnan(raw)) return;
  if (std::isinf(raw)) {
    // A negative first_unbounded means none has been met yet, so the first one in scan order is
    // kept and later ones only raise the count. The position is pixel * bands + band: pixel 10,
    // band 2 of 3 bands gives 32.
    if (track.outliers.first_unbounded < 0) {
      track.outliers.first_unbounded = pixel * static_cast<std::int64_t>(thresholds.size()) +
                                       static_cast<std::int64_t>(band);
    }
    ++track.outliers.unbounded;
    return;
  }
  // Widening before squaring avoids float overflow: 1e30 squared is beyond a float but fits a
  // double.
  const auto accurate = static_cast<double>(raw);
  const double absolute = std::fabs(accurate);
  const double squared = accurate * accurate;
  track.model_sse[band] += squared;
  track.model_sae[band] += absolute;
  track.model_max[band] = std::max(track.model_max[band], absolute);
  // The comparison is strict and done in single precision. With a threshold of 0.5, a difference
  // of 0.49 stays as residual error and 0.5 becomes an outlier; with a threshold of 0, even a zero
  // difference does.
  if (std::fabs(raw) < thresholds[band]) {
    track.residual_sse[band] += squared;
    track.residual_sae[band] += absolute;
    track.residual_max[band] = std::max(track.residual_max[band], absolute);
  } else {
    // Outliers use the same flat pixel * bands + band numbering, and each index is pushed together
    // with its value so both lists stay the same length. Nothing is added to the residual sums
    // here, which treats the value as fully corrected.
    track.outliers.indices.push_back(pixel * static_cast<std::int64_t>(thresholds.size()) +
                                     static_cast<std::int64_t>(band));
    track.outliers.values.push_back(raw);
  }
}

// Only the exact text "0" switches a path off; unset means on.
bool switched_on(const char* name) { return core::env_switch(name, true); }

}  // namespace

// Starting the maxima at zero is enough because they are compared with absolute values, which
// cannot be negative.
ResidualTrack::ResidualTrack(std::size_t bands)
    : model_sse(bands, 0.0),
      model_sae(bands, 0.0),
      model_max(bands, 0.0),
      residual_sse(bands, 0.0),
      residual_sae(bands, 0.0),
      residual_max(bands, 0.0) {}

// Accounts a batch in which each sample is one original pixel, so the sample's global index serves
// directly as the pixel index. The differences hold one row of band values per sample. Masked
// samples must already be gone, because all n are counted as valid.
void one_pixel_batch(std::span<const std::int64_t> global_indices,
                     std::span<const float> difference, std::span<const float> thresholds,
                     ResidualTrack& track) {
  const std::size_t bands = thresholds.size();
  const std::size_t n = global_indices.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t b = 0; b < bands; ++b) {
      account_difference(difference[i * bands + b], b, global_indices[i], thresholds, track);
    }
  }
  // This counts pixels, not band values, so a pixel with a NaN band still counts once.
  track.valid_total += static_cast<std::int64_t>(n);
}

// Merges the figures a filter computed for n samples, doing for a whole batch what one_pixel_batch
// does value by value. The sizes are checked before anything is added, so a mismatched result
// leaves the track unchanged. The unbounded count is not updated, which holds because
// scan_in_memory passes only finite batches to a filter.
void apply_filter_result(const ResidualFilterResult& result, std::int64_t n,
                         ResidualTrack& track) {
  const std::size_t bands = track.model_sse.size();
  for (const auto* v : {&result.sse, &result.sae, &result.max_abs, &result.kept_sse,
                        &result.kept_sae, &result.kept_max_abs}) {
    if (v->size() != bands) {
      throw core::ValueError("residual filter returned " + std::to_string(v->size()) +
                             " band figures for " + std::to_string(bands) + " bands");
    }
  }
  if (result.indices.size() != result.values.size()) {
    throw core::ValueError("residual filter indices and values differ in length");
  }
  // Sums add up across batches, but maxima have to be merged with max: batches peaking at 2 and 5
  // give 5, not 7.
  for (std::size_t b = 0; b < bands; ++b) {
    track.model_sse[b] += result.sse[b];
    track.model_sae[b] += result.sae[b];
    track.model_max[b] = std::max(track.model_max[b], result.max_abs[b]);
    track.residual_sse[b] += result.kept_sse[b];
    track.residual_sae[b] += result.kept_sae[b];
    track.residual_max[b] = std::max(track.residual_max[b], result.kept_max_abs[b]);
  }
  track.valid_total += n;
  track.outliers.indices.insert(track.outliers.indices.end(), result.indices.begin(),
                                result.indices.end());
  track.outliers.values.insert(track.outliers.values.end(), result.values.begin(),
                               result.values.end());
}

// Accounts a batch whose cells each cover block_factor original pixels. There is one slot per
// covered pixel and one difference per slot and band, so 2 cells with a factor of 4 and 3 bands
// give 8 slots and 24 differences.
void general_batch(std::span<const float> difference, const SlotInfo& slots,
                   std::span<const float> thresholds, std::int64_t block_factor,
                   ResidualTrack& track) {
  const std::size_t bands = thresholds.size();
  const auto factor = static_cast<std::size_t>(block_factor);
  // The floor of 1 only prevents a division by zero.
  const std::size_t cells = slots.valid.size() / std::max<std::size_t>(factor, 1);
  if (difference.size() != cells * factor * bands || slots.pixel.size() != slots.valid.size()) {
    throw core::ValueError("residual batch differences do not match its slots");
  }
  for (std::size_t at = 0; at < slots.valid.size(); ++at) {
    // Invalid slots are skipped before the count, so they enter neither the pixel total nor the
    // sums. The slot position still advances, which keeps it aligned with the differences.
    if (!slots.valid[at]) continue;
    ++track.valid_total;
    const std::int64_t pixel = slots.pixel[at];
    for (std::size_t b = 0; b < bands; ++b) {
      account_difference(difference[at * bands + b], b, pixel, thresholds, track);
    }
  }
}

// Consumes the track: prints the outlier share, derives both metric sets, then moves the outliers
// into the result. Both sets use the same valid pixel count, so the model and residual figures can
// be compared directly.
ResidualScanResult finish_scan(ResidualTrack&& track, std::int64_t original_total_pixels,
                               const std::string& prefix, const std::string& suffix,
                               std::ostream& out) {
  const auto bands = static_cast<std::int64_t>(track.model_sse.size());
  const std::size_t m = track.outliers.indices.size();
  // The share is taken over all original values, masked ones included, and not over the valid
  // pixels. For 1000 pixels of 4 bands, 10 outliers print as 0.2500%. The floor of 1 covers an
  // empty extent.
  const double denominator =
      std::max(1.0, static_cast<double>(original_total_pixels) * static_cast<double>(bands));
  out << prefix << m << " values (" << core::format_fixed(100.0 * static_cast<double>(m) / denominator, 4)
      << "%" << suffix << "\n";
  ResidualScanResult result;
  result.base = finalize_host_metrics(track.model_sse, track.model_sae, track.model_max,
                                      track.valid_total, "model");
  result.resid = finalize_host_metrics(track.residual_sse, track.residual_sae,
                                       track.residual_max, track.valid_total, "residual");
  result.outliers = std::move(track.outliers);
  return result;
}

// Limits the batch from above only. Zero and negative sizes pass through, and the scans deal with
// them: zero raises an error when it is checked, and a negative size runs no batches.
std::int64_t residual_batch_size(const core::Json& batch_size) {
  return std::min(core::to_int(batch_size), kResidualBatchCap);
}

// Scans samples numbered frame * spatial_size + cell in windows of batch_size, dropping those the
// mask excludes before the model runs. Each window then goes through the slot mapper, the runtime
// filter or the plain one-pixel loop, all of which add to the same track.
ResidualScanResult scan_in_memory(const InMemoryScanInputs& in, std::int64_t batch_size,
                                  ModelEvaluator& model, const SlotMapper& slots,
                                  const std::function<ResidualFilter()>& filter_lookup,
                                  std::ostream& out, std::ostream& progress) {
  const std::int64_t total = in.frame_count * in.spatial_size;
  out << " -> Total Pixels to scan: " << total << "\n";
  if (batch_size == 0) throw core::ValueError("batch_size must be positive");
  // The model yields one value per band for each pixel of a block, so 4 pixels and 3 bands make a
  // width of 12.
  const std::int64_t width = in.block_factor * in.n_bands;
  if (in.denorm.width() != width || in.values.width != width ||
      (in.samples && in.samples->width != width) ||
      static_cast<std::int64_t>(in.thresholds.size()) != in.n_bands) {
    throw core::ValueError("band ranges, thresholds and training values must agree on " +
                           std::to_string(in.n_bands) + " bands");
  }
  // A longer mask is accepted, since only the first total flags are read.
  if (static_cast<std::int64_t>(in.valid_mask.size()) < total) {
    throw core::ValueError("sample mask holds " + std::to_string(in.valid_mask.size()) +
                           " flags for " + std::to_string(total) + " samples");
  }
  // Rounds up so that a short last window counts: 10 samples in batches of 4 make 3 windows.
  const std::int64_t windows = batch_size > 0 ? (total + batch_size - 1) / batch_size : 0;
  core::ProgressBar bar("Native Residual Stream", windows, progress);
  ResidualTrack track(static_cast<std::size_t>(in.n_bands));
  std::vector<std::int64_t> global;
  std::vector<std::int64_t> frames;
  std::vector<std::int64_t> cells;
  std::vector<float> coords;
  std::vector<float> targets;
  // The batch_size test belongs in the condition because a negative step would move start
  // backwards and the loop would not end normally.
  for (std::int64_t start = 0; batch_size > 0 && start < total; start += batch_size) {
    // Updated before the empty-window skip below, so fully masked windows still advance the bar to
    // its total.
    bar.update();
    const std::int64_t end = std::min(start + batch_size, total);
    global.clear();
    for (std::int64_t g = start; g < end; ++g) {
      if (in.valid_mask[static_cast<std::size_t>(g)]) global.push_back(g);
    }
    if (global.empty()) continue;
    const std::size_t n = global.size();
    frames.resize(n);
    cells.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Reverses the sample numbering: with 100 cells per frame, sample 257 is frame 2, cell 57.
      frames[i] = global[i] / in.spatial_size;
      cells[i] = global[i] % in.spatial_size;
    }
    fill_coords(frames, cells, in.spatial_coords, in.time_values, coords);
    std::vector<float> prediction = model.forward(coords);
    // The output size is checked before the differences are formed, because physical_difference
    // indexes the prediction by the reference length.
    check_model_output(prediction.size(), static_cast<std::int64_t>(n), width);
    targets.resize(n * static_cast<std::size_t>(width));
    // The targets first hold the references for the kept samples; the next call replaces them with
    // differences, so the two calls cannot be swapped.
    reference_values(in, global, targets);
    physical_difference(prediction, targets, in.denorm);
    const std::span<const float> difference(targets);
    if (!in.one_pixel) {
      general_batch(difference, slots(frames, cells), in.thresholds, in.block_factor, track);
      continue;
    }
    // The switch and the lookup are consulted for each one-pixel batch. An empty filter is a
    // normal outcome and leads to the plain loop.
    ResidualFilter filter;
    if (switched_on("ZORVKIT_RESIDUAL_NATIVE") && filter_lookup) filter = filter_lookup();
    // NaN and infinite differences need the separate handling in account_difference, so one such
    // value sends its whole batch to the plain loop.
    if (filter && all_finite(difference)) {
      apply_filter_result(filter(global, difference, in.thresholds),
                          static_cast<std::int64_t>(n), track);
    } else {
      one_pixel_batch(global, difference, in.thresholds, track);
    }
  }
  bar.close();
  return finish_scan(std::move(track), in.original_total_pixels, " -> Outlier escape track: ",
                     " of values)", out);
}

// Reads the frames chunk by chunk and batches the cells within one frame at a time, so a batch
// does not cross frames. There is no sample mask here: all grid cells go through the model, and
// the slot mapper's valid flags decide which pixels count.
ResidualScanResult scan_streaming(const StreamingScanInputs& in, std::int64_t batch_size,
                                  ModelEvaluator& model, const SlotMapper& slots,
                                  const PoolReader& read_pool, std::ostream& out,
                                  std::ostream& progress) {
  const std::int64_t width = in.block_factor * in.n_bands;
  if (in.denorm.width() != width ||
      static_cast<std::int64_t>(in.thresholds.size()) != in.n_bands) {
    throw core::ValueError("band ranges and thresholds must agree on " +
                           std::to_string(in.n_bands) + " bands");
  }
  const std::int64_t chunk_size = std::max<std::int64_t>(in.chunk_size, 1);
  const std::int64_t chunks =
      in.frame_count > 0 ? (in.frame_count + chunk_size - 1) / chunk_size : 0;
  core::ProgressBar bar("Native Streaming Residual", chunks, progress);
  ResidualTrack track(static_cast<std::size_t>(in.n_bands));
  const auto w = static_cast<std::size_t>(width);
  const auto cells_per_frame = static_cast<std::size_t>(in.spatial_size);
  std::vector<std::int64_t> chunk_frames;
  std::vector<std::int64_t> frames;
  std::vector<std::int64_t> cells;
  std::vector<float> coords;
  std::vector<float> targets;
  for (std::int64_t frame_start = 0; frame_start < in.frame_count; frame_start += chunk_size) {
    const std::int64_t frame_end = std::min(frame_start + chunk_size, in.frame_count);
    chunk_frames.clear();
    for (std::int64_t f = frame_start; f < frame_end; ++f) chunk_frames.push_back(f);
    const core::HostArray read = read_pool(chunk_frames);
    // The chunk must hold frames * cells * width values, since the pointer arithmetic below relies
    // on that layout and does no checks of its own.
    const std::uint64_t expected = static_cast<std::uint64_t>(chunk_frames.size()) *
                                   cells_per_frame * static_cast<std::uint64_t>(w);
    if (read.size() != expected) {
      throw core::ValueError("frame pool holds " + std::to_string(read.size()) +
                             " values, expected " + std::to_string(expected));
    }
    // Converts only when the pool is not already single precision. The array has to stay in scope
    // while the span below is in use, as a span owns nothing.
    const core::HostArray pool_f32 =
        read.dtype() == core::DType::f32 ? read : read.astype(core::DType::f32);
    const std::span<const float> pool = pool_f32.span<const float>();
    for (std::size_t local = 0; local < chunk_frames.size(); ++local) {
      if (batch_size == 0) throw core::ValueError("batch_size must be positive");
      const std::int64_t frame_index = chunk_frames[local];
      for (std::int64_t start = 0; batch_size > 0 && start < in.spatial_size;
           start += batch_size) {
        const std::int64_t end = std::min(start + batch_size, in.spatial_size);
        const auto n = static_cast<std::size_t>(end - start);
        frames.assign(n, frame_index);
        cells.resize(n);
        for (std::size_t i = 0; i < n; ++i) cells[i] = start + static_cast<std::int64_t>(i);
        fill_coords(frames, cells, in.spatial_coords, in.time_values, coords);
        std::vector<float> prediction = model.forward(coords);
        check_model_output(prediction.size(), static_cast<std::int64_t>(n), width);
        // The offset uses the frame's position within the chunk, not its absolute index, because
        // the pool holds just this chunk. With 100 cells per frame and a width of 4, local frame 1
        // from cell 20 starts at (100 + 20) * 4 = 480.
        const auto* first =
            pool.data() + (local * cells_per_frame + static_cast<std::size_t>(start)) * w;
        // The values are copied because the steps below overwrite them, while the pool is
        // read-only.
        targets.assign(first, first + n * w);
        // This must come before the subtraction, which expects references already in the data's
        // units.
        samples_as_references(targets);
        physical_difference(prediction, targets, in.denorm);
        general_batch(targets, slots(frames, cells), in.thresholds, in.block_factor, track);
      }
    }
    bar.update();
  }
  bar.close();
  return finish_scan(std::move(track), in.original_total_pixels, " -> Streaming outlier track: ",
                     ")", out);
}

}  // namespace zorvkit::encoder::detail

namespace zorvkit::encoder {

namespace {

// Returns an empty function when there is no runtime or it lacks this filter, which scan_in_memory
// takes as the signal to use its own loop. The lambda holds a bare pointer, so the runtime must
// outlive the filter.
detail::ResidualFilter runtime_filter() {
  const native::Runtime* runtime = native::native_runtime();
  if (runtime == nullptr || !runtime->has_native_residual_filter_1x1()) return {};
  return [runtime](std::span<const std::int64_t> g, std::span<const float> d,
                   std::span<const float> t) { return runtime->native_residual_filter_1x1(g, d, t); };
}

// Narrows the thresholds to the type of the differences, so account_difference compares float with
// float.
std::vector<float> single_precision(const std::vector<double>& values) {
  return {values.begin(), values.end()};
}

}  // namespace

// Requires a model, then chooses the scan by whether a streaming source is set. The quantize
// argument affects only the notice, not the scan or its result.
ResidualOutliers ZORVCompressor::compute_residuals(const core::Json& threshold,
                                                   const core::Json& batch_size,
                                                   const core::Json& quantize) {
  if (evaluator() == nullptr) {
    throw core::RuntimeError("Build and train the Native model before computing residuals.");
  }
  // The stored element type follows from the values when the section is
  // packed (int8 only for whole digital numbers that fit it, else int16),
  // so the notice names no type of its own: the "Residuals Packed" line and
  // the chunk's record say which one was stored.
  if (!(quantize.is_string() && quantize.get_ref<const std::string&>() == "int8")) {
    out() << "Native residuals choose their stored type (int8 or int16) from the values; "
             "ignoring quantize= "
          << core::to_text(quantize) << "\n";
  }
  if (streaming_source) return compute_residuals_native_streaming(threshold, batch_size);
  return compute_residuals_native(threshold, batch_size);
}

ResidualOutliers ZORVCompressor::compute_residuals_native(const core::Json& threshold,
                                                          const core::Json& batch_size) {
  const detail::PreparedArrays arrays =
      detail::prepared_arrays(cpu_values, cpu_mask, xyz_cache, time_lut, cpu_samples);
  detail::InMemoryScanInputs in;
  // Fills the shared base part of the inputs first, because the band count set here is needed for
  // the thresholds on the next line.
  static_cast<detail::QualityInputs&>(in) = detail::pass_inputs(meta_info, config, arrays);
  in.thresholds = single_precision(residual_thresholds(threshold, in.n_bands));
  // The grid size serves the one-pixel test below. A sample number equals an original pixel index
  // only if blocks hold one pixel and the frames, height and width all match the original extent.
  const std::int64_t grid_height = core::to_int(core::record::require_key(meta_info, "height"));
  const std::int64_t grid_width = core::to_int(core::record::require_key(meta_info, "width"));
  const std::array<std::int64_t, 3> original = detail::original_extent(meta_info);
  // The extent is frames, height and width, so this total spans all frames: 10 frames of 200 by
  // 300 give 600000.
  in.original_total_pixels = original[0] * original[1] * original[2];
  const std::int64_t window = detail::residual_batch_size(batch_size);
  // Tested in this order; the variable is read only when the others hold.
  in.one_pixel = in.block_factor == 1 && original[0] == in.frame_count &&
                 original[1] == grid_height && original[2] == grid_width &&
                 native_pixel_mask_ && detail::same_flags(in.valid_mask, *native_pixel_mask_) &&
                 detail::switched_on("ZORVKIT_RESIDUAL_FAST_PATH");
  // The scan knows nothing of the compressor: block lookup comes in as a callback, and the runtime
  // filter is passed as a lookup function rather than a ready filter, so it is resolved only if
  // the one-pixel path is taken.
  detail::ResidualScanResult result = detail::scan_in_memory(
      in, window, *evaluator(),
      [this](std::span<const std::int64_t> frames, std::span<const std::int64_t> cells) {
        auto [valid, pixel] = native_block_slot_info(frames, cells);
        return detail::SlotInfo{std::move(valid), std::move(pixel)};
      },
      runtime_filter, out(), std::cerr);
  // Both metric members are replaced only after the scan returns, so a scan that throws leaves the
  // earlier figures in place.
  quality_metrics_base_ = std::move(result.base);
  quality_metrics_resid_ = std::move(result.resid);
  return std::move(result.outliers);
}

// Builds the streaming inputs from the source, the metadata and the prepared tables, without the
// in-memory arrays or a one-pixel shortcut. As in the in-memory version, the metrics go to members
// and the outliers to the caller.
ResidualOutliers ZORVCompressor::compute_residuals_native_streaming(const core::Json& threshold,
                                                                    const core::Json& batch_size) {
  // Holding a copy of the shared pointer keeps the source alive until this method returns.
  const std::shared_ptr<StreamingSource> source = streaming_source;
  detail::StreamingScanInputs in;
  in.n_bands = source->n_bands();
  const auto [block_height, block_width] =
      detail::block_size_of(config ? *config : core::Json(nullptr));
  in.block_factor = block_height * block_width;
  // The streamed cube always carries one [low, high] pair per band: a single
  // pair cannot be split into columns.
  const core::Json& data_range = core::record::require_key(meta_info, "data_range");
  const detail::BandRanges ranges = detail::band_ranges(data_range, in.n_bands);
  if (!ranges.per_band) {
    throw core::IndexError(
        "too many indices for array: array is 1-dimensional, but 2 were indexed");
  }
  in.denorm = detail::output_denorm(meta_info, in.n_bands, in.block_factor);
  in.thresholds = single_precision(residual_thresholds(threshold, in.n_bands));
  in.frame_count = source->n_timesteps();
  // These are grid cells per frame, which can differ from the original pixel count computed below
  // for the outlier share.
  in.spatial_size = core::to_int(core::record::require_key(meta_info, "height")) *
                    core::to_int(core::record::require_key(meta_info, "width"));
  const std::array<std::int64_t, 3> original = detail::original_extent(meta_info);
  in.original_total_pixels = original[0] * original[1] * original[2];
  const std::int64_t window = detail::residual_batch_size(batch_size);
  // Uses 24 frames per chunk when none is set, and at least one, so the frame loop moves forward.
  in.chunk_size = std::max<std::int64_t>(1, streaming_chunk_size.value_or(24));
  // Both tables are dereferenced just below, so their absence has to be caught here.
  if (!xyz_cache || !time_lut) {
    throw core::RuntimeError("the streaming scan needs the prepared cell and frame tables");
  }
  // Declared at method level so that whatever the two helpers place in it lives until the scan has
  // finished with the coordinates and times.
  std::vector<core::HostArray> keep;
  in.spatial_coords = detail::cell_xy(*xyz_cache, keep);
  in.time_values = detail::frame_times(*time_lut, keep);
  detail::ResidualScanResult result = detail::scan_streaming(
      in, window, *evaluator(),
      [this](std::span<const std::int64_t> frames, std::span<const std::int64_t> cells) {
        auto [valid, pixel] = native_block_slot_info(frames, cells);
        return detail::SlotInfo{std::move(valid), std::move(pixel)};
      },
      [this](std::span<const std::int64_t> frames) { return native_streaming_samples(frames); },
      out(), std::cerr);
  quality_metrics_base_ = std::move(result.base);
  quality_metrics_resid_ = std::move(result.resid);
  return std::move(result.outliers);
}

// Gathers the request and leaves the packing to the free function of the same name, handing it the
// scan as a callback so that it supplies the threshold and type to scan with.
ResidualSection ZORVCompressor::build_residual_bytes(std::int64_t frames, std::int64_t height,
                                                     std::int64_t width, std::int64_t bands,
                                                     const core::Json& residual_threshold,
                                                     const std::string& residual_dtype) {
  const ResidualRequest request{frames,         height, width, bands, residual_threshold,
                                residual_dtype, pixel_locator()};
  // The requested 1048576 samples per batch are still subject to the cap in residual_batch_size.
  // The callback captures this compressor and must not be used after it is gone.
  const ResidualScan scan = [this](const core::Json& threshold, const std::string& quantize) {
    return compute_residuals(threshold, 1048576, quantize);
  };
  // The residual metrics go in by address because the callback rewrites that member: figures read
  // through the pointer describe the latest scan only once the callback has run. A missing config
  // is passed as a JSON null.
  return encoder::build_residual_bytes(request, meta_info, config ? *config : core::Json(nullptr),
                                       scan, &quality_metrics_resid_, out());
}

}  // namespace zorvkit::encoder
