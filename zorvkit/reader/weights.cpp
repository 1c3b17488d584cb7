/*
 * Decodes quantized weight payloads to float32 and works out how many bytes a recipe implies for a
 * model layout. decode_weights_from_raw turns the recipe into a list of segments, checks that they
 * cover the payload exactly, and only then allocates and runs dequantize_segment over them in
 * order. stored_weights_bytes shares recipe_mode and encoding_of with it, so both accept the same
 * modes.
 */
#include "zorvkit/reader/weights.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/half.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/reader/section_streams.hpp"

namespace zorvkit::reader {

namespace {

// A run of consecutive weights with one encoding and one scale. The size counts weights, not
// bytes, and runs follow one another in the payload without padding.
struct Segment {
  std::uint64_t size;
  WeightEncoding kind;
  double scale;
};

// The result refers into info, so info must outlive its use.
const core::Json& required(const core::Json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) throw core::KeyError(core::quote(key));
  return *it;
}

// The sign is checked before the cast, since -1 would become 2^64 - 1 weights.
std::uint64_t segment_size(const core::Json& value) {
  const std::int64_t size = core::to_int(value);
  if (size < 0) throw core::ValueError("Invalid quantization segment size or scale");
  return static_cast<std::uint64_t>(size);
}

}  // namespace

// A positive scale can still give infinity: 1 / 1e-39 is 1e39, past float's limit of about 3.4e38.
// decode_weights_from_raw tests for this before it uses the result.
float dequantization_multiplier(double scale) noexcept {
  return static_cast<float>(1.0 / scale);
}

// The element count comes from out, so bytes may run on past the segment, as it does when
// decode_weights_from_raw passes the whole rest of the payload.
void dequantize_segment(std::span<const std::uint8_t> bytes, WeightEncoding encoding,
                        float multiplier, std::span<float> out) noexcept {
  const std::uint8_t* in = bytes.data();
  float* dst = out.data();
  const std::size_t n = out.size();
  switch (encoding) {
    case WeightEncoding::kInt8:
      for (std::size_t i = 0; i < n; ++i) {
        // The byte is taken as signed before it is widened: 0x81 gives -127, not 129.
        dst[i] = static_cast<float>(static_cast<std::int8_t>(in[i])) * multiplier;
      }
      break;
    case WeightEncoding::kInt16:
      for (std::size_t i = 0; i < n; ++i) {
        // Building the value from single bytes works at odd offsets and on hosts of either byte
        // order: 0x00, 0x80 gives 0x8000, which is -32768 as int16.
        const auto bits = static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        dst[i] = static_cast<float>(static_cast<std::int16_t>(bits)) * multiplier;
      }
      break;
    case WeightEncoding::kHalf:
      for (std::size_t i = 0; i < n; ++i) {
        const auto bits = static_cast<std::uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
        dst[i] = core::half_bits_to_float(bits) * multiplier;
      }
      break;
  }
}

namespace {

// The recipe's mode ("float16" when it names none), checked against the
// modes the decoder knows.
std::string recipe_mode(const core::Json& quantization_info) {
  if (!quantization_info.is_object()) {
    throw core::TypeError("quantization info must be a mapping");
  }
  const auto mode_it = quantization_info.find("mode");
  std::string mode =
      mode_it == quantization_info.end() ? std::string("float16") : core::to_text(*mode_it);
  static constexpr std::array<std::string_view, 7> kModes = {
      "int8", "int16", "float16", "int8_per_tensor", "int16_per_tensor",
      "int8_per_tensor_f16dec", "int16_per_tensor_f16dec"};
  bool known = false;
  for (auto m : kModes) known = known || m == mode;
  if (!known) throw core::ValueError("Unsupported quantization mode: " + mode);
  return mode;
}

// Relies on recipe_mode having refused unknown names, because whatever starts with neither int8
// nor int16 counts as half. For an "_f16dec" mode this is the encoding of the weights before the
// decoder.
WeightEncoding encoding_of(std::string_view mode) {
  return mode.starts_with("int8")    ? WeightEncoding::kInt8
         : mode.starts_with("int16") ? WeightEncoding::kInt16
                                     : WeightEncoding::kHalf;
}

}  // namespace

