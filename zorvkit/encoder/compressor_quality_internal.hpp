// Pieces of the compressor's accuracy passes that need no compressor: the
// band-range rule, frame and cell sampling, the environment caps, the block
// slot mapping, the two accuracy record forms and the sampled quality pass
// over explicit arrays. The quality pass (compressor_quality.cpp) and the
// residual scans (compressor_residuals.cpp) share them. Not public API.
//
// Re-entrant: pure functions over the arguments; the environment is read at
// every call that names a variable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zorvkit/core/half.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/model_evaluator.hpp"
#include "zorvkit/reader/value_scale.hpp"

namespace zorvkit::encoder::detail {

// ---- Band ranges ----------------------------------------------------------

// Per-band normalisation bounds, single precision.
struct BandRanges {
  std::vector<float> dmin;
  std::vector<float> dmax;
  // True when `data_range` held one [min, max] pair per band.
  bool per_band = false;
};

// The one rule for a cube's "data_range": a list whose first element is a
// list gives one entry per pair (whatever `n_bands` says); anything else is
// one pair repeated `n_bands` times. TypeError for a value that is not a
// list (or a pair that is not one), IndexError for an empty list or a pair
// shorter than two, the conversion's error for a bound that is no number.
BandRanges band_ranges(const core::Json& data_range, std::int64_t n_bands);

// The container's decoding of a row of network outputs: slot s holds band
// s mod `bands` of its block, decoded by `values`, the ValueScale every
// reader builds from the recorded "data_range" and "use_log"
// (reader/value_scale.hpp), so the passes measure what a reader gets.
struct OutputDenorm {
  reader::ValueScale values;
  std::int64_t bands = 0;
  std::int64_t block_factor = 1;
  std::int64_t width() const { return bands * block_factor; }
};
// From meta_info's "data_range" (KeyError when missing) and "use_log".
OutputDenorm output_denorm(const core::Json& meta_info, std::int64_t bands,
                           std::int64_t block_factor);

// ---- Sampling ---------------------------------------------------------------

// min(n_frames, frame_count) evenly spaced frames from 0 to frame_count - 1
// (positions i * step in double, the last exactly frame_count - 1, rounded
// half to even), distinct and ascending. ValueError "Number of samples, N,
// must be non-negative." for a negative count.
std::vector<std::int64_t> choose_frames(std::int64_t n_frames, std::int64_t frame_count);

// The integer setting `name` (default `fallback`): a positive decimal
// integer, surrounding blanks allowed (else SettingError "<name> must be a
// positive integer, got '...'").
std::int64_t positive_env_int(const char* name, const char* fallback);

// The stride sample of at most `cap` valid cells of one frame, ascending.
// `frame_mask` holds the frame's validity flags (it may be shorter than
// `spatial_size` where the mask ends early). A frame whose every cell is
// valid gets cells floor(i * spatial_size / count) without listing them.
std::vector<std::int64_t> sample_cells(std::span<const std::uint8_t> frame_mask,
                                       std::int64_t spatial_size, std::int64_t cap);

// ---- Block slot mapping ---------------------------------------------------------

struct SlotGeometry {
  std::int64_t block_height = 1;
  std::int64_t block_width = 1;
  std::int64_t original_height = 0;  // unpadded rows and columns
  std::int64_t original_width = 0;
  std::int64_t grid_width = 1;  // block columns of the training grid
};

// Row-major (N, block_factor) results.
struct SlotInfo {
  std::vector<std::uint8_t> valid;   // slot is an unpadded pixel holding data
  std::vector<std::int64_t> pixel;   // (t * H + y) * W + x, for every slot
};

// Maps every slot of N samples (frame, block-grid cell) to its pixel. Slot s
// covers sub-row s / block_width and sub-column s % block_width of its block.
// With `pixel_mask` (one flag per pixel of every frame) an inside slot is
// valid only where the mask is set; the mask is read only for inside slots,
// and an inside slot whose pixel lies outside the mask is an IndexError.
// ValueError for frames and cells of different length or a grid width or
// block size below 1.
SlotInfo block_slot_info(std::span<const std::int64_t> frame_indices,
                         std::span<const std::int64_t> cell_indices, const SlotGeometry& geometry,
                         std::optional<std::span<const std::uint8_t>> pixel_mask);

// ---- Accuracy records -----------------------------------------------------------

// The total-count form: null when count <= 0; else {"unit": "physical",
// "source", "n_valid": count, "bands": [{"rmse", "mae", "max"}, ...]}, one
// band per entry of `sse`, every figure divided by `count`.
core::Json finalize_host_metrics(std::span<const double> sse, std::span<const double> sae,
                                 std::span<const double> max_error, std::int64_t count,
                                 const std::string& source);

// The per-band-count form: null when no count is above 0 (none at all for
// `n_bands` 0); else {"unit": "physical", "source", "n_valid": the sum of
// the counts cut to an integer, "bands": per band {"rmse", "mae", "max",
// "n_valid"}}, rmse and mae 0.0 for a band whose count is not above 0 and
// max as accumulated. `counts` holds one count per band. IndexError when a
// span holds fewer than `n_bands` entries.
core::Json finalize_band_metrics(std::span<const double> sse, std::span<const double> sae,
                                 std::span<const double> max_error,
                                 std::span<const double> counts, std::int64_t n_bands,
                                 const std::string& source);
// One count shared by every band.
core::Json finalize_band_metrics(std::span<const double> sse, std::span<const double> sae,
                                 std::span<const double> max_error, double count,
                                 std::int64_t n_bands, const std::string& source);

// ---- Sampled quality pass over explicit arrays ---------------------------------

// Rows of normalised training values in the training element type.
struct ValueRows {
  std::variant<std::span<const float>, std::span<const core::Half>> data;
  std::int64_t width = 0;  // values per row: block_factor x C
  std::int64_t rows() const;
  // out[i * width + j] = row rows[i], column j, as float32. IndexError for a
  // row outside the array.
  void gather(std::span<const std::int64_t> rows, std::span<float> out) const;
};

// Slot validity of N (frame, cell) samples, (N, block_factor) row-major.
using SlotMapper = std::function<SlotInfo(std::span<const std::int64_t> frame_indices,
                                          std::span<const std::int64_t> cell_indices)>;

struct QualityInputs {
  std::int64_t n_bands = 0;
  std::int64_t block_factor = 1;
  OutputDenorm denorm;
  ValueRows values;
  // The samples as loaded, in the layout of `values`, when the preparation
  // kept them; the passes compare the decoded model with these, else with
  // `values` decoded the same way.
  std::optional<ValueRows> samples;
  std::span<const std::uint8_t> valid_mask;  // one flag per row
  std::span<const float> spatial_coords;     // (x, y) per cell
  std::span<const float> time_values;        // one per frame
  std::int64_t frame_count = 0;
  std::int64_t spatial_size = 0;
};

// Checks that a model returned n rows of `width` values. ValueError.
void check_model_output(std::size_t got, std::int64_t rows, std::int64_t width);

// Valid values a pass found decoding as NaN or an infinity where their
// reference is present, per band: how many, and the first one's pixel,
// (t * H + y) * W + x of the unpadded cube (-1 while there is none).
struct DecodeFaults {
  std::vector<std::int64_t> count;
  std::vector<std::int64_t> first_pixel;
  explicit DecodeFaults(std::size_t bands = 0) : count(bands, 0), first_pixel(bands, -1) {}
  // Counts one more in `band` (ignored past the bands).
  void add(std::size_t band, std::int64_t pixel);
  bool any() const;
};

// Whether `reference` lies at float32's largest magnitude and `decoded` is
// the infinity of its sign: the slabs hold an infinity of the source as
// that value, and the decode gives the infinity back. The accuracy passes
// leave such a value out as they leave out a reference that is not finite.
bool held_infinity(float reference, float decoded);

// reference - decoded of a present reference, as the accuracy passes count
// it: an infinity when `decoded` is NaN or an infinity, the float32
// difference otherwise (taken in double where float32's overflows).
double decode_error(float reference, float decoded);

// Bounds [low, high] of every output of the network stored as `weights`
// (the flat buffer of `config`'s layout) wherever it is evaluated, as the
// float32 decoders can reach them: interval arithmetic from the largest
// entry of each grid level's feature through the bias-free layers (ReLU
// between them), each sum widened by its rounding. One entry per output
// slot; none when the configuration has no layout, the buffer does not fit
// it, or a weight is not finite.
std::optional<std::vector<std::array<double, 2>>> network_output_bounds(std::span<const float> weights,
                                                                       const core::Json& config);

// Whether every output within `bounds` (one pair per slot of `denorm`)
// decodes to a finite float32 value through the recorded range, with room
// for the decode's own rounding: false when it may not, or when the counts
// differ.
bool bounds_decode_finite(const std::vector<std::array<double, 2>>& bounds, const OutputDenorm& denorm);

// BandRangeError naming the first band of `faults` with a value (the band,
// its count, where its first one lies through pixel_place over the unpadded
// height x width, the count over all bands when more have some, and its
// range); returns when `faults` holds none.
void refuse_non_finite_decodes(const DecodeFaults& faults, const core::Json& meta_info, std::int64_t bands,
                               std::int64_t height, std::int64_t width, const PixelLocator& locate);

// Sampled per-band accuracy of `model` against the prepared values: frames
// by choose_frames, cells by sample_cells under
// ZORVKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME (or `samples_per_frame` when
// given), decoder calls of at most min(batch_size,
// ZORVKIT_NATIVE_QUALITY_BATCH_MAX) rows. Physical values in float32 (scale,
// then offset, then expm1 with use_log), float64 sums over every valid slot
// whose reference is finite and not a held infinity (held_infinity), by
// decode_error: a value the model decodes as NaN
// or an infinity counts as an infinite error and, with `faults`, is counted
// there). Returns the per-band record, or null when nothing was measured.
// ValueError "batch_size must be positive" at the first selected frame when
// batch_size is 0 (a negative one measures nothing); errors of the model
// and the slot mapping pass through.
core::Json sampled_quality_pass(const QualityInputs& inputs, std::int64_t n_frames,
                                std::int64_t batch_size, ModelEvaluator& model,
                                const SlotMapper& slots, DecodeFaults* faults = nullptr,
                                std::optional<std::int64_t> samples_per_frame = std::nullopt);

// ---- The compressor's prepared arrays and metadata ----------------------------

// The in-memory preparation's arrays as the passes read them: values in
// their training element type (half or single floats; other kinds are
// converted), the sample mask as flags, the cells' (x, y) and the frames'
// normalised times as float32. Converted copies live in `keep`.
struct PreparedArrays {
  ValueRows values;
  std::optional<ValueRows> samples;  // float32, when prepared
  std::span<const std::uint8_t> valid_mask;
  std::span<const float> spatial_coords;  // (x, y) per cell
  std::span<const float> time_values;
  std::vector<core::HostArray> keep;
};

// RuntimeError naming the first array that was never prepared in memory.
PreparedArrays prepared_arrays(const std::optional<core::HostArray>& cpu_values,
                               const std::optional<core::HostArray>& cpu_mask,
                               const std::optional<core::HostArray>& xyz_cache,
                               const std::optional<core::HostArray>& time_lut,
                               const std::optional<core::HostArray>& cpu_samples = std::nullopt);

// What a pass over the prepared arrays reads of the compressor's record and
// configuration (bands, block factor, output scaling, log flag, grid size),
// with the arrays' spans: `arrays` must outlive the result.
QualityInputs pass_inputs(const core::Json& meta_info, const std::optional<core::Json>& config,
                          const PreparedArrays& arrays);

// The cells' (x, y) as float32 pairs (the first two columns of xyz_cache),
// with the converted copy, when one was needed, appended to `keep`.
std::span<const float> cell_xy(const core::HostArray& xyz_cache, std::vector<core::HostArray>& keep);
// Frames' normalised times as float32.
std::span<const float> frame_times(const core::HostArray& time_lut, std::vector<core::HostArray>& keep);

// Number of entries of meta_info "timestamps" (KeyError when missing).
std::int64_t frame_count_of(const core::Json& meta_info);
// Frames, rows and columns of meta_info "original_shape" before padding.
std::array<std::int64_t, 3> original_extent(const core::Json& meta_info);
// Truth of meta_info "use_log"; false when absent.
bool use_log_of(const core::Json& meta_info);
// Whether `flags` holds exactly the elements of the boolean array `mask`.
bool same_flags(std::span<const std::uint8_t> flags, const core::HostArray& mask);

// Physical units in place, as a reader decodes: column s through band
// s mod bands of `denorm.values`.
void to_physical(std::span<float> rows, const OutputDenorm& denorm);

// What a batch of decoded rows is compared with, in the data's units, into
// `out` (rows.size() x width): the samples of `rows` when `in` holds them,
// each non-finite one as NaN (a value the band lacks, as its target is),
// else the targets of `rows` decoded by to_physical.
void reference_values(const QualityInputs& in, std::span<const std::int64_t> rows,
                      std::span<float> out);
// Non-finite samples read NaN, in place.
void samples_as_references(std::span<float> values);

}  // namespace zorvkit::encoder::detail
