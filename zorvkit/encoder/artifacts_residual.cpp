#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/nodata.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/artifacts_internal.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/encoder/compressor_quality_internal.hpp"

namespace zorvkit::encoder {

namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
// Positions are stored as i32 deltas, so a frame holds at most 2^31 samples.
constexpr std::int64_t kMaxFrameSize = std::int64_t{1} << 31;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Whether `name` names an integer element type (every signed and unsigned
// width, by name, short code or one-letter code, with an optional byte-order
// mark). Floating-point, boolean and unknown names are not.
bool is_integer_dtype_name(std::string_view name) {
  if (name.size() > 1 && (name[0] == '<' || name[0] == '>' || name[0] == '=' || name[0] == '|')) {
    name.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 39> kNames = {
      "int8",  "int16",  "int32",  "int64",  "uint8", "uint16", "uint32", "uint64",
      "i1",    "i2",     "i4",     "i8",     "u1",    "u2",     "u4",     "u8",
      "b",     "B",      "h",      "H",      "i",     "I",      "l",      "L",
      "q",     "Q",      "p",      "P",      "byte",  "ubyte",  "short",  "ushort",
      "intc",  "uintc",  "int",    "int_",   "uint",  "long",   "ulong"};
  static constexpr std::array<std::string_view, 4> kMore = {"longlong", "ulonglong", "intp",
                                                            "uintp"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end() ||
         std::find(kMore.begin(), kMore.end(), name) != kMore.end();
}

const core::Json* entry_of(const core::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string list_text(const std::vector<double>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) text += ", ";
    text += core::float_repr(values[i]);
  }
  return text + "]";
}

// Row-major flattening of a number or nested lists of numbers.
void flatten_into(const core::Json& value, std::vector<double>& out) {
  if (value.is_array()) {
    for (const auto& item : value) flatten_into(item, out);
  } else {
    out.push_back(core::to_float(value));
  }
}

std::uint32_t u32_field(std::uint64_t value, const char* field) {
  if (value > kU32Max) {
    throw core::OverflowError(std::string("residual ") + field + " does not fit its 32-bit field");
  }
  return static_cast<std::uint32_t>(value);
}

const core::Json& required(const core::Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) throw core::KeyError(core::quote(key));
  return *it;
}

using detail::band_label;

// A stored step coarser than twice the requested bound cannot meet it:
// every value escapes and still keeps up to half a step of error, the bound
// the band is then held to. (Float32 holds such a band's samples exactly:
// one it cannot hold lies at least a whole step off, and fails the chunk.)
void warn_unreachable(const std::vector<double>& requested, const ResidualValueMode& mode,
                      const core::Json& meta_info, std::ostream& out) {
  if (!mode.native) return;
  for (std::size_t c = 0; c < requested.size(); ++c) {
    const double half = 0.5 * mode.band_scales[c];
    if (requested[c] >= half) continue;
    out << " -> Warning: band " << band_label(meta_info, c) << " stores whole samples of step "
        << core::float_repr(mode.band_scales[c]) << ", so its residual threshold "
        << core::float_repr(requested[c]) << " cannot be met; the bound that holds is "
        << core::float_repr(half) << " (half a step)\n";
  }
}

// The band's samples as the data's units hold them: meta_info "src_dtype"
// (empty when none is recorded), and per band the largest magnitude of its
// training range (through expm1 when trained in log space) and the factor
// from a stored sample (its "band_scales" entry, else 1).
struct BandSamples {
  std::string sample_type;
  std::vector<double> magnitude;
  std::vector<double> scale;
};

BandSamples band_samples(const core::Json& meta_info, std::int64_t bands) {
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(bands, 0));
  BandSamples samples;
  samples.magnitude.assign(n, 0.0);
  samples.scale.assign(n, 1.0);
  const core::Json* src_dtype = entry_of(meta_info, "src_dtype");
  const core::Json* data_range = entry_of(meta_info, "data_range");
  if (src_dtype == nullptr || !src_dtype->is_string() || data_range == nullptr) return samples;
  samples.sample_type = src_dtype->get<std::string>();
  const detail::BandRanges ranges = detail::band_ranges(*data_range, bands);
  const bool use_log = detail::use_log_of(meta_info);
  for (std::size_t c = 0; c < n && c < ranges.dmin.size(); ++c) {
    const double low = ranges.dmin[c];
    const double high = ranges.dmax[c];
    samples.magnitude[c] = use_log ? std::max(std::fabs(std::expm1(low)), std::fabs(std::expm1(high)))
                                   : std::max(std::fabs(low), std::fabs(high));
  }
  const core::Json* scales = entry_of(meta_info, "band_scales");
  if (scales != nullptr && scales->is_array() && (scales->size() == 1 || scales->size() == n)) {
    for (std::size_t c = 0; c < n; ++c) {
      const double s = core::to_float((*scales)[scales->size() == 1 ? 0 : c]);
      if (s > 0.0 && std::isfinite(s)) samples.scale[c] = s;
    }
  }
  return samples;
}

// Fails the chunk before its scan when float32 cannot hold a band's samples
// within the bound its values are held to: no residual brings a decoded
// value nearer the file's sample than its float32 copy is.
void check_float32_gaps(const BandSamples& samples, const std::vector<double>& gaps,
                        const std::vector<double>& requested, const std::vector<double>& bounds,
                        const core::Json& meta_info, std::int64_t bands) {
  for (std::size_t c = 0; c < gaps.size() && c < bounds.size(); ++c) {
    // A bound of 0 or less promises nothing.
    if (!(bounds[c] > 0.0) || !(gaps[c] > bounds[c])) continue;
    throw core::ResidualBoundError(float32_gap_breach(band_label(meta_info, c), requested[c],
                                                      samples.sample_type, samples.magnitude[c],
                                                      gaps[c]) +
                                   detail::range_text(meta_info, bands, c));
  }
}

// What keeps band `c`'s stored residuals from holding its values when
// float32 holds its samples exactly: ", its int16 residuals hold at most
// 32767 whole samples of step 1, and the model is up to 900452 off" (native
// DN, whose step cannot reach the model's error), ", one frame's int16
// residuals share one step, ..." (a step the frame's largest error sets,
// half of which may remain); nothing when neither holds.
std::string residual_reach_text(const ResidualPacking& packing, const ResidualValueMode& mode,
                                std::size_t c) {
  if (c >= packing.worst_step.size() || !(packing.worst_step[c] > 0.0)) return std::string();
  const double step = packing.worst_step[c];
  const double reach = packing.worst_reach[c];
  constexpr double kLargest = 32767.0;
  if (mode.native) {
    if (!(reach > kLargest * step)) return std::string();
    return ": its int16 residuals hold at most 32767 whole samples of step " + core::format_general(step) +
           ", and the model is up to " + core::format_general(reach) + " off";
  }
  return ": one frame's int16 residuals share one step, " + core::format_general(step) +
         " where the model is up to " + core::format_general(reach) + " off, and half a step may remain";
}

// Fails the chunk when a valid value, as the stored model decodes it with its
// residual, may stay beyond the bound it is held to: a difference no
// residual can hold (NaN or infinite), or a stored residual whose own
// rounding, with the distance of the band's samples from their float32
// copies (`gaps`), leaves more. Values that did not escape are within the
// selection threshold, which already reserves the decoder margin, and that
// margin (2^-20 of the magnitude) is at least four times a band's float32
// gap.
void check_residual_bound(const ResidualOutliers& outliers, const ResidualPacking& packing,
                          const ResidualValueMode& mode, const std::vector<double>& requested,
                          const std::vector<double>& bounds, const BandSamples& samples,
                          const std::vector<double>& gaps, const core::Json& meta_info,
                          const ResidualRequest& request) {
  const std::int64_t bands = request.bands;
  if (outliers.unbounded > 0) {
    const std::int64_t per_pixel = std::max<std::int64_t>(bands, 1);
    const auto c = static_cast<std::size_t>(outliers.first_unbounded % per_pixel);
    throw core::ResidualBoundError(
        "band " + band_label(meta_info, c) + " breaks the residual threshold " +
        core::float_repr(requested[c]) + ": " + std::to_string(outliers.unbounded) +
        " valid values decode as NaN or an infinity, which no residual can correct, the first " +
        pixel_place(outliers.first_unbounded / per_pixel, request.height, request.width,
                    static_cast<std::int64_t>(c), request.locate_pixel) +
        detail::range_text(meta_info, bands, c));
  }
  for (std::size_t c = 0; c < bounds.size() && c < packing.quant_max.size(); ++c) {
    // A bound of 0 or less promises nothing: every value is stored as
    // finely as its frame's step allows.
    const double worst = packing.quant_max[c] + gaps[c];
    if (!(bounds[c] > 0.0) || !(worst > bounds[c])) continue;
    const std::string off =
        gaps[c] > 0.0 ? "may still be " + core::format_general(worst) + " off, float32 holding its " +
                            samples.sample_type + " samples only to within " +
                            core::format_general(gaps[c])
                      : "is still " + core::format_general(worst) + " off" +
                            residual_reach_text(packing, mode, c);
    throw core::ResidualBoundError("band " + band_label(meta_info, c) +
                                   " breaks the residual threshold " +
                                   core::float_repr(requested[c]) + ": after residuals a valid value " +
                                   off + detail::range_text(meta_info, bands, c));
  }
}

}  // namespace

