// Native training data preparation: the kernels of prepare_internal.hpp and
// the compressor's preparation members.
#include <algorithm>
#include <type_traits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <thread>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/artifacts_internal.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/prepare_internal.hpp"
#include "zorvkit/native/parallel.hpp"

namespace zorvkit::encoder::detail {
namespace {

// Element access in float32: halves widen exactly and round back once.
inline float widen(float v) { return v; }
inline float widen(core::Half v) { return v.to_float(); }
template <class T>
inline T narrow(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return v;
  } else {
    return core::Half(v);
  }
}
// Equal types are copied straight through, without a trip through float32. Only a change of type
// goes through widen and narrow, so one template serves the four type pairs of block_layout.
template <class D, class S>
inline D convert(S v) {
  if constexpr (std::is_same_v<D, S>) {
    return v;
  } else {
    return narrow<D>(widen(v));
  }
}

// log(1 + v) as a T cube holds it: the sum and the logarithm each rounded
// to T.
template <class T>
inline float log1p_as(float v) {
  // Rounding the sum first means that small values vanish in half precision: with T as Half, v =
  // 0.0001 gives 1.0001, which rounds to 1.0, so the result is 0. For float both narrowing steps
  // do nothing. band_extremes and normalize_rows must share this rounding, or a normalised value
  // could fall outside the range measured for its band.
  return widen(narrow<T>(std::log(widen(narrow<T>(1.0f + v)))));
}

// Total order on finite values that puts -0.0 below +0.0.
inline bool below(float a, float b) {
  // With a plain `<` the two zeros tie and the first one met would win, so an extreme could depend
  // on how rows are split between workers. The sign test breaks that tie. A NaN on either side
  // makes the result false.
  return a < b || (a == b && std::signbit(a) && !std::signbit(b));
}

}  // namespace

// Gives one thread per full million pixel rows, at least one, capped by the environment setting:
// 3,500,000 rows allow 3 threads even where 8 are configured, and 200,000 rows get 1. Small cubes
// therefore stay on one thread.
int prep_thread_count(std::size_t pixel_rows) {
  const unsigned processors = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, which is read as one processor.
  // The default never exceeds 8, while an explicit setting may.
  const unsigned fallback = std::min(processors == 0 ? 1u : processors, 8u);
  const std::int64_t requested =
      core::env_int("ZORVKIT_NATIVE_PREP_THREADS", std::to_string(fallback));
  const std::size_t per_million = std::max<std::size_t>(pixel_rows / 1000000, 1);
  return static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(requested), per_million));
}

// Splits the rows into contiguous half-open ranges, one per worker and at least one. For 10 rows
// and 3 workers the step is 3.33, the bounds are 0, 3, 6, 10, and the last range takes the extra
// row. With fewer rows than workers some ranges are empty, which the row loops accept.
std::vector<RowRange> prep_row_ranges(std::size_t pixel_rows, int workers) {
  const std::size_t k = static_cast<std::size_t>(std::max(workers, 1));
  const double step = static_cast<double>(pixel_rows) / static_cast<double>(k);
  std::vector<std::size_t> bounds(k + 1);
  for (std::size_t i = 0; i < k; ++i) {
    bounds[i] = static_cast<std::size_t>(std::floor(static_cast<double>(i) * step));
  }
  // The last bound is set directly rather than computed from the step, so floating-point rounding
  // cannot drop the final row.
  bounds[k] = pixel_rows;
  std::vector<RowRange> ranges;
  ranges.reserve(k);
  for (std::size_t i = 0; i < k; ++i) ranges.emplace_back(bounds[i], bounds[i + 1]);
  return ranges;
}

// Finds the lowest and highest finite value per band within one range of rows, in log space when
// `log` is set. An empty `valid` span means that no row is masked; otherwise it needs one flag per
// row of the cube, as it is indexed by the absolute row.
template <class T>
BandExtremes<T> band_extremes(std::span<const T> values, std::size_t channels,
                              std::span<const std::uint8_t> valid, RowRange range, bool log) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The seeds are inverted, +inf for the low and -inf for the high, so the first accepted value
  // replaces both. A band with no accepted value keeps them, which also makes its part neutral in
  // merge_band_extremes.
  std::vector<float> lo(channels, kInf);
  std::vector<float> hi(channels, -kInf);
  for (std::size_t row = range.first; row < range.second; ++row) {
    if (!valid.empty() && valid[row] == 0) continue;
    const T* r = values.data() + row * channels;
    for (std::size_t c = 0; c < channels; ++c) {
      const float v = log ? log1p_as<T>(widen(r[c])) : widen(r[c]);
      // Besides NaN and infinite samples, this drops what the logarithm cannot represent: a sample
      // of -1 gives -inf, and one below -1 gives NaN.
      if (!std::isfinite(v)) continue;
      if (below(v, lo[c])) lo[c] = v;
      if (below(hi[c], v)) hi[c] = v;
    }
  }
  BandExtremes<T> out;
  out.min.reserve(channels);
  out.max.reserve(channels);
  // Every extreme is a T value or +-inf, so narrowing is exact.
  for (std::size_t c = 0; c < channels; ++c) {
    out.min.push_back(narrow<T>(lo[c]));
    out.max.push_back(narrow<T>(hi[c]));
  }
  return out;
}

// Folds the result of another range into `into`. Both must cover the same bands, because the loop
// runs over the size of `into.min` and indexes `part` with it. The comparison is the one used in
// the scan, so the order of merging does not change the outcome, signed zeros included.
template <class T>
void merge_band_extremes(BandExtremes<T>& into, const BandExtremes<T>& part) {
  for (std::size_t c = 0; c < into.min.size(); ++c) {
    if (below(widen(part.min[c]), widen(into.min[c]))) into.min[c] = part.min[c];
    if (below(widen(into.max[c]), widen(part.max[c]))) into.max[c] = part.max[c];
  }
}

