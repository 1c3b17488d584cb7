// Hostile zstd frames: decompression fails with a toolkit error or gives at
// most the limit, and never allocates a declared size over it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/reader/decompress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 20;
  try {
    const std::string out =
        reader::fast_decompress(std::string_view(reinterpret_cast<const char*>(data), size), kLimit);
    if (out.size() > kLimit) __builtin_trap();
  } catch (const core::Error&) {
  }
  return 0;
}