std::string detail::band_label(const core::Json& meta_info, std::size_t band) {
  const core::Json* names = entry_of(meta_info, "band_names");
  if (names != nullptr && names->is_array() && band < names->size() &&
      (*names)[band].is_string()) {
    return (*names)[band].get<std::string>();
  }
  return "B" + std::to_string(band + 1);
}

std::string detail::range_text(const core::Json& meta_info, std::int64_t bands, std::size_t c) {
  const core::Json* data_range = entry_of(meta_info, "data_range");
  if (data_range == nullptr) return std::string();
  const detail::BandRanges ranges = detail::band_ranges(*data_range, bands);
  if (c >= ranges.dmin.size()) return std::string();
  return " (its training range is " + core::format_general(ranges.dmin[c]) + " to " +
         core::format_general(ranges.dmax[c]) + ")";
}

std::string pixel_place(std::int64_t pixel, std::int64_t height, std::int64_t width, std::int64_t band,
                        const PixelLocator& locate) {
  const std::int64_t h = std::max<std::int64_t>(height, 1);
  const std::int64_t w = std::max<std::int64_t>(width, 1);
  SourcePixel at{pixel / (h * w), pixel / w % h, pixel % w, std::nullopt};
  if (locate) at = locate(at.frame, at.row, at.column, band);
  if (at.file) return sample_place(at.file, at.frame, at.row, at.column);
  return "at frame " + std::to_string(at.frame) + ", row " + std::to_string(at.row) + ", column " +
         std::to_string(at.column);
}

