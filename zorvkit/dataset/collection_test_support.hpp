// Members and machine answers for the collection tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "testing/chunk_containers.hpp"
#include "testing/fake_native_runtime.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/machine.hpp"
#include "zorvkit/dataset/collection.hpp"
#include "zorvkit/native/runtime.hpp"
#include "zorvkit/reader/container.hpp"

namespace zorvkit::dataset {

// The machine's answers while alive.
class ScopedMachine {
 public:
  ScopedMachine(std::optional<std::int64_t> memory, unsigned processors)
      : memory_(core::set_available_memory_query([memory] { return memory; })),
        processors_(core::set_processor_count_query([processors] { return processors; })) {}
  ~ScopedMachine() {
    core::set_available_memory_query(std::move(memory_));
    core::set_processor_count_query(std::move(processors_));
  }
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

 private:
  core::AvailableMemoryQuery memory_;
  core::ProcessorCountQuery processors_;
};

// A member's grid: its upper-left corner, pixel size, CRS, bands and stamps.
struct Grid {
  double x0 = 0.0;
  double y0 = 10.0;
  double res = 10.0;
  double b = 0.0;
  bool south_up = false;
  std::int64_t height = 1;
  std::int64_t width = 1;
  core::Json crs = "EPSG:32633";
  std::vector<std::string> bands = {"red", "nir"};
  std::vector<std::string> stamps = {"2020-01-01", "2020-02-01"};
  bool transform = true;
};

inline format::Meta grid_meta(const Grid& g) {
  const auto frames = static_cast<std::int64_t>(std::max<std::size_t>(g.stamps.size(), 1));
  format::Meta meta = testing::test_meta(frames, g.height, g.width,
                                         static_cast<std::int64_t>(g.bands.size()), g.stamps);
  for (std::size_t i = 0; i < g.bands.size(); ++i) meta.bands[i].name = g.bands[i];
  meta.crs = g.crs;
  if (g.transform) {
    meta.transform = format::Affine(g.res, g.b, g.x0, 0.0, g.south_up ? g.res : -g.res, g.y0);
  } else {
    meta.transform.reset();
  }
  return meta;
}

// A container holding only its metadata (admission reads nothing else).
inline std::filesystem::path write_member(const std::filesystem::path& path, const Grid& g = {}) {
  std::filesystem::create_directories(path.parent_path());
  reader::write_container(path, grid_meta(g), reader::Manifest{},
                          std::span<const reader::ChunkBlob>{});
  return path;
}

// A member of 4 x 4 pixels of 10 with its upper-left corner at (g.x0,
// g.y0), one frame per stamp of `g` and one band per name (the rest of `g`
// as grid_meta takes it), in 2 x 2 chunks with a halo of 1; chunk (0, 0, 0)
// has a mask and residuals. `weight` varies the chunks' models between
// members.
inline std::filesystem::path write_chunked(const std::filesystem::path& path, Grid g,
                                           float weight = 1.0f) {
  g.height = 4;
  g.width = 4;
  const auto frames = static_cast<std::int64_t>(std::max<std::size_t>(g.stamps.size(), 1));
  reader::Manifest layout;
  layout.chunk_grid.y.n = 2;
  layout.chunk_grid.x.n = 2;
  layout.overlap = 1;
  std::vector<testing::TestChunk> chunks;
  for (std::int64_t r = 0; r < 2; ++r) {
    for (std::int64_t c = 0; c < 2; ++c) {
      testing::TestChunk chunk;
      chunk.id = {0, r, c};
      chunk.core = {{0, frames}, {2 * r, 2 * r + 2}, {2 * c, 2 * c + 2}};
      chunk.model_config = testing::tiny_config();
      chunk.model_config["n_bands"] = g.bands.size();
      chunk.weights = {weight + static_cast<float>(2 * r + c), 0.5f, -0.25f};
      chunks.push_back(std::move(chunk));
    }
  }
  // Chunk (0, 0, 0)'s window is frames x 3 x 3.
  chunks[0].validity.assign(static_cast<std::size_t>(frames) * 3 * 3, 1);
  chunks[0].validity[4] = 0;
  chunks[0].residuals = {{0, 5, 11}, {0.5f, -1.0f, 2.0f}};
  std::filesystem::create_directories(path.parent_path());
  testing::write_test_container(path, grid_meta(g), layout, chunks);
  return path;
}

// A 2 x 4 x 4 x 2 member ("red", "nir"; the default Grid's two stamps) with
// its upper-left corner at (x0, y0).
inline std::filesystem::path write_chunked(const std::filesystem::path& path, double x0 = 0.0,
                                           double y0 = 40.0, float weight = 1.0f) {
  return write_chunked(path, Grid{.x0 = x0, .y0 = y0}, weight);
}

// The same shape and bytes (NaN bits included).
inline bool same_bits(const core::HostArray& a, const core::HostArray& b) {
  return a.shape() == b.shape() && std::memcmp(a.bytes().data(), b.bytes().data(), a.nbytes()) == 0;
}

inline core::HostArray nan_array_like(const core::HostArray& like) {
  core::HostArray out = core::HostArray::uninitialized(core::DType::f32, like.shape());
  auto v = out.span<float>();
  std::fill(v.begin(), v.end(), std::numeric_limits<float>::quiet_NaN());
  return out;
}

}  // namespace zorvkit::dataset
