// Hostile chunk blobs: the parser must fail with a toolkit error, never
// crash, read out of bounds or allocate a declared length it cannot hold.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/format/blob_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  try {
    const format::ChunkSections s =
        format::read_chunk_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    // A parsed blob frames again and parses to the same sections.
    const format::ChunkSections again = format::read_chunk_bytes(format::write_chunk_bytes(
        s.chunk_meta, s.weights_bytes, s.mask_bytes, s.residual_bytes));
    if (again.weights_bytes != s.weights_bytes || again.mask_bytes != s.mask_bytes ||
        again.residual_bytes != s.residual_bytes) {
      __builtin_trap();
    }
  } catch (const core::Error&) {
  }
  return 0;
}