namespace {

// The sample type named `sample_type` when float32 copies of its samples
// may round onto the nodata value's float (core::kRoundsOntoNodataFloat);
// none otherwise, also for a name that is no raster sample type, which
// loses nothing known.
std::optional<core::SampleType> rounding_type(std::string_view sample_type) {
  std::optional<core::SampleType> type;
  try {
    type = core::parse_sample_type(sample_type);
  } catch (const core::ValueError&) {
    return std::nullopt;
  }
  const bool rounds =
      core::visit_sample_type(*type, [](auto zero) { return core::kRoundsOntoNodataFloat<decltype(zero)>; });
  return rounds ? type : std::nullopt;
}

// Two float32 steps at the magnitude `stored` (2^(e - 23) in [2^e,
// 2^(e + 1)), the subnormal step below float32's smallest normal): a
// sample rounds to within half a step of its float; one kept apart from
// the nodata's float lies a step past it on one side while the sample lies
// up to half a step on the other, a whole step of the smaller binade beside
// a power of two.
double two_float32_steps(double stored) {
  const int e = std::max(std::ilogb(stored), std::numeric_limits<float>::min_exponent - 1);
  return 2.0 * std::ldexp(1.0, e - (std::numeric_limits<float>::digits - 1));
}

double positive_scale(double scale) { return scale > 0.0 && std::isfinite(scale) ? scale : 1.0; }

}  // namespace

double float32_gap(std::string_view sample_type, double magnitude, double scale) {
  const std::optional<core::SampleType> type = rounding_type(sample_type);
  if (!type) return 0.0;
  const double s = positive_scale(scale);
  const double stored = std::fabs(magnitude) / s;
  if (std::isnan(stored)) return 0.0;
  if (std::isinf(stored)) return std::numeric_limits<double>::infinity();
  // Float32 holds every integer up to 2^24, but its copy of 2^24 also
  // stands for 2^24 + 1, which rounds onto it: only the copies below 2^24,
  // at most 2^24 - 1, are their samples exactly. A copy of 2^24 times a
  // scale float32 rounded (within 2^-24 of it), divided back, stays more
  // than 2^24 - 1.
  if (*type != core::SampleType::kFloat64 && stored <= 0x1p24 - 1.0) return 0.0;
  if (stored == 0.0) return 0.0;
  return s * two_float32_steps(stored);
}

