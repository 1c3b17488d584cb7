/*
 * Turns a quantized weight payload and its JSON info into a recipe of 32-bit words, five per
 * segment: byte offset, element offset, element count, encoding and the bits of a float
 * multiplier. plan_recipe lists the segments the mode calls for, lays them end to end and accepts
 * them only if they cover the payload exactly. packed_weights keeps that plan beside the shared
 * payload. expand_recipe goes the other way, checking a recipe against raw bytes before it writes
 * floats. PackedWeights::decode works from the info instead and does not read the recipe.
 */
#include "zorvkit/reader/gpu_recipe.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/reader/weights.hpp"

namespace zorvkit::reader {

namespace {

constexpr std::uint64_t kNoMatch = std::numeric_limits<std::uint64_t>::max();

// The size counts elements, not bytes, and stays signed so that a negative count from the info is
// still recognisable when the layout loop tests it.
struct Segment {
  std::int64_t size;
  WeightEncoding encoding;
  double scale;
};

// The reference points into info, so it lasts only as long as info does.
const core::Json& required(const core::Json& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end()) throw core::KeyError(core::quote(key));
  return *it;
}

// a + b, or kNoMatch when it does not fit: a saturated offset can never
// equal a real payload length, so the final check refuses it.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing against the room left keeps the test itself from wrapping. Once a sum has saturated,
  // adding a further positive size leaves it at kNoMatch.
  return b > kNoMatch - a ? kNoMatch : a + b;
}

}  // namespace

// The span borrows the string that raw holds and must not outlive it. A null payload gives an
// empty span.
std::span<const std::uint8_t> PackedWeights::raw_bytes() const {
  if (!raw) return {};
  return {reinterpret_cast<const std::uint8_t*>(raw->data()), raw->size()};
}

std::vector<float> PackedWeights::decode() const {
  return decode_weights_from_raw(raw ? std::string_view(*raw) : std::string_view(), info);
}

// Payloads compare by content when both are present. Otherwise the pointers are compared, which
// match only if both are null, so a null payload differs from an empty one.
bool operator==(const PackedWeights& a, const PackedWeights& b) {
  const bool same_raw = (a.raw && b.raw) ? *a.raw == *b.raw : a.raw == b.raw;
  return same_raw && a.info == b.info && a.recipe == b.recipe && a.count == b.count;
}

namespace detail {

// Throws unless the segments account for exactly raw_len bytes. Empty sizes and scales with an
// empty payload pass in the per-tensor modes without a decoder part, giving an empty recipe and a
// count of 0.
RecipePlan plan_recipe(std::uint64_t raw_len, const core::Json& info) {
  if (!info.is_object()) throw core::TypeError("quantization info must be a mapping");

  const auto mode_it = info.find("mode");
  const std::string mode = mode_it == info.end() ? std::string("float16") : core::to_text(*mode_it);
  static constexpr std::array<std::string_view, 7> kModes = {
      "int8", "int16", "float16", "int8_per_tensor", "int16_per_tensor",
      "int8_per_tensor_f16dec", "int16_per_tensor_f16dec"};
  bool known = false;
  for (auto m : kModes) known = known || m == mode;
  if (!known) throw core::ValueError("Unsupported GPU quantization mode: " + mode);

  const WeightEncoding encoding = mode.starts_with("int8")    ? WeightEncoding::kInt8
                                  : mode.starts_with("int16") ? WeightEncoding::kInt16
                                                              : WeightEncoding::kHalf;
  std::vector<Segment> segments;
  if (mode.find("per_tensor") != std::string::npos) {
    const auto& sizes = required(info, "sizes");
    const auto& scales = required(info, "scales");
    if (!sizes.is_array() || !scales.is_array()) {
      throw core::TypeError("quantization sizes and scales must be lists");
    }
    if (sizes.size() != scales.size()) {
      throw core::ValueError("Quantization sizes and scales differ in length");
    }
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      segments.push_back({core::to_int(sizes[i]), encoding, core::to_float(scales[i])});
    }
    // The decoder part is one half-precision segment after the listed tensors, with its own size
    // key and a scale of 1.0.
    if (mode.ends_with("_f16dec")) {
      segments.push_back(
          {core::to_int(required(info, "decoder_size")), WeightEncoding::kHalf, 1.0});
    }
  } else {
    // The whole payload is one segment, its count derived from the byte length. An empty payload
    // yields a count of 0, which the layout loop refuses.
    const std::uint64_t width = encoded_width(encoding);
    if (raw_len % width != 0) throw core::ValueError("Unaligned quantized payload");
    const auto scale_it = info.find("scale");
    const bool has_scale = scale_it != info.end() && !scale_it->is_null();
    segments.push_back({static_cast<std::int64_t>(raw_len / width), encoding,
                        has_scale ? core::to_float(*scale_it) : 1.0});
  }

