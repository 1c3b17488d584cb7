// Hostile container files: opening, reading every chunk and sidecar (the
// preview through its GeoTIFF reader) and peeking at chunk flags fail with
// toolkit errors, never crash, and never touch a file other than the
// container.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "zorvkit/core/errors.hpp"
#include "zorvkit/overview.hpp"
#include "zorvkit/reader/container.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorvkit;
  // One scratch file per fuzzing process, removed when the process exits.
  static const struct Scratch {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("zorvkit-container-fuzz-" + std::to_string(::getpid()) + ".zorv");
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } scratch;
  const std::filesystem::path& path = scratch.path;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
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
