// Containers the server tests load: a 2 x 2-chunk one (overlap 2, a
// nodata mask and residuals) and a one-chunk one, both read through the
// fake native runtime, which the test binds.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/chunk_containers.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/reader/manifest.hpp"

namespace zorvkit::server::test {

inline constexpr std::int64_t kFrames = 3, kSide = 8, kBands = 2;

inline std::vector<std::string> stamps() { return {"2021-01-01", "2021-01-11", "2021-01-21"}; }

inline core::Json network(std::int64_t bands) {
  core::Json c = testing::tiny_config();
  c["n_bands"] = bands;
  c["block_size"] = {1, 1};
  return c;
}

// 8 x 8 pixels in 2 x 2 chunks, windows 6 x 6. Chunk k masks the window
// pixels where (t + y + 2x + k) % 5 == 0 and stores a correction at every
// seventh sample. The global dates are meta.json's, as given; `adjust`
// sees each chunk before it is written.
inline void write_tiled(const std::filesystem::path& path, const core::Json& global_start = nullptr,
                        const core::Json& global_end = nullptr,
                        const std::function<void(testing::TestChunk&)>& adjust = {}) {
  reader::Manifest layout;
  layout.chunk_grid.y.n = 2;
  layout.chunk_grid.x.n = 2;
  layout.overlap = 2;
  std::vector<testing::TestChunk> chunks;
  for (std::int64_t k = 0; k < 4; ++k) {
    testing::TestChunk c;
    const std::int64_t cy = k / 2, cx = k % 2;
    c.id = {0, cy, cx};
    c.core = {{0, kFrames}, {4 * cy, 4 * cy + 4}, {4 * cx, 4 * cx + 4}};
    c.model_config = network(kBands);
    c.weights = {0.25f * static_cast<float>(k + 1), -0.5f, 1.0f + static_cast<float>(k)};
    c.validity.assign(static_cast<std::size_t>(kFrames * 6 * 6), 1);
    for (std::int64_t t = 0; t < kFrames; ++t) {
      for (std::int64_t y = 0; y < 6; ++y) {
        for (std::int64_t x = 0; x < 6; ++x) {
          const std::int64_t cell = (t * 6 + y) * 6 + x;
          if ((t + y + 2 * x + k) % 5 == 0) c.validity[static_cast<std::size_t>(cell)] = 0;
          if (cell % 7 == 0) {
            c.residuals.indices.push_back(cell * kBands + (cell % kBands));
            c.residuals.values.push_back(0.125f);
          }
        }
      }
    }
    if (adjust) adjust(c);
    chunks.push_back(std::move(c));
  }
  testing::write_test_container(
      path, testing::test_meta(kFrames, kSide, kSide, kBands, stamps(), global_start, global_end),
      layout, chunks);
}

// The one chunk of a `height` x `width` x `bands` cube, no mask.
inline testing::TestChunk single_chunk(std::int64_t height, std::int64_t width, std::int64_t bands,
                                       std::vector<float> weights) {
  testing::TestChunk c;
  c.core = {{0, kFrames}, {0, height}, {0, width}};
  c.model_config = network(bands);
  c.weights = std::move(weights);
  return c;
}

// One chunk over a `height` x `width` x 4-band cube, no mask. The fake
// runtime takes any number of weights; the built-in one, which the server
// program runs, takes the layout's count.
inline void write_single(const std::filesystem::path& path, std::int64_t height = kSide,
                         std::int64_t width = kSide, std::int64_t bands = 4,
                         std::vector<float> weights = {0.5f, 1.5f, -1.0f, 2.0f}) {
  testing::write_test_container(path, testing::test_meta(kFrames, height, width, bands, stamps()),
                                reader::Manifest{},
                                {single_chunk(height, width, bands, std::move(weights))});
}

}  // namespace zorvkit::server::test