double float32_gap(std::string_view sample_type, double magnitude, double scale, std::optional<double> nodata) {
  const double gap = float32_gap(sample_type, magnitude, scale);
  // Beside a nodata past float32's range the moved copies are the largest
  // floats, whose own two steps (2^105) no threshold survives.
  if (!nodata || !(std::fabs(*nodata) <= std::numeric_limits<float>::max()) || !rounding_type(sample_type)) {
    return gap;
  }
  // Only samples that round onto the nodata's float move, and none does
  // where float32 holds the nodata exactly (no other integer rounds onto
  // it below 2^24); a nodata it holds only roughly (2^24 + 1, whose float
  // is 2^24) moves its neighbours a step (2^24 is held as 2^24 - 1), also
  // where every copy is an integer below 2^24 and would otherwise be exact.
  const auto held = static_cast<double>(static_cast<float>(*nodata));
  if (held == *nodata) return gap;
  const double s = positive_scale(scale);
  const double near = two_float32_steps(std::fabs(held));
  if (std::fabs(magnitude) / s < std::fabs(held) - near) return gap;  // no copy reaches its neighbours
  return std::max(gap, s * near);
}

std::vector<double> held_bounds(const std::vector<double>& requested, const ResidualValueMode& mode) {
  std::vector<double> bounds(requested);
  if (!mode.native) return bounds;
  for (std::size_t c = 0; c < bounds.size() && c < mode.band_scales.size(); ++c) {
    bounds[c] = std::max(bounds[c], 0.5 * mode.band_scales[c]);
  }
  return bounds;
}

std::string float32_gap_breach(std::string_view band, double threshold, std::string_view sample_type,
                               double magnitude, double gap) {
  return "band " + std::string(band) + " breaks the residual threshold " + core::float_repr(threshold) +
         ": float32 holds its " + std::string(sample_type) + " samples as large as " +
         core::format_general(magnitude) + " only to within " + core::format_general(gap);
}

ResidualStepFloor residual_step_floor(const std::vector<double>& bounds,
                                      const std::vector<double>& gaps) {
  // A frame stores its step as a float32 the reader multiplies by; below the
  // smallest normal one the step itself loses precision.
  constexpr double kFinest = std::numeric_limits<float>::min();
  ResidualStepFloor result;
  for (std::size_t c = 0; c < bounds.size(); ++c) {
    if (!(bounds[c] > 0.0)) continue;  // promises nothing
    const double room = bounds[c] - (c < gaps.size() ? gaps[c] : 0.0);
    if (!(room > 0.0)) continue;  // the float32 gap check names this band
    if (room < kFinest) {
      if (!result.unreachable) result.unreachable = c;
      continue;
    }
    if (room < 0.5 * kResidualStepFloor) result.floor = std::min(result.floor, room);
  }
  return result;
}

std::string residual_step_breach(std::string_view band, double threshold) {
  return "band " + std::string(band) + " breaks the residual threshold " + core::float_repr(threshold) +
         ": the residual track stores a value in steps no finer than " +
         core::format_general(std::numeric_limits<float>::min()) +
         " (the smallest normal float32), half of which may remain";
}

std::vector<double> residual_thresholds(const core::Json& threshold, std::int64_t bands) {
  std::vector<double> values;
  flatten_into(threshold, values);
  if (values.size() == 1) values.assign(static_cast<std::size_t>(std::max<std::int64_t>(bands, 0)), values[0]);
  if (static_cast<std::int64_t>(values.size()) != bands) {
    throw core::ValueError("residual threshold has " + std::to_string(values.size()) +
                           " values for " + std::to_string(bands) + " bands");
  }
  return values;
}

