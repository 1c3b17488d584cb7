// Hostile NPY files: the header reader must fail with a toolkit error, never
// crash or read past the bytes it is given, and a header it accepts must
// declare no more data than the file holds.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>
#include <vector>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/npy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  try {
    const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
    const core::NpyHeader h = core::parse_npy_header(bytes, size, "fuzz");
    if (h.data_offset > size || h.data_bytes > size - h.data_offset) __builtin_trap();
    if (h.element_count() * h.dtype.itemsize != h.data_bytes) __builtin_trap();
    std::vector<float> out(std::min<std::size_t>(h.data_bytes / h.dtype.itemsize, 4096));
    core::npy_to_float32(h.dtype, reinterpret_cast<const std::byte*>(data) + h.data_offset, out.data(), out.size());
  } catch (const core::Error&) {
  }
  return 0;
}