// Maps one range of rows to normalised targets. Each element is read before the same index is
// written, so `src` and `dst` may be the same storage when S and D are the same type, which
// prepare_typed relies on. Ranges that do not overlap can run at the same time.
template <class S, class D>
void normalize_rows(std::span<const S> src, std::span<D> dst, std::size_t channels,
                    std::span<const std::uint8_t> valid, const reader::ValueScale& mapping,
                    bool log, RowRange range) {
  const D zero = narrow<D>(0.0f);
  const D nan = narrow<D>(std::numeric_limits<float>::quiet_NaN());
  for (std::size_t row = range.first; row < range.second; ++row) {
    const S* in = src.data() + row * channels;
    D* out = dst.data() + row * channels;
    // The mask is tested before any sample is looked at, so a masked row becomes zeros even if it
    // holds NaN. In an unmasked row a non-finite value becomes NaN instead, which keeps it
    // distinct from a real zero.
    if (!valid.empty() && valid[row] == 0) {
      std::fill(out, out + channels, zero);
      continue;
    }
    for (std::size_t c = 0; c < channels; ++c) {
      const float v = log ? log1p_as<S>(widen(in[c])) : widen(in[c]);
      out[c] = std::isfinite(v) ? narrow<D>(mapping.normalised(c, v)) : nan;
    }
  }
}

// Gathers the pixels of each block into one row of `dst`, ordered by row in the block, then
// column, then band. With 2x2 blocks and 3 bands, pixel y = 3, x = 5 lands in cell row 1, cell
// column 2, at i = 1 and j = 1, so its bands take slots 9 to 11 of that cell.
template <class S, class D>
void block_layout(std::span<const S> src, const BlockGeometry& g, std::span<D> dst, int workers) {
  const std::size_t wc = g.cell_cols();
  const std::size_t hc = g.cell_rows();
  const std::size_t k = g.outputs();
  const std::size_t c = g.channels;
  // One item per (frame, cell row): it writes whole rows of `dst` that no
  // other item touches, padding included.
  native::parallel_for(g.frames * hc, workers, [&](std::size_t item) {
    // The flat item number is split back into frame and cell row: with 4 cell rows per frame, item
    // 9 is frame 2, cell row 1.
    const std::size_t t = item / hc;
    const std::size_t r = item % hc;
    D* out = dst.data() + (t * hc + r) * wc * k;
    // The fill comes before the copy because pixels past the image edge are never visited below.
    // It also lets callers pass uninitialised storage.
    std::fill(out, out + wc * k, convert<D>(S{}));
    for (std::size_t i = 0; i < g.block_h; ++i) {
      const std::size_t y = r * g.block_h + i;
      // The last cell row can reach below the image. Its remaining rows keep the fill value, and
      // stopping here avoids reading into the next frame or past the end of `src`.
      if (y >= g.height) break;
      const S* in = src.data() + ((t * g.height + y) * g.width) * c;
      for (std::size_t x = 0; x < g.width; ++x) {
        const std::size_t cell = x / g.block_w;
        const std::size_t j = x % g.block_w;
        // `cell * k` selects the cell within this cell row, and the second term selects the pixel
        // within the block. Columns missing at the right edge are simply not written, so they too
        // keep the fill value.
        D* o = out + cell * k + (i * g.block_w + j) * c;
        for (std::size_t b = 0; b < c; ++b) o[b] = convert<D>(in[x * c + b]);
      }
    }
  });
}

// Reduces the pixel mask to one flag per cell. A cell counts as valid as soon as one of its pixels
// is valid: in a 2x2 block with flags 0, 0, 0, 1 the cell gets 1, and its three masked pixels stay
// in the targets as the zeros written by normalize_rows.
std::vector<std::uint8_t> block_mask(std::span<const std::uint8_t> pixel_valid,
                                     const BlockGeometry& g) {
  const std::size_t wc = g.cell_cols();
  const std::size_t hc = g.cell_rows();
  std::vector<std::uint8_t> cells(g.samples(), 0);
  for (std::size_t t = 0; t < g.frames; ++t) {
    for (std::size_t y = 0; y < g.height; ++y) {
      const std::uint8_t* in = pixel_valid.data() + (t * g.height + y) * g.width;
      // Integer division maps a pixel row to its cell row: with block_h = 4, rows 4 to 7 of a
      // frame share cell row 1. The cell order matches the order of rows in block_layout, so flags
      // and targets line up by index.
      std::uint8_t* out = cells.data() + (t * hc + y / g.block_h) * wc;
      for (std::size_t x = 0; x < g.width; ++x) {
        if (in[x] != 0) out[x / g.block_w] = 1;
      }
    }
  }
  return cells;
}

// Builds x, y pairs in row-major cell order, each at the middle of its cell and scaled to between
// 0 and 1. For 2 rows and 4 columns, the cell at row 1, column 0 starts at index 8 and holds x =
// 0.5 / 4 = 0.125 and y = 1.5 / 2 = 0.75.
std::vector<float> cell_centres(std::size_t cell_rows, std::size_t cell_cols) {
  std::vector<float> table(cell_rows * cell_cols * 2);
  const float fw = static_cast<float>(cell_cols);
  const float fh = static_cast<float>(cell_rows);
  for (std::size_t r = 0; r < cell_rows; ++r) {
    const float y = (static_cast<float>(r) + 0.5f) / fh;
    for (std::size_t c = 0; c < cell_cols; ++c) {
      table[(r * cell_cols + c) * 2] = (static_cast<float>(c) + 0.5f) / fw;
      table[(r * cell_cols + c) * 2 + 1] = y;
    }
  }
  return table;
}

