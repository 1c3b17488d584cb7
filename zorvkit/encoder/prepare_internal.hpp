// Kernels of the native training data preparation: per-band statistics,
// in-place normalisation, the block layout and the coordinate table, and
// the log re-normalisation of streamed pools. Not part of the public API.
//
// Element types: every kernel that touches cube values is instantiated for
// float and core::Half. A half cube is processed in half: each operation is
// done in float32 and its result rounded back to half, one rounding per
// operation, so a half cube never holds an intermediate value wider than
// half.
//
// Thread contract: the kernels are re-entrant; the range kernels write only
// the rows of their own range, so disjoint ranges may run at once.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvkit/core/half.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/reader/value_scale.hpp"

namespace zorvkit::encoder::detail {

// Half-open pixel-row range [first, second).
using RowRange = std::pair<std::size_t, std::size_t>;

// Workers of the statistics and normalisation passes for a cube of
// `pixel_rows` rows: ZORVKIT_NATIVE_PREP_THREADS (default min(logical
// processors, 8)), read at every call, at most one per full million rows.
// Throws SettingError for a text that is not a positive decimal integer
// ("ZORVKIT_NATIVE_PREP_THREADS must be a positive integer, got '0'"),
// also when the cube is too small to use more than one worker.
int prep_thread_count(std::size_t pixel_rows);

// The k ranges of the passes: boundary i = floor(i * (N / k)) with N / k in
// double precision, the last boundary exactly N.
std::vector<RowRange> prep_row_ranges(std::size_t pixel_rows, int workers);

// Per-band extremes of one row range of an N x C row-major matrix.
template <class T>
struct BandExtremes {
  std::vector<T> min;
  std::vector<T> max;
};

// Smallest and largest finite value of every band over the rows of `range`
// whose `valid` flag is set (every row when `valid` is empty), taken of
// log(1 + v) (each operation rounded to T) with `log`; +inf / -inf for a
// band without one. -0.0 orders below +0.0, so the result does not depend
// on the row order and per-range results combine exactly.
template <class T>
BandExtremes<T> band_extremes(std::span<const T> values, std::size_t channels,
                              std::span<const std::uint8_t> valid, RowRange range,
                              bool log = false);
// Element-wise combination of `part` into `into` (same ordering rule).
template <class T>
void merge_band_extremes(BandExtremes<T>& into, const BandExtremes<T>& part);

// Normalises rows of `range` of `src` into the same rows of `dst` (the same
// storage when S and D agree, in place): an invalid row (flag 0 in `valid`;
// an empty `valid` means every row is valid) becomes 0 in every band; a
// value v of a valid row, log(1 + v) with `log` (each operation rounded to
// S), becomes mapping.normalised(band, v) in float32, rounded once to D; a
// non-finite one becomes NaN. `mapping` is the one every reader decodes the
// recorded range with, so a target t decodes to the value it came from.
template <class S, class D>
void normalize_rows(std::span<const S> src, std::span<D> dst, std::size_t channels,
                    std::span<const std::uint8_t> valid, const reader::ValueScale& mapping,
                    bool log, RowRange range);

// Geometry of the block layout of a T x H x W x C cube with blocks bh x bw.
struct BlockGeometry {
  std::size_t frames = 0, height = 0, width = 0, channels = 0;
  std::size_t block_h = 1, block_w = 1;

