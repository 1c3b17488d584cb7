// Containers for the viewer's tests: a grid of equal chunks whose fake
// networks (testing::FakeNativeRuntime) decode to one known value per
// chunk and band, with optional masks and overview sidecar. Writing and
// baking need the fake runtime bound (native::ScopedRuntimeBinding).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zorvkit::testing {

struct ViewerContainer {
  std::int64_t frames = 2;
  // Frames of a chunk along time (the last chunk takes the rest); 0: one
  // chunk holds every frame.
  std::int64_t chunk_frames = 0;
  std::int64_t chunks_y = 2;
  std::int64_t chunks_x = 2;
  std::int64_t chunk_rows = 4;
  std::int64_t chunk_cols = 4;
  std::int64_t bands = 3;
  // Frame stamps in stored order (any order); empty: daily from 2020-01-01.
  std::vector<std::string> stamps{};
  // False: the Meta has no time record at all.
  bool dated = true;
  std::string dtype = "float32";
  // "" (no masks), "static" or "dynamic".
  std::string mask{};
  // Global (frame, row, col) pixels marked nodata; a static mask marks
  // the pixel in every frame.
  std::vector<std::array<std::int64_t, 3>> nodata{};
  // Bake an overview sidecar (bake_overview, frame 0) into the container.
  bool overview = false;
};

// The value every pixel of chunk (cy, cx) decodes to in band b, any frame:
// 0.1 x (cy x chunks_x + cx + 1) + b.
float viewer_chunk_value(const ViewerContainer& wanted, std::int64_t cy, std::int64_t cx, std::int64_t band);

void write_viewer_container(const std::filesystem::path& path, const ViewerContainer& wanted);

// Damages the stored chunk `chunk_file` ("chunks/t0001_y0000_x0000.zorvc")
// of the container at `path` in place: one flipped byte inside the chunk's
// member fails its CRC, so every read of that chunk says the container is
// damaged while the others read as before.
void damage_chunk(const std::filesystem::path& path, const std::string& chunk_file);

}  // namespace zorvkit::testing
