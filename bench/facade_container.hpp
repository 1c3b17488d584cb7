// The facade benchmarks' container: a 2 x 2048 x 2048 x 6 cube of 2 x 2
// chunks with a 16-pixel halo, each chunk one network of the native runtime
// benchmark's layouts (bench/runtime_layouts.hpp, initialised weights, int8
// grids) with a dynamic nodata mask and residuals, written with the section
// builders, the chunk codec and the container writer into a temporary
// directory removed at exit.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/runtime_layouts.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/manifest.hpp"

namespace zorvkit::bench::facade {

namespace fs = std::filesystem;
using zorvkit::core::Json;
namespace reader = zorvkit::reader;

constexpr std::int64_t kFrames = 2, kSide = 2048, kChunk = 1024, kOverlap = 16, kBands = 6;

inline zorvkit::format::Meta cube_meta() {
  zorvkit::format::Meta meta;
  meta.shape = {kFrames, kSide, kSide, kBands};
  meta.axes = {"time", "y", "x", "band"};
  meta.dtype = "float32";
  for (std::int64_t b = 0; b < kBands; ++b) {
    zorvkit::format::BandInfo band;
    band.name = "B" + std::to_string(b + 1);
    meta.bands.push_back(band);
  }
  meta.crs = "EPSG:32633";
  meta.transform = zorvkit::format::Affine(10.0, 0.0, 500000.0, 0.0, -10.0, 4000000.0);
  return meta;
}

// One chunk's blob over its window: the layout's network with weights
// initialised from `seed`, a disc of nodata that moves between frames, and
// one stored correction in every 97th sample.
inline std::string chunk_blob(const Json& config, std::uint64_t seed, const reader::ChunkBounds& window) {
  std::ostringstream quiet;
  const std::int64_t h = window.y.end - window.y.start;
  const std::int64_t w = window.x.end - window.x.start;

  zorvkit::encoder::FitRuntime init(config, "cpu");
  init.initialize_weights(seed);
  const std::vector<float> flat = init.weights();
  const auto components =
      zorvkit::encoder::weight_components(flat, zorvkit::native::model_layout(config));
  const zorvkit::encoder::WeightsSection weights =
      zorvkit::encoder::build_weights_bytes(components, 8, quiet);

  std::vector<std::uint8_t> valid(static_cast<std::size_t>(kFrames * h * w), 1);
  for (std::int64_t t = 0; t < kFrames; ++t) {
    const std::int64_t cy = h / 3 + 40 * t, cx = w / 2 - 40 * t, r = h / 8;
    for (std::int64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < w; ++x) {
        if ((y - cy) * (y - cy) + (x - cx) * (x - cx) < r * r) {
          valid[static_cast<std::size_t>((t * h + y) * w + x)] = 0;
        }
      }
    }
  }
  zorvkit::encoder::MaskSource mask_source;
  mask_source.cell_validity = std::span<const std::uint8_t>(valid);
  mask_source.pixel_validity = mask_source.cell_validity;
  const std::string mask =
      zorvkit::encoder::build_mask_bytes("dynamic", kFrames, h, w, mask_source, config, quiet);

  zorvkit::encoder::ResidualOutliers outliers;
  const std::int64_t samples = kFrames * h * w * kBands;
  for (std::int64_t i = 0; i < samples; i += 97) {
    outliers.indices.push_back(i);
    outliers.values.push_back(0.01f * static_cast<float>(i % 7) - 0.03f);
  }
  const zorvkit::encoder::ResidualRequest request{.frames = kFrames,
                                                  .height = h,
                                                  .width = w,
                                                  .bands = kBands,
                                                  .residual_threshold = 0.005,
                                                  .residual_dtype = "int16"};
  const zorvkit::encoder::ResidualSection residuals = zorvkit::encoder::build_residual_bytes(
      request, Json(), config, [&](const Json&, const std::string&) { return outliers; }, nullptr,
      quiet);

  zorvkit::format::ChunkMeta record;
  record.model_config = config;
  record.quantization_info = zorvkit::format::QuantizationInfo::from_dict(weights.quantization_info);
  record.train_data_range = Json::array();
  for (std::int64_t b = 0; b < kBands; ++b) record.train_data_range.push_back(Json::array({0.0, 1.0}));
  record.has_residuals = true;
  record.residual_info = zorvkit::format::ResidualInfo::from_dict(residuals.residual_info);
  record.extras = Json{{"norm_mode", 3}};
  return zorvkit::format::write_chunk_bytes(record, weights.section, mask, residuals.section);
}

// The benchmark's container of `layout`, written once per run into a
// temporary directory that is removed at exit.
class Containers {
 public:
  ~Containers() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  const fs::path& of(int layout) {
    auto it = paths_.find(layout);
    if (it != paths_.end()) return it->second;
    fs::create_directories(dir_);
    const fs::path path = dir_ / (std::string(zorvkit::bench::runtime_layout_name(layout)) + ".zorv");
    const Json config = zorvkit::bench::runtime_layout(layout);
    const zorvkit::format::Meta meta = cube_meta();
    const reader::CubeExtent cube{kFrames, kSide, kSide};
    reader::Manifest manifest;
    manifest.chunk_grid.time = {1, true, kFrames};
    manifest.chunk_grid.y = {kSide / kChunk, true, kChunk};
    manifest.chunk_grid.x = {kSide / kChunk, true, kChunk};
    manifest.overlap = kOverlap;
    std::vector<reader::ChunkBlob> blobs;
    for (std::int64_t cy = 0; cy < kSide / kChunk; ++cy) {
      for (std::int64_t cx = 0; cx < kSide / kChunk; ++cx) {
        reader::ChunkEntry entry;
        entry.id = {0, cy, cx};
        entry.bounds = {{0, kFrames}, {cy * kChunk, (cy + 1) * kChunk}, {cx * kChunk, (cx + 1) * kChunk}};
        entry.file = zorvkit::format::encode_chunk_filename({0, cy, cx}, {"time", "y", "x"});
        std::string blob = chunk_blob(config, static_cast<std::uint64_t>(7 + 2 * cy + cx),
                                      reader::chunk_window(entry, manifest, cube));
        entry.size_bytes = static_cast<std::int64_t>(blob.size());
        manifest.chunks.push_back(entry);
        blobs.push_back({entry.file, std::move(blob)});
      }
    }
    reader::write_container(path, meta, manifest, blobs);
    return paths_.emplace(layout, path).first->second;
  }

 private:
  fs::path dir_ = fs::temp_directory_path() / ("zorvkit_facade_bench_" + std::to_string(getpid()));
  std::map<int, fs::path> paths_;
};

inline Containers& containers() {
  static Containers instance;
  return instance;
}

}  // namespace zorvkit::bench::facade
