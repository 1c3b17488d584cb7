// Accuracy of the CUDA backend's network as it is held in memory (while saving,
// with its stored weights): the sampled quality pass, the residual scan with
// its dead-zone filter, and the residual section built from the scan.
#include <torch/torch.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/artifacts_internal.hpp"
#include "zorvkit/encoder/compressor_quality_internal.hpp"
#include "zorvkit/encoder/fused_backend.hpp"
#include "zorvkit/encoder/fused_backend_residuals_internal.hpp"
#include "zorvkit/encoder/fused_backend_steps_internal.hpp"

namespace zorvkit::fused_backend {
namespace {

using core::Json;
namespace quality = encoder::detail;

// What both passes read of the compressor before their first batch.
struct PassSetup {
  std::int64_t bands = 0;
  // Pixels in one block, 1 without blocks. Each network output row holds this many pixels of
  // `bands` values.
  std::int64_t block_factor = 1;
  // Filled in for blocks alone; with single pixels it keeps its defaults.
  quality::SlotGeometry geometry;
  torch::Tensor offset;  // (1, block_factor * C) float32 on the device
  // Same shape as the offset. A single row lets both broadcast over a batch.
  torch::Tensor scale;
  bool use_log = false;
  std::int64_t frames = 0;
  std::int64_t cells = 0;  // positions of one frame (blocks after a reshape)
};

// Collects the values on the host in one copy. An empty tensor gives an empty vector and skips the
// memcpy.
std::vector<double> host_doubles(const torch::Tensor& t) {
  const torch::Tensor h = t.to(torch::kCPU, torch::kFloat64).contiguous();
  std::vector<double> out(static_cast<std::size_t>(h.numel()));
  if (!out.empty()) std::memcpy(out.data(), h.data_ptr<double>(), out.size() * sizeof(double));
  return out;
}

// Shaped (1, N) so that one value per column applies to each row of a batch.
torch::Tensor device_row(const std::vector<float>& values, const torch::Device& device) {
  return torch::tensor(values, torch::TensorOptions().dtype(torch::kFloat32))
      .view({1, static_cast<std::int64_t>(values.size())})
      .to(device);
}

// Called before the arrays are indexed, so a missing preparation gives a message saying what to
// call instead of an error from inside torch.
void require_prepared(const ZORVCompressor& c) {
  if (!c.cpu_values.defined() || !c.cpu_mask.defined() || !c.xyz_cache.defined() ||
      !c.time_lut.defined()) {
    throw core::RuntimeError(
        "the training arrays are not prepared: call prepare_training_data_optimized first");
  }
}

PassSetup pass_setup(const ZORVCompressor& c, const torch::Device& device) {
  const Json& info = c.meta_info;
  PassSetup s;
  s.bands = core::to_int(core::record::require_key(info, "n_bands"));
  // The block size comes from the configuration, while the height and width read below come from
  // the metadata, which counts blocks after a reshape. Both must describe the same preparation.
  const auto [bh, bw] =
      encoder::detail::block_size_of(c.config ? *c.config : Json(nullptr));
  s.block_factor = bh * bw;
  // The decoding every reader applies to the recorded range, slot by slot.
  const quality::OutputDenorm denorm = quality::output_denorm(info, s.bands, s.block_factor);
  std::vector<float> offset;
  std::vector<float> scale;
  for (std::int64_t slot = 0; slot < denorm.width(); ++slot) {
    // Slots run through the bands of one pixel before the next. With 2 bands, slot 5 is band 1 of
    // pixel 2, and 5 % 2 = 1 picks its range.
    const auto band = static_cast<std::size_t>(slot % s.bands);
    // Without a recorded scale the decoding is the identity, offset 0 and scale 1, so the
    // arithmetic later needs no special case.
    const bool scaled = !denorm.values.scale.empty();
    offset.push_back(scaled ? denorm.values.offset[band] : 0.0f);
    scale.push_back(scaled ? denorm.values.scale[band] : 1.0f);
  }
  s.offset = device_row(offset, device);
  s.scale = device_row(scale, device);
  s.use_log = denorm.values.use_log;
  s.frames = quality::frame_count_of(info);
  const std::int64_t height = core::to_int(core::record::require_key(info, "height"));
  const std::int64_t width = core::to_int(core::record::require_key(info, "width"));
  s.cells = height * width;
  if (s.block_factor != 1) {
    // The extent before padding is kept so that slots lying outside the real image can be told
    // apart from pixels.
    const std::array<std::int64_t, 3> original = quality::original_extent(info);
    s.geometry = {.block_height = bh,
                  .block_width = bw,
                  .original_height = original[1],
                  .original_width = original[2],
                  .grid_width = width};
  }
  return s;
}

// Target minus prediction, in physical units, of the training positions
// `positions` (host int64, frame * cells + cell): (K, block_factor * C)
// float32 on the device.
torch::Tensor physical_difference(ZORVCompressor& c, const PassSetup& s,
                                  const torch::Tensor& positions, bool skip_held_infinities) {
  const torch::Device device = c.environment().device;
  // Positions number the cells frame after frame. With 4 cells a frame, position 6 is frame 1,
  // cell 2.
  const torch::Tensor frames = torch::div(positions, s.cells, "floor");
  const torch::Tensor cells = positions - frames * s.cells;
  const torch::Tensor xy = c.xyz_cache.index_select(0, cells).to(device, torch::kFloat32);
  // An index has to be on the same device as the tensor it selects from. The positions are on the
  // host, so the frame numbers move to wherever the time table is.
  const torch::Tensor t = c.time_lut.index_select(0, frames.to(c.time_lut.device()))
                              .to(device, torch::kFloat32)
                              .unsqueeze(1);
  const torch::Tensor input = torch::cat({xy, t}, 1);
  torch::Tensor preds;
  {
    // Mixed precision covers the forward pass alone. The output is brought to float32 before the
    // region ends, so decoding and subtraction run in full float32.
    detail::MixedPrecisionRegion region(c.use_amp() && c.environment().mixed_precision_region);
    preds = c.model->forward(input).output.to(torch::kFloat32);
  }
  const std::int64_t width = s.block_factor * s.bands;
  // Checked because an output of another shape could broadcast against the targets and give
  // plausible but meaningless errors.
  if (preds.dim() != 2 || preds.size(0) != positions.size(0) || preds.size(1) != width) {
    throw core::ValueError("the network returned " + std::to_string(preds.numel()) +
                           " values for " + std::to_string(positions.size(0)) + " positions of " +
                           std::to_string(width) + " outputs");
  }
  const torch::Tensor targets =
      c.cpu_values.index_select(0, positions).to(device).to(torch::kFloat32);
  // Both sides go through the same decoding. With scale 4 and offset 2, a stored 0.5 becomes 4.
  torch::Tensor pred_phys = preds * s.scale + s.offset;
  torch::Tensor target_phys = targets * s.scale + s.offset;
  // The logarithm is undone before subtracting, since a difference of logarithms is not an error
  // in physical units.
  if (s.use_log) {
    pred_phys = torch::expm1(pred_phys);
    target_phys = torch::expm1(target_phys);
  }
  // A value the network decodes as NaN or an infinity beside a present
  // target is an infinite error, which no residual bounds; a missing target
  // stays NaN.
  const torch::Tensor diff = target_phys - pred_phys;
  // A NaN prediction beside the target 5 becomes +infinity here. An infinite prediction already
  // gives an infinite difference and keeps its sign.
  const torch::Tensor unbounded = torch::isnan(diff).logical_and(torch::isnan(target_phys).logical_not());
  torch::Tensor out =
      torch::where(unbounded, torch::full_like(diff, std::numeric_limits<float>::infinity()), diff);
  // The residual scan stops here, so it counts these infinities; the quality pass goes on to leave
  // them out.
  if (!skip_held_infinities) return out;
  // The accuracy pass leaves out what the native one does
  // (encoder::detail::held_infinity): a decoded infinity where the target
  // holds float32's largest value of its sign.
  const torch::Tensor held = target_phys.abs()
                                 .eq(std::numeric_limits<float>::max())
                                 .logical_and(torch::isinf(pred_phys))
                                 .logical_and(torch::signbit(target_phys).eq(torch::signbit(pred_phys)));
  // NaN is the mark for a value that is not there, so add_model_errors neither sums nor counts
  // these.
  return torch::where(held, torch::full_like(out, std::numeric_limits<float>::quiet_NaN()), out);
}

// A view without a copy: the tensor must hold contiguous int64 values on the host and outlive the
// span. valid_positions returns such a tensor.
std::span<const std::int64_t> index_span(const torch::Tensor& t) {
  return {t.data_ptr<std::int64_t>(), static_cast<std::size_t>(t.numel())};
}

// The valid positions of flat_mask[start, end), as absolute host indices.
torch::Tensor valid_positions(const torch::Tensor& flat_mask, std::int64_t start, std::int64_t end) {
  // nonzero() counts from the start of the slice, so the start is added back. With start 8, hits
  // at 0 and 3 become 8 and 11.
  return (flat_mask.slice(0, start, end).nonzero().reshape({-1}) + start)
      .to(torch::kInt64)
      .contiguous();
}

}  // namespace

// ---- Filter and sums ------------------------------------------------------------

detail::ErrorSums::ErrorSums(std::int64_t bands, const torch::Device& device) {
  // Each call makes a separate tensor. Sharing one would mix the sums, because some of them are
  // added to in place.
  const auto zeros = [&] {
    return torch::zeros({bands}, torch::TensorOptions().dtype(torch::kFloat64).device(device));
  };
  m_sse = zeros();
  m_sae = zeros();
  m_max = zeros();
  r_sse = zeros();
  r_sae = zeros();
  r_max = zeros();
  m_n = zeros();
}

// Reads the sums back to the host once, at the end of a pass. The number of bands is taken from
// the length of the count.
core::Json detail::ErrorSums::model_record() const {
  const std::vector<double> n = host_doubles(m_n);
  return quality::finalize_band_metrics(host_doubles(m_sse), host_doubles(m_sae),
                                        host_doubles(m_max), n,
                                        static_cast<std::int64_t>(n.size()), "model");
}

core::Json detail::ErrorSums::residual_record() const {
  // The same count serves both records: a value that escapes into the residuals still counts as a
  // pixel, with an error of zero.
  const std::vector<double> n = host_doubles(m_n);
  return quality::finalize_band_metrics(host_doubles(r_sse), host_doubles(r_sae),
                                        host_doubles(r_max), n,
                                        static_cast<std::int64_t>(n.size()), "residual");
}

// Adds one batch to the per-band sums and returns the differences with NaN and infinities set to
// 0. The infinities do enter the sums, so a band with one shows an infinite error; callers needing
// to list them must look at the original differences.
torch::Tensor detail::add_model_errors(const torch::Tensor& diff, ErrorSums& sums) {
  const torch::Tensor finite = torch::isfinite(diff);
  torch::Tensor d = torch::where(finite, diff, torch::zeros_like(diff));
  // An empty batch leaves early because a maximum over no rows is an error in torch.
  if (diff.size(0) == 0) return d;
  // NaN is a value the pixel lacks; an infinity is an error that counts.
  const torch::Tensor present = torch::isnan(diff).logical_not();
  // Widened to float64 before squaring, as large float32 errors would overflow when squared and
  // long sums would lose digits.
  const torch::Tensor wide = torch::where(present, diff, torch::zeros_like(diff)).to(torch::kFloat64);
  const torch::Tensor abs_d = wide.abs();
  sums.m_sse.add_(wide.square().sum(0));
  sums.m_sae.add_(abs_d.sum(0));
  sums.m_max = torch::maximum(sums.m_max, std::get<0>(abs_d.max(0)));
  sums.m_n.add_(present.sum(0).to(torch::kFloat64));
  return d;
}

// Counts infinite differences and remembers the first. It takes one pixel number for each row of
// the differences, and reports band and pixel to the fault list where one is given.
void detail::count_unbounded(const torch::Tensor& diff, std::span<const std::int64_t> pixel_index,
                             encoder::ResidualOutliers& track, encoder::detail::DecodeFaults* faults) {
  if (diff.size(0) == 0) return;
  const torch::Tensor unbounded = torch::isinf(diff);
  // Ends the usual case after a single flag has been read back, without copying a list of cells to
  // the host.
  if (!unbounded.any().item<bool>()) return;
  const torch::Tensor cells = unbounded.nonzero().to(torch::kCPU).contiguous();  // row-major
  const std::int64_t bands = diff.size(1);
  const auto* rc = cells.data_ptr<std::int64_t>();
  for (std::int64_t k = 0; k < cells.size(0); ++k) {
    const std::int64_t pixel = pixel_index[static_cast<std::size_t>(rc[2 * k])];
    // A value's number is pixel * bands + band: pixel 7, band 2 of 3 gives 23. A negative entry
    // means none found yet, so the first hit is kept over later batches.
    if (track.first_unbounded < 0) track.first_unbounded = pixel * bands + rc[2 * k + 1];
    ++track.unbounded;
    if (faults != nullptr) faults->add(static_cast<std::size_t>(rc[2 * k + 1]), pixel);
  }
}

// Splits a batch by the threshold. Differences below it remain as the error after correction,
// while the others are appended to the track with their value numbers. The track and the sums
// build up over calls, so windows must come in ascending order for the indices to ascend.
void detail::dead_zone_filter(const torch::Tensor& diff, std::span<const std::int64_t> pixel_index,
                              const torch::Tensor& threshold, ErrorSums& sums,
                              encoder::ResidualOutliers& track) {
  if (diff.size(0) == 0) return;
  std::vector<std::int64_t>& outlier_index = track.indices;
  std::vector<float>& outlier_value = track.values;
  // Must look at the original differences, since the next call returns a copy in which infinities
  // are already 0.
  count_unbounded(diff, pixel_index, track);
  torch::Tensor d = add_model_errors(diff, sums);

  // Strictly below the threshold stays in the dead zone: equal escapes.
  const torch::Tensor dead = d.abs() < threshold;
  const torch::Tensor kept = torch::where(dead, d, torch::zeros_like(d));
  const torch::Tensor abs_kept = kept.abs().to(torch::kFloat64);
  // Escaped values enter as 0 here, because the stored residual is taken to correct them.
  sums.r_sse.add_(kept.to(torch::kFloat64).square().sum(0));
  sums.r_sae.add_(abs_kept.sum(0));
  sums.r_max = torch::maximum(sums.r_max, std::get<0>(abs_kept.max(0)));

  // Changes the copy from add_model_errors, not the caller's tensor. Whatever is still nonzero
  // afterwards has escaped.
  d.masked_fill_(dead, 0.0f);
  // With a threshold of 0 an exact match is not below it either, but this test drops it, so no
  // zero residuals are stored.
  const torch::Tensor escaping = d != 0;
  if (!escaping.any().item<bool>()) return;
  const torch::Tensor nz = escaping.nonzero();  // row-major
  // Picked on the device in the order of the nonzero list, so entry k here belongs to row k of the
  // cells copied next.
  const torch::Tensor values =
      d.index({nz.select(1, 0), nz.select(1, 1)}).to(torch::kCPU, torch::kFloat32).contiguous();
  const torch::Tensor cells = nz.to(torch::kCPU).contiguous();
  const std::int64_t bands = diff.size(1);
  const auto* rc = cells.data_ptr<std::int64_t>();
  const float* v = values.data_ptr<float>();
  for (std::int64_t k = 0; k < cells.size(0); ++k) {
    outlier_index.push_back(pixel_index[static_cast<std::size_t>(rc[2 * k])] * bands + rc[2 * k + 1]);
    outlier_value.push_back(v[k]);
  }
}

// Turns rows of blocks into rows of single pixels with their pixel numbers. Without blocks both
// pass through unchanged.
detail::PixelRows detail::pixel_rows(const torch::Tensor& values,
                                     std::span<const std::int64_t> scan_index, std::int64_t cells,
                                     const encoder::detail::SlotGeometry& geometry,
                                     std::int64_t bands) {
  const std::int64_t factor = geometry.block_height * geometry.block_width;
  if (factor == 1) return {values, std::vector<std::int64_t>(scan_index.begin(), scan_index.end())};
  std::vector<std::int64_t> frames(scan_index.size());
  std::vector<std::int64_t> cell(scan_index.size());
  for (std::size_t i = 0; i < scan_index.size(); ++i) {
    // Undoes the frame * cells + cell numbering, in units of blocks.
    frames[i] = scan_index[i] / cells;
    cell[i] = scan_index[i] % cells;
  }
  const quality::SlotInfo slots = quality::block_slot_info(frames, cell, geometry, std::nullopt);
  std::vector<std::int64_t> keep;
  PixelRows out;
  for (std::size_t s = 0; s < slots.valid.size(); ++s) {
    // Slots in the padding have no pixel behind them and would otherwise count as errors.
    if (slots.valid[s] == 0) continue;
    keep.push_back(static_cast<std::int64_t>(s));
    out.pixels.push_back(slots.pixel[s]);
  }
  const torch::Tensor index =
      torch::tensor(keep, torch::TensorOptions().dtype(torch::kInt64)).to(values.device());
  // One row per slot after the reshape, in the order of the slot list, so a kept slot number is
  // also a row number.
  out.values = values.reshape({-1, bands}).index_select(0, index);
  return out;
}

// ---- Quality pass -------------------------------------------------------------------

core::Json ZORVCompressor::compute_quality_metrics(std::int64_t n_frames, std::int64_t batch_size) {
  // The public form, which collects no faults.
  return quality_pass(n_frames, batch_size, nullptr);
}

core::Json ZORVCompressor::quality_pass(std::int64_t n_frames, std::int64_t batch_size,
                                        encoder::detail::DecodeFaults* faults) {
  // Without a network there is nothing to measure and the record is null, whereas
  // compute_residuals treats the same state as an error.
  if (!model) return Json(nullptr);
  require_prepared(*this);
  const PassSetup s = pass_setup(*this, environment().device);
  const std::vector<std::int64_t> frames = quality::choose_frames(n_frames, s.frames);
  const torch::Tensor flat_mask = cpu_mask.reshape({-1});
  detail::ErrorSums sums(s.bands, environment().device);
  {
    torch::NoGradGuard no_grad;
    for (const std::int64_t f : frames) {
      // A step of 0 would never move the loop below forward. A negative one scans nothing.
      if (batch_size == 0) throw core::ValueError("batch_size must be positive");
      if (batch_size < 0) continue;
      // Windows are cut at the frame's end, so an unsampled neighbouring frame is not read.
      const std::int64_t frame_end = (f + 1) * s.cells;
      for (std::int64_t start = f * s.cells; start < frame_end; start += batch_size) {
        const torch::Tensor positions =
            valid_positions(flat_mask, start, std::min(start + batch_size, frame_end));
        if (positions.numel() == 0) continue;
        const detail::PixelRows rows =
            detail::pixel_rows(physical_difference(*this, s, positions, true), index_span(positions),
                               s.cells, s.geometry, s.bands);
        detail::add_model_errors(rows.values, sums);
        if (faults != nullptr) {
          // Thrown away after each window: here the fault list is what matters, not the count.
          encoder::ResidualOutliers unbounded;
          detail::count_unbounded(rows.values, rows.pixels, unbounded, faults);
        }
      }
    }
  }
  const std::vector<double> n = host_doubles(sums.m_n);
  // The label tells how many frames were used, for example sampled(3f).
  return quality::finalize_band_metrics(host_doubles(sums.m_sse), host_doubles(sums.m_sae),
                                        host_doubles(sums.m_max), n, s.bands,
                                        "sampled(" + std::to_string(frames.size()) + "f)");
}

// Refuses weights whose decoded values may leave float32. A bound worked out from the weights
// alone settles it cheaply where it can, and the costly pass over the data runs otherwise.
void ZORVCompressor::check_decodes_finite(std::span<const float> stored_weights) {
  require_prepared(*this);
  const PassSetup s = pass_setup(*this, environment().device);
  const quality::OutputDenorm denorm = quality::output_denorm(meta_info, s.bands, s.block_factor);
  const auto bounds = quality::network_output_bounds(stored_weights, config ? *config : Json(nullptr));
  if (bounds && quality::bounds_decode_finite(*bounds, denorm)) return;
  // The bound leaves room for a value past float32: decode them all.
  encoder::detail::DecodeFaults faults(static_cast<std::size_t>(std::max<std::int64_t>(s.bands, 0)));
  // Asks for as many frames as there are. The returned record is dropped, as the faults are what
  // is wanted.
  quality_pass(s.frames, 1048576, &faults);
  const std::array<std::int64_t, 3> extent = quality::original_extent(meta_info);
  quality::refuse_non_finite_decodes(faults, meta_info, s.bands, extent[1], extent[2], pixel_locator());
}

// ---- Residual scan ----------------------------------------------------------------------

encoder::ResidualOutliers ZORVCompressor::compute_residuals(const Json& threshold,
                                                            const Json& batch_size,
                                                            const Json& quantize) {
  const auto text = [](const Json& v) {
    // Floating-point numbers are printed by float_repr and other JSON values by to_text.
    return v.is_number_float() ? core::float_repr(v.get<double>()) : core::to_text(v);
  };
  out() << "Computing Physical Residuals (Threshold=" << text(threshold)
        << ", Quantize=" << text(quantize) << ")...\n";
  if (!model) {
    throw core::RuntimeError("no network is built: build and train it before computing residuals");
  }
  require_prepared(*this);
  // Layers that behave differently in training are switched to their inference form. The network
  // stays that way after the scan.
  model->eval();
  const torch::Device device = environment().device;
  const PassSetup s = pass_setup(*this, device);
  const std::vector<double> thresholds = encoder::residual_thresholds(threshold, s.bands);
  // The limits are narrowed to float32, the type of the differences they are compared with.
  const torch::Tensor thr =
      device_row(std::vector<float>(thresholds.begin(), thresholds.end()), device);
  const std::int64_t total = s.frames * s.cells;
  out() << " -> Total Pixels to scan: " << total << "\n";
  const torch::Tensor flat_mask = cpu_mask.reshape({-1});
  detail::ErrorSums sums(s.bands, device);
  const std::int64_t window = core::to_int(batch_size);
  if (window == 0) throw core::ValueError("batch_size must be positive");

  encoder::ResidualOutliers track;
  // Rounded up so that the rest gets its own window: 10 positions in windows of 4 make 3. A
  // negative size makes none, and the track comes back empty.
  const std::int64_t windows = window > 0 ? (total + window - 1) / window : 0;
  core::ProgressBar bar("Residual Stream", windows, std::cerr);
  {
    // Without this each forward pass would record what it needs for gradients and use memory for
    // nothing.
    torch::NoGradGuard no_grad;
    for (std::int64_t w = 0; w < windows; ++w) {
      const std::int64_t start = w * window;
      const torch::Tensor positions =
          valid_positions(flat_mask, start, std::min(start + window, total));
      // A window without valid positions skips the network but still moves the progress bar.
      if (positions.numel() > 0) {
        const detail::PixelRows rows =
            detail::pixel_rows(physical_difference(*this, s, positions, false), index_span(positions),
                               s.cells, s.geometry, s.bands);
        detail::dead_zone_filter(rows.values, rows.pixels, thr, sums, track);
      }
      bar.update();
    }
  }
  bar.close();
  if (!track.indices.empty()) {
    // The share is taken of all scanned positions times the bands, masked ones included.
    const double share = 100.0 * static_cast<double>(track.indices.size()) /
                         (static_cast<double>(total) * static_cast<double>(s.bands));
    out() << " -> Outlier escape track: " << track.indices.size() << " values ("
          << core::format_fixed(share, 4) << "% of pixels)\n";
  }
  // Kept on the compressor besides the returned track: build_residual_bytes passes the residual
  // record on by address. Each scan overwrites both.
  quality_metrics_base = sums.model_record();
  quality_metrics_resid = sums.residual_record();
  return track;
}

encoder::ResidualSection ZORVCompressor::build_residual_bytes(std::int64_t frames,
                                                              std::int64_t height,
                                                              std::int64_t width,
                                                              std::int64_t bands,
                                                              const Json& residual_threshold,
                                                              const std::string& residual_dtype) {
  // Refused first, as the scan needs the values in memory and a streamed source has not put them
  // there.
  if (streaming_source) {
    throw core::NotImplementedError(
        "save_residuals is not yet supported in zarr_streaming mode (would require streaming the "
        "full archive a second time).");
  }
  // The section builder every backend shares: the selection reserves the
  // decoder margin and the stored step, and a band whose decoded values may
  // stay beyond the bound they are held to fails the chunk.
  const encoder::ResidualRequest request{frames,         height, width, bands, residual_threshold,
                                         residual_dtype, pixel_locator()};
  // Handed over as a function so that the builder can choose the threshold it scans with. Each
  // call runs the whole scan again.
  const encoder::ResidualScan scan = [this](const Json& threshold, const std::string& quantize) {
    return compute_residuals(threshold, 1048576, quantize);
  };
  // A missing configuration is passed as null JSON. The record pointer refers to the field that
  // the scan fills in.
  return encoder::build_residual_bytes(request, meta_info, config ? *config : Json(nullptr), scan,
                                       &quality_metrics_resid, out());
}

}  // namespace zorvkit::fused_backend
