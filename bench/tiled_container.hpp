// Writes the benchmarks' tiled containers: a cube of `frames` x `side` x
// `side` x `bands` in square chunks of `chunk` pixels with an `overlap`
// halo, each chunk one network of `config` (weights initialised from a
// per-chunk seed, int8 grids) with a dynamic nodata disc that moves between
// frames and one stored correction in every 97th sample. The sections go
// through the toolkit's own builders, the chunk codec and the container
// writer, as a compressor would write them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/manifest.hpp"

namespace zorvkit::bench {

struct TiledCube {
  std::int64_t frames = 2;
  std::int64_t side = 2048;
  std::int64_t chunk = 1024;
  std::int64_t overlap = 16;
  std::int64_t bands = 6;
  // Frame dates (one per frame); none: the container records no times.
  std::vector<std::string> stamps{};
  // 0: band b is named "B<b+1>"; otherwise by this many of its own letter.
  std::size_t name_bytes = 0;
  // The time record's global start and end as meta.json holds them (null:
  // none); a reader keeps whatever they hold.
  core::Json global_start{};
  core::Json global_end{};
  // World position of the upper-left corner (10-unit pixels, north up), so
  // that cubes can lie side by side.
  double x0 = 500000.0;
  double y0 = 4000000.0;
};

inline format::Meta tiled_cube_meta(const TiledCube& cube) {
  format::Meta meta;
  meta.shape = {cube.frames, cube.side, cube.side, cube.bands};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = "float32";
  for (std::int64_t b = 0; b < cube.bands; ++b) {
    format::BandInfo band;
    band.name = cube.name_bytes == 0 ? "B" + std::to_string(b + 1)
                                      : std::string(cube.name_bytes, static_cast<char>('a' + b));
    meta.bands.push_back(band);
  }
  meta.crs = "EPSG:32633";
  meta.transform = format::Affine(10.0, 0.0, cube.x0, 0.0, -10.0, cube.y0);
  if (!cube.stamps.empty()) {
    format::TimeInfo time;
    time.values = core::Json(cube.stamps);
    time.global_start = cube.global_start;
    time.global_end = cube.global_end;
    meta.time = time;
  }
  return meta;
}

// One chunk's blob over its window.
inline std::string tiled_chunk_blob(const TiledCube& cube, const core::Json& config,
                                    std::uint64_t seed, const reader::ChunkBounds& window) {
  std::ostringstream quiet;
  const std::int64_t h = window.y.end - window.y.start;
  const std::int64_t w = window.x.end - window.x.start;
  const std::int64_t frames = cube.frames;

  encoder::FitRuntime init(config, "cpu");
  init.initialize_weights(seed);
  const std::vector<float> flat = init.weights();
  const auto components = encoder::weight_components(flat, native::model_layout(config));
  const encoder::WeightsSection weights = encoder::build_weights_bytes(components, 8, quiet);

  std::vector<std::uint8_t> valid(static_cast<std::size_t>(frames * h * w), 1);
  for (std::int64_t t = 0; t < frames; ++t) {
    const std::int64_t cy = h / 3 + 40 * t, cx = w / 2 - 40 * t, r = h / 8;
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < w; ++x) {
        if ((y - cy) * (y - cy) + (x - cx) * (x - cx) < r * r) {
          valid[static_cast<std::size_t>((t * h + y) * w + x)] = 0;
        }
      }
    }
  }
  encoder::MaskSource mask_source;
  mask_source.cell_validity = std::span<const std::uint8_t>(valid);
  mask_source.pixel_validity = mask_source.cell_validity;
  const std::string mask =
      encoder::build_mask_bytes("dynamic", frames, h, w, mask_source, config, quiet);

  encoder::ResidualOutliers outliers;
  const std::int64_t samples = frames * h * w * cube.bands;
  for (std::int64_t i = 0; i < samples; i += 97) {
    outliers.indices.push_back(i);
    outliers.values.push_back(0.01f * static_cast<float>(i % 7) - 0.03f);
  }
  const encoder::ResidualRequest request{.frames = frames,
                                         .height = h,
                                         .width = w,
                                         .bands = cube.bands,
                                         .residual_threshold = 0.005,
                                         .residual_dtype = "int16"};
  const encoder::ResidualSection residuals = encoder::build_residual_bytes(
      request, core::Json(), config,
      [&](const core::Json&, const std::string&) { return outliers; }, nullptr, quiet);

  format::ChunkMeta record;
  record.model_config = config;
  record.quantization_info = format::QuantizationInfo::from_dict(weights.quantization_info);
  record.train_data_range = core::Json::array();
  for (std::int64_t b = 0; b < cube.bands; ++b) {
    record.train_data_range.push_back(core::Json::array({0.0, 1.0}));
  }
  record.has_residuals = true;
  record.residual_info = format::ResidualInfo::from_dict(residuals.residual_info);
  record.extras = core::Json{{"norm_mode", 3}};
  return format::write_chunk_bytes(record, weights.section, mask, residuals.section);
}

// Writes the container of `cube` with every chunk a network of `config`
// and `meta` as its dataset record (tiled_cube_meta(cube) when none).
inline void write_tiled_container(const std::filesystem::path& path, const TiledCube& cube,
                                  const core::Json& config,
                                  const std::optional<format::Meta>& meta = std::nullopt) {
  const reader::CubeExtent extent{cube.frames, cube.side, cube.side};
  const std::int64_t n = cube.side / cube.chunk;
  reader::Manifest manifest;
  manifest.chunk_grid.time = {1, true, cube.frames};
  manifest.chunk_grid.y = {n, true, cube.chunk};
  manifest.chunk_grid.x = {n, true, cube.chunk};
  manifest.overlap = cube.overlap;
  std::vector<reader::ChunkBlob> blobs;
  for (std::int64_t cy = 0; cy < n; ++cy) {
    for (std::int64_t cx = 0; cx < n; ++cx) {
      reader::ChunkEntry entry;
      entry.id = {0, cy, cx};
      entry.bounds = {{0, cube.frames},
                      {cy * cube.chunk, (cy + 1) * cube.chunk},
                      {cx * cube.chunk, (cx + 1) * cube.chunk}};
      entry.file = format::encode_chunk_filename({0, cy, cx}, {"time", "y", "x"});
      std::string blob = tiled_chunk_blob(cube, config, static_cast<std::uint64_t>(7 + 2 * cy + cx),
                                          reader::chunk_window(entry, manifest, extent));
      entry.size_bytes = static_cast<std::int64_t>(blob.size());
      manifest.chunks.push_back(entry);
      blobs.push_back({entry.file, std::move(blob)});
    }
  }
  reader::write_container(path, meta ? *meta : tiled_cube_meta(cube), manifest, blobs);
}

}  // namespace zorvkit::bench