// The ends are cast to float32 before the sum, so they are rounded the same way as samples in
// log1p_as<float>. A range of 0 to 100 becomes about 0 to 4.615. Values at or below -1 must be
// refused beforehand, as checked_log_bounds does.
std::pair<float, float> log_range_bounds(double vmin, double vmax) {
  return {std::log(1.0f + static_cast<float>(vmin)), std::log(1.0f + static_cast<float>(vmax))};
}

// Throws BandRangeError unless the range has a finite float32 width and both of its ends decode to
// finite values. For example, -3e38 to 3e38 has finite ends, but its width of 6e38 exceeds the
// float32 limit of about 3.4e38. `low` and `high` are log-space bounds when `use_log` is set.
void check_band_width(std::string_view subject, double low, double high, std::string_view cause,
                      bool use_log) {
  reader::ValueScale values = reader::ValueScale::from_band_range(low, high);
  // Set before the ends are decoded, so that physical() also undoes the logarithm. In log space a
  // bound a little above 88.7 is an ordinary float, yet its exponential is already past the
  // float32 limit.
  values.use_log = use_log;
  // The decode of both ends as every reader computes it: a network output of
  // 1 is the range's top, and float32 may round the width plus the low past
  // its largest value where the width alone is finite.
  const bool width_ok = std::isfinite(values.scale[0]);
  if (width_ok && std::isfinite(values.physical(0, 0.0f)) && std::isfinite(values.physical(0, 1.0f))) return;
  const std::string largest = core::format_general(std::numeric_limits<float>::max());
  std::string message = std::string(subject) + " spans " + core::format_general(low) + " to " +
                        core::format_general(high);
  // The width is reported first because a non-finite width spoils the whole band, while the other
  // two cases concern only a range whose ends are too large once decoded.
  if (!width_ok) {
    message += ", wider than float32 can hold: its width is beyond float32's largest value (" + largest +
               "), so every value would decode as NaN";
  } else if (use_log) {
    message += " in log space, too near float32's largest value (" + largest +
               ") once the logarithm is undone: float32 decodes the top of the range as an infinity";
  } else {
    message += ", too near float32's largest value (" + largest +
               "): float32 decodes the top of the range as an infinity";
  }
  if (!cause.empty()) message += "; likely cause: " + std::string(cause);
  throw core::BandRangeError(message);
}

// Turns physical bounds into log-space bounds and refuses those that cannot be used. The domain
// test comes first so that the caller gets a message about the logarithm rather than about an
// infinite width.
std::pair<float, float> checked_log_bounds(std::string_view subject, double vmin, double vmax,
                                           std::string_view cause) {
  // log(1 + x) of a value at or below -1 is an infinity or NaN: no range of
  // logarithms holds it, whatever its width.
  if (!(static_cast<float>(vmin) > -1.0f)) {
    std::string message = std::string(subject) + " spans " + core::format_general(vmin) + " to " +
                          core::format_general(vmax) +
                          ", and use_log takes log(1 + x): values at or below -1 have no logarithm";
    if (!cause.empty()) message += "; likely cause: " + std::string(cause);
    throw core::BandRangeError(message);
  }
  const auto [log_min, log_max] = log_range_bounds(vmin, vmax);
  check_band_width(subject, log_min, log_max, cause, true);
  return {log_min, log_max};
}

// Checks the bands in order and throws at the first that fails, naming it by its label from the
// metadata.
void check_band_widths(const std::vector<std::array<double, 2>>& ranges, const core::Json& meta_info,
                       std::string_view cause, bool use_log) {
  for (std::size_t c = 0; c < ranges.size(); ++c) {
    check_band_width("band " + band_label(meta_info, c), ranges[c][0], ranges[c][1], cause, use_log);
  }
}

// Keeps two scales, one over the range itself and one over its logarithms. The linear range is
// checked as well as the log bounds, since a pool normalised over it has to be decoded before the
// logarithm can be taken.
LogRenormalizer::LogRenormalizer(double vmin, double vmax)
    : linear_(reader::ValueScale::from_band_range(vmin, vmax)) {
  check_band_width("the valid range", vmin, vmax);
  std::tie(log_min_, log_max_) = checked_log_bounds("the valid range", vmin, vmax);
  // Built only after checked_log_bounds has passed, so a constructed object does not hold a log
  // scale made from an infinity or NaN.
  log_ = reader::ValueScale::from_band_range(log_min_, log_max_);
}

// Rewrites the values in place, one at a time and without reference to their neighbours, which is
// why transform_streaming_pool can hand disjoint pieces to different workers.
void LogRenormalizer::apply(std::span<float> values) const {
  for (float& v : values) v = (*this)(v);
}

// Must run before the entries become unsigned: -1 would turn into a huge size, and 0 would be a
// divisor in block_layout and block_mask.
std::pair<std::size_t, std::size_t> checked_block(std::int64_t block_h, std::int64_t block_w) {
  if (block_h < 1 || block_w < 1) {
    throw core::ValueError("block_size entries must be >= 1, got (" + std::to_string(block_h) +
                           ", " + std::to_string(block_w) + ")");
  }
  return {static_cast<std::size_t>(block_h), static_cast<std::size_t>(block_w)};
}

