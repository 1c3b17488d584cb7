// Building the three sections a chunk blob carries after its record: the
// quantized network weights, the nodata mask and the sparse residual track.
//
// The compressors call these with their own state passed explicitly (weight
// components, validity arrays, the residual scan, the cube's metadata); the
// functions keep no state, print their progress lines to `out` and change
// nothing but the accuracy record handed to `build_residual_bytes`.
// Re-entrant as long as callers do not share the objects they pass.
//
// Every reader decodes these sections with zorvkit/reader (weights,
// mask_section, residual_section).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/native/layout.hpp"

namespace zorvkit::encoder {

// Sections are byte strings, as the chunk blob codec takes them.
using Bytes = std::string;

// ---- Weights section ----------------------------------------------------

// One named slice of the flat weight buffer, in buffer order. Borrowed.
struct WeightComponent {
  std::string name;
  std::span<const float> values;
};

// Cuts a chunk's flat weight buffer into the named components of its
// layout, in buffer order (decoder last). Borrows `flat`. Throws ValueError
// when the buffer's length is not the layout's weight count.
std::vector<WeightComponent> weight_components(std::span<const float> flat,
                                               const native::ModelLayout& layout);

struct WeightsSection {
  Bytes section;                 // one zstd frame over the payload
  core::Json quantization_info;  // the recipe, keys in their fixed order
};

// Quantizes `components` (every component but the last is a hash grid, the
// last is the decoder) and compresses the payload.
//   quantization_bit 8 / 16: "int8_per_tensor_f16dec" /
//     "int16_per_tensor_f16dec": each grid as int8 / int16 under its own
//     scale qmax / (max|w| + 1e-9), the decoder as half floats;
//   anything else: "float16", every weight as a half float.
// Throws ValueError when a weight is not finite (naming the component), or,
// in the integer modes, when there are no components or one is empty.
WeightsSection build_weights_bytes(std::span<const WeightComponent> components,
                                   int quantization_bit, std::ostream& out = std::cout);

// ---- Mask section -------------------------------------------------------

// Where the chunk's validity comes from (true / nonzero = valid).
struct MaskSource {
  // One value per training cell, frame-major (cells are blocks of the
  // model's block size). Absent: the chunk gets no mask.
  std::optional<std::span<const std::uint8_t>> cell_validity;
  // One value per pixel, N x H x W; preferred over cells when present.
  std::optional<std::span<const std::uint8_t>> pixel_validity;
};

// The mask section for `mask_mode` ("no": none, "static": one bitmap that is
// nodata where every frame is nodata, anything else: one bitmap per frame).
// `model_config` supplies "block_size" ([1, 1] when missing or when the
// config is null). Throws ValueError when the validity does not hold
// N x H x W values (cells: N x ceil(H/bh) x ceil(W/bw)) or a size does not
// fit the section's 32-bit fields.
Bytes build_mask_bytes(std::string_view mask_mode, std::int64_t frames, std::int64_t height,
                       std::int64_t width, const MaskSource& source,
                       const core::Json& model_config, std::ostream& out = std::cout);

// ---- Residual track -----------------------------------------------------

// Escaping samples of a residual scan, in scan order: flat indices
// ((t * H + y) * W + x) * C + c over the unpadded grid and the
// observed-minus-predicted values in physical units.
struct ResidualOutliers {
  std::vector<std::int64_t> indices;
  std::vector<float> values;
  // Valid samples whose difference is not finite (the model decodes NaN or
  // an infinity there): no stored value corrects them. How many, and the
  // flat index of the first one met.
  std::int64_t unbounded = 0;
  std::int64_t first_unbounded = -1;
};

// The residual scan: given the selection threshold (a number or one per
// band) and the requested stored dtype, returns the escaping samples. It
// may replace the accuracy record that `build_residual_bytes` then updates.
using ResidualScan =
    std::function<ResidualOutliers(const core::Json& threshold, const std::string& quantize)>;

// The per-band thresholds of a residual selection: `threshold` (a number,
// or lists of numbers flattened in row-major order) as one value per band,
// a single value repeated for every band. ValueError "residual threshold has
// N values for C bands" when the count differs from `bands`; the conversion's
// error for an entry that is no number. The section builder and both
// residual scans use this one rule.
std::vector<double> residual_thresholds(const core::Json& threshold, std::int64_t bands);

// Per band, how far two conforming float32 decoders of the same stored
// model may disagree on a value, in the cube's units: 2^-17 of the band's
// normalisation span (64 units in the last place of a normalised output
// near 1, for the decoder's sums, whose order and fused multiply-adds differ
// between decoders) plus 2^-20 of the band's largest magnitude (8 units in
// the last place, for denormalising and adding the stored correction in
// float32); with "use_log" the first part is stretched by expm1's largest
// slope over the band, exp(high). Read from meta_info "data_range" (the rule
// of the residual scans) and "use_log"; all 0 without a "data_range". The
// residual selection subtracts it, so a value left to the model stays within
// the caller's threshold for any such decoder, not only for ours. Throws
// what reading "data_range" throws.
std::vector<double> decoder_margins(const core::Json& meta_info, std::int64_t bands);

// The finest per-frame step of "perframe_int16" residual values unless a
// band's bound needs a finer one.
inline constexpr double kResidualStepFloor = 1e-6;

// The floor of a chunk's per-frame residual steps for the bounds its bands
// are held to (`bounds`, one per band; 0 or less promises nothing) and the
// float32 gaps of their samples: kResidualStepFloor, or, where a band's
// bound less its gap leaves less than half of it, that room, so a stored
// value keeps at most half its band's room. `unreachable` names the first
// band that leaves less room than the smallest normal float32, the finest
// step a frame stores.
struct ResidualStepFloor {
  double floor = kResidualStepFloor;
  std::optional<std::size_t> unreachable;
};
ResidualStepFloor residual_step_floor(const std::vector<double>& bounds,
                                      const std::vector<double>& gaps);

// "band B1 breaks the residual threshold 1e-40: the residual track stores a
// value in steps no finer than 1.17549e-38 (the smallest normal float32),
// half of which may remain": a band no stored step can hold.
std::string residual_step_breach(std::string_view band, double threshold);

// How stored residual values are expressed. "native": whole digital numbers
// of an integer source, physical = DN x band scale; else "perframe_int16".
struct ResidualValueMode {
  bool native = false;
  std::vector<double> band_scales;  // exactly C entries, all > 0, when native
  // "perframe_int16": the finest frame step, max(fmax / 32767, step_floor)
  // (residual_step_floor).
  double step_floor = kResidualStepFloor;
};

// Chooses the value mode from `meta_info` ("band_scales", "src_dtype") and
// the block size of `model_config`. Throws what converting a scale entry or
// the block size throws.
ResidualValueMode choose_residual_value_mode(const core::Json& meta_info,
                                             const core::Json& model_config,
                                             std::int64_t bands);

// How far the float32 copy of a valid sample may lie from the sample as the
// file holds it, in the data's units, for a band of `sample_type` samples (a
// sample type name; any other name counts as held exactly) that are `scale`
// times their stored values and reach `magnitude` in the data's units. 0
// where float32 holds every sample: types of at most 24 significant bits,
// and integers whose copies reach at most 2^24 - 1 in magnitude (a copy of
// 2^24 may hold 2^24 + 1). Else `scale` times two float32
// steps at the stored magnitude: a sample rounds to within half a step, and
// one kept apart from the nodata's float (INT64_MAX beside INT64_MAX - 1,
// held as 2^63 + 2^40) lies within two of it.
double float32_gap(std::string_view sample_type, double magnitude, double scale);
// The same beside the declared nodata `nodata` (stored units; NaN or none
// moves nothing): float32 copies of samples that round onto the nodata's
// float are kept apart from it, a float32 step from their value, so a band
// whose magnitude reaches that float where float32 cannot hold the nodata
// exactly (2^24 beside 2^24 + 1, held as 2^24 - 1) gets two steps at it.
double float32_gap(std::string_view sample_type, double magnitude, double scale, std::optional<double> nodata);

// The bound each band's decoded values are held to: the requested threshold,
// or half a stored step where whole digital numbers cannot be finer (the
// decoder margin is reserved by the selection, not added to the bound).
std::vector<double> held_bounds(const std::vector<double>& requested, const ResidualValueMode& mode);

// "band B1 breaks the residual threshold 0.5: float32 holds its int64
// samples as large as 9.22337e+18 only to within 5.49756e+11": a band whose
// samples float32 cannot hold within the bound its values are held to.
std::string float32_gap_breach(std::string_view band, double threshold, std::string_view sample_type,
                               double magnitude, double gap);

// Where a pixel of a chunk's unpadded grid (frame, row, column, of band
// `band`) lies in the source the chunk was cut from, for a message: a run
// over a window of its source gives the source's frame, row and column and
// the file the sample comes from.
struct SourcePixel {
  std::int64_t frame = 0;
  std::int64_t row = 0;
  std::int64_t column = 0;
  std::optional<std::filesystem::path> file;
};
using PixelLocator =
    std::function<SourcePixel(std::int64_t frame, std::int64_t row, std::int64_t column, std::int64_t band)>;

// Pixel (frame * height + row) * width + column of band `band` as messages
// name it, where `locate` puts it (the grid's own place without one): "in
// /in/a.tif (frame 2, row 5, column 7)" (encoder::sample_place), or "at
// frame 2, row 5, column 7" without a file.
std::string pixel_place(std::int64_t pixel, std::int64_t height, std::int64_t width, std::int64_t band,
                        const PixelLocator& locate);

struct ResidualRequest {
  std::int64_t frames = 0;  // T, H, W, C of the chunk's unpadded grid
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t bands = 0;
  core::Json residual_threshold;  // a number, or one per band
  std::string residual_dtype;     // passed to the scan as `quantize`
  PixelLocator locate_pixel = {};  // places the first value no residual corrects
};

// The section after packing, with what the record and the accuracy update
// need.
struct ResidualPacking {
  Bytes section;
  std::int64_t outlier_count = 0;
  std::string dtype = "int16";
  double outlier_scale = 1.0;
  std::vector<double> quant_sse;  // per band: stored values' squared error
  std::vector<double> quant_sae;  //           absolute error
  std::vector<double> quant_max;  //           largest absolute error
  // Per band, where that error arose: the step its value was stored in
  // (the band's scale, or its frame's shared step), and the largest model
  // error that step had to reach (the band's own in native DN; the frame's,
  // any band, which set the shared step).
  std::vector<double> worst_step;
  std::vector<double> worst_reach;
};

// Packs `outliers` into the "chunked_v1" section and measures the error the
// stored integers leave, then prints the summary line. Throws ValueError for
// indices outside the grid, non-finite values, arrays of unequal length, a
// grid that does not fit the 32-bit header fields or frames of more than
// 2^31 samples; OverflowError when a frame's count or stream length exceeds
// its 32-bit field.
ResidualPacking pack_residual_section(std::int64_t frames, std::int64_t height,
                                      std::int64_t width, std::int64_t bands,
                                      const ResidualOutliers& outliers,
                                      const ResidualValueMode& mode,
                                      std::ostream& out = std::cout);

// Adds the stored values' error to an accuracy record ("n_valid", "bands"
// with "rmse", "mae", "max"), in place. KeyError for a missing key.
void add_quantization_error(core::Json& metrics, const ResidualPacking& packing);

// The ten-key residual record of a packed section, keys in their fixed
// order: "dtype", "value_mode", "band_scales" (null unless native),
// "threshold" (the requested one: a number, or every list entry as a
// number), "scale" (meta_info "scale_factor", 1.0 when absent),
// "main_codec", "outlier_layout", "outlier_count", "outlier_value_scale",
// "outlier_vals_codec". The conversions' errors pass through.
core::Json residual_record(const ResidualValueMode& mode, const ResidualPacking& packing,
                           const core::Json& residual_threshold, const core::Json& meta_info);

struct ResidualSection {
  Bytes section;
  core::Json residual_info;  // always the ten keys, in their fixed order
};

// Selects, packs and records a chunk's residual track: chooses the value
// mode, forms the per-band selection thresholds, runs `scan`, packs the
// section and, when samples escaped and `*quality_metrics` holds a record
// (the one the scan left), folds the quantization error into it in place.
// `meta_info` and `model_config` may be null. ResidualBoundError, before
// the scan, for a band whose samples ("src_dtype", "data_range",
// "band_scales") float32 cannot hold within the bound its values are held
// to (`held_bounds`), and after it for a band whose values, residuals added,
// may stay beyond that bound: a value that decodes as NaN or an infinity, or
// a stored residual whose rounding and the samples' float32 gap leave more.
ResidualSection build_residual_bytes(const ResidualRequest& request,
                                     const core::Json& meta_info,
                                     const core::Json& model_config,
                                     const ResidualScan& scan, core::Json* quality_metrics,
                                     std::ostream& out = std::cout);

}  // namespace zorvkit::encoder
