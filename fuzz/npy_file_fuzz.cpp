// Hostile NPY files read whole: opening maps the file and checks its
// header against its length; every element it then offers converts to
// float32 without reading outside the mapping. Failures are toolkit errors.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/scratch_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/npy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  static const fuzz::ScratchFile scratch("npy-fuzz", ".npy");
  scratch.write(data, size);
  try {
    const auto file = core::NpyFile::open(scratch.path());
    const core::NpyHeader& h = file->header();
    const auto bytes = file->data();
    if (bytes.size() != h.data_bytes || h.data_offset + h.data_bytes > size) __builtin_trap();
    const std::size_t count = h.dtype.itemsize == 0 ? 0 : bytes.size() / h.dtype.itemsize;
    std::vector<float> out(std::min<std::size_t>(count, 1 << 16));
    core::npy_to_float32(h.dtype, bytes.data(), out.data(), out.size());
  } catch (const core::Error&) {
  }
  return 0;
}