// Converts a pool to float32, then renormalises it to log space if asked, then lays it out in
// blocks. The logarithm has to come before the layout, because the padding added there is a plain
// zero and must not be passed through the renormaliser.
core::HostArray transform_streaming_pool(const core::HostArray& pool,
                                         const std::optional<std::pair<double, double>>& valid_range,
                                         bool use_log,
                                         std::pair<std::int64_t, std::int64_t> block_size,
                                         int workers) {
  core::HostArray values =
      pool.dtype() == core::DType::f32 ? pool : pool.astype(core::DType::f32);
  if (use_log) {
    // The range is needed only for the logarithm, so a caller that passes `use_log` as false may
    // leave it out, as native_streaming_samples does.
    if (!valid_range) throw core::ValueError("native streaming requires input_valid_range");
    const LogRenormalizer log(valid_range->first, valid_range->second);
    const std::span<float> all = values.span<float>();
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    // The count is rounded up so that the tail gets its own piece: 2,500,000 values make 3 pieces
    // of up to 1,048,576, the last holding 402,848. An empty pool makes none.
    native::parallel_for((all.size() + kPiece - 1) / kPiece, workers, [&](std::size_t i) {
      const std::size_t start = i * kPiece;
      log.apply(all.subspan(start, std::min(kPiece, all.size() - start)));
    });
  }
  // Blocks of one pixel need no rearranging. This returns before the axis check, so such a pool
  // keeps whatever shape it came with.
  if (block_size.first == 1 && block_size.second == 1) return values;
  const auto [bh, bw] = checked_block(block_size.first, block_size.second);
  if (values.ndim() != 4) {
    throw core::ValueError("a streamed pool must have 4 axes (frames, rows, columns, bands), got " +
                           core::shape_text(values.shape()));
  }
  const BlockGeometry g{values.dim(0), values.dim(1), values.dim(2), values.dim(3), bh, bw};
  // Uninitialised storage is enough here because block_layout fills each cell row, padding
  // included, before copying into it.
  core::HostArray out = core::HostArray::uninitialized(
      core::DType::f32, {g.frames, g.cell_rows(), g.cell_cols(), g.outputs()});
  block_layout<float, float>(values.span<float>(), g, out.span<float>(), workers);
  return out;
}