  std::uint64_t byte_offset = 0;
  std::uint64_t element_offset = 0;
  std::uint64_t largest_start = 0;
  std::vector<std::uint64_t> words;
  words.reserve(segments.size() * 5);
  for (const auto& seg : segments) {
    if (seg.size <= 0 || !std::isfinite(seg.scale) || seg.scale <= 0.0) {
      throw core::ValueError("Invalid quantization segment size or scale");
    }
    // For example, int8 sizes 3 and 4 end at byte 7, so a half segment cannot follow; sizes 3 and
    // 5 end at byte 8, and it can.
    if (seg.encoding != WeightEncoding::kInt8 && byte_offset % 2 != 0) {
      throw core::ValueError("Unaligned 16-bit weight segment");
    }
    const float multiplier = dequantization_multiplier(seg.scale);
    if (!std::isfinite(multiplier)) throw core::ValueError("Nonfinite quantization multiplier");
    words.insert(words.end(), {byte_offset, element_offset, static_cast<std::uint64_t>(seg.size),
                               static_cast<std::uint64_t>(seg.encoding),
                               std::bit_cast<std::uint32_t>(multiplier)});
    // Starts only grow, so the last one assigned is the largest.
    largest_start = byte_offset;
    const auto size = static_cast<std::uint64_t>(seg.size);
    const std::uint64_t bytes =
        size > kNoMatch / 2 ? kNoMatch : size * encoded_width(seg.encoding);
    byte_offset = saturating_add(byte_offset, bytes);
    element_offset = saturating_add(element_offset, size);
  }
  if (byte_offset != raw_len || element_offset > kMaxRecipeElements ||
      words.size() > kMaxRecipeWords) {
    throw core::ValueError("Quantized recipe does not match the payload");
  }
  // Element offsets are bounded above; a byte offset can still pass 32 bits
  // when 16-bit segments hold more than 2^31 elements. Such a recipe would
  // point the device at the wrong bytes, so it is refused, not truncated.
  if (largest_start > std::numeric_limits<std::uint32_t>::max()) {
    throw core::ValueError("Quantized payload is too large for a 32-bit recipe");
  }

  RecipePlan plan;
  // Words are narrowed to 32 bits only here, after the checks on the totals and the largest start;
  // narrowing earlier could hide an overflow.
  plan.recipe.assign(words.begin(), words.end());
  plan.count = element_offset;
  return plan;
}

}  // namespace detail

PackedWeights packed_weights(std::shared_ptr<const std::string> raw, const core::Json& info) {
  // The plan is made before raw is moved from, since it needs the payload's length.
  detail::RecipePlan plan = detail::plan_recipe(raw ? raw->size() : 0, info);
  PackedWeights packed;
  packed.raw = std::move(raw);
  packed.info = info;
  packed.recipe = std::move(plan.recipe);
  packed.count = plan.count;
  return packed;
}

// The first pass checks the whole recipe and the second writes. Every element takes at least one
// byte, so the output's element count is bounded by the payload length before anything is
// allocated.
std::vector<float> expand_recipe(std::span<const std::uint8_t> raw,
                                 std::span<const std::uint32_t> recipe) {
  if (recipe.size() % 5 != 0) throw core::ValueError("recipe length must be a multiple of 5 words");
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < recipe.size(); i += 5) {
    const std::uint64_t byte_offset = recipe[i];
    const std::uint64_t element_offset = recipe[i + 1];
    const std::uint64_t size = recipe[i + 2];
    if (recipe[i + 3] > 2) throw core::ValueError("recipe segment kind must be 0, 1 or 2");
    const auto encoding = static_cast<WeightEncoding>(recipe[i + 3]);
    if (size == 0) throw core::ValueError("recipe segment size must be positive");
    // Both offsets must equal the running totals, which rules out gaps, overlaps and reordering.
    // After an int8 segment of 3 elements at 0, the next must start at byte 3 and element 3.
    if (byte_offset != bytes || element_offset != count) {
      throw core::ValueError("recipe segments must follow one another without gaps");
    }
    // 32-bit words: size * width + offset stays far below 2^64.
    bytes += size * encoded_width(encoding);
    count += size;
    if (bytes > raw.size()) throw core::ValueError("recipe segment runs past the payload");
  }
  if (bytes != raw.size()) throw core::ValueError("recipe does not cover the payload");

  std::vector<float> out(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < recipe.size(); i += 5) {
    const auto encoding = static_cast<WeightEncoding>(recipe[i + 3]);
    // The input span runs to the payload's end; the output span carries the segment's element
    // count.
    dequantize_segment(raw.subspan(recipe[i]), encoding, std::bit_cast<float>(recipe[i + 4]),
                       std::span<float>(out).subspan(recipe[i + 1], recipe[i + 2]));
  }
  return out;
}

}  // namespace zorvkit::reader
