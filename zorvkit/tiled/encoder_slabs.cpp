/*
 * Reads a window of a data source, frame by frame, into one half- or single-precision slab with a
 * byte mask per pixel, and records the samples that the slab could not hold as read. Each frame is
 * compared with the nodata value, scaled, cut to the valid range and stored, in that order,
 * because each step works on the result of the one before. After the last frame the NaN rule
 * completes the mask, and unless per-band gaps are kept, NaN and infinity are then replaced by
 * finite values. The records gathered on the way are returned with the slab, and a separate
 * function turns one into text for a message.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/progress.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace zorvkit::tiled {
namespace {

// IEEE binary16 fields: exponent all ones is infinity (zero mantissa) or NaN.
constexpr std::uint16_t kHalfExponent = 0x7c00;
constexpr std::uint16_t kHalfMantissa = 0x03ff;
constexpr std::uint16_t kHalfSign = 0x8000;
// 65504, the largest finite half, is the all-ones mantissa below infinity.
constexpr std::uint16_t kHalfMax = 0x7bff;

// Works on the bits, so stored halves are tested without widening: 0x7c00 is infinity and gives
// false, 0x7e00 has a mantissa bit set and gives true.
bool half_is_nan(std::uint16_t bits) {
  return (bits & kHalfExponent) == kHalfExponent && (bits & kHalfMantissa) != 0;
}

// The text uses half-open bounds like the arguments, so frames 0 to 4 print as 0:5.
std::string window_text(std::int64_t t0, std::int64_t t1, std::int64_t r0, std::int64_t r1,
                        std::int64_t c0, std::int64_t c1) {
  return "[" + std::to_string(t0) + ":" + std::to_string(t1) + ", " + std::to_string(r0) + ":" +
         std::to_string(r1) + ", " + std::to_string(c0) + ":" + std::to_string(c1) + "]";
}

// Bounds are half-open: hi may equal the extent, and lo == hi, an empty window, passes. With 4
// frames, 0:4 is accepted, while 0:5 and 2:1 are not.
bool range_ok(std::int64_t lo, std::int64_t hi, std::int64_t extent) {
  return 0 <= lo && lo <= hi && hi <= extent;
}

// Per-pixel NaN rule over the stored slab: `all_bands` masks a pixel only
// when every band is NaN, otherwise any NaN band masks it.
template <class IsNan>
void mask_nan_pixels(std::size_t pixels, std::size_t channels, bool all_bands, IsNan is_nan,
                     std::span<std::uint8_t> mask) {
  // The loop only sets marks and clears none, so pixels already masked by the nodata comparison
  // stay masked.
  for (std::size_t p = 0; p < pixels; ++p) {
    std::size_t nan_count = 0;
    for (std::size_t b = 0; b < channels; ++b) nan_count += is_nan(p * channels + b) ? 1 : 0;
    // With two bands of which one is NaN, nan_count is 1: the pixel stays valid under all_bands
    // and is masked otherwise. With one band both rules agree.
    const bool nodata = all_bands ? nan_count == channels : nan_count > 0;
    if (nodata) mask[p] = 1;
  }
}

// Whether a stored value sits at its type's largest finite magnitude or
// beyond it (NaN is nodata, not an escape).
bool half_escapes(std::uint16_t bits) {
  // Dropping the sign lets one comparison serve both ends: -65504 is 0xfbff and becomes 0x7bff. A
  // NaN has a magnitude above 0x7c00, so neither comparison matches it.
  const auto magnitude = static_cast<std::uint16_t>(bits & ~kHalfSign);
  return magnitude == kHalfMax || magnitude == kHalfExponent;
}

// The negated comparison takes in infinity and the largest float itself. It would also be true for
// NaN, hence the separate test.
bool float_escapes(float v) {
  return !std::isnan(v) && !(std::fabs(v) < std::numeric_limits<float>::max());
}

// Whether half precision holds `v` to its own relative precision: zero, or
// a normal half (2^-14 to 65504 in magnitude). Below, a half keeps fewer
// bits the smaller the value (from 2^-24 on, none); above, none at all.
bool half_holds(float v) {
  // For example 3e-6 lies below 2^-14 (about 6.1e-5) and is refused, although a subnormal half
  // could store it roughly.
  const float magnitude = std::fabs(v);
  return magnitude == 0.0f || (magnitude >= 0x1p-14f && magnitude <= 65504.0f);
}

// Whether a valid value of frame `a` (its pixels not masked by `frame_mask`,
// when given) is finite and beyond what half precision holds.
bool frame_needs_single(std::span<const float> a, std::size_t channels,
                        std::span<const std::uint8_t> frame_mask) {
  // Values are interleaved by band, so k / channels is the pixel of value k. Infinities do not ask
  // for single precision, which would hold them no better, and NaN, including values cut by the
  // valid range, fails the isfinite test.
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!frame_mask.empty() && frame_mask[k / channels] != 0) continue;
    if (std::isfinite(a[k]) && !half_holds(a[k])) return true;
  }
  return false;
}

// The half slab's first `frames` frames as a single-precision slab of the
// same shape: each half widens exactly.
core::HostArray widen_slab(const core::HostArray& half, std::size_t frame_values, std::size_t frames) {
  // The array has the full shape of the slab, but only the leading frames are converted; the
  // caller has to write the others. With frames at 0 nothing is converted.
  core::HostArray wide(core::DType::f32, half.shape());
  const auto bits = half.span<const core::Half>();
  core::half_bits_to_floats(
      {reinterpret_cast<const std::uint16_t*>(bits.data()), frames * frame_values},
      wide.span<float>().subspan(0, frames * frame_values));
  return wide;
}

}  // namespace

// A record with raw 70000, stored 65504 and count 3 reads "a sample of 70000 (held as 65504)",
// then its place, then "and 2 more in the band", since the count includes the sample named.
std::string escape_text(const SampleEscape& e) {
  const std::string what = std::isinf(e.raw) ? std::string(e.raw > 0 ? "an infinity" : "a negative infinity")
                                             : "a sample of " + core::format_general(e.raw);
  std::string text = what;
  if (!(e.stored == e.raw)) text += " (held as " + core::format_general(e.stored) + ")";
  text += " " + encoder::sample_place(e.file, e.t, e.row, e.col);
  if (e.count > 1) text += " and " + std::to_string(e.count - 1) + " more in the band";
  return text;
}

// The returned slab may be float32 although float16 was asked for: dtype is a local copy that
// changes when the slab is widened, so callers must read the type from the slab. Bad arguments
// throw before the first read, while a stop request or a frame of the wrong shape throws midway
// and returns nothing.
ChunkSlab _read_chunk_volume(encoder::DataSource& src, std::int64_t t0, std::int64_t t1,
                             std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1,
                             const std::optional<std::vector<double>>& data_scale,
                             const std::optional<std::vector<double>>& valid_range,
                             const std::optional<std::string>& progress_label, core::DType dtype,
                             std::stop_token stop, bool widen_unheld) {
  if (!range_ok(t0, t1, src.T) || !range_ok(r0, r1, src.H) || !range_ok(c0, c1, src.W)) {
    throw core::ValueError("window " + window_text(t0, t1, r0, r1, c0, c1) +
                           " outside source of " + std::to_string(src.T) + " x " +
                           std::to_string(src.H) + " x " + std::to_string(src.W));
  }
  // The band count is used as a divisor and a modulus further down, so zero must be refused here.
  if (src.C < 1) throw core::ValueError("source has " + std::to_string(src.C) + " bands");
  if (dtype != core::DType::f16 && dtype != core::DType::f32) {
    throw core::TypeError("slab sample type must be float16 or float32, not " +
                          std::string(core::dtype_name(dtype)));
  }
  const auto channels = static_cast<std::size_t>(src.C);
  std::vector<float> scale;
  if (data_scale) {
    if (data_scale->size() != 1 && data_scale->size() != channels) {
      throw core::ValueError("data_scale has " + std::to_string(data_scale->size()) +
                             " values for " + std::to_string(channels) + " bands");
    }
    // A single factor is repeated for each band, so the loop below can index by band without a
    // special case.
    for (std::size_t b = 0; b < channels; ++b) {
      scale.push_back(static_cast<float>((*data_scale)[data_scale->size() == 1 ? 0 : b]));
    }
  }
  std::optional<std::pair<float, float>> bounds;
  if (valid_range) {
    if (valid_range->size() != 2) {
      throw core::ValueError("valid_range has " + std::to_string(valid_range->size()) +
                             " values, expected 2");
    }
    // The bounds are narrowed to float32 like the samples they are compared with. Against a double
    // upper bound of 0.1, a float32 sample of 0.1 (about 0.1000000015) would fall outside.
    bounds.emplace(static_cast<float>((*valid_range)[0]), static_cast<float>((*valid_range)[1]));
  }
  const auto frames = static_cast<std::size_t>(t1 - t0);
  const auto h = static_cast<std::size_t>(r1 - r0);
  const auto w = static_cast<std::size_t>(c1 - c0);
  const std::size_t frame_pixels = h * w;  // bounded by the source's H x W
  const std::size_t frame_values = frame_pixels * channels;
  // The HostArray constructor checks the full byte size for overflow.
  core::HostArray vol(dtype, {frames, h, w, channels});
  core::HostArray mask(core::DType::boolean, {frames, h, w});
  auto mask_bytes = mask.span<std::uint8_t>();

  // Samples are compared after conversion to float32, so the nodata value must take the same
  // conversion for equality to hold.
  std::optional<float> nodata;
  if (src.nodata) nodata = static_cast<float>(*src.nodata);
  std::unique_ptr<core::ProgressBar> bar;
  if (progress_label && !progress_label->empty()) {
    bar = std::make_unique<core::ProgressBar>(
        "Reading " + std::string(src.name()) + " " + *progress_label,
        static_cast<std::int64_t>(frames), std::cerr, "frame");
  }

  const bool keep_channel_nan = src.keep_channel_nan;
  // One record per band in each list, where a count of 0 means that nothing has been recorded yet.
  // For `largest` the count serves only as that flag.
  std::vector<SampleEscape> first(channels);
  std::vector<SampleEscape> largest(channels);
  // A reused working copy of the frame. Scaling and range cuts change this copy, so the values as
  // read remain available for the records.
  std::vector<float> a(frame_values);
  for (std::size_t i = 0; i < frames; ++i) {
    // Checked once per frame, so a stop takes effect between reads and does not interrupt one.
    if (stop.stop_requested()) throw core::RuntimeError("slab read stopped");
    const core::HostArray window =
        src.read_window(t0 + static_cast<std::int64_t>(i), r0, r1, c0, c1);
    // The copy below writes as many values as the source returned into a buffer sized for the
    // window, so the shape must match first.
    if (window.shape() != core::HostArray::Shape{h, w, channels}) {
      throw core::ValueError("read_window returned " + std::to_string(window.size()) +
                             " values of another shape than the window " +
                             window_text(t0 + static_cast<std::int64_t>(i),
                                         t0 + static_cast<std::int64_t>(i) + 1, r0, r1, c0, c1));
    }
    // This array must outlive `raw`, which is a view into it and is read until the end of the
    // iteration.
    const core::HostArray as_float =
        window.dtype() == core::DType::f32 ? window : window.astype(core::DType::f32);
    const auto raw = as_float.span<const float>();
    std::copy(raw.begin(), raw.end(), a.begin());
    // Runs before scaling: -9999 times 0.0001 is about -1 and would no longer equal the nodata
    // value. Bands must all match, so a pixel with the nodata value in one band stays valid. A NaN
    // nodata matches nothing here and is left to the NaN rule.
    if (nodata) {
      auto frame_mask = mask_bytes.subspan(i * frame_pixels, frame_pixels);
      for (std::size_t p = 0; p < frame_pixels; ++p) {
        bool all_equal = true;
        for (std::size_t b = 0; b < channels; ++b) all_equal = all_equal && a[p * channels + b] == *nodata;
        frame_mask[p] = all_equal ? 1 : 0;
      }
    }
    if (!scale.empty()) {
      for (std::size_t k = 0; k < frame_values; ++k) a[k] *= scale[k % channels];
    }
    if (bounds) {
      for (float& v : a) {
        // Both bounds are inclusive and apply to scaled values. A NaN fails both comparisons and
        // stays NaN.
        if (v < bounds->first || v > bounds->second) v = std::numeric_limits<float>::quiet_NaN();
      }
    }
    // Judged after scaling and the range cut, on the values that would be stored, and before frame
    // i is written.
    if (dtype == core::DType::f16 && widen_unheld &&
        frame_needs_single(a, channels,
                           nodata ? std::span<const std::uint8_t>(mask_bytes.subspan(i * frame_pixels, frame_pixels))
                                  : std::span<const std::uint8_t>())) {
      // Frames 0 to i - 1 are already in the slab and are carried over. With dtype switched, this
      // frame and the later ones take the float path, so widening happens at most once.
      vol = widen_slab(vol, frame_values, i);
      dtype = core::DType::f32;
    }
    if (dtype == core::DType::f16) {
      auto out = vol.span<core::Half>().subspan(i * frame_values, frame_values);
      // Half has the layout of its bits; convert straight into the slab.
      core::floats_to_half_bits(std::span<const float>(a),
                                {reinterpret_cast<std::uint16_t*>(out.data()), frame_values});
    } else {
      auto out = vol.span<float>().subspan(i * frame_values, frame_values);
      std::copy(a.begin(), a.end(), out.begin());
    }
    // Samples the slab cannot hold as read, at the pixels that stay valid
    // once the NaN rule has run: a residual track cannot bound them, so the
    // run names them.
    const std::uint16_t* half_frame =
        dtype == core::DType::f16
            ? reinterpret_cast<const std::uint16_t*>(vol.span<core::Half>().data()) + i * frame_values
            : nullptr;
    const float* float_frame =
        dtype == core::DType::f32 ? vol.span<float>().data() + i * frame_values : nullptr;
    // The mask holds just the nodata marks at this point, so the NaN rule is applied again per
    // pixel below; it must agree with mask_nan_pixels, or masked pixels would be reported.
    for (std::size_t p = 0; p < frame_pixels; ++p) {
      if (nodata && mask_bytes[i * frame_pixels + p]) continue;
      std::size_t nan_count = 0;
      for (std::size_t b = 0; b < channels; ++b) {
        const std::size_t k = p * channels + b;
        nan_count += (half_frame ? half_is_nan(half_frame[k]) : std::isnan(float_frame[k])) ? 1 : 0;
      }
      if (keep_channel_nan ? nan_count == channels : nan_count > 0) continue;
      for (std::size_t b = 0; b < channels; ++b) {
        const std::size_t k = p * channels + b;
        const float held = half_frame ? core::half_bits_to_float(half_frame[k]) : float_frame[k];
        const auto place = [&](SampleEscape& e) {
          e.band = static_cast<std::int64_t>(b);
          e.t = t0 + static_cast<std::int64_t>(i);
          // Pixels are in row order within the window: with r0 = 2, c0 = 3 and w = 3, pixel 5 is
          // row 2 + 1 = 3 and column 3 + 2 = 5.
          e.row = r0 + static_cast<std::int64_t>(p / w);
          e.col = c0 + static_cast<std::int64_t>(p % w);
          e.raw = raw[k];
          e.stored = held;
        };
        SampleEscape& top = largest[b];
        // Strictly greater, so of equal magnitudes the first one read is kept. The comparison uses
        // the held value, after scaling and rounding.
        if (!std::isnan(held) && (top.count == 0 || std::fabs(held) > std::fabs(top.stored))) {
          place(top);
          top.count = 1;
        }
        const bool escapes = half_frame ? half_escapes(half_frame[k]) : float_escapes(float_frame[k]);
        if (!escapes) continue;
        SampleEscape& e = first[b];
        // Later samples only raise the count, so the place and the file lookup belong to the
        // band's first one. place leaves the count alone.
        if (e.count++ > 0) continue;
        place(e);
        e.file = src.sample_file(e.t, e.band);
      }
    }
    if (bar) bar->update(1);
  }
  if (bar) bar->close();

  const std::size_t pixels = frames * frame_pixels;
  if (dtype == core::DType::f16) {
    auto values = vol.span<core::Half>();
    // Must come before the replacement below, which turns NaN into 0 and would hide the gaps from
    // this rule.
    mask_nan_pixels(
        pixels, channels, keep_channel_nan,
        [&](std::size_t k) { return half_is_nan(values[k].bits); }, mask_bytes);
    if (!keep_channel_nan) {
      for (auto& v : values) {
        if (half_is_nan(v.bits)) {
          v.bits = 0;
        } else if ((v.bits & ~kHalfSign) == kHalfExponent) {
          // Keeps the sign and swaps the magnitude: 0xfc00, negative infinity, becomes 0xfbff,
          // which is -65504.
          v.bits = static_cast<std::uint16_t>((v.bits & kHalfSign) | kHalfMax);
        }
      }
    }
  } else {
    auto values = vol.span<float>();
    mask_nan_pixels(
        pixels, channels, keep_channel_nan,
        [&](std::size_t k) { return std::isnan(values[k]); }, mask_bytes);
    if (!keep_channel_nan) {
      constexpr float kMax = std::numeric_limits<float>::max();
      for (float& v : values) {
        if (std::isnan(v)) v = 0.0f;
        else if (std::isinf(v)) v = v > 0 ? kMax : -kMax;
      }
    }
  }
  // Without per-band gaps an infinity is held as the largest finite value.
  const float largest_finite =
      dtype == core::DType::f16 ? 65504.0f : std::numeric_limits<float>::max();
  // The records were taken before infinities were replaced in the slab, so they get the same
  // replacement here. The final dtype decides: an infinity read before the slab was widened is
  // reported as the largest float32, which is what the slab then holds.
  const auto held_as = [&](SampleEscape& e) {
    if (!keep_channel_nan && std::isinf(e.stored)) e.stored = std::copysign(largest_finite, e.stored);
  };
  std::vector<SampleEscape> escapes;
  for (SampleEscape& e : first) {
    if (e.count == 0) continue;
    held_as(e);
    escapes.push_back(std::move(e));
  }
  std::vector<SampleEscape> extremes;
  for (SampleEscape& e : largest) {
    if (e.count == 0) continue;
    held_as(e);
    // Looked up once per band here, not in the loop, where the largest sample may be replaced many
    // times.
    e.file = src.sample_file(e.t, e.band);
    extremes.push_back(std::move(e));
  }
  return {std::move(vol), std::move(mask), std::move(escapes), std::move(extremes)};
}

}  // namespace zorvkit::tiled