namespace {

using core::HostArray;
using Json = core::Json;

// Value errors of the sound form, raised before anything changes: a
// `t_norms` entry of another length than the frames would let later passes
// index `time_lut` past its end.
void check_time_count(const Json& meta_info, std::size_t frames) {
  // Only a `t_norms` array of the wrong length is refused here. A missing key or another type
  // passes, and is left to the require calls in time_table.
  if (!meta_info.is_object() || !meta_info.contains("t_norms")) return;
  const Json& t_norms = meta_info["t_norms"];
  if (t_norms.is_array() && t_norms.size() != frames) {
    throw core::ValueError("meta_info t_norms holds " + std::to_string(t_norms.size()) +
                           " times, the cube has " + std::to_string(frames) + " frames");
  }
}

using BandRanges = std::vector<std::array<double, 2>>;

// A pre-normalised cube carries one [min, max] pair per band.
void check_band_ranges(const std::optional<BandRanges>& channel_ranges, std::size_t channels) {
  // Absent ranges are treated like a wrong count and reported as 0 pairs. prepare_typed
  // dereferences `channel_ranges` without testing it, so this has to run first for a
  // pre-normalised cube.
  if (!channel_ranges || channel_ranges->size() != channels) {
    throw core::ValueError("a pre-normalised cube needs one [min, max] pair per band in "
                           "channel_ranges, got " +
                           std::to_string(channel_ranges ? channel_ranges->size() : 0) +
                           " for " + std::to_string(channels) + " bands");
  }
}

Json range_list(const BandRanges& ranges) {
  Json list = Json::array();
  for (const auto& [lo, hi] : ranges) list.push_back(Json::array({lo, hi}));
  return list;
}

// Builds a one-axis float32 table with one entry per element of `t_norms`, in the same order, so
// that a frame number can index it.
HostArray time_table(const Json& meta_info) {
  const Json& t_norms = core::record::require_key(meta_info, "t_norms");
  core::record::require_array(t_norms, "t_norms");
  std::vector<float> times;
  times.reserve(t_norms.size());
  for (const Json& t : t_norms) times.push_back(static_cast<float>(core::to_float(t)));
  // The size is read before the vector is moved. Taking it inside the call below would depend on
  // the order in which the arguments are evaluated.
  const std::size_t count = times.size();
  return HostArray::from_vector<float>({count}, std::move(times));
}

HostArray centre_table(std::size_t cell_rows, std::size_t cell_cols) {
  return HostArray::from_vector<float>({cell_rows * cell_cols, 2}, cell_centres(cell_rows, cell_cols));
}

Json shape_list(std::size_t a, std::size_t b, std::size_t c, std::size_t d) {
  return Json::array({a, b, c, d});
}

void print_spatial_shape(std::ostream& out, const char* label, std::size_t cells) {
  out << label << "(" << cells << ", 2)\n";
}

// Normalised targets of the whole cube in D: into `dst` (the cube's own
// storage when it is `values`), one range of rows per worker.
template <class S, class D>
void normalise_cube(std::span<const S> values, std::span<D> dst, std::size_t channels,
                    std::span<const std::uint8_t> row_mask, const reader::ValueScale& mapping,
                    bool log, const std::vector<RowRange>& ranges, int threads) {
  // The ranges do not overlap, so workers write separate rows and need no locking, also when
  // `values` and `dst` are the same storage.
  native::parallel_for(ranges.size(), threads, [&](std::size_t i) {
    normalize_rows<S, D>(values, dst, channels, row_mask, mapping, log, ranges[i]);
  });
}

// The cube-typed part of the in-memory preparation, from the logarithm on.
template <class T>
void prepare_typed(PrepSlots& s, HostArray cube, HostArray valid, bool use_log,
                   std::pair<std::size_t, std::size_t> block, std::ostream& out) {
  // A row here means one pixel of one frame with its bands side by side: a cube of shape 2, 3, 4,
  // 5 is handled as 24 rows of 5 values.
  const std::size_t frames = cube.dim(0), height = cube.dim(1), width = cube.dim(2);
  const std::size_t channels = cube.dim(3);
  const std::size_t rows = frames * height * width;
  const std::span<T> values = cube.span<T>();
  const std::span<const std::uint8_t> valid_flags = valid.span<std::uint8_t>();
  s.meta_info["use_log"] = use_log;

  const int threads = prep_thread_count(rows);
  const std::vector<RowRange> ranges = prep_row_ranges(rows, threads);
  // A mask without a zero is replaced by an empty span, which the kernels read as "no row masked",
  // sparing them a flag lookup per row.
  const bool all_valid =
      std::all_of(valid_flags.begin(), valid_flags.end(), [](std::uint8_t v) { return v != 0; });
  const std::span<const std::uint8_t> row_mask =
      all_valid ? std::span<const std::uint8_t>{} : valid_flags;

  BandRanges channel_ranges;
  if (!s.prenormalized) {
    // Each worker fills only its own slot, and the merge below runs on one thread. Taking
    // parts.front() relies on prep_row_ranges returning at least one range, even for a cube
    // without rows.
    std::vector<BandExtremes<T>> parts(ranges.size());
    native::parallel_for(ranges.size(), threads, [&](std::size_t i) {
      parts[i] = band_extremes<T>(values, channels, row_mask, ranges[i], use_log);
    });
    BandExtremes<T> extremes = std::move(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) merge_band_extremes(extremes, parts[i]);
    // A band without a trainable finite value trains over [0, 1].
    for (std::size_t c = 0; c < channels; ++c) {
      if (!std::isfinite(widen(extremes.min[c])) || !std::isfinite(widen(extremes.max[c]))) {
        extremes.min[c] = narrow<T>(0.0f);
        extremes.max[c] = narrow<T>(1.0f);
      }
      channel_ranges.push_back({static_cast<double>(widen(extremes.min[c])),
                                static_cast<double>(widen(extremes.max[c]))});
    }
  } else {
    // Clipped to the valid range by the Zarr load: normalised over that
    // range, or over its log bounds, as a streamed pool is.
    for (const auto& [lo, hi] : *s.channel_ranges) {
      if (!use_log) {
        channel_ranges.push_back({lo, hi});
        continue;
      }
      // One pair is appended per pass, so the current size of `channel_ranges` is the index of the
      // band being handled.
      const auto [log_lo, log_hi] =
          checked_log_bounds("band " + band_label(s.meta_info, channel_ranges.size()), lo, hi);
      channel_ranges.push_back({static_cast<double>(log_lo), static_cast<double>(log_hi)});
    }
  }
  // Runs before normalise_cube and before the ranges are stored, so a range that fails is neither
  // used for scaling nor recorded. With `use_log` the pairs are already logarithms, hence the
  // flag.
  check_band_widths(channel_ranges, s.meta_info, {}, use_log);
  // The targets decode, through the range as recorded, to the values they
  // came from: the division is by the width every reader multiplies by.
  const Json recorded_range = range_list(channel_ranges);
  // The scale is read back from the same list that is later stored as `data_range`, which keeps
  // training targets and recorded range in step.
  const reader::ValueScale mapping = reader::ValueScale::from_data_range(
      recorded_range, static_cast<std::int64_t>(channels), false);

  // A single-precision cube keeps its samples as loaded for the accuracy
  // passes and trains from a normalised copy in the training type; any
  // other cube is normalised in place.
  const bool keep_samples = s.cpu_samples != nullptr && std::is_same_v<T, float>;
  HostArray pixel_targets;
  if (keep_samples) {
    // The copy is allocated in the training type at once, so no separate cast is needed at the
    // end. Leaving it uninitialised is fine because normalize_rows writes each element, masked
    // rows included.
    pixel_targets = HostArray::uninitialized(s.train_dtype, {rows, channels});
    if (s.train_dtype == core::DType::f16) {
      normalise_cube<T, core::Half>(values, pixel_targets.span<core::Half>(), channels, row_mask,
                                    mapping, use_log, ranges, threads);
    } else {
      normalise_cube<T, float>(values, pixel_targets.span<float>(), channels, row_mask, mapping,
                               use_log, ranges, threads);
    }
  } else {
    // This overwrites the samples, so the band extremes must have been taken by now. The result
    // still has the type of the cube, and a differing training type is handled by the cast near
    // the end.
    normalise_cube<T, T>(values, values, channels, row_mask, mapping, use_log, ranges, threads);
    pixel_targets = cube.reshape({rows, channels});
  }

  // With `use_log` these are bounds of log(1 + x), not physical values, and the printed ranges are
  // in the same space.
  s.channel_ranges = channel_ranges;
  for (std::size_t c = 0; c < channels; ++c) {
    out << "    Band " << c << ": Range [" << core::format_fixed(channel_ranges[c][0], 4) << ", "
        << core::format_fixed(channel_ranges[c][1], 4) << "]\n";
  }
  s.meta_info["original_shape"] = shape_list(frames, height, width, channels);
  // This mask stays at pixel resolution, whereas `cpu_mask` holds one flag per cell once blocks
  // are larger than one pixel.
  s.native_pixel_mask = valid.copy();

  const BlockGeometry g{frames, height, width, channels, block.first, block.second};
  const std::size_t cell_rows = g.cell_rows(), cell_cols = g.cell_cols();
  HostArray targets;
  HostArray samples;
  HostArray cell_mask;
  if (block.first != 1 || block.second != 1) {
    // From here on `height` and `width` count cells, while `original_shape` keeps the pixel size.
    // With 1x1 blocks the two grids are the same and these entries are left as they were.
    s.meta_info["height"] = cell_rows;
    s.meta_info["width"] = cell_cols;
    s.meta_info["padded_shape"] = shape_list(frames, g.padded_height(), g.padded_width(), channels);
    // Picks the block_layout instance at run time from two types, that of the source array and the
    // requested one. The generic lambda takes the source type from the span it receives, so two
    // branches on each side cover the four combinations.
    const auto lay_out = [&](const HostArray& pixels, core::DType dtype) {
      HostArray cells = HostArray::uninitialized(dtype, {g.samples(), g.outputs()});
      const auto run = [&](auto source) {
        using S = typename decltype(source)::value_type;
        if (dtype == core::DType::f16) {
          block_layout<S, core::Half>(source, g, cells.span<core::Half>(), threads);
        } else {
          block_layout<S, float>(source, g, cells.span<float>(), threads);
        }
      };
      if (pixels.dtype() == core::DType::f16) {
        run(std::span<const core::Half>(pixels.span<core::Half>()));
      } else {
        run(std::span<const float>(pixels.span<float>()));
      }
      return cells;
    };
    targets = lay_out(pixel_targets, pixel_targets.dtype());
    // Lets go of the pixel targets before the samples are laid out, so that a separate copy does
    // not stay in memory beside both cell arrays.
    pixel_targets = HostArray();
    // With `keep_samples` the cube was not normalised in place, so these cells hold the values as
    // they came in, without logarithm or scaling. The cell order is that of the targets.
    if (keep_samples) samples = lay_out(cube, core::DType::f32);
    std::vector<std::uint8_t> cells = block_mask(valid_flags, g);
    cell_mask = HostArray::from_bools({g.samples()}, std::move(cells));
    out << " -> Native block reshape: " << height << "x" << width << " -> " << cell_rows << "x"
        << cell_cols << ", output=" << g.outputs() << "\n";
    // The cube's storage is no longer needed once the cells are laid out.
    cube = HostArray();
  } else {
    // With 1x1 blocks a cell is a pixel, so targets, samples and mask need no rearranging beyond a
    // shape of rows by bands.
    targets = std::move(pixel_targets);
    if (keep_samples) samples = cube.reshape({rows, channels});
    cell_mask = valid;
  }
  s.xyz_cache = centre_table(cell_rows, cell_cols);
  s.time_lut = time_table(s.meta_info);
  // The cast is needed when the cube was normalised in its own type, for example a half-precision
  // cube trained in float32.
  s.cpu_values = targets.dtype() == s.train_dtype ? targets : targets.astype(s.train_dtype);
  // When a sample slot is given but the cube is half precision, the slot is cleared, so samples
  // from an earlier preparation cannot be paired with the new targets.
  if (s.cpu_samples != nullptr) {
    if (keep_samples) {
      *s.cpu_samples = samples;
    } else {
      s.cpu_samples->reset();
    }
  }
  s.cpu_mask = cell_mask;
  s.meta_info["data_range"] = recorded_range;
  s.meta_info["block_size"] = Json::array({block.first, block.second});
  s.meta_info["pixel_norm_params"] = Json{{"H", cell_rows}, {"W", cell_cols}};
  print_spatial_shape(out, " -> Native spatial cache created: Shape ", g.cells());
  out << "Ready for Native Training.\n";
}

}  // namespace

