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
#include <string_view>
#include <vector>

#include "zorvkit/core/json.hpp"

namespace zorvkit::reader {

// 1/scale in double, rounded to the nearest float.
float dequantization_multiplier(double scale) noexcept;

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

}  // namespace zorvkit::reader