std::vector<double> decoder_margins(const core::Json& meta_info, std::int64_t bands) {
  // 64 and 8 float32 units in the last place: 2^-23 * 64 and 2^-23 * 8.
  constexpr double kSpanShare = 0x1p-17;
  constexpr double kMagnitudeShare = 0x1p-20;
  const auto n = static_cast<std::size_t>(std::max<std::int64_t>(bands, 0));
  std::vector<double> margins(n, 0.0);
  const core::Json* data_range = entry_of(meta_info, "data_range");
  if (data_range == nullptr) return margins;
  const detail::BandRanges ranges = detail::band_ranges(*data_range, bands);
  const bool use_log = detail::use_log_of(meta_info);
  for (std::size_t c = 0; c < n && c < ranges.dmin.size(); ++c) {
    const double low = ranges.dmin[c];
    const double high = ranges.dmax[c];
    const double span = std::fabs(high - low);
    const double trained = kSpanShare * span + kMagnitudeShare * std::max(std::fabs(low), std::fabs(high));
    margins[c] = use_log ? std::exp(std::max(low, high)) * trained +
                               kMagnitudeShare * std::max(std::fabs(std::expm1(low)),
                                                          std::fabs(std::expm1(high)))
                         : trained;
  }
  return margins;
}

ResidualValueMode choose_residual_value_mode(const core::Json& meta_info,
                                             const core::Json& model_config,
                                             std::int64_t bands) {
  ResidualValueMode mode;
  const core::Json* scales = entry_of(meta_info, "band_scales");
  const core::Json* src_dtype = entry_of(meta_info, "src_dtype");
  const auto [bh, bw] = detail::block_size_of(model_config);
  if (!scales || !src_dtype || bh * bw != 1) return mode;
  if (!is_integer_dtype_name(core::to_text(*src_dtype))) return mode;
  if (!scales->is_array()) throw core::TypeError("band_scales must be a list of numbers");
  std::vector<double> values;
  for (const auto& s : *scales) values.push_back(core::to_float(s));
  if (values.size() == 1 && bands > 1) values.assign(static_cast<std::size_t>(bands), values[0]);
  if (static_cast<std::int64_t>(values.size()) != bands) return mode;
  for (double v : values) {
    if (!(v > 0.0)) return mode;  // also refuses NaN
  }
  mode.native = true;
  mode.band_scales = std::move(values);
  return mode;
}