// Checks the inputs, zeroes the nodata pixels and builds the valid mask, then hands over to
// prepare_typed for the element type of the cube. The shape, type, block and count checks come
// before the first write to the cube, so a call they refuse leaves the volume as it was.
void prepare_native_in_memory(PrepSlots& s, bool use_log, bool force_zero_training,
                              std::pair<std::int64_t, std::int64_t> block_size, std::ostream& out) {
  if (!s.volume || !s.nodata_mask_vol) {
    throw core::RuntimeError("native data preparation requires an in-memory volume and mask");
  }
  out << "[Native] Preparing host-side training data (Force Zero Training: "
      << core::bool_literal(force_zero_training) << ")...\n";
  HostArray cube = *s.volume;
  const HostArray nodata = *s.nodata_mask_vol;
  if (cube.ndim() != 4) {
    throw core::ValueError("expected a cube of 4 axes (frames, rows, columns, bands), got shape " +
                           core::shape_text(cube.shape()));
  }
  if (cube.dtype() != core::DType::f32 && cube.dtype() != core::DType::f16) {
    throw core::TypeError("the cube must hold float32 or float16 values, got " +
                          std::string(core::dtype_name(cube.dtype())));
  }
  const std::size_t frames = cube.dim(0);
  const std::size_t rows = frames * cube.dim(1) * cube.dim(2);
  // Only the number of flags is compared, so the mask may have a shape of its own as long as it is
  // in frame, row, column order.
  if (nodata.size() != rows) {
    throw core::ValueError("the nodata mask holds " + std::to_string(nodata.size()) +
                           " flags, the cube has " + std::to_string(rows) + " pixels");
  }
  const auto block = checked_block(block_size.first, block_size.second);
  check_time_count(s.meta_info, frames);
  if (s.prenormalized) check_band_ranges(s.channel_ranges, cube.dim(3));

  // Boolean and byte masks are read directly, any non-zero byte meaning nodata. Other types are
  // converted first, because the span below views the storage as bytes.
  const HostArray flags = nodata.dtype() == core::DType::boolean || nodata.dtype() == core::DType::u8
                              ? nodata
                              : nodata.astype(core::DType::boolean);
  const std::span<const std::uint8_t> raw = flags.span<std::uint8_t>();
  const bool has_nodata = std::any_of(raw.begin(), raw.end(), [](std::uint8_t v) { return v != 0; });
  std::vector<std::uint8_t> valid(rows, 1);
  if (has_nodata) {
    const std::size_t channels = cube.dim(3);
    // Bytes per pixel, bands included: 3 bands of float32 take 12, so the pixel at r = 2 covers
    // bytes 24 to 35. Working on bytes spares a separate branch for each float type.
    const std::size_t bytes = channels * core::dtype_size(cube.dtype());
    std::byte* data = cube.bytes().data();
    for (std::size_t r = 0; r < rows; ++r) {
      // +0.0 is all-zero bits in both float kinds.
      if (raw[r] != 0) std::fill_n(data + r * bytes, bytes, std::byte{0});
    }
    // Nodata pixels are zeroed in either case; the flag decides only whether they count. When
    // forced they stay valid, so their zeros enter the band extremes and the targets like measured
    // values. Otherwise they are masked out.
    if (!force_zero_training) {
      for (std::size_t r = 0; r < rows; ++r) valid[r] = raw[r] != 0 ? 0 : 1;
    }
  }
  HostArray valid_mask = HostArray::from_bools({rows}, std::move(valid));
  // The slots are emptied before the heavy work, so they do not keep the cube alive after
  // prepare_typed lets go of it. Another in-memory preparation needs a new volume and mask, or the
  // check at the top throws.
  s.volume.reset();
  s.nodata_mask_vol.reset();
  if (cube.dtype() == core::DType::f16) {
    prepare_typed<core::Half>(s, std::move(cube), std::move(valid_mask), use_log, block, out);
  } else {
    prepare_typed<float>(s, std::move(cube), std::move(valid_mask), use_log, block, out);
  }
}

