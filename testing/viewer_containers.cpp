#include "testing/viewer_containers.hpp"

#include "testing/chunk_containers.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/datetime.hpp"
#include "zorvkit/overview.hpp"

namespace zorvkit::testing {

float viewer_chunk_value(const ViewerContainer& wanted, std::int64_t cy, std::int64_t cx, std::int64_t band) {
  return 0.1f * static_cast<float>(cy * wanted.chunks_x + cx + 1) + static_cast<float>(band);
}

void write_viewer_container(const std::filesystem::path& path, const ViewerContainer& wanted) {
  std::vector<std::string> stamps = wanted.stamps;
  if (stamps.empty() && wanted.dated) {
    const core::DateTime first(2020, 1, 1);
    for (std::int64_t t = 0; t < wanted.frames; ++t) stamps.push_back(first.plus_days(t).date_str());
  }
  const std::int64_t height = wanted.chunks_y * wanted.chunk_rows;
  const std::int64_t width = wanted.chunks_x * wanted.chunk_cols;
  format::Meta meta = test_meta(wanted.frames, height, width, wanted.bands, stamps);
  meta.dtype = wanted.dtype;

  core::Json config = tiny_config();
  config["n_bands"] = wanted.bands;
  std::vector<TestChunk> chunks;
  for (std::int64_t cy = 0; cy < wanted.chunks_y; ++cy) {
    for (std::int64_t cx = 0; cx < wanted.chunks_x; ++cx) {
      TestChunk chunk;
      chunk.id = {0, cy, cx};
      chunk.core = {{0, wanted.frames},
                    {cy * wanted.chunk_rows, (cy + 1) * wanted.chunk_rows},
                    {cx * wanted.chunk_cols, (cx + 1) * wanted.chunk_cols}};
      chunk.model_config = config;
      // The fake network's output b is sum(w) + b plus coordinate terms
      // weighted by w[3b .. 3b + 2]: only the last weight is non-zero, so
      // every pixel and frame decodes to sum(w) + b.
      chunk.weights.assign(static_cast<std::size_t>(3 * wanted.bands + 1), 0.0f);
      chunk.weights.back() = viewer_chunk_value(wanted, cy, cx, 0);
      if (!wanted.mask.empty()) {
        chunk.mask_mode = wanted.mask;
        chunk.validity.assign(static_cast<std::size_t>(wanted.frames * wanted.chunk_rows * wanted.chunk_cols), 1);
        for (const auto& [t, row, col] : wanted.nodata) {
          if (row < chunk.core.y.start || row >= chunk.core.y.end || col < chunk.core.x.start ||
              col >= chunk.core.x.end) {
            continue;
          }
          const std::int64_t r = row - chunk.core.y.start, c = col - chunk.core.x.start;
          for (std::int64_t f = 0; f < wanted.frames; ++f) {
            if (wanted.mask == "static" || f == t) {
              chunk.validity[static_cast<std::size_t>((f * wanted.chunk_rows + r) * wanted.chunk_cols + c)] = 0;
            }
          }
        }
      }
      chunks.push_back(std::move(chunk));
    }
  }
  reader::Manifest layout;
  layout.chunk_grid.time = {1, true, wanted.frames};
  layout.chunk_grid.y = {wanted.chunks_y, true, wanted.chunk_rows};
  layout.chunk_grid.x = {wanted.chunks_x, true, wanted.chunk_cols};
  write_test_container(path, meta, layout, chunks);
  if (wanted.overview) bake_overview(path, 2048, 0, false);
}

}  // namespace zorvkit::testing
