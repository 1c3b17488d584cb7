// CPU-only chunk preparation for bounded read-ahead workers.
//
// Before a reader needs a chunk, a read-ahead worker hands the chunk's blob
// to prepare_chunk, which parses it, decompresses the weights section and
// turns it into float32 weights or packed weights. Host buffers only; native
// decoders are created on the consumer thread, which loads the prepared
// weights into its RuntimeEval.
//
// Thread contract: re-entrant. prepare_chunk uses only its arguments and
// buffers it allocates, holds no lock and touches nothing of the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/reader/gpu_recipe.hpp"

namespace zorvkit::reader {

// The host buffers of one chunk, prepared ahead of decoding.
struct PreparedChunk {
  format::ChunkSections sections;
  // The decompressed weights section, still encoded.
  std::shared_ptr<const std::string> weights_raw;
  // Float32 weights, or a PackedWeights whose raw is weights_raw itself.
  HostWeights weights;
  std::int64_t payload_bytes = 0;
  // The estimate that was checked against the budget.
  std::int64_t estimated_peak_bytes = 0;

  // Field-wise; buffers and weights compare by content.
  friend bool operator==(const PreparedChunk& a, const PreparedChunk& b);
};

// Estimated peak bytes of preparing a chunk: two copies of the payload (the
// payload and its parsed sections) plus the decompressed weights, and for
// float32 preparation a quantized grid slice and the float32 weights
// (raw * (2 + 4) for int8 modes, raw * (2 + 2) otherwise). Saturates at the
// int64 maximum instead of wrapping.
std::int64_t preparation_estimate(std::uint64_t payload_bytes, std::uint64_t raw_bytes,
                                  std::string_view mode, bool quantized);

// Prepares `blob` (one complete chunk payload) within `budget` bytes of
// estimated buffers. Returns nullopt, leaving the payload to the ordinary
// synchronous loading path, when 2 * payload > budget (nothing is parsed),
// when the weights frame does not record its content size, when the estimate
// exceeds the budget (before anything is decompressed), or, with `quantized`,
// when the packed-weight recipe refuses the weights (ValueError).
// `quantized` keeps the weights encoded for dequantization on the device.
// Errors of the chunk codec, of decompression and of the float32 weight
// decoding propagate.
std::optional<PreparedChunk> prepare_chunk(std::string_view blob, std::int64_t budget,
                                           bool quantized = false);

}  // namespace zorvkit::reader
