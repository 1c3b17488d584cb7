/*
 * Prepares a chunk's host buffers under a byte budget. prepare_chunk goes from the cheapest test
 * to the dearest: payload size, parsing, the size recorded in the zstd header, the estimate, and
 * then decompression and weight decoding. A nullopt declines the chunk, while exceptions report
 * errors that are not turned into a refusal here.
 */
#include "zorvkit/reader/preparation.hpp"

#include <limits>
#include <type_traits>
#include <variant>

#include <zstd.h>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/record_values.hpp"
#include "zorvkit/reader/decompress.hpp"
#include "zorvkit/reader/weights.hpp"

namespace zorvkit::reader {

namespace {

// The cap is the int64 maximum, not the uint64 one, so a saturated result converts to the signed
// return type without turning negative.
constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return (b != 0 && a > kMax / b) ? kMax : a * b;
}

// `b` must not exceed kMax, or kMax - b would wrap; saturating_mul keeps its results within that.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// Equal content counts even in different buffers. When either pointer is null, the pointers
// themselves are compared, so null equals just null.
template <typename T>
bool same_content(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  return (a && b) ? *a == *b : a == b;
}

}  // namespace

bool operator==(const PreparedChunk& a, const PreparedChunk& b) {
  const auto& sa = a.sections;
  const auto& sb = b.sections;
  const bool same_sections = sa.chunk_meta == sb.chunk_meta &&
                             sa.weights_bytes == sb.weights_bytes &&
                             sa.mask_bytes == sb.mask_bytes &&
                             sa.residual_bytes == sb.residual_bytes;
  const bool same_weights =
      a.weights.index() == b.weights.index() &&
      std::visit(
          [&](const auto& wa) {
            using Ptr = std::decay_t<decltype(wa)>;
            return same_content(wa, std::get<Ptr>(b.weights));
          },
          a.weights);
  return same_sections && same_content(a.weights_raw, b.weights_raw) && same_weights &&
         a.payload_bytes == b.payload_bytes && a.estimated_peak_bytes == b.estimated_peak_bytes;
}

std::int64_t preparation_estimate(std::uint64_t payload_bytes, std::uint64_t raw_bytes,
                                  std::string_view mode, bool quantized) {
  const std::uint64_t factor = mode.starts_with("int8") ? 4 : 2;
  // Packed weights stay in the raw buffer and count once. Float32 from int8 counts 2 + 4 = 6
  // times, so 4000 raw bytes add 24000.
  const std::uint64_t multiple = quantized ? 1 : 2 + factor;
  const std::uint64_t estimate =
      saturating_add(saturating_mul(2, payload_bytes), saturating_mul(raw_bytes, multiple));
  return static_cast<std::int64_t>(std::min(estimate, kMax));
}

std::optional<PreparedChunk> prepare_chunk(std::string_view blob, std::int64_t budget,
                                           bool quantized) {
  const auto payload = static_cast<std::uint64_t>(blob.size());
  // A negative budget is refused first, because the cast to unsigned would make it huge.
  if (budget < 0 || saturating_mul(2, payload) > static_cast<std::uint64_t>(budget)) {
    return std::nullopt;
  }
  format::ChunkSections sections = format::read_chunk_bytes(blob);

  // A reference into `sections`, which is therefore moved from no earlier than the return
  // statement.
  const auto& frame = sections.weights_bytes;
  const unsigned long long raw_size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (raw_size == ZSTD_CONTENTSIZE_UNKNOWN || raw_size == ZSTD_CONTENTSIZE_ERROR) {
    return std::nullopt;
  }

  const core::JsonTree q_info = sections.chunk_meta.quantization_info.to_dict();
  const auto mode_it = q_info->find("mode");
  const std::string mode = mode_it == q_info->end() ? std::string() : core::to_text(*mode_it);
  const std::int64_t estimate = preparation_estimate(payload, raw_size, mode, quantized);
  if (estimate > budget) return std::nullopt;

  auto raw = std::make_shared<const std::string>(fast_decompress(frame));
  HostWeights weights;
  if (quantized) {
    try {
      // The packed record receives the same shared buffer that becomes weights_raw, so the two do
      // not hold separate copies.
      weights = std::make_shared<const PackedWeights>(packed_weights(raw, *q_info));
    } catch (const core::ValueError&) {
      return std::nullopt;
    }
  } else {
    weights = std::make_shared<const std::vector<float>>(decode_weights_from_raw(*raw, *q_info));
  }
  return PreparedChunk{std::move(sections), std::move(raw), std::move(weights),
                       static_cast<std::int64_t>(payload), estimate};
}

}  // namespace zorvkit::reader