// Fills in the tables and metadata without reading a sample. The pools themselves are converted
// later by transform_streaming_pool, which depends on the `use_log` flag and valid range being the
// ones used here.
void prepare_native_streaming(PrepSlots& s, const StreamingSourceShape& source, bool use_log,
                              std::pair<std::int64_t, std::int64_t> block_size, std::ostream& out) {
  if (!source.valid_range) throw core::ValueError("native streaming requires input_valid_range");
  const auto [vmin, vmax] = *source.valid_range;
  const auto block = checked_block(block_size.first, block_size.second);
  // Written as a negated comparison so that NaN is refused too. It tests the double, and
  // checked_log_bounds tests again after rounding to float32.
  if (use_log && !(vmin > -1.0)) {
    throw core::ValueError("use_log needs a valid range above -1, got vmin=" + core::float_repr(vmin));
  }
  // Negative counts are raised to 0 before the cast, which would otherwise wrap them to huge
  // sizes. The same is done for the other dimensions below.
  const auto frames = static_cast<std::size_t>(std::max<std::int64_t>(source.n_timesteps, 0));
  check_time_count(s.meta_info, frames);
  // The source normalises every band over the valid range, also when the
  // log space's bounds are what the container records.
  check_band_widths(BandRanges(static_cast<std::size_t>(std::max<std::int64_t>(source.n_bands, 1)), {vmin, vmax}),
                    s.meta_info,
                    "input_valid_range (" + core::float_repr(vmin) + ", " + core::float_repr(vmax) +
                        "), over which every band is normalised");
  const BlockGeometry g{frames,
                        static_cast<std::size_t>(std::max<std::int64_t>(source.height, 0)),
                        static_cast<std::size_t>(std::max<std::int64_t>(source.width, 0)),
                        static_cast<std::size_t>(std::max<std::int64_t>(source.n_bands, 0)),
                        block.first,
                        block.second};
  s.xyz_cache = centre_table(g.cell_rows(), g.cell_cols());
  s.time_lut = time_table(s.meta_info);
  // There is no resident cube in this mode, so values, samples and mask from an earlier in-memory
  // preparation are dropped rather than left to disagree with the new metadata.
  s.cpu_values.reset();
  if (s.cpu_samples != nullptr) s.cpu_samples->reset();
  s.cpu_mask.reset();
  // The ends pass through float32 even without the logarithm, so the recorded range holds the
  // rounded values: a vmin of 0.1 is stored as about 0.100000001.
  auto [low, high] = std::pair{static_cast<float>(vmin), static_cast<float>(vmax)};
  if (use_log) {
    std::tie(low, high) = checked_log_bounds(
        "band " + band_label(s.meta_info, 0), vmin, vmax,
        "input_valid_range (" + core::float_repr(vmin) + ", " + core::float_repr(vmax) +
            "), over which every band is normalised");
  }
  // The bands share one pair because the source normalises them over the same valid range, unlike
  // the in-memory path, which measures each band.
  const BandRanges channel_ranges(g.channels,
                                  {static_cast<double>(low), static_cast<double>(high)});
  s.channel_ranges = channel_ranges;
  s.meta_info["data_range"] = range_list(channel_ranges);
  s.meta_info["use_log"] = use_log;
  s.meta_info["block_size"] = Json::array({block.first, block.second});
  // Written for 1x1 blocks as well, where cell and pixel sizes agree; the in-memory path sets
  // these and `padded_shape` only for larger blocks.
  s.meta_info["height"] = g.cell_rows();
  s.meta_info["width"] = g.cell_cols();
  s.meta_info["pixel_norm_params"] = Json{{"H", g.cell_rows()}, {"W", g.cell_cols()}};
  s.meta_info["original_shape"] = shape_list(g.frames, g.height, g.width, g.channels);
  s.meta_info["padded_shape"] = shape_list(g.frames, g.padded_height(), g.padded_width(), g.channels);
  print_spatial_shape(out, " -> Native streaming spatial cache: Shape ", g.cells());
  out << "Ready for Native Streaming Training.\n";
}

#define ZORV_PREP_INSTANTIATE(T)                                                                  \
  template BandExtremes<T> band_extremes<T>(std::span<const T>, std::size_t,                     \
                                            std::span<const std::uint8_t>, RowRange, bool);      \
  template void merge_band_extremes<T>(BandExtremes<T>&, const BandExtremes<T>&);