std::uint64_t stored_weights_bytes(const core::Json& quantization_info,
                                   const native::ModelLayout& layout) {
  const std::string mode = recipe_mode(quantization_info);
  const std::uint64_t width = encoded_width(encoding_of(mode));
  // Both counts are bounded by native::kMaxWeightCount, so nothing here
  // can overflow.
  const std::uint64_t decoder =
      mode.ends_with("_f16dec") ? layout.decoder_component().size : 0;
  // With 1536 weights, 768 of them the decoder's, int8_per_tensor_f16dec takes 1 * 768 + 2 * 768 =
  // 2304 bytes. In the other modes decoder is 0 and the second term vanishes.
  return width * (layout.weight_count - decoder) +
         encoded_width(WeightEncoding::kHalf) * decoder;
}

std::vector<float> decode_weights_from_raw(std::string_view raw_bytes,
                                           const core::Json& quantization_info) {
  const auto raw = detail::as_bytes(raw_bytes);
  const std::string mode = recipe_mode(quantization_info);
  const WeightEncoding kind = encoding_of(mode);
  std::vector<Segment> segments;
  if (mode.find("per_tensor") != std::string::npos) {
    const auto& sizes = required(quantization_info, "sizes");
    const auto& scales = required(quantization_info, "scales");
    if (!sizes.is_array() || !scales.is_array()) {
      throw core::TypeError("quantization sizes and scales must be lists");
    }
    if (sizes.size() != scales.size()) {
      throw core::ValueError("Quantization sizes and scales differ in length");
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      segments.push_back({segment_size(sizes[i]), kind, core::to_float(scales[i])});
    }
    // The decoder must be pushed last, as segment order alone decides which bytes a segment reads.
    // Its scale of 1.0 leaves the half values unchanged.
    if (mode.ends_with("_f16dec")) {
      segments.push_back({segment_size(required(quantization_info, "decoder_size")),
                          WeightEncoding::kHalf, 1.0});
    }
  } else {
    // Three bytes of int16 would be rounded down to one weight by the division below; testing here
    // reports the alignment instead of a general mismatch.
    if (raw.size() % encoded_width(kind) != 0) {
      throw core::ValueError("Unaligned quantized payload");
    }
    const auto scale_it = quantization_info.find("scale");
    const bool has_scale = scale_it != quantization_info.end() && !scale_it->is_null();
    segments.push_back({raw.size() / encoded_width(kind), kind,
                        has_scale ? core::to_float(*scale_it) : 1.0});
  }

  // Validate the whole recipe against the payload before allocating, with
  // overflow-checked arithmetic: sizes come straight from the chunk record.
  std::uint64_t bytes = 0;
  std::uint64_t count = 0;
  for (const auto& seg : segments) {
    // The isfinite test also stops NaN, for which the comparison with 0 is false.
    if (!std::isfinite(seg.scale) || seg.scale <= 0.0) {
      throw core::ValueError("Invalid quantization segment size or scale");
    }
    if (!std::isfinite(dequantization_multiplier(seg.scale))) {
      throw core::ValueError("Nonfinite quantization multiplier");
    }
    const std::uint64_t w = encoded_width(seg.kind);
    // Dividing the room left by w keeps seg.size * w and the sum from wrapping. count cannot wrap
    // either: w is at least 1, so count never exceeds bytes.
    if (seg.size > (std::numeric_limits<std::uint64_t>::max() - bytes) / w) {
      throw core::ValueError("Quantized weights do not match the payload");
    }
    bytes += seg.size * w;
    count += seg.size;
  }
  // Equality refuses leftover bytes as well as missing ones. It also bounds the allocation below,
  // since count is now at most raw.size().
  if (bytes != raw.size()) throw core::ValueError("Quantized weights do not match the payload");

  std::vector<float> out(static_cast<std::size_t>(count));
  std::size_t byte_pos = 0;
  std::size_t out_pos = 0;
  // For int8 sizes 2 and 1 followed by two halves, byte_pos goes 0, 2, 3, 7 while out_pos goes 0,
  // 2, 3, 5.
  for (const auto& seg : segments) {
    const auto n = static_cast<std::size_t>(seg.size);
    dequantize_segment(raw.subspan(byte_pos), seg.kind, dequantization_multiplier(seg.scale),
                       std::span<float>(out).subspan(out_pos, n));
    byte_pos += n * encoded_width(seg.kind);
    out_pos += n;
  }
  return out;
}

}  // namespace zorvkit::reader
