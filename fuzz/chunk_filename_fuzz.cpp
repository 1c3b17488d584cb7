// Chunk member names: decoding fails with a toolkit error or gives axes and
// indexes that encode back to a name decoding to the same result.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/format/blob_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  try {
    const auto [axes, id] =
        format::decode_chunk_filename(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto again = format::decode_chunk_filename(format::encode_chunk_filename(id, axes));
    if (again.first != axes || again.second != id) __builtin_trap();
  } catch (const core::Error&) {
  }
  return 0;
}