  std::size_t padded_height() const { return cell_rows() * block_h; }
  std::size_t padded_width() const { return cell_cols() * block_w; }
  std::size_t cell_rows() const { return (height + block_h - 1) / block_h; }
  std::size_t cell_cols() const { return (width + block_w - 1) / block_w; }
  std::size_t cells() const { return cell_rows() * cell_cols(); }
  std::size_t outputs() const { return block_h * block_w * channels; }
  std::size_t samples() const { return frames * cells(); }
};

// Scatters the cube `src` (T x H x W x C) into `dst` ((T x cells) x K, K =
// bh x bw x C): pixel (t, y, x) band b goes to row t*S + (y/bh)*Wc + x/bw,
// column ((y%bh)*bw + x%bw)*C + b; positions of added pixels hold 0. Values
// are converted from S to D on the way (exact widening or rounding to
// nearest even). Runs on up to `workers` threads; the result does not
// depend on their number.
template <class S, class D>
void block_layout(std::span<const S> src, const BlockGeometry& geometry, std::span<D> dst,
                  int workers);

// Cell validity: a cell is trainable when any of its unpadded pixels is
// valid. `pixel_valid` holds T x H x W flags; the result T x cells flags.
std::vector<std::uint8_t> block_mask(std::span<const std::uint8_t> pixel_valid,
                                     const BlockGeometry& geometry);

// The S x 2 table of cell centres: row r*Wc + c = ((c + 0.5) / Wc,
// (r + 0.5) / Hc), each formed in float32.
std::vector<float> cell_centres(std::size_t cell_rows, std::size_t cell_cols);

// Refuses, before training, a range whose ends every reader decodes to a
// value float32 cannot hold, as it decodes the recorded range [low, high]
// (reader::ValueScale): its width (band_width) is not finite, so training
// would divide each value by an infinity and every reader multiply by it,
// and every value would decode as NaN; or a network output of 0 or 1 decodes
// as an infinity (the width plus the low rounding past float32's largest
// value; with `use_log`, low and high are the recorded log bounds and expm1
// of the top passes it). BandRangeError "band B1 spans -3e+38 to 3e+38, wider
// than float32 can hold: ..." or "band B1 spans 1e+38 to 3.40282e+38, too
// near float32's largest value (3.40282e+38): ..." (`subject` names what
// spans it), followed by "; likely cause: " and `cause` when one is given.
void check_band_width(std::string_view subject, double low, double high,
                      std::string_view cause = {}, bool use_log = false);

// check_band_width of every band's [min, max] in `ranges`, each named by
// its label in `meta_info` ("band_names", else "B<n>"), with `cause`.
void check_band_widths(const std::vector<std::array<double, 2>>& ranges,
                       const core::Json& meta_info, std::string_view cause = {},
                       bool use_log = false);

// Bounds of the log space of a valid range (vmin, vmax): log(1 + b) in
// float32 from each bound rounded to float32.
std::pair<float, float> log_range_bounds(double vmin, double vmax);

// log_range_bounds of a valid range the log path trains over, checked as
// the container records them (check_band_width with use_log). A vmin at or
// below -1 is refused first: BandRangeError "band B1 spans -2 to 10, and
// use_log takes log(1 + x): values at or below -1 have no logarithm".
std::pair<float, float> checked_log_bounds(std::string_view subject, double vmin, double vmax,
                                           std::string_view cause = {});

// Undoes a source's normalisation over the valid range (vmin, vmax) as the
// recorded range decodes it, takes log(1 + x) and normalises again over the
// log bounds, in place in float32: the mapping of a pool's values equals the
// one every reader applies to "data_range" [[log_min, log_max]].
class LogRenormalizer {
 public:
  // BandRangeError (check_band_width) for a valid range float32 cannot
  // span.
  LogRenormalizer(double vmin, double vmax);
  void apply(std::span<float> values) const;
  float operator()(float v) const {
    const float x = std::log(1.0f + linear_.physical(0, v));
    return log_.normalised(0, x);
  }
  float log_min() const { return log_min_; }
  float log_max() const { return log_max_; }

 private:
  reader::ValueScale linear_;
  reader::ValueScale log_;
  float log_min_ = 0.0f;
  float log_max_ = 0.0f;
};

// A block size checked for use: ValueError "block_size entries must be >= 1"
// for a dimension of 0 or less.
std::pair<std::size_t, std::size_t> checked_block(std::int64_t block_h, std::int64_t block_w);

// The streamed pool (K, H, W, C) in training layout, as float32: with
// `use_log`, re-normalised into the log space of `valid_range` in place on
// the float32 array (the caller's own array when `pool` already is float32);
// with a block other than 1 x 1, a new (K, cell rows, cell columns,
// bh x bw x C) array with added pixels 0. Throws ValueError for a log
// transform without a valid range, for a blocked pool that is not
// four-dimensional and for block dimensions below 1.
core::HostArray transform_streaming_pool(const core::HostArray& pool,
                                         const std::optional<std::pair<double, double>>& valid_range,
                                         bool use_log,
                                         std::pair<std::int64_t, std::int64_t> block_size,
                                         int workers);

// The compressor members the preparation reads and publishes; the
// compressor hands references to its own members.
struct PrepSlots {
  std::optional<core::HostArray>& volume;
  std::optional<core::HostArray>& nodata_mask_vol;
  core::Json& meta_info;
  core::DType train_dtype;
  // Set by the in-memory Zarr load: the cube's values are clipped to the
  // valid range in `channel_ranges`, which they are normalised over instead
  // of their own extremes.
  bool prenormalized;
  std::optional<std::vector<std::array<double, 2>>>& channel_ranges;
  std::optional<core::HostArray>& cpu_values;
  std::optional<core::HostArray>& cpu_mask;
  std::optional<core::HostArray>& native_pixel_mask;
  std::optional<core::HostArray>& xyz_cache;
  std::optional<core::HostArray>& time_lut;
  // When given: set to the samples as loaded (nodata rows 0, before the
  // logarithm), in the layout of `cpu_values`, when the cube is single
  // precision, else emptied. The residual scan and the quality passes
  // compare the decoded model with these; without them the cube is
  // normalised in place.
  std::optional<core::HostArray>* cpu_samples = nullptr;
};

// What the streaming preparation takes from the source.
struct StreamingSourceShape {
  std::optional<std::pair<double, double>> valid_range;
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t n_timesteps = 0;
  std::int64_t n_bands = 0;
};

// The in-memory preparation: consumes `volume` and `nodata_mask_vol` and
// publishes the training arrays, `channel_ranges` and the layout keys of
// `meta_info` in their documented order. Report lines go to `out`.
void prepare_native_in_memory(PrepSlots& slots, bool use_log, bool force_zero_training,
                              std::pair<std::int64_t, std::int64_t> block_size, std::ostream& out);

// The streaming preparation: the tables and keys of a cube that is read a
// pool at a time; reads no pixel.
void prepare_native_streaming(PrepSlots& slots, const StreamingSourceShape& source, bool use_log,
                              std::pair<std::int64_t, std::int64_t> block_size, std::ostream& out);

}  // namespace zorvkit::encoder::detail
