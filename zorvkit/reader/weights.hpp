// Turning a decompressed weights payload back into the flat float32 weight
// buffer.
//
// This is the one dequantization of the toolkit: the writer's own check of
// its stored weights, every reader and the CPU fallback of the device
// recipes all call it, so they all evaluate exactly the same network. A
// stored value becomes `float(q) * multiplier` in single precision, where the
// multiplier is 1/scale computed in double and rounded to float once —
// exactly what a device recipe applies.
//
// Re-entrant: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/native/layout.hpp"

namespace zorvkit::reader {

// 1/scale in double, rounded to the nearest float.
float dequantization_multiplier(double scale) noexcept;

// How one stored weight is encoded.
enum class WeightEncoding : std::uint8_t { kInt8 = 0, kInt16 = 1, kHalf = 2 };

// Bytes per stored weight: 1 for int8, 2 otherwise.
inline constexpr std::size_t encoded_width(WeightEncoding encoding) noexcept {
  return encoding == WeightEncoding::kInt8 ? 1 : 2;
}

// out[i] = float(stored element i) * multiplier for every i, reading
// little-endian elements of `encoding` from `bytes`, which must hold at least
// out.size() * encoded_width(encoding) bytes (the caller checks). The one
// dequantization step of the toolkit: the weight decoding below and the
// device recipe expansion (gpu_recipe.hpp) both run it.
void dequantize_segment(std::span<const std::uint8_t> bytes, WeightEncoding encoding,
                        float multiplier, std::span<float> out) noexcept;

// Decodes `raw` (the decompressed weights section) under `quantization_info`
// (the map form of the chunk's quantization recipe). Modes:
//   "float16", "int8", "int16": one segment over the whole payload, scale
//     from "scale" (default 1.0);
//   "int8_per_tensor", "int16_per_tensor": one segment per entry of "sizes"
//     and "scales";
//   "int8_per_tensor_f16dec", "int16_per_tensor_f16dec": the same, then
//     "decoder_size" half-precision values (at any byte offset).
// A missing "mode" reads as "float16".
// Throws ValueError for an unknown mode, sizes and scales of different
// length, a negative size, a scale that is not finite and positive or whose
// reciprocal overflows float, and a payload whose length does not match the
// recipe; KeyError naming a missing "sizes", "scales" or "decoder_size".
std::vector<float> decode_weights_from_raw(std::string_view raw,
                                           const core::Json& quantization_info);

// Bytes of the decompressed weights section that a chunk's record implies:
// every weight of `layout` (the record's model configuration) at the width
// its mode stores it with, the decoder of a "*_f16dec" mode as half floats.
// Readers inflate the section to exactly this size, so a section that
// claims more is refused before the reader allocates for it. Modes and the
// missing "mode" as for decode_weights_from_raw; ValueError "Unsupported
// quantization mode: ..." for another, TypeError when `quantization_info`
// is no mapping.
std::uint64_t stored_weights_bytes(const core::Json& quantization_info,
                                   const native::ModelLayout& layout);

}  // namespace zorvkit::reader