ResidualPacking pack_residual_section(std::int64_t frames, std::int64_t height,
                                      std::int64_t width, std::int64_t bands,
                                      const ResidualOutliers& outliers,
                                      const ResidualValueMode& mode, std::ostream& out) {
  for (std::int64_t v : {frames, height, width, bands}) {
    if (v < 0 || v > kInt32Max) {
      throw core::ValueError(
          "residual frames, rows, columns and bands must be between 0 and 2147483647");
    }
  }
  // H x W < 2^62 cannot overflow; compare against the cap before using C.
  const std::int64_t pixels = height * width;
  if (bands != 0 && pixels > kMaxFrameSize / bands) {
    throw core::ValueError("residual frames hold more than 2^31 samples");
  }
  const std::int64_t frame_size = pixels * bands;
  const std::int64_t total = frames * frame_size;  // <= 2^62
  if (outliers.indices.size() != outliers.values.size()) {
    throw core::ValueError("residual indices and values differ in length");
  }
  if (mode.native && static_cast<std::int64_t>(mode.band_scales.size()) != bands) {
    throw core::ValueError("native residual values need one scale per band");
  }
  for (std::size_t i = 0; i < outliers.indices.size(); ++i) {
    if (outliers.indices[i] < 0 || outliers.indices[i] >= total) {
      throw core::ValueError("residual index " + std::to_string(outliers.indices[i]) +
                             " is outside the chunk's " + std::to_string(total) + " samples");
    }
    if (!std::isfinite(outliers.values[i])) {
      throw core::ValueError("residual values must be finite");
    }
  }

  ResidualPacking packing;
  const auto nb = static_cast<std::size_t>(bands);
  packing.quant_sse.assign(nb, 0.0);
  packing.quant_sae.assign(nb, 0.0);
  packing.quant_max.assign(nb, 0.0);
  packing.worst_step.assign(nb, 0.0);
  packing.worst_reach.assign(nb, 0.0);
  detail::ZstdCompressor zstd;
  Bytes& section = packing.section;
  detail::put_u32(section, 0);  // empty main stream
  const std::size_t n_outliers = outliers.indices.size();
  packing.outlier_count = static_cast<std::int64_t>(n_outliers);
  if (n_outliers == 0) {
    detail::put_u8(section, 0);
    out << " -> Residuals Packed: " << detail::megabytes(section.size()) << " MB (0 outliers)\n";
    return packing;
  }

  // Stable order by flat index: equal indices keep the scan's order.
  std::vector<std::size_t> order(n_outliers);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return outliers.indices[a] < outliers.indices[b];
  });
  std::vector<std::int64_t> sorted_idx(n_outliers);
  std::vector<float> sorted_val(n_outliers);
  double global_max_abs = 0.0;
  for (std::size_t k = 0; k < n_outliers; ++k) {
    sorted_idx[k] = outliers.indices[order[k]];
    sorted_val[k] = outliers.values[order[k]];
    global_max_abs = std::max(global_max_abs, std::fabs(static_cast<double>(sorted_val[k])));
  }
  order = {};
  // Readers take positions as strictly ascending: one stored residual a
  // sample, so a frame never lists more entries than it has samples.
  for (std::size_t k = 1; k < n_outliers; ++k) {
    if (sorted_idx[k] == sorted_idx[k - 1]) {
      throw core::ValueError("residual index " + std::to_string(sorted_idx[k]) +
                             " appears more than once");
    }
  }
  packing.outlier_scale = std::max(global_max_abs / 32767.0, 1e-6);

  // One element type for the whole section.
  double qmin = -32768.0;
  double qmax = 32767.0;
  int width_bytes = 2;
  if (mode.native) {
    double max_dn = 0.0;
    for (std::size_t k = 0; k < n_outliers; ++k) {
      const auto band = static_cast<std::size_t>(sorted_idx[k] % bands);
      const double dn = std::nearbyint(static_cast<double>(sorted_val[k]) / mode.band_scales[band]);
      max_dn = std::max(max_dn, std::fabs(dn));
    }
    if (max_dn <= 127.0) {
      qmin = -128.0;
      qmax = 127.0;
      width_bytes = 1;
    }
  }
  packing.dtype = width_bytes == 1 ? "int8" : "int16";

  Bytes area;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(static_cast<std::size_t>(frames) + 1);
  std::uint64_t total_positions = 0;
  std::uint64_t total_values = 0;
  std::vector<double> frame_sse(nb);
  std::vector<double> frame_sae(nb);
  std::vector<double> frame_max(nb);
  std::vector<bool> frame_has(nb);
  std::vector<double> frame_reach(nb);
  Bytes pos_bytes;
  Bytes val_bytes;
  auto begin = sorted_idx.begin();
  for (std::int64_t f = 0; f < frames; ++f) {
    offsets.push_back(area.size());
    const auto end = std::lower_bound(begin, sorted_idx.end(), (f + 1) * frame_size);
    const auto start = static_cast<std::size_t>(begin - sorted_idx.begin());
    const auto stop = static_cast<std::size_t>(end - sorted_idx.begin());
    begin = end;
    if (start == stop) {
      detail::put_f32(area, 1.0f);
      detail::put_u32(area, 0);
      detail::put_u32(area, 0);
      detail::put_u32(area, 0);
      continue;
    }
    const std::size_t n = stop - start;
    const std::int64_t base = f * frame_size;

    pos_bytes.clear();
    std::int64_t previous = 0;
    for (std::size_t k = start; k < stop; ++k) {
      const std::int64_t local = sorted_idx[k] - base;
      // Ascending local positions below 2^31: every delta fits an i32.
      detail::put_i32(pos_bytes, static_cast<std::int32_t>(local - previous));
      previous = local;
    }
    const Bytes pos_stream = zstd.compress(pos_bytes);

    double frame_scale = 1.0;
    double fmax = 0.0;
    for (std::size_t k = start; k < stop; ++k) {
      fmax = std::max(fmax, std::fabs(static_cast<double>(sorted_val[k])));
    }
    if (!mode.native) frame_scale = std::max(fmax / 32767.0, mode.step_floor);
    // The multiplier a reader finds in the frame's field.
    const auto stored_scale = static_cast<float>(frame_scale);
    std::fill(frame_sse.begin(), frame_sse.end(), 0.0);
    std::fill(frame_sae.begin(), frame_sae.end(), 0.0);
    std::fill(frame_max.begin(), frame_max.end(), 0.0);
    std::fill(frame_has.begin(), frame_has.end(), false);
    std::fill(frame_reach.begin(), frame_reach.end(), 0.0);
    val_bytes.clear();
    for (std::size_t k = start; k < stop; ++k) {
      const auto band = static_cast<std::size_t>((sorted_idx[k] - base) % bands);
      const double step = mode.native ? mode.band_scales[band] : frame_scale;
      const double v = static_cast<double>(sorted_val[k]);
      const double q = std::clamp(std::nearbyint(v / step), qmin, qmax);
      const auto qi = static_cast<std::int32_t>(q);
      val_bytes.push_back(static_cast<char>(qi));
      if (width_bytes == 2) val_bytes.push_back(static_cast<char>(qi >> 8));
      // The error a reader is left with, measured against the exact value
      // with the reader's own reconstruction (residual_section.cpp).
      const double stored_value =
          mode.native ? static_cast<double>(static_cast<float>(q * step))
                      : static_cast<double>(static_cast<float>(q) * stored_scale);
      const double e = v - stored_value;
      frame_sse[band] += e * e;
      frame_sae[band] += std::fabs(e);
      frame_max[band] = std::max(frame_max[band], std::fabs(e));
      frame_reach[band] = std::max(frame_reach[band], std::fabs(v));
      frame_has[band] = true;
    }
    for (std::size_t b = 0; b < nb; ++b) {
      if (!frame_has[b]) continue;
      packing.quant_sse[b] += frame_sse[b];
      packing.quant_sae[b] += frame_sae[b];
      if (frame_max[b] > packing.quant_max[b]) {
        packing.quant_max[b] = frame_max[b];
        packing.worst_step[b] = mode.native ? mode.band_scales[b] : static_cast<double>(stored_scale);
        packing.worst_reach[b] = mode.native ? frame_reach[b] : fmax;
      }
    }
    const Bytes val_stream = detail::xz_compress(val_bytes);

    detail::put_f32(area, stored_scale);
    detail::put_u32(area, u32_field(pos_stream.size(), "position stream"));
    detail::put_bytes(area, pos_stream);
    detail::put_u32(area, u32_field(n, "frame sample count"));
    detail::put_u32(area, u32_field(val_stream.size(), "value stream"));
    detail::put_bytes(area, val_stream);
    total_positions += pos_stream.size();
    total_values += val_stream.size();
  }
  offsets.push_back(area.size());

  detail::put_u8(section, 1);
  detail::put_i32(section, static_cast<std::int32_t>(frames));
  detail::put_i32(section, static_cast<std::int32_t>(height));
  detail::put_i32(section, static_cast<std::int32_t>(width));
  detail::put_i32(section, static_cast<std::int32_t>(bands));
  detail::put_u32(section, static_cast<std::uint32_t>(offsets.size()));
  for (std::uint64_t offset : offsets) detail::put_u64(section, offset);
  detail::put_bytes(section, area);
  out << " -> Residuals Packed: " << detail::megabytes(section.size()) << " MB (delta-pos "
      << detail::megabytes(total_positions) << " MB + " << packing.dtype << " vals "
      << detail::megabytes(total_values) << " MB for " << n_outliers << " outliers)\n";
  return packing;
}

