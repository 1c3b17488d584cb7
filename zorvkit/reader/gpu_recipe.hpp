// Validated packed-weight descriptors for the experimental WGPU uploader.
//
// A chunk's quantized weights stay on the host exactly as its weights section
// decompresses (one byte per int8 weight, two per int16 or half weight) and
// travel to a device together with a recipe: five little-endian 32-bit words
// per segment that tell the device how to expand the payload into the flat
// float32 weight buffer. Float32 weights are produced on the host only for a
// decoder that cannot take the recipe (above all the CPU fallback), by the
// reader stack's one weight decoding, so both paths evaluate the same network.
//
// Recipe words per segment:
//   0 byte offset of the segment's first element in the payload
//   1 element offset: index of its first weight in the float32 output
//   2 size: number of elements (>= 1)
//   3 kind: 0 int8, 1 int16 (little-endian), 2 half float (little-endian)
//   4 bit pattern of the multiplier float(1.0 / scale)
// Output weight (element offset + i) = element i of the segment * multiplier.
//
// Thread contract: PackedWeights is immutable once built, so a reader and a
// decoder pool may share one record across threads; the functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zorvkit/core/json.hpp"

namespace zorvkit::reader {

// Recipe bounds: at most 64 segments, and element offsets fit one word.
inline constexpr std::size_t kMaxRecipeWords = 320;
inline constexpr std::uint64_t kMaxRecipeElements = 4294967295u;

struct PackedWeights {
  // The decompressed weights section, still encoded; shared, never copied.
  std::shared_ptr<const std::string> raw;
  // Copy of the quantization dictionary the recipe was built from (keys the
  // recipe does not read are kept).
  core::Json info = core::Json::object();
  std::vector<std::uint32_t> recipe;
  // Float32 weights the payload expands to (the sum of the segment sizes).
  std::uint64_t count = 0;

  // Float32 footprint once resident on a device: count * 4 (not the
  // encoded host size, which is raw->size()).
  std::uint64_t nbytes() const { return count * 4; }
  // The payload as bytes (empty when raw is null).
  std::span<const std::uint8_t> raw_bytes() const;
  // The float32 weights in flat weight-buffer order, by the reader stack's
  // weight decoding of (raw, info); its errors propagate.
  std::vector<float> decode() const;

  // Field-wise; the payload compares by content.
  friend bool operator==(const PackedWeights& a, const PackedWeights& b);
};

// Host weights as readers keep them and hand them to decoders: a flat
// float32 buffer, or a packed record. Both are shared and immutable.
using FloatWeights = std::shared_ptr<const std::vector<float>>;
using SharedPackedWeights = std::shared_ptr<const PackedWeights>;
using HostWeights = std::variant<FloatWeights, SharedPackedWeights>;

// Builds the record for `raw` (the decompressed payload) under `info` (the
// quantization dictionary; "mode" defaults to "float16", "scale" to 1.0).
// Reads only the payload's length. Checks, in this order, each a ValueError:
//   "Unsupported GPU quantization mode: <mode>"
//   "Quantization sizes and scales differ in length"
//   "Unaligned quantized payload"                (single-segment modes)
//   per segment: "Invalid quantization segment size or scale",
//                "Unaligned 16-bit weight segment",
//                "Nonfinite quantization multiplier"
//   "Quantized recipe does not match the payload" (bytes, count, words)
// A missing "sizes", "scales" or "decoder_size" is a KeyError; a value that
// is not a number fails with its conversion's error. A payload so large that
// a segment would start beyond a 32-bit byte offset is refused with a
// ValueError rather than truncated, so callers take the float32 path.
PackedWeights packed_weights(std::shared_ptr<const std::string> raw, const core::Json& info);

// The device's expansion of (raw, recipe) into float32 weights, for
// decoders that emulate a device upload. Uses the reader stack's segment
// dequantization, so the result equals the float32 weight decoding bit for
// bit. ValueError when the word count is not a multiple of 5, a kind is
// unknown, a segment is empty, leaves the payload, does not follow the
// previous one without a gap, or the recipe does not end at the payload's end.
std::vector<float> expand_recipe(std::span<const std::uint8_t> raw,
                                 std::span<const std::uint32_t> recipe);

namespace detail {

struct RecipePlan {
  std::vector<std::uint32_t> recipe;
  std::uint64_t count = 0;
};

// The checks and recipe of packed_weights for a payload of `raw_length`
// bytes (the payload's bytes are never read).
RecipePlan plan_recipe(std::uint64_t raw_length, const core::Json& info);

}  // namespace detail

}  // namespace zorvkit::reader
