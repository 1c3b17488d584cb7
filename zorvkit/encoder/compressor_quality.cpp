/*
 * Measures how far a model's decoded values lie from their references, band by band in physical
 * units, and refuses stored weights that decode to NaN or an infinity. A pass picks frames and
 * cells, runs the current evaluator on batches of coordinates, undoes the normalisation, maps each
 * output slot to an original pixel and adds up errors for a JSON record. One pass reads arrays
 * held in memory, the other reads one streamed frame at a time. The finiteness check first tries
 * to prove the result from interval bounds on the weights and decodes all the data only when that
 * fails. Both passes ask the compressor for its evaluator, which a SerializedModel scope replaces
 * with a decoder over stored weights until it ends.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "zorvkit/core/env.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_access.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/artifacts_internal.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/compressor_quality_internal.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/reader/decompress.hpp"
#include "zorvkit/reader/runtime_eval.hpp"
#include "zorvkit/reader/weights.hpp"

namespace zorvkit::encoder::detail {

namespace {

// The kind is tested before the index, so a scalar or an object gives a type error naming its
// kind, and a pair with one entry gives an index error instead of a read past the end.
const core::Json& element_at(const core::Json& list, std::size_t index) {
  if (!list.is_array()) {
    throw core::TypeError(std::string("'") + core::kind_name(list) +
                          "' object is not subscriptable");
  }
  if (index >= list.size()) throw core::IndexError("list index out of range");
  return list[index];
}

// Range ends are narrowed to float32 here, so later size checks and error messages work with the
// rounded values: 0.1 is kept as about 0.100000001.
float bound(const core::Json& value) { return static_cast<float>(core::to_float(value)); }

}  // namespace

// Accepts two shapes. [[0, 1], [2, 5]] gives dmin {0, 2} and dmax {1, 5} with per_band set; a flat
// [0, 1] with n_bands 3 is repeated to dmin {0, 0, 0} and dmax {1, 1, 1}. The nested form ignores
// n_bands, so callers must compare the sizes themselves.
BandRanges band_ranges(const core::Json& data_range, std::int64_t n_bands) {
  BandRanges ranges;
  // Only the first element decides the shape. A later element that is not an array then fails in
  // element_at rather than being read as a flat bound.
  if (data_range.is_array() && !data_range.empty() && data_range[0].is_array()) {
    ranges.per_band = true;
    for (const auto& pair : data_range) {
      ranges.dmin.push_back(bound(element_at(pair, 0)));
      ranges.dmax.push_back(bound(element_at(pair, 1)));
    }
    return ranges;
  }
  const float low = bound(element_at(data_range, 0));
  const float high = bound(element_at(data_range, 1));
  // A negative band count becomes zero, since converting it straight to an unsigned size would ask
  // for a huge allocation.
  const auto count = static_cast<std::size_t>(std::max<std::int64_t>(n_bands, 0));
  ranges.dmin.assign(count, low);
  ranges.dmax.assign(count, high);
  return ranges;
}

// Builds what to_physical needs to turn model outputs back into physical values. The band count is
// proven to match the recorded ranges before the scale is built from them.
OutputDenorm output_denorm(const core::Json& meta_info, std::int64_t bands,
                           std::int64_t block_factor) {
  const core::Json& data_range = core::record::require_key(meta_info, "data_range");
  // The passes' own rule first, for a range no band count fits.
  const BandRanges ranges = band_ranges(data_range, bands);
  // A flat pair is repeated to fit a band count of zero or more, so for such counts only a nested
  // list can fail here, for example two pairs given for three bands.
  if (static_cast<std::int64_t>(ranges.dmin.size()) != bands) {
    throw core::ValueError("data_range holds " + std::to_string(ranges.dmin.size()) +
                           " pairs for " + std::to_string(bands) + " bands");
  }
  OutputDenorm denorm;
  denorm.values = reader::ValueScale::from_data_range(data_range, bands, use_log_of(meta_info));
  denorm.bands = bands;
  denorm.block_factor = block_factor;
  return denorm;
}

// Spreads the picks evenly from the first frame to the last. With n_frames 3 and frame_count 6,
// last is 5 and step 2.5, so the positions 0, 2.5 and 5 round to frames 0, 2 and 5. Asking for
// more frames than exist gives them all.
std::vector<std::int64_t> choose_frames(std::int64_t n_frames, std::int64_t frame_count) {
  const std::int64_t count = std::min(n_frames, frame_count);
  // A negative value of either argument ends up here, while zero is legal and yields an empty
  // list.
  if (count < 0) {
    throw core::ValueError("Number of samples, " + std::to_string(count) +
                           ", must be non-negative.");
  }
  std::vector<std::int64_t> frames;
  if (count == 0) return frames;
  frames.reserve(static_cast<std::size_t>(count));
  const double last = static_cast<double>(frame_count - 1);
  // A single pick has no interval to divide by, so its step is zero and it lands on frame 0.
  const double step = count > 1 ? last / static_cast<double>(count - 1) : 0.0;
  for (std::int64_t i = 0; i < count; ++i) {
    // The final position is set to `last` directly, because i * step can round slightly off it in
    // floating point.
    const double position = (count > 1 && i == count - 1) ? last : static_cast<double>(i) * step;
    // nearbyint under the default rounding mode: ties go to the even integer.
    frames.push_back(static_cast<std::int64_t>(std::nearbyint(position)));
  }
  // Callers rely on a strictly increasing list: a repeated frame would be scored twice and weigh
  // double in the averages.
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

std::int64_t positive_env_int(const char* name, const char* fallback) {
  // The setting's rule (a positive integer) is applied by the reader.
  return core::env_int(name, fallback);
}

// Returns ascending cell indices within one frame, at most `cap` of them, taken at evenly spaced
// ranks among the cells whose mask byte is nonzero. No randomness is involved, so the same mask
// and cap give the same cells.
std::vector<std::int64_t> sample_cells(std::span<const std::uint8_t> frame_mask,
                                       std::int64_t spatial_size, std::int64_t cap) {
  std::int64_t valid_count = 0;
  for (std::uint8_t flag : frame_mask) valid_count += flag != 0;
  const std::int64_t sample_count = std::min(valid_count, cap);
  std::vector<std::int64_t> cells;
  // An empty mask, a mask of zeros and a cap of zero or less all mean that the frame contributes
  // nothing.
  if (sample_count <= 0) return cells;
  cells.reserve(static_cast<std::size_t>(sample_count));
  const auto count = static_cast<std::uint64_t>(sample_count);
  // When the whole frame is valid, a cell's rank equals its index, so the list of valid cells need
  // not be built.
  if (valid_count == spatial_size && sample_count < spatial_size) {
    const auto size = static_cast<std::uint64_t>(spatial_size);
    for (std::uint64_t i = 0; i < count; ++i) {
      // Multiplying before dividing spreads the picks over the whole frame: size 10 and count 4
      // give 0, 2, 5, 7. Dividing first would fix the stride at 2 and give 0, 2, 4, 6, leaving the
      // tail unsampled.
      cells.push_back(static_cast<std::int64_t>(i * size / count));
    }
    return cells;
  }
  std::vector<std::int64_t> valid;
  valid.reserve(static_cast<std::size_t>(valid_count));
  for (std::size_t i = 0; i < frame_mask.size(); ++i) {
    if (frame_mask[i] != 0) valid.push_back(static_cast<std::int64_t>(i));
  }
  // The cap did not bite, so the valid cells are returned as they stand.
  if (sample_count == valid_count) return valid;
  const auto total = static_cast<std::uint64_t>(valid_count);
  // The same spacing applied to ranks: valid cells {1, 4, 5, 8, 9} with count 2 use ranks 0 and 5
  // / 2 = 2, which are cells 1 and 5.
  for (std::uint64_t i = 0; i < count; ++i) cells.push_back(valid[i * total / count]);
  return cells;
}

// Expands each (frame, cell) pair into block_height * block_width slots, row by row inside the
// block. With 2x2 blocks, a grid 3 wide and an image 5 pixels wide, cell 4 sits at block row 1,
// column 1; its slot 3 is pixel row 3, column 3, which in frame 0 is index 18.
SlotInfo block_slot_info(std::span<const std::int64_t> frame_indices,
                         std::span<const std::int64_t> cell_indices, const SlotGeometry& geometry,
                         std::optional<std::span<const std::uint8_t>> pixel_mask) {
  if (frame_indices.size() != cell_indices.size()) {
    throw core::ValueError("frame and cell indices differ in length");
  }
  // These values are divisors in the loop below, so zero has to be refused before it starts.
  if (geometry.grid_width < 1 || geometry.block_height < 1 || geometry.block_width < 1) {
    throw core::ValueError("block grid width and block size must be positive");
  }
  const std::int64_t bh = geometry.block_height;
  const std::int64_t bw = geometry.block_width;
  const std::int64_t factor = bh * bw;
  const std::int64_t height = geometry.original_height;
  const std::int64_t width = geometry.original_width;
  const std::size_t n = frame_indices.size();
  SlotInfo info;
  info.valid.assign(n * static_cast<std::size_t>(factor), 0);
  info.pixel.assign(n * static_cast<std::size_t>(factor), 0);
  for (std::size_t i = 0; i < n; ++i) {
    // Floor division and remainder, as for any sign of the cell index.
    const std::int64_t cell = cell_indices[i];
    std::int64_t block_row = cell / geometry.grid_width;
    std::int64_t block_col = cell % geometry.grid_width;
    // C++ division truncates toward zero. Cell -1 on a grid 3 wide gives row 0 and column -1,
    // which this turns into row -1 and column 2.
    if (block_col < 0) {
      block_col += geometry.grid_width;
      --block_row;
    }
    const std::int64_t frame = frame_indices[i];
    for (std::int64_t slot = 0; slot < factor; ++slot) {
      const std::int64_t row = block_row * bh + slot / bw;
      const std::int64_t col = block_col * bw + slot % bw;
      // The index runs over all frames, not within one. It is stored for overhanging slots too,
      // where it can coincide with a different pixel: column 5 of a row 5 pixels wide has the
      // index of the next row's first pixel. Use it only where `valid` is 1.
      const std::int64_t pixel = (frame * height + row) * width + col;
      const std::size_t at = i * static_cast<std::size_t>(factor) + static_cast<std::size_t>(slot);
      info.pixel[at] = pixel;
      // Blocks on the bottom and right edges may reach past the original image, and their
      // overhanging slots are not scored.
      bool inside = row < height && col < width;
      // The mask is consulted only for slots within these limits, so an overhanging slot cannot
      // pick up the flag of the pixel its index coincides with.
      if (inside && pixel_mask) {
        if (pixel < 0 || static_cast<std::uint64_t>(pixel) >= pixel_mask->size()) {
          throw core::IndexError("pixel " + std::to_string(pixel) +
                                 " is outside the pixel mask of " +
                                 std::to_string(pixel_mask->size()) + " pixels");
        }
        inside = (*pixel_mask)[static_cast<std::size_t>(pixel)] != 0;
      }
      info.valid[at] = inside ? 1 : 0;
    }
  }
  return info;
}

// Turns running sums into a record using one count shared by all bands. A band with squared sum 8,
// absolute sum 4 and count 2 reports rmse sqrt(8 / 2) = 2 and mae 2.
core::Json finalize_host_metrics(std::span<const double> sse, std::span<const double> sae,
                                 std::span<const double> max_error, std::int64_t count,
                                 const std::string& source) {
  // Tested before the lengths, so a pass that scored nothing yields null rather than a division by
  // zero or an error.
  if (count <= 0) return core::Json(nullptr);
  // The length of `sse` sets the number of bands. The other two sums may be longer, and their
  // extra entries are ignored.
  if (sae.size() < sse.size() || max_error.size() < sse.size()) {
    throw core::ValueError("accuracy sums differ in length");
  }
  core::Json record = core::Json::object();
  record["unit"] = "physical";
  record["source"] = source;
  record["n_valid"] = count;
  core::Json bands = core::Json::array();
  const auto n = static_cast<double>(count);
  for (std::size_t b = 0; b < sse.size(); ++b) {
    core::Json band = core::Json::object();
    band["rmse"] = std::sqrt(sse[b] / n);
    band["mae"] = sae[b] / n;
    band["max"] = max_error[b];
    bands.push_back(std::move(band));
  }
  record["bands"] = std::move(bands);
  return record;
}

// The variant with a count for each band, so a band that lacks values is averaged only over those
// it has. It yields null when no band has a count above zero, which includes a band count of zero.
core::Json finalize_band_metrics(std::span<const double> sse, std::span<const double> sae,
                                 std::span<const double> max_error,
                                 std::span<const double> counts, std::int64_t n_bands,
                                 const std::string& source) {
  const auto bands = static_cast<std::size_t>(std::max<std::int64_t>(n_bands, 0));
  // Checked ahead of the scan below, which walks the first `bands` counts without any bounds test.
  if (counts.size() < bands) {
    throw core::IndexError("accuracy counts hold " + std::to_string(counts.size()) +
                           " entries for " + std::to_string(n_bands) + " bands");
  }
  // NaN counts compare false, so they never open a record.
  if (std::none_of(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(bands),
                   [](double n) { return n > 0.0; })) {
    return core::Json(nullptr);
  }
  // Reached only when there is something to report, so short sums beside counts of zero give null,
  // not an error.
  if (sse.size() < bands || sae.size() < bands || max_error.size() < bands) {
    throw core::IndexError("accuracy sums hold fewer entries than the " +
                           std::to_string(n_bands) + " bands");
  }
  double total = 0.0;
  for (std::size_t b = 0; b < bands; ++b) total += counts[b];
  core::Json record = core::Json::object();
  record["unit"] = "physical";
  record["source"] = source;
  // This total adds the counts of the bands, so a pixel present in three bands adds three to it.
  record["n_valid"] = static_cast<std::int64_t>(total);
  core::Json list = core::Json::array();
  for (std::size_t b = 0; b < bands; ++b) {
    const double n = counts[b];
    core::Json band = core::Json::object();
    // A band without values reports 0 for rmse and mae instead of 0 / 0; its n_valid of 0 tells
    // this apart from a perfect match.
    band["rmse"] = n > 0.0 ? std::sqrt(sse[b] / n) : 0.0;
    band["mae"] = n > 0.0 ? sae[b] / n : 0.0;
    band["max"] = max_error[b];
    // Converting NaN to an integer is undefined in C++, so a NaN count is written as zero.
    band["n_valid"] = std::isnan(n) ? std::int64_t{0} : static_cast<std::int64_t>(n);
    list.push_back(std::move(band));
  }
  record["bands"] = std::move(list);
  return record;
}

// Repeats one count for each band and hands over to the variant above. The record's n_valid is
// therefore the count times the bands: 10 values over 3 bands report 30.
core::Json finalize_band_metrics(std::span<const double> sse, std::span<const double> sae,
                                 std::span<const double> max_error, double count,
                                 std::int64_t n_bands, const std::string& source) {
  const std::vector<double> counts(static_cast<std::size_t>(std::max<std::int64_t>(n_bands, 0)),
                                   count);
  return finalize_band_metrics(sse, sae, max_error, counts, n_bands, source);
}

// Counts whole rows only, so a trailing partial row is left out: 10 values at width 4 are 2 rows.
// A width of zero or less gives no rows, which makes gather refuse any index.
std::int64_t ValueRows::rows() const {
  const std::size_t size = std::visit([](auto span) { return span.size(); }, data);
  return width > 0 ? static_cast<std::int64_t>(size) / width : 0;
}

// Copies the wanted rows into `out` in the order asked for, and repeated rows are allowed. The
// caller must size `out` to rows_wanted.size() * width, because the copy does not check it.
void ValueRows::gather(std::span<const std::int64_t> rows_wanted, std::span<float> out) const {
  const std::int64_t available = rows();
  const auto w = static_cast<std::size_t>(width);
  // All indices are checked before the first write, so a bad one leaves `out` untouched.
  for (std::int64_t row : rows_wanted) {
    if (row < 0 || row >= available) {
      throw core::IndexError("row " + std::to_string(row) + " is outside the " +
                             std::to_string(available) + " rows of training values");
    }
  }
  // The stored element type is resolved once per call, outside the loops. Half values are widened
  // here as they are copied, so a half-precision array needs no full float32 copy.
  std::visit(
      [&](auto span) {
        for (std::size_t i = 0; i < rows_wanted.size(); ++i) {
          const auto* src = span.data() + static_cast<std::size_t>(rows_wanted[i]) * w;
          float* dst = out.data() + i * w;
          for (std::size_t j = 0; j < w; ++j) dst[j] = static_cast<float>(src[j]);
        }
      },
      data);
}

namespace {

// Turns an absent array into an error that names it. The returned reference points into the
// caller's optional, so it is good only as long as that optional keeps its value.
const core::HostArray& prepared(const std::optional<core::HostArray>& array, const char* name) {
  if (!array) {
    throw core::RuntimeError(std::string("the compressor holds no in-memory ") + name +
                             "; prepare the training data in memory first");
  }
  return *array;
}

// `array` itself when it already has `dtype`, else a converted copy kept
// alive in `keep`.
const core::HostArray& as_dtype(const core::HostArray& array, core::DType dtype,
                                std::vector<core::HostArray>& keep) {
  if (array.dtype() == dtype) return array;
  // The returned reference refers to an element of `keep` and is invalid once `keep` grows again.
  // Callers take their span from it, or finish with it, before the next conversion.
  keep.push_back(array.astype(dtype));
  return keep.back();
}

}  // namespace

// Returns tightly packed x, y pairs, so cell c is read at 2c and 2c + 1. An array with two columns
// is used in place; a wider one is repacked, so rows (1, 2, 9) and (3, 4, 9) become 1, 2, 3, 4.
std::span<const float> cell_xy(const core::HostArray& xyz_cache,
                               std::vector<core::HostArray>& keep) {
  const core::HostArray& f32 = as_dtype(xyz_cache, core::DType::f32, keep);
  // An array with a single dimension is taken to hold packed pairs already.
  const std::size_t columns = f32.ndim() >= 2 ? f32.dim(1) : 2;
  if (columns == 2) return f32.span<const float>();
  if (columns < 2) throw core::ValueError("cell coordinates need two columns");
  const std::size_t cells = f32.dim(0);
  core::HostArray packed(core::DType::f32, {cells, 2});
  const auto from = f32.span<const float>();
  auto to = packed.span<float>();
  for (std::size_t i = 0; i < cells; ++i) {
    to[2 * i] = from[i * columns];
    to[2 * i + 1] = from[i * columns + 1];
  }
  // The packed copy must live in `keep`, since the span returned to the caller would otherwise
  // point into a local that is about to be destroyed.
  keep.push_back(std::move(packed));
  return keep.back().span<const float>();
}

std::span<const float> frame_times(const core::HostArray& time_lut,
                                   std::vector<core::HostArray>& keep) {
  return as_dtype(time_lut, core::DType::f32, keep).span<const float>();
}

// Collects float32 or half views of the training arrays. The spans borrow either from the
// arguments or from `keep`, so the source arrays must stay in place, and the result must stay
// alive, while the views are in use.
PreparedArrays prepared_arrays(const std::optional<core::HostArray>& cpu_values,
                               const std::optional<core::HostArray>& cpu_mask,
                               const std::optional<core::HostArray>& xyz_cache,
                               const std::optional<core::HostArray>& time_lut,
                               const std::optional<core::HostArray>& cpu_samples) {
  PreparedArrays arrays;
  // Converted copies go to `keep`; the spans point into their shared
  // buffers, which stay where they are when `keep` grows.
  const core::HostArray& values = prepared(cpu_values, "cpu_values");
  // The number of values in a row, which is one when the array has a single dimension.
  const std::int64_t width =
      values.ndim() >= 2 ? static_cast<std::int64_t>(values.leading_stride()) : 1;
  // Half values are left as they are, because gather widens them row by row. Other types are
  // converted as a whole.
  if (values.dtype() == core::DType::f16) {
    arrays.values = ValueRows{values.span<const core::Half>(), width};
  } else {
    arrays.values =
        ValueRows{as_dtype(values, core::DType::f32, arrays.keep).span<const float>(), width};
  }
  // The optional samples are viewed with the width of the training values, since both are read
  // later with the same row indices.
  if (cpu_samples) {
    arrays.samples =
        ValueRows{as_dtype(*cpu_samples, core::DType::f32, arrays.keep).span<const float>(), width};
  }
  const core::HostArray& mask = prepared(cpu_mask, "cpu_mask");
  // Boolean and u8 masks are read in place as bytes, and the readers of this mask take any nonzero
  // byte as valid.
  arrays.valid_mask = (mask.dtype() == core::DType::boolean || mask.dtype() == core::DType::u8)
                          ? mask.span<const std::uint8_t>()
                          : as_dtype(mask, core::DType::boolean, arrays.keep)
                                .span<const std::uint8_t>();
  arrays.spatial_coords = cell_xy(prepared(xyz_cache, "xyz_cache"), arrays.keep);
  arrays.time_values = frame_times(prepared(time_lut, "time_lut"), arrays.keep);
  return arrays;
}

// Combines the recorded sizes with views of the arrays. It copies the spans but not the data, so
// `arrays` has to outlive the returned inputs.
QualityInputs pass_inputs(const core::Json& meta_info, const std::optional<core::Json>& config,
                          const PreparedArrays& arrays) {
  QualityInputs in;
  in.n_bands = core::to_int(core::record::require_key(meta_info, "n_bands"));
  // With no configuration, a null one is passed on, so the same helper settles the block size in
  // either case.
  const auto [block_height, block_width] = block_size_of(config ? *config : core::Json(nullptr));
  in.block_factor = block_height * block_width;
  in.denorm = output_denorm(meta_info, in.n_bands, in.block_factor);
  in.values = arrays.values;
  in.samples = arrays.samples;
  in.valid_mask = arrays.valid_mask;
  in.spatial_coords = arrays.spatial_coords;
  in.time_values = arrays.time_values;
  in.frame_count = frame_count_of(meta_info);
  // These are the grid's cell counts, not pixel counts: "width" is also the divisor that splits a
  // cell index into block row and column. The pixel sizes come from "original_shape".
  in.spatial_size = core::to_int(core::record::require_key(meta_info, "height")) *
                    core::to_int(core::record::require_key(meta_info, "width"));
  return in;
}

// Frames are counted by their recorded timestamps, so this works without the training arrays being
// loaded.
std::int64_t frame_count_of(const core::Json& meta_info) {
  const core::Json& stamps = core::record::require_key(meta_info, "timestamps");
  return static_cast<std::int64_t>(core::record::require_array(stamps, "timestamps").size());
}

// Callers here read entry 1 as the height and entry 2 as the width, both in original pixels. Sizes
// after the third are ignored.
std::array<std::int64_t, 3> original_extent(const core::Json& meta_info) {
  const core::Json& shape = core::record::require_array(
      core::record::require_key(meta_info, "original_shape"), "original_shape");
  if (shape.size() < 3) throw core::IndexError("original_shape holds fewer than three sizes");
  return {core::to_int(shape[0]), core::to_int(shape[1]), core::to_int(shape[2])};
}

// A record without the key counts as not logarithmic.
bool use_log_of(const core::Json& meta_info) {
  const core::Json* flag = core::record::find(meta_info, "use_log");
  return flag != nullptr && core::truth(*flag);
}

// Compares truth rather than bytes, so 1 and 255 agree. Different lengths are an ordinary mismatch
// and not an error.
bool same_flags(std::span<const std::uint8_t> flags, const core::HostArray& mask) {
  if (mask.size() != flags.size()) return false;
  if (mask.dtype() != core::DType::boolean && mask.dtype() != core::DType::u8) {
    // The converted mask is boolean, so this recursion goes one level deep at most.
    return same_flags(flags, mask.astype(core::DType::boolean));
  }
  const auto other = mask.span<const std::uint8_t>();
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if ((flags[i] != 0) != (other[i] != 0)) return false;
  }
  return true;
}

// Both passes call this before they read the output, because their loops index it directly and a
// short result would be read past its end.
void check_model_output(std::size_t got, std::int64_t rows, std::int64_t width) {
  const auto expected = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(width);
  if (got != expected) {
    throw core::ValueError("model output has " + std::to_string(got) + " values, expected " +
                           std::to_string(rows) + " rows of " + std::to_string(width));
  }
}

// Works in place. Values run slot by slot with the bands innermost, so the index modulo the band
// count gives the band: with 3 bands, index 7 is band 1 of slot 2. Running it twice on the same
// buffer would apply the scale twice.
void to_physical(std::span<float> rows, const OutputDenorm& denorm) {
  // The floor of 1 keeps the modulo below from dividing by zero.
  const auto bands = static_cast<std::size_t>(std::max<std::int64_t>(denorm.bands, 1));
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = denorm.values.physical(i % bands, rows[i]);
}

// Folds infinities into NaN, so a missing reference has a single form. The streaming pass depends
// on this, as it recognises a missing value by testing for NaN alone.
void samples_as_references(std::span<float> values) {
  for (float& v : values) {
    if (!std::isfinite(v)) v = std::numeric_limits<float>::quiet_NaN();
  }
}

// Fills `out` with physical references for the given rows. Samples win over training values when
// both exist.
void reference_values(const QualityInputs& in, std::span<const std::int64_t> rows,
                      std::span<float> out) {
  // Samples are already in physical units, so they skip to_physical; only the normalised training
  // values go through it.
  if (in.samples) {
    in.samples->gather(rows, out);
    samples_as_references(out);
    return;
  }
  in.values.gather(rows, out);
  to_physical(out, in.denorm);
}

// Remembers the pixel of the first fault added for a band, so "first" follows the order in which
// the pass visits its values. A band beyond the table is ignored.
void DecodeFaults::add(std::size_t band, std::int64_t pixel) {
  if (band >= count.size()) return;
  if (count[band]++ == 0) first_pixel[band] = pixel;
}

bool DecodeFaults::any() const {
  return std::any_of(count.begin(), count.end(), [](std::int64_t n) { return n > 0; });
}

bool held_infinity(float reference, float decoded) {
  return std::fabs(reference) == std::numeric_limits<float>::max() && std::isinf(decoded) &&
         std::signbit(reference) == std::signbit(decoded);
}

// Returns the signed difference, taken in float32 first. For 3e38 against -3e38 that overflows, so
// the double difference 6e38 is used. The reference must be finite for the result to mean
// anything.
double decode_error(float reference, float decoded) {
  // A decoded NaN becomes an infinity too. As a NaN it would be lost in the std::max of the
  // sampled pass, which keeps its first argument when the comparison fails.
  if (!std::isfinite(decoded)) return std::numeric_limits<double>::infinity();
  const float d = reference - decoded;
  // Two finite values whose float32 difference overflows are still apart
  // by a finite amount.
  return std::isfinite(d) ? static_cast<double>(d)
                          : static_cast<double>(reference) - static_cast<double>(decoded);
}

namespace {

// Largest magnitude of each decoder input column a grid feeds: feature f of
// level l is an interpolation of the level's entries with weights in [0, 1]
// that sum to 1, so it lies within the level's largest |entry f|.
std::vector<double> grid_feature_bounds(std::span<const float> weights, const native::ComponentLayout& grid) {
  // The component must carry a grid, as its pointer is followed unchecked. Bounds are listed level
  // by level with the features of a level side by side.
  const native::GridLayout& layout = *grid.grid;
  const auto features = static_cast<std::size_t>(layout.params.features_per_level);
  std::vector<double> bounds;
  bounds.reserve(static_cast<std::size_t>(layout.output_width()));
  for (const native::LevelGeometry& level : layout.levels) {
    std::vector<double> largest(features, 0.0);
    // Two offsets add up here: where the component starts in the weights and where the level
    // starts in the component. The pointer then moves one entry of `features` floats at a time.
    const float* entry = weights.data() + grid.offset + level.offset;
    for (std::uint64_t e = 0; e < level.table_size; ++e, entry += features) {
      for (std::size_t f = 0; f < features; ++f) {
        // NaN compares false and would be lost: it makes the bound infinite.
        const double v = std::fabs(static_cast<double>(entry[f]));
        largest[f] = std::isnan(v) ? std::numeric_limits<double>::infinity() : std::max(largest[f], v);
      }
    }
    bounds.insert(bounds.end(), largest.begin(), largest.end());
  }
  return bounds;
}

// Relative rounding headroom of a float32 sum of n products, taken well
// above n * 2^-24 of the sum of the terms' magnitudes.
double sum_headroom(int n) { return static_cast<double>(n + 2) * 0x1p-22; }

}  // namespace

// Returns a [low, high] pair for each model output that holds whatever the coordinates are,
// computed from the weights alone. The bounds are loose, since each input is allowed its extreme
// at the same time. An empty result means that nothing was proven, not that the weights are bad.
std::optional<std::vector<std::array<double, 2>>> network_output_bounds(std::span<const float> weights,
                                                                       const core::Json& config) {
  native::ModelLayout layout;
  // A configuration without a usable layout counts as unproven, which sends the caller to the full
  // decode instead of an error.
  try {
    layout = native::model_layout(config);
  } catch (const core::Error&) {
    return std::nullopt;
  }
  // The pointer arithmetic below trusts the layout's offsets, so the weight count has to match it
  // first.
  if (weights.size() != layout.weight_count) return std::nullopt;
  // Decoder inputs: the spatial features, then the phenology features or
  // the products of code and time features, then columns fed 1.0.
  std::vector<double> input;
  std::optional<std::vector<double>> code;
  std::optional<std::vector<double>> time;
  for (const native::ComponentLayout& component : layout.components) {
    if (!component.grid) continue;
    std::vector<double> bounds = grid_feature_bounds(weights, component);
    // These two feed the decoder only as products, so they are set aside until both are known.
    // Other grids append their bounds in layout order, which has to be the order of the decoder's
    // columns.
    if (component.name == "code") {
      code = std::move(bounds);
    } else if (component.name == "time") {
      time = std::move(bounds);
    } else {
      input.insert(input.end(), bounds.begin(), bounds.end());
    }
  }
  if (code && time) {
    if (code->size() != time->size()) return std::nullopt;
    // The magnitude of a product is at most the product of the magnitudes, so bounds 2 and 3 give
    // 6.
    for (std::size_t j = 0; j < code->size(); ++j) input.push_back((*code)[j] * (*time)[j]);
  }
  const native::DecoderLayout& decoder = layout.decoder;
  // If the assembled columns do not match the decoder's input width, the bounds cannot be tied to
  // its weights and no claim is made.
  if (static_cast<int>(input.size()) != decoder.input_width) return std::nullopt;
  // Interpolation rounds each feature a few float32 steps past its entries.
  for (double& a : input) a *= 1.0 + 0x1p-18;

  // Interval arithmetic through the bias-free layers: [low, high] of each
  // neuron before its activation, widened by the rounding of its sum; ReLU
  // keeps the hidden values in [0, high].
  const float* w = weights.data() + layout.decoder_component().offset;
  // Holds only the upper ends of the previous layer's neurons, because after ReLU the lower end is
  // zero.
  std::vector<double> hidden;
  std::vector<std::array<double, 2>> out;
  for (std::size_t m = 0; m < decoder.matrices.size(); ++m) {
    const native::MatrixLayout& matrix = decoder.matrices[m];
    const bool first = m == 0;
    const bool last = m + 1 == decoder.matrices.size();
    // The last matrix is read only as far as the real outputs, so any rows beyond output_width
    // take no part.
    const int rows = last ? decoder.output_width : matrix.rows;
    std::vector<std::array<double, 2>> range(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      double low = 0.0, high = 0.0, magnitude = 0.0;
      const float* row = w + matrix.offset + static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(matrix.cols);
      for (int j = 0; j < matrix.cols; ++j) {
        const double wij = row[j];
        if (first) {
          if (j >= decoder.input_width) {
            low += wij;  // the padding columns hold exactly 1.0
            high += wij;
            magnitude += std::fabs(wij);
            continue;
          }
          // An input may have either sign, so its term widens both ends equally: weight -0.5 with
          // bound 2 moves low by -1 and high by +1.
          const double reach = std::fabs(wij) * input[static_cast<std::size_t>(j)];
          low -= reach;
          high += reach;
          magnitude += reach;
          continue;
        }
        // A hidden value lies in [0, h], so its term lies between 0 and weight * h and moves one
        // end only. Weight -2 with h = 3 lowers `low` by 6 and leaves `high` alone.
        const double reach = wij * hidden[static_cast<std::size_t>(j)];
        (reach < 0.0 ? low : high) += reach;
        magnitude += std::fabs(reach);
      }
      // The allowance follows the sum of the magnitudes, not the net result, because terms that
      // cancel still leave their rounding behind. For 62 columns it is 64 * 2^-22 = 2^-16 of that
      // sum.
      const double slack = magnitude * sum_headroom(matrix.cols);
      range[static_cast<std::size_t>(i)] = {low - slack, high + slack};
      // Not finite (a weight of NaN or an infinity, or a sum past double):
      // nothing is proven.
      if (!std::isfinite(low - slack) || !std::isfinite(high + slack)) return std::nullopt;
    }
    if (last) {
      out = std::move(range);
      break;
    }
    hidden.assign(range.size(), 0.0);
    // This is the ReLU step: a neuron whose upper end is not positive has output 0 and adds
    // nothing to the next layer.
    for (std::size_t i = 0; i < range.size(); ++i) hidden[i] = std::max(range[i][1], 0.0);
  }
  return out;
}

// Carries the output bounds through scale and offset and tests whether the results still fit
// float32. False means only that it could not be shown, and a mismatched number of bounds also
// gives false.
bool bounds_decode_finite(const std::vector<std::array<double, 2>>& bounds, const OutputDenorm& denorm) {
  if (static_cast<std::int64_t>(bounds.size()) != denorm.width()) return false;
  // Stops a little short of the float32 maximum, leaving room for rounding in the decode.
  constexpr double kLargest = std::numeric_limits<float>::max() * (1.0 - 0x1p-16);
  // expm1 in float32 is finite up to log(3.4028235e38) = 88.7228...
  constexpr double kLogLargest = 88.72;
  const auto bands = static_cast<std::size_t>(std::max<std::int64_t>(denorm.bands, 1));
  const reader::ValueScale& values = denorm.values;
  for (std::size_t s = 0; s < bounds.size(); ++s) {
    const std::size_t band = s % bands;
    double low = bounds[s][0];
    double high = bounds[s][1];
    // With an empty scale the bounds go to the tests below unchanged.
    if (!values.scale.empty()) {
      const double scale = values.scale[band];
      const double offset = values.offset[band];
      if (!std::isfinite(scale) || !std::isfinite(offset)) return false;
      // The product and the sum each round once, by at most 2^-24.
      const double a = low * scale * (1.0 + 0x1p-20);
      const double b = high * scale * (1.0 + 0x1p-20);
      // A negative scale swaps the ends: apart from the rounding margin, scale -2 on [1, 3] gives
      // -2 and -6, so low must become -6. The minimum and maximum restore the order.
      low = std::min(a, b) + offset;
      high = std::max(a, b) + offset;
      low -= std::fabs(low) * 0x1p-20;
      high += std::fabs(high) * 0x1p-20;
    }
    // Written as negated comparisons so that a NaN, which fails any comparison, counts as
    // unproven.
    if (!(std::fabs(low) <= kLargest) || !(std::fabs(high) <= kLargest)) return false;
    // Only the upper end matters in log space, because expm1 does not go below -1 however negative
    // its argument is.
    if (values.use_log && !(high <= kLogLargest)) return false;
  }
  return true;
}

// Returns quietly when no fault was recorded and throws otherwise. The message describes the
// lowest faulty band: with 3 faults in band 0 and 5 in band 2 it names band 0 with 3 and adds that
// there are 8 in all bands.
void refuse_non_finite_decodes(const DecodeFaults& faults, const core::Json& meta_info, std::int64_t bands,
                               std::int64_t height, std::int64_t width, const PixelLocator& locate) {
  std::int64_t total = 0;
  std::optional<std::size_t> band;
  for (std::size_t b = 0; b < faults.count.size(); ++b) {
    total += faults.count[b];
    if (!band && faults.count[b] > 0) band = b;
  }
  if (!band) return;
  const std::size_t c = *band;
  std::string range = "its training range";
  // The recorded range only enriches the message, so a missing one falls back to the general
  // wording.
  if (const core::Json* recorded = core::record::find(meta_info, "data_range")) {
    const BandRanges ranges = band_ranges(*recorded, bands);
    // A nested range list can hold fewer pairs than there are bands, in which case the numbers are
    // left out.
    if (c < ranges.dmin.size()) {
      range += ", " + core::format_general(ranges.dmin[c]) + " to " + core::format_general(ranges.dmax[c]) +
               (use_log_of(meta_info) ? " in log space," : ",");
    }
  }
  throw core::BandRangeError(
      "band " + band_label(meta_info, c) + " holds " + std::to_string(faults.count[c]) +
      " valid values that decode as NaN or an infinity, the first " +
      pixel_place(faults.first_pixel[c], height, width, static_cast<std::int64_t>(c), locate) +
      (total > faults.count[c] ? " (" + std::to_string(total) + " in all bands)" : std::string()) +
      "; the model's outputs beside " + range + " pass what float32 holds");
}

// Scores sampled cells of sampled frames. Counts are kept for each band, because a pixel may have
// a value in one band and lack it in another. It returns null when no value was present.
core::Json sampled_quality_pass(const QualityInputs& in, std::int64_t n_frames,
                                std::int64_t batch_size, ModelEvaluator& model,
                                const SlotMapper& slots, DecodeFaults* faults,
                                std::optional<std::int64_t> samples_per_frame) {
  const std::vector<std::int64_t> frames = choose_frames(n_frames, in.frame_count);
  const std::int64_t batch_cap = positive_env_int("ZORVKIT_NATIVE_QUALITY_BATCH_MAX", "1048576");
  // The environment setting can only lower the requested batch size, not raise it.
  batch_size = std::min(batch_size, batch_cap);
  const auto n_bands = static_cast<std::size_t>(std::max<std::int64_t>(in.n_bands, 0));
  std::vector<double> sse(n_bands, 0.0);
  std::vector<double> sae(n_bands, 0.0);
  std::vector<double> max_error(n_bands, 0.0);
  std::vector<std::int64_t> band_count(n_bands, 0);
  std::int64_t valid_total = 0;
  // A limit given by the caller replaces the environment setting, which is then not read at all.
  const std::int64_t max_samples =
      samples_per_frame ? *samples_per_frame
                        : positive_env_int("ZORVKIT_NATIVE_QUALITY_SAMPLES_PER_FRAME", "1048576");

  const std::int64_t width = in.block_factor * in.n_bands;
  // One width serves the predictions, the references and the scale below, so they must agree
  // before any buffer is indexed with it.
  if (in.denorm.width() != width || in.values.width != width ||
      (in.samples && in.samples->width != width)) {
    throw core::ValueError("band ranges and training values must hold " +
                           std::to_string(width) + " values per row");
  }
  const auto w = static_cast<std::size_t>(width);
  const auto factor = static_cast<std::size_t>(in.block_factor);
  std::vector<float> coords;
  std::vector<float> targets;
  std::vector<std::int64_t> rows;
  std::vector<std::int64_t> frame_indices;
  for (const std::int64_t frame : frames) {
    // A step of zero would never advance the batch loop. The test sits inside the frame loop, so a
    // pass without frames returns null instead of failing.
    if (batch_size == 0) throw core::ValueError("batch_size must be positive");
    if (frame >= static_cast<std::int64_t>(in.time_values.size())) {
      throw core::IndexError("frame " + std::to_string(frame) + " has no normalised time");
    }
    const std::uint64_t frame_start =
        static_cast<std::uint64_t>(frame) * static_cast<std::uint64_t>(in.spatial_size);
    std::span<const std::uint8_t> frame_mask;
    // A mask that ends early is clipped, and a frame wholly past its end gets an empty mask, so it
    // contributes no cells.
    if (frame_start < in.valid_mask.size()) {
      const std::size_t len = std::min<std::uint64_t>(static_cast<std::uint64_t>(in.spatial_size),
                                                      in.valid_mask.size() - frame_start);
      frame_mask = in.valid_mask.subspan(static_cast<std::size_t>(frame_start), len);
    }
    const std::vector<std::int64_t> cells = sample_cells(frame_mask, in.spatial_size, max_samples);
    const float t = in.time_values[static_cast<std::size_t>(frame)];
    // The loop also requires a positive batch size, so a negative one scores nothing.
    for (std::int64_t start = 0; batch_size > 0 && start < static_cast<std::int64_t>(cells.size());
         start += batch_size) {
      const auto end = static_cast<std::size_t>(
          std::min<std::int64_t>(start + batch_size, static_cast<std::int64_t>(cells.size())));
      const std::span<const std::int64_t> batch(cells.data() + start,
                                                end - static_cast<std::size_t>(start));
      const std::size_t n = batch.size();
      coords.resize(n * 3);
      rows.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto cell = static_cast<std::size_t>(batch[i]);
        // Tests the higher of the two indices read just below, which covers both.
        if (2 * cell + 1 >= in.spatial_coords.size()) {
          throw core::IndexError("cell " + std::to_string(cell) + " has no coordinates");
        }
        coords[3 * i] = in.spatial_coords[2 * cell];
        coords[3 * i + 1] = in.spatial_coords[2 * cell + 1];
        coords[3 * i + 2] = t;
        // Training rows are numbered across all frames while cells restart in each: with 100 cells
        // a frame, cell 7 of frame 2 is row 207.
        rows[i] = static_cast<std::int64_t>(frame_start) + batch[i];
      }
      std::vector<float> prediction = model.forward(coords);
      check_model_output(prediction.size(), static_cast<std::int64_t>(n), width);
      targets.resize(n * w);
      // The references arrive in physical units, so only the prediction still needs converting
      // before the two are compared.
      reference_values(in, rows, targets);
      to_physical(prediction, in.denorm);
      frame_indices.assign(n, frame);
      const SlotInfo info = slots(frame_indices, batch);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t s = 0; s < factor; ++s) {
          if (!info.valid[i * factor + s]) continue;
          bool any_present = false;
          for (std::size_t b = 0; b < n_bands; ++b) {
            // Row, then slot, then band: with 4 slots of 3 bands (w = 12), row 1, slot 2, band 1
            // is at 12 + 6 + 1 = 19.
            const std::size_t at = i * w + s * n_bands + b;
            // A reference that is not finite is a value the band lacks; a
            // value the model decodes as NaN or an infinity beside a
            // present one is an infinite error, never left out.
            if (!std::isfinite(targets[at]) || held_infinity(targets[at], prediction[at])) continue;
            any_present = true;
            // The collector only notes where the fault lies. The infinite error enters the sums
            // below whether or not one was passed.
            if (!std::isfinite(prediction[at]) && faults != nullptr) {
              faults->add(b, info.pixel[i * factor + s]);
            }
            const double wide = decode_error(targets[at], prediction[at]);
            const double magnitude = std::fabs(wide);
            sse[b] += wide * wide;
            sae[b] += magnitude;
            max_error[b] = std::max(max_error[b], magnitude);
            ++band_count[b];
          }
          // Counts a slot once when at least one band was scored, so the record's n_valid is a
          // number of pixels while each band reports its own number of values.
          valid_total += any_present ? 1 : 0;
        }
      }
    }
  }

  if (valid_total == 0) return core::Json(nullptr);
  core::Json record = core::Json::object();
  record["unit"] = "physical";
  record["source"] = "sampled(" + std::to_string(frames.size()) +
                     (frames.size() == 1 ? " frame" : " frames") + ", up to " +
                     std::to_string(max_samples) + " spatial queries/frame)";
  record["n_valid"] = valid_total;
  core::Json bands = core::Json::array();
  for (std::size_t b = 0; b < n_bands; ++b) {
    // A band with no values has sums of zero, and dividing them by at least 1 reports 0 instead of
    // NaN.
    const auto d = static_cast<double>(std::max<std::int64_t>(band_count[b], 1));
    core::Json band = core::Json::object();
    band["rmse"] = std::sqrt(sse[b] / d);
    band["mae"] = sae[b] / d;
    band["max"] = max_error[b];
    band["n_valid"] = band_count[b];
    bands.push_back(std::move(band));
  }
  record["bands"] = std::move(bands);
  return record;
}

}  // namespace zorvkit::encoder::detail

namespace zorvkit::encoder {

namespace {

// Coordinates of one decoder call of the streaming pass, whatever the
// caller asks for: one frame's batch stays within the decoders' buffers.
constexpr std::int64_t kStreamingQualityBatchCap = 65536;

// The decoder over the stored weights, in the compressor's evaluator slot.
class StoredWeightsEvaluator final : public ModelEvaluator {
 public:
  StoredWeightsEvaluator(const core::Json& config, std::string_view device)
      : decoder_(config, device) {}
  // The constructor takes no weights, so they have to be loaded through this reference before the
  // first forward call.
  reader::RuntimeEval& decoder() { return decoder_; }
  std::vector<float> forward(std::span<const float> coords) override {
    return decoder_.forward(coords);
  }

 private:
  reader::RuntimeEval decoder_;
};

}  // namespace

// Decodes the stored weights and makes them the owner's evaluator for this object's lifetime. The
// earlier evaluator is remembered, so scopes can nest as long as they end in reverse order. The
// owner must outlive the scope.
ZORVCompressor::SerializedModel::SerializedModel(ZORVCompressor& owner,
                                                 std::string_view weights_bytes,
                                                 const core::Json& quantization_info)
    : owner_(owner), previous_(owner.stored_model_) {
  // A live model is required even though its weights are not evaluated, because the decoder is
  // placed on the trainer's device.
  if (!owner.model) {
    throw core::RuntimeError(
        "Build and train the Native model before evaluating its stored weights.");
  }
  FitRuntime& trainer = *owner.model;
  trainer.clear_training_pools();
  const std::string raw = reader::fast_decompress(weights_bytes);
  flat_ = std::make_shared<const std::vector<float>>(
      reader::decode_weights_from_raw(raw, quantization_info));
  // Always the compressor's own configuration, never one carried by the
  // weights bytes.
  auto decoder = std::make_unique<StoredWeightsEvaluator>(
      owner.config ? *owner.config : core::Json(nullptr), trainer.device());
  // The decoder keeps this scope's buffer for a later move to the CPU
  // instead of a second copy.
  decoder->decoder().load_weights(reader::HostWeights(reader::FloatWeights(flat_)),
                                  reader::LoadOptions{.copy_fallback = false});
  decoder_ = std::move(decoder);
  // Installed last: if decoding or loading throws, the owner keeps its earlier evaluator, which
  // matters because no destructor runs for a half-built object.
  owner.stored_model_ = decoder_.get();
}

// Puts back the remembered evaluator rather than null, so an inner scope hands control back to the
// outer one.
ZORVCompressor::SerializedModel::~SerializedModel() { owner_.stored_model_ = previous_; }

// The caller must keep the returned object in a variable. A discarded result is destroyed at the
// end of the statement, and the evaluator switches back at once.
ZORVCompressor::SerializedModel ZORVCompressor::serialized_model(
    std::string_view weights_bytes, const core::Json& quantization_info) {
  return SerializedModel(*this, weights_bytes, quantization_info);
}

// A stored model takes precedence over the live one, and null means that there is neither. The
// pointer is borrowed, and one to a stored model dies with its SerializedModel scope.
ModelEvaluator* ZORVCompressor::evaluator() const {
  if (stored_model_ != nullptr) return stored_model_;
  return model.get();
}

core::Json ZORVCompressor::finalize_host_metrics(std::span<const double> sse,
                                                 std::span<const double> sae,
                                                 std::span<const double> max_error,
                                                 std::int64_t count, const std::string& source) {
  return detail::finalize_host_metrics(sse, sae, max_error, count, source);
}

// Two widths meet here: "width" counts cells in a grid row, the original width counts pixels. On a
// grid 3 cells wide with blocks 4 wide over 10 pixels, the last column covers pixels 8 to 11, and
// the slots for 10 and 11 come out invalid.
std::pair<std::vector<std::uint8_t>, std::vector<std::int64_t>>
ZORVCompressor::native_block_slot_info(std::span<const std::int64_t> frame_indices,
                                       std::span<const std::int64_t> block_spatial_indices) const {
  const auto [block_height, block_width] =
      detail::block_size_of(config ? *config : core::Json(nullptr));
  const std::array<std::int64_t, 3> original = detail::original_extent(meta_info);
  detail::SlotGeometry geometry;
  geometry.block_height = block_height;
  geometry.block_width = block_width;
  geometry.original_height = original[1];
  geometry.original_width = original[2];
  geometry.grid_width = core::to_int(core::record::require_key(meta_info, "width"));
  std::optional<std::span<const std::uint8_t>> mask;
  // Without a pixel mask, only the edges of the original image decide which slots count.
  if (native_pixel_mask_) mask = native_pixel_mask_->span<const std::uint8_t>();
  detail::SlotInfo info =
      detail::block_slot_info(frame_indices, block_spatial_indices, geometry, mask);
  return {std::move(info.valid), std::move(info.pixel)};
}

// Gives null when there is nothing to evaluate. Otherwise the presence of a streaming source alone
// decides which pass runs.
core::Json ZORVCompressor::compute_quality_metrics(std::int64_t n_frames,
                                                   std::int64_t batch_size) {
  if (evaluator() == nullptr) return core::Json(nullptr);
  if (streaming_source) return compute_quality_metrics_native_streaming(n_frames, batch_size);
  return compute_quality_metrics_native(n_frames, batch_size);
}

// Scores every cell of the chosen frames, with no sampling of cells and one frame in memory at a
// time. Unlike the in-memory pass it uses one count for all bands, and a missing reference turns
// its band's figures into NaN. An evaluator must exist when it is called.
core::Json ZORVCompressor::compute_quality_metrics_native_streaming(std::int64_t n_frames,
                                                                    std::int64_t batch_size,
                                                                    detail::DecodeFaults* faults) {
  StreamingSource& source = *streaming_source;
  const std::int64_t n_bands = source.n_bands();
  const auto [block_height, block_width] =
      detail::block_size_of(config ? *config : core::Json(nullptr));
  const std::int64_t block_factor = block_height * block_width;
  const detail::BandRanges ranges =
      detail::band_ranges(core::record::require_key(meta_info, "data_range"), n_bands);
  // One pair for every band, never one pair for all: the streamed pools are
  // normalised per band.
  if (!ranges.per_band || static_cast<std::int64_t>(ranges.dmin.size()) != n_bands) {
    throw core::ValueError("data_range must hold one [min, max] pair per band");
  }
  const detail::OutputDenorm denorm = detail::output_denorm(meta_info, n_bands, block_factor);
  const std::int64_t frame_count = source.n_timesteps();
  const std::int64_t spatial_size =
      core::to_int(core::record::require_key(meta_info, "height")) *
      core::to_int(core::record::require_key(meta_info, "width"));
  if (!xyz_cache || !time_lut) {
    throw core::RuntimeError("streaming training data are not prepared");
  }
  std::vector<core::HostArray> keep;
  const std::span<const float> spatial_coords = detail::cell_xy(*xyz_cache, keep);
  const std::span<const float> time_values = detail::frame_times(*time_lut, keep);
  // Exact sizes are demanded here and for the coordinates below, so the loops can index both
  // without a check on each access.
  if (static_cast<std::int64_t>(time_values.size()) != frame_count) {
    throw core::ValueError("time_lut holds " + std::to_string(time_values.size()) +
                           " frame times but the source has " + std::to_string(frame_count) +
                           " frames");
  }
  if (static_cast<std::int64_t>(spatial_coords.size()) != 2 * spatial_size) {
    throw core::ValueError("xyz_cache must hold one (x, y) row for each of the " +
                           std::to_string(spatial_size) + " cells of a frame");
  }

  const std::vector<std::int64_t> frames = detail::choose_frames(n_frames, frame_count);
  batch_size = std::min<std::int64_t>(batch_size, kStreamingQualityBatchCap);
  const auto bands = static_cast<std::size_t>(n_bands);
  // Every slot counts once for all bands, and non-finite errors enter the
  // sums and maxima of their band: this pass's figures are its own.
  std::vector<double> sse(bands, 0.0), sae(bands, 0.0), max_error(bands, 0.0);
  std::int64_t valid_total = 0;
  const std::int64_t width = block_factor * n_bands;
  const auto w = static_cast<std::size_t>(width);
  const auto factor = static_cast<std::size_t>(block_factor);
  std::vector<float> coords;
  std::vector<float> targets;
  std::vector<std::int64_t> cells;
  std::vector<std::int64_t> frame_indices;
  for (const std::int64_t frame_index : frames) {
    const std::int64_t one[] = {frame_index};
    // The frame's samples live for one iteration only, so memory use does not grow with the number
    // of frames.
    const core::HostArray read = native_streaming_samples(one);
    const auto expected = static_cast<std::uint64_t>(spatial_size) * w;
    // The size must be exact because batches are cut out of the frame by pointer arithmetic.
    if (read.size() != expected) {
      throw core::ValueError("a transformed frame holds " + std::to_string(read.size()) +
                             " values, expected " + std::to_string(expected));
    }
    const core::HostArray pool_f32 =
        read.dtype() == core::DType::f32 ? read : read.astype(core::DType::f32);
    const std::span<const float> pool = pool_f32.span<const float>();
    if (batch_size == 0) throw core::ValueError("batch_size must be positive");
    const float t = time_values[static_cast<std::size_t>(frame_index)];
    for (std::int64_t start = 0; batch_size > 0 && start < spatial_size; start += batch_size) {
      const std::int64_t end = std::min(start + batch_size, spatial_size);
      const auto n = static_cast<std::size_t>(end - start);
      coords.resize(n * 3);
      cells.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto cell = static_cast<std::size_t>(start) + i;
        // Cells run on consecutively from `start`, so a batch matches one contiguous stretch of
        // the frame's samples.
        cells[i] = static_cast<std::int64_t>(cell);
        coords[3 * i] = spatial_coords[2 * cell];
        coords[3 * i + 1] = spatial_coords[2 * cell + 1];
        coords[3 * i + 2] = t;
      }
      std::vector<float> prediction = evaluator()->forward(coords);
      detail::check_model_output(prediction.size(), static_cast<std::int64_t>(n), width);
      const auto* first = pool.data() + static_cast<std::size_t>(start) * w;
      // The samples are copied because samples_as_references rewrites them in place. They are
      // already physical, so only the prediction goes through to_physical.
      targets.assign(first, first + n * w);
      detail::samples_as_references(targets);
      detail::to_physical(prediction, denorm);
      frame_indices.assign(n, frame_index);
      const auto [valid, pixels] = native_block_slot_info(frame_indices, cells);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t slot = 0; slot < factor; ++slot) {
          if (!valid[i * factor + slot]) continue;
          // Counted before the bands are looked at, so a slot skipped below as a held infinity
          // adds no error but stays in the divisor.
          ++valid_total;
          for (std::size_t b = 0; b < bands; ++b) {
            const std::size_t at = i * w + slot * bands + b;
            // A missing reference keeps its NaN error; a present one the
            // model decodes as NaN or an infinity is an infinite error.
            const bool present = !std::isnan(targets[at]);
            if (present && detail::held_infinity(targets[at], prediction[at])) continue;
            if (present && !std::isfinite(prediction[at]) && faults != nullptr) {
              faults->add(b, pixels[i * factor + slot]);
            }
            // With a missing reference the plain subtraction gives NaN, which then stays in the
            // band's sums.
            const double wide = present ? detail::decode_error(targets[at], prediction[at])
                                        : static_cast<double>(targets[at] - prediction[at]);
            const double magnitude = std::fabs(wide);
            sse[b] += wide * wide;
            sae[b] += magnitude;
            // NaN wins and stays: a band with a NaN error reports a NaN max.
            if (!std::isnan(max_error[b]) && (std::isnan(magnitude) || magnitude > max_error[b])) {
              max_error[b] = magnitude;
            }
          }
        }
      }
    }
  }
  const std::string source_text = "streaming-sampled(" + std::to_string(frames.size()) +
                                  (frames.size() == 1 ? " frame)" : " frames)");
  return finalize_host_metrics(sse, sae, max_error, valid_total, source_text);
}

// Runs the sampled pass over the arrays in memory; `every_cell` lifts the limit on cells per
// frame. An evaluator must exist, as it is dereferenced directly.
core::Json ZORVCompressor::compute_quality_metrics_native(std::int64_t n_frames,
                                                          std::int64_t batch_size,
                                                          detail::DecodeFaults* faults,
                                                          bool every_cell) {
  // Has to stay in scope for the whole pass, since `in` holds only views into it.
  const detail::PreparedArrays arrays =
      detail::prepared_arrays(cpu_values, cpu_mask, xyz_cache, time_lut, cpu_samples);
  const detail::QualityInputs in = detail::pass_inputs(meta_info, config, arrays);
  return detail::sampled_quality_pass(
      in, n_frames, batch_size, *evaluator(),
      [this](std::span<const std::int64_t> frames, std::span<const std::int64_t> cells) {
        auto [valid, pixel] = native_block_slot_info(frames, cells);
        return detail::SlotInfo{std::move(valid), std::move(pixel)};
      },
      faults, every_cell ? std::optional<std::int64_t>(std::max<std::int64_t>(in.spatial_size, 1)) : std::nullopt);
}

// Throws when a valid value would decode as NaN or an infinity. The bounds come from the weights
// passed in, but the full decode uses the current evaluator, so a SerializedModel scope over the
// same weights must be open for both to speak of one model.
void ZORVCompressor::check_decodes_finite(std::span<const float> stored_weights) {
  const std::int64_t bands = streaming_source ? streaming_source->n_bands()
                                              : core::to_int(core::record::require_key(meta_info, "n_bands"));
  const auto [block_height, block_width] = detail::block_size_of(config ? *config : core::Json(nullptr));
  const detail::OutputDenorm denorm = detail::output_denorm(meta_info, bands, block_height * block_width);
  const auto bounds = detail::network_output_bounds(stored_weights, config ? *config : core::Json(nullptr));
  // A proof from the weights alone covers any coordinate, so no data needs to be read.
  if (bounds && detail::bounds_decode_finite(*bounds, denorm)) return;
  // The bound leaves room for a value past float32: decode them all.
  detail::DecodeFaults faults(static_cast<std::size_t>(std::max<std::int64_t>(bands, 0)));
  // Asking for as many frames as exist makes choose_frames return them all. The metrics record is
  // discarded, as only the collected faults matter.
  if (streaming_source) {
    compute_quality_metrics_native_streaming(streaming_source->n_timesteps(), kStreamingQualityBatchCap,
                                             &faults);
  } else {
    compute_quality_metrics_native(detail::frame_count_of(meta_info), 1048576, &faults, true);
  }
  const std::array<std::int64_t, 3> extent = detail::original_extent(meta_info);
  // Does nothing when the full decode found no fault, so a failed proof alone does not reject the
  // weights.
  detail::refuse_non_finite_decodes(faults, meta_info, bands, extent[1], extent[2], pixel_locator());
}

WeightsSection ZORVCompressor::build_weights_bytes(int quantization_bit) {
  if (!model || !config) {
    throw core::RuntimeError("Build and train the Native model before saving its weights.");
  }
  // Reads the live model directly rather than through evaluator(), so an open SerializedModel
  // scope does not change which weights are saved.
  const std::vector<float> flat = model->weights();
  const std::vector<WeightComponent> components =
      weight_components(flat, native::model_layout(*config));
  return encoder::build_weights_bytes(components, quantization_bit, out());
}

}  // namespace zorvkit::encoder