void add_quantization_error(core::Json& metrics, const ResidualPacking& packing) {
  if (!metrics.is_object()) throw core::TypeError("accuracy record must be a mapping");
  const std::int64_t count = core::to_int(required(metrics, "n_valid"));
  if (!required(metrics, "bands").is_array()) throw core::TypeError("accuracy bands must be a list");
  if (count == 0) throw core::ZeroDivisionError("float division by zero");
  const auto n = static_cast<double>(count);
  core::Json& bands = metrics["bands"];
  for (std::size_t b = 0; b < bands.size(); ++b) {
    if (b >= packing.quant_sse.size()) {
      throw core::IndexError("accuracy record has more bands than the residual track");
    }
    core::Json& band = bands[b];
    const double rmse = core::to_float(required(band, "rmse"));
    const double mae = core::to_float(required(band, "mae"));
    const double base_sse = rmse * rmse * n;
    const double base_sae = mae * n;
    band["rmse"] = std::sqrt((base_sse + packing.quant_sse[b]) / n);
    band["mae"] = (base_sae + packing.quant_sae[b]) / n;
    const double old_max = core::to_float(required(band, "max"));
    if (packing.quant_max[b] > old_max) band["max"] = packing.quant_max[b];
  }
}

core::Json residual_record(const ResidualValueMode& mode, const ResidualPacking& packing,
                           const core::Json& residual_threshold, const core::Json& meta_info) {
  core::Json record = core::Json::object();
  record["dtype"] = packing.dtype;
  record["value_mode"] = mode.native ? "native" : "perframe_int16";
  record["band_scales"] = mode.native ? core::Json(mode.band_scales) : core::Json(nullptr);
  if (residual_threshold.is_array()) {
    core::Json list = core::Json::array();
    for (const auto& t : residual_threshold) list.push_back(core::to_float(t));
    record["threshold"] = std::move(list);
  } else {
    record["threshold"] = core::to_float(residual_threshold);
  }
  const core::Json* scale_factor = nullptr;
  if (meta_info.is_object()) {
    const auto it = meta_info.find("scale_factor");
    if (it != meta_info.end()) scale_factor = &*it;
  }
  record["scale"] = scale_factor ? core::to_float(*scale_factor) : 1.0;
  record["main_codec"] = "zstd";
  record["outlier_layout"] = "chunked_v1";
  record["outlier_count"] = packing.outlier_count;
  record["outlier_value_scale"] = packing.outlier_scale;
  record["outlier_vals_codec"] = "lzma";
  return record;
}

