#include "testing/viewer_containers.hpp"

#include "testing/chunk_containers.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/datetime.hpp"
#include "zorvkit/overview.hpp"

namespace zorvkit::testing {

float viewer_chunk_value(const ViewerContainer& spec, std::int64_t cy, std::int64_t cx, std::int64_t band) {
  return 0.1f * static_cast<float>(cy * spec.chunks_x + cx + 1) + static_cast<float>(band);
}

void write_viewer_container(const std::filesystem::path& path, const ViewerContainer& spec) {
  std::vector<std::string> stamps = spec.stamps;
  if (stamps.empty() && spec.dated) {
    const core::DateTime first(2020, 1, 1);
    for (std::int64_t t = 0; t < spec.frames; ++t) stamps.push_back(first.plus_days(t).date_str());
  }
  const std::int64_t height = spec.chunks_y * spec.chunk_rows;
  const std::int64_t width = spec.chunks_x * spec.chunk_cols;
  format::Meta meta = test_meta(spec.frames, height, width, spec.bands, stamps);
  meta.dtype = spec.dtype;

  core::Json config = tiny_config();
  config["n_bands"] = spec.bands;
  std::vector<TestChunk> chunks;
  for (std::int64_t cy = 0; cy < spec.chunks_y; ++cy) {
    for (std::int64_t cx = 0; cx < spec.chunks_x; ++cx) {
      TestChunk chunk;
      chunk.id = {0, cy, cx};
      chunk.core = {{0, spec.frames},
                    {cy * spec.chunk_rows, (cy + 1) * spec.chunk_rows},
                    {cx * spec.chunk_cols, (cx + 1) * spec.chunk_cols}};
      chunk.model_config = config;
      // The fake network's output b is sum(w) + b plus coordinate terms
      // weighted by w[3b .. 3b + 2]: only the last weight is non-zero, so
      // every pixel and frame decodes to sum(w) + b.
      chunk.weights.assign(static_cast<std::size_t>(3 * spec.bands + 1), 0.0f);
      chunk.weights.back() = viewer_chunk_value(spec, cy, cx, 0);
      if (!spec.mask.empty()) {
        chunk.mask_mode = spec.mask;
        chunk.validity.assign(static_cast<std::size_t>(spec.frames * spec.chunk_rows * spec.chunk_cols), 1);
        for (const auto& [t, row, col] : spec.nodata) {
          if (row < chunk.core.y.start || row >= chunk.core.y.end || col < chunk.core.x.start ||
              col >= chunk.core.x.end) {
            continue;
          }
          const std::int64_t r = row - chunk.core.y.start, c = col - chunk.core.x.start;
          for (std::int64_t f = 0; f < spec.frames; ++f) {
            if (spec.mask == "static" || f == t) {
              chunk.validity[static_cast<std::size_t>((f * spec.chunk_rows + r) * spec.chunk_cols + c)] = 0;
            }
          }
        }
      }
      chunks.push_back(std::move(chunk));
    }
  }
  reader::Manifest layout;
  layout.chunk_grid.time = {1, true, spec.frames};
  layout.chunk_grid.y = {spec.chunks_y, true, spec.chunk_rows};
  layout.chunk_grid.x = {spec.chunks_x, true, spec.chunk_cols};
  write_test_container(path, meta, layout, chunks);
  if (spec.overview) bake_overview(path, 2048, 0, false);
}

}  // namespace zorvkit::testing
