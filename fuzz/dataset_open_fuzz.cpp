// Hostile containers opened as datasets: meta.json and manifest.json are
// read and checked against each other, and every chunk's window is derived
// from them. Failures are toolkit errors; an accepted container yields
// windows inside its cube, computed without signed overflow.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/scratch_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/reader/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  static const fuzz::ScratchFile scratch("dataset-fuzz", ".zorv");
  scratch.write(data, size);
  try {
    dataset::ZORVDataset ds(scratch.path(), "native_cpu");
    const reader::CubeExtent cube{ds.n_timestamps(), ds.height(), ds.width()};
    for (const reader::ChunkEntry& entry : ds.manifest().chunks) {
      const reader::ChunkBounds window = ds.chunk_window(entry);
      for (const auto axis : reader::kChunkAxes) {
        const reader::AxisRange& r = window.at(axis);
        if (r.start < 0 || r.end > cube.at(axis) || r.end < r.start) __builtin_trap();
      }
    }
  } catch (const core::Error&) {
  }
  return 0;
}
