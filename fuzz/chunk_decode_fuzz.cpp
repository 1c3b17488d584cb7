// Hostile chunk blobs read the whole way: the blob becomes the only chunk of
// a container whose cube the first four bytes choose (frames - 1, rows - 1,
// columns - 1 and bands - 1, each masked to a small range), and
// ZORVReader::load decodes it on the native CPU decoder: record, weights
// (inflated to the size the record implies), mask and residuals against the
// window. A loaded chunk then answers pixel series, masks and residual
// frames of the window's size. Failures are toolkit errors.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/scratch_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  static const fuzz::ScratchFile scratch("chunk-decode-fuzz", ".zorv");
  if (size < 4) return 0;
  const std::int64_t frames = 1 + (data[0] & 3);
  const std::int64_t rows = 1 + (data[1] & 15);
  const std::int64_t cols = 1 + (data[2] & 15);
  const std::int64_t bands = 1 + (data[3] & 3);
  const std::string blob(reinterpret_cast<const char*>(data) + 4, size - 4);
  try {
    format::Meta meta;
    meta.shape = {frames, rows, cols, bands};
    meta.axes = {"time", "y", "x", "band"};
    meta.dtype = "float32";
    for (std::int64_t b = 0; b < bands; ++b) meta.bands.push_back({.name = "b" + std::to_string(b)});
    reader::Manifest manifest;
    const std::string name = format::encode_chunk_filename({0, 0, 0}, {"time", "y", "x"});
    manifest.chunks.push_back(
        {{0, 0, 0}, {{0, frames}, {0, rows}, {0, cols}}, name, static_cast<std::int64_t>(blob.size())});
    reader::write_container(scratch.path(), meta, manifest,
                            std::vector<reader::ChunkBlob>{{name, blob}});
  } catch (const core::Error&) {
    return 0;  // the writer refuses what no container may hold
  }
  try {
    reader::ZORVReader reader("native_cpu");
    reader.load(scratch.path());
    if (reader.frames() != frames || reader.height() != rows || reader.width() != cols ||
        reader.bands() != bands) {
      __builtin_trap();
    }
    for (const auto& [row, col] : {std::pair{std::int64_t{0}, std::int64_t{0}}, {rows - 1, cols - 1}}) {
      const core::HostArray series = reader.reconstruct_pixel_series(row, col, true);
      if (series.dim(0) != static_cast<std::size_t>(frames) ||
          series.dim(1) != static_cast<std::size_t>(bands)) {
        __builtin_trap();
      }
      if (reader.get_pixel_mask_series(row, col).size() != static_cast<std::size_t>(frames)) {
        __builtin_trap();
      }
    }
    for (std::int64_t t = 0; t < frames; ++t) {
      const auto residual = reader.get_residual(t);
      if (residual && residual->size() != static_cast<std::size_t>(rows * cols * bands)) {
        __builtin_trap();
      }
      const auto mask = reader.get_mask(t);
      if (mask && mask->size() != static_cast<std::size_t>(rows * cols)) __builtin_trap();
    }
  } catch (const core::Error&) {
  }
  return 0;
}