// The templates are defined in this source file, so the types other translation units link against
// have to be instantiated here explicitly.
ZORV_PREP_INSTANTIATE(float)
ZORV_PREP_INSTANTIATE(core::Half)
#undef ZORV_PREP_INSTANTIATE

template void normalize_rows<float, float>(std::span<const float>, std::span<float>, std::size_t,
                                          std::span<const std::uint8_t>,
                                          const reader::ValueScale&, bool, RowRange);
template void normalize_rows<float, core::Half>(std::span<const float>, std::span<core::Half>,
                                               std::size_t, std::span<const std::uint8_t>,
                                               const reader::ValueScale&, bool, RowRange);
// A half-precision cube is normalised in place and cast afterwards if it trains in float32, so the
// half to float pair is not among these instantiations.
template void normalize_rows<core::Half, core::Half>(std::span<const core::Half>,
                                                    std::span<core::Half>, std::size_t,
                                                    std::span<const std::uint8_t>,
                                                    const reader::ValueScale&, bool, RowRange);

template void block_layout<float, float>(std::span<const float>, const BlockGeometry&,
                                         std::span<float>, int);
template void block_layout<float, core::Half>(std::span<const float>, const BlockGeometry&,
                                              std::span<core::Half>, int);
template void block_layout<core::Half, float>(std::span<const core::Half>, const BlockGeometry&,
                                              std::span<float>, int);
template void block_layout<core::Half, core::Half>(std::span<const core::Half>,
                                                   const BlockGeometry&, std::span<core::Half>,
                                                   int);

}  // namespace zorvkit::encoder::detail

namespace zorvkit::encoder {

// Takes the arguments as JSON values, checks the form of `block_size` and passes plain types on.
// Only the first two entries are used, as rows then columns: [2, 3, 9] gives blocks of 2 by 3.
// Whether they are at least 1 is tested later, by checked_block.
void ZORVCompressor::prepare_training_data_optimized(const core::Json& use_log,
                                                     const core::Json& norm_mode,
                                                     const core::Json& force_zero_training,
                                                     const core::Json& block_size) {
  // Stored before the checks below, so the metadata holds the new mode even when the call then
  // throws.
  meta_info["norm_mode"] = norm_mode;
  if (!block_size.is_array()) {
    throw core::TypeError(std::string("block_size must be a sequence, got ") +
                          core::kind_name(block_size));
  }
  if (block_size.size() < 2) {
    throw core::IndexError("block_size needs two entries, got " + std::to_string(block_size.size()));
  }
  const std::pair<std::int64_t, std::int64_t> block{core::to_int(block_size[0]),
                                                    core::to_int(block_size[1])};
  prepare_training_data_native(core::truth(use_log), norm_mode, core::truth(force_zero_training),
                               block);
}

// Chooses between the two preparations. An attached streaming source takes precedence over a
// loaded volume, and `force_zero_training` has no effect on that path.
void ZORVCompressor::prepare_training_data_native(bool use_log, const core::Json& norm_mode,
                                                  bool force_zero_training,
                                                  std::pair<std::int64_t, std::int64_t> block_size) {
  if (core::to_int(norm_mode) != 3) {
    throw core::ValueError("native training integration currently requires cords_norm_mode=3");
  }
  // The initialisers are positional and must follow the field order of PrepSlots; several members
  // have similar types, so a swap might still compile. Passing the address of `cpu_samples` is
  // what makes prepare_typed keep the samples of a float32 cube.
  detail::PrepSlots slots{volume,     nodata_mask_vol, meta_info,          dtype_np(),
                          volume_prenormalized, channel_ranges, cpu_values, cpu_mask,
                          native_pixel_mask_,  xyz_cache,      time_lut, &cpu_samples};
  if (streaming_source) {
    detail::StreamingSourceShape shape;
    shape.valid_range = streaming_source->valid_range();
    if (!shape.valid_range) throw core::ValueError("native streaming requires input_valid_range");
    shape.height = streaming_source->height();
    shape.width = streaming_source->width();
    shape.n_timesteps = streaming_source->n_timesteps();
    shape.n_bands = streaming_source->n_bands();
    detail::prepare_native_streaming(slots, shape, use_log, block_size, out());
    return;
  }
  detail::prepare_native_in_memory(slots, use_log, force_zero_training, block_size, out());
}

// Reads the given frames and only lays them out in blocks. No range and no logarithm are passed,
// so the values stay as read, apart from a conversion to float32 where needed, in the same cell
// order as the training pools.
core::HostArray ZORVCompressor::native_streaming_samples(std::span<const std::int64_t> frames) const {
  if (!streaming_source) throw core::RuntimeError("no streaming source is attached");
  const auto block = detail::block_size_of(config ? *config : core::Json());
  return detail::transform_streaming_pool(streaming_source->read_samples(frames), std::nullopt, false,
                                          block, native::default_thread_count());
}

// Applies to a pool the transform that the metadata describes. `use_log` is read from `meta_info`,
// where the preparation writes it, so the preparation must have run first; without the key the
// pool is treated as linear. If the logarithm is on and no source is attached, there is no valid
// range and the call throws ValueError.
core::HostArray ZORVCompressor::transform_native_streaming_pool(const core::HostArray& pool) const {
  const bool use_log = meta_info.is_object() && meta_info.contains("use_log") &&
                       core::truth(meta_info["use_log"]);
  const std::optional<std::pair<double, double>> valid_range =
      streaming_source ? streaming_source->valid_range() : std::nullopt;
  const auto block = detail::block_size_of(config ? *config : core::Json());
  return detail::transform_streaming_pool(pool, valid_range, use_log, block,
                                          native::default_thread_count());
}

}  // namespace zorvkit::encoder
