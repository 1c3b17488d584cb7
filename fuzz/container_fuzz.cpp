// Hostile container files: opening, reading every chunk and sidecar (the
// preview through its GeoTIFF reader) and peeking at chunk flags fail with
// toolkit errors, never crash, and never touch a file other than the
// container.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/scratch_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/overview.hpp"
#include "zorvkit/reader/container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  static const fuzz::ScratchFile scratch("container-fuzz", ".zorv");
  const std::filesystem::path& path = scratch.write(data, size);
  try {
    reader::Container c = reader::Container::open(path);
    for (const reader::ChunkEntry& entry : c.manifest().chunks) {
      try {
        c.peek_chunk_flags(entry.file);
        c.read_chunk(entry.file);
      } catch (const core::Error&) {
      }
    }
    if (c.has_sidecar("metrics.json")) c.read_sidecar("metrics.json");
    // The preview goes through GDAL's GeoTIFF reader.
    (void)read_overview(c);
  } catch (const core::Error&) {
  }
  return 0;
}