ResidualSection build_residual_bytes(const ResidualRequest& request,
                                     const core::Json& meta_info,
                                     const core::Json& model_config,
                                     const ResidualScan& scan, core::Json* quality_metrics,
                                     std::ostream& out) {
  ResidualValueMode mode = choose_residual_value_mode(meta_info, model_config, request.bands);
  if (mode.native) {
    out << " -> Residual value mode: native DN (per-band scale=" << list_text(mode.band_scales)
        << ")\n";
  }
  core::Json selection = request.residual_threshold;
  const std::vector<double> requested = residual_thresholds(request.residual_threshold, request.bands);
  const std::vector<double> bounds = held_bounds(requested, mode);
  const BandSamples samples = band_samples(meta_info, request.bands);
  std::vector<double> gaps(requested.size(), 0.0);
  for (std::size_t c = 0; c < gaps.size(); ++c) {
    gaps[c] = float32_gap(samples.sample_type, samples.magnitude[c], samples.scale[c]);
  }
  check_float32_gaps(samples, gaps, requested, bounds, meta_info, request.bands);
  if (!mode.native) {
    const ResidualStepFloor step = residual_step_floor(bounds, gaps);
    if (step.unreachable) {
      const std::size_t c = *step.unreachable;
      throw core::ResidualBoundError(residual_step_breach(band_label(meta_info, c), requested[c]) +
                                     detail::range_text(meta_info, request.bands, c));
    }
    mode.step_floor = step.floor;
  }
  const std::vector<double> margins = decoder_margins(meta_info, request.bands);
  const bool any_margin =
      std::any_of(margins.begin(), margins.end(), [](double m) { return m > 0.0; });
  if (mode.native || any_margin) {
    // Storing whole DNs may add half a DN of error, and another decoder may
    // evaluate the model a little differently: reserve both.
    std::vector<double> thresholds(requested.size());
    for (std::size_t c = 0; c < requested.size(); ++c) {
      const double dn = mode.native ? 0.5 * mode.band_scales[c] : 0.0;
      thresholds[c] = std::max(requested[c] - dn - margins[c], 0.0);
    }
    if (any_margin) {
      out << " -> Residual decoder margin: " << list_text(margins)
          << " (reserves float32 differences between decoders)\n";
    }
    warn_unreachable(requested, mode, meta_info, out);
    if (mode.native) {
      out << " -> Residual selection threshold: " << list_text(thresholds)
          << " (reserves native-DN rounding error)\n";
    } else {
      out << " -> Residual selection threshold: " << list_text(thresholds) << "\n";
    }
    selection = core::Json(thresholds);
  }
  out << " -> Computing Residuals for rectified version (sparse)...\n";
  const ResidualOutliers outliers = scan(selection, request.residual_dtype);

  ResidualPacking packing = pack_residual_section(request.frames, request.height, request.width,
                                                  request.bands, outliers, mode, out);
  check_residual_bound(outliers, packing, mode, requested, bounds, samples, gaps, meta_info, request);
  if (packing.outlier_count > 0 && quality_metrics != nullptr && !quality_metrics->is_null()) {
    add_quantization_error(*quality_metrics, packing);
  }

  core::Json record = residual_record(mode, packing, request.residual_threshold, meta_info);
  return {std::move(packing.section), std::move(record)};
}

}  // namespace zorvkit::encoder
