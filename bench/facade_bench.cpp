// The multi-chunk facade against the raw decoder: a 2 x 2048 x 2048 x 6
// container of 2 x 2 chunks with a 16-pixel halo, each chunk one network
// of the native runtime benchmark's layouts (bench/runtime_layouts.hpp,
// initialised weights, int8 grids) with a dynamic nodata mask and
// residuals, written with the section builders, the chunk codec and the
// container writer. On "native_cpu":
//   BM_FacadeWarm: frame 0 through render_decimated_window over every row
//     and column, the chunk readers cached (loaded before timing);
//   BM_FacadeCold: the same with retain_readers false, so every chunk is
//     read from the container, decoded and released within the pass.
// Both time, in the same iterations, the baseline: each chunk's own
// forward_window over its core (a reader loaded once, outside the
// timing), and report the facade's pixels/s, the baseline's and their
// ratio (facade / raw; the overhead of routing, masks, residuals,
// denormalisation and feather stitching).
//
// Run: build/bench/facade_bench
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/runtime_layouts.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/artifacts.hpp"
#include "zorvkit/encoder/fit_runtime.hpp"
#include "zorvkit/format/blob_codec.hpp"
#include "zorvkit/format/meta.hpp"
#include "zorvkit/native/layout.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/reader/manifest.hpp"
#include "zorvkit/reader/reader.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace {

namespace fs = std::filesystem;
using zorvkit::core::Json;
namespace reader = zorvkit::reader;

constexpr std::int64_t kFrames = 2, kSide = 2048, kChunk = 1024, kOverlap = 16, kBands = 6;

zorvkit::format::Meta cube_meta() {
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
std::string chunk_blob(const Json& config, std::uint64_t seed, const reader::ChunkBounds& window) {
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

Containers& containers() {
  static Containers instance;
  return instance;
}

// The baseline: each chunk's reader, loaded once, and its core's place in
// its window.
struct RawChunk {
  std::unique_ptr<reader::ZORVReader> reader;
  reader::ChunkBounds core;
  reader::ChunkBounds window;
};

std::vector<RawChunk> raw_chunks(const fs::path& path) {
  const reader::Container container = reader::Container::open(path);
  const zorvkit::format::Meta& meta = container.meta();
  const reader::CubeExtent cube{meta.n_frames(), meta.height(), meta.width()};
  std::vector<RawChunk> out;
  for (const reader::ChunkEntry& entry : container.manifest().chunks) {
    RawChunk chunk{std::make_unique<reader::ZORVReader>("native_cpu"), entry.bounds,
                   reader::chunk_window(entry, container.manifest(), cube)};
    chunk.reader->load_chunk(container, entry, chunk.window);
    out.push_back(std::move(chunk));
  }
  return out;
}

// Frame 0 of every chunk over its core through forward_window alone.
void raw_pass(std::vector<RawChunk>& chunks) {
  for (RawChunk& c : chunks) {
    const std::int64_t w = c.core.x.end - c.core.x.start;
    const std::int64_t h = c.core.y.end - c.core.y.start;
    std::vector<float> out = c.reader->model()->forward_window(
        c.core.x.start - c.window.x.start, c.core.y.start - c.window.y.start,
        static_cast<double>(c.window.x.end - c.window.x.start),
        static_cast<double>(c.window.y.end - c.window.y.start), w, w * h, c.reader->frame_time(0));
    benchmark::DoNotOptimize(out.data());
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_facade(benchmark::State& state, bool retain_readers) {
  const int layout = static_cast<int>(state.range(0));
  const fs::path& path = containers().of(layout);
  std::vector<RawChunk> raw = raw_chunks(path);
  auto ds = std::make_shared<zorvkit::dataset::ZORVDataset>(path, "native_cpu");
  zorvkit::viewer::MultiChunkReaderShim shim(ds);
  std::vector<std::int64_t> all(static_cast<std::size_t>(kSide));
  std::iota(all.begin(), all.end(), 0);
  const zorvkit::dataset::RenderOptions options{.retain_readers = retain_readers};
  if (retain_readers) shim.render_decimated_window(std::nullopt, 0, all, all, options);
  raw_pass(raw);  // first touch of the baseline's tables, outside the timing

  double facade_seconds = 0.0;
  double raw_seconds = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    zorvkit::core::HostArray frame = shim.render_decimated_window(std::nullopt, 0, all, all, options);
    benchmark::DoNotOptimize(frame.span<float>().data());
    const double facade = seconds_since(start);
    state.SetIterationTime(facade);
    facade_seconds += facade;
    start = std::chrono::steady_clock::now();
    raw_pass(raw);
    raw_seconds += seconds_since(start);
  }
  const double pixels = static_cast<double>(state.iterations()) * kSide * kSide;
  state.SetItemsProcessed(static_cast<std::int64_t>(pixels));
  state.counters["raw_pixels_per_s"] = pixels / raw_seconds;
  state.counters["ratio"] = (pixels / facade_seconds) / (pixels / raw_seconds);
  state.SetLabel(std::string(zorvkit::bench::runtime_layout_name(layout)) +
                 (retain_readers ? ", warm" : ", cold") + ", pixels/s");
}

void BM_FacadeWarm(benchmark::State& state) { run_facade(state, true); }
void BM_FacadeCold(benchmark::State& state) { run_facade(state, false); }

void layouts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"layout"});
  for (int layout : {0, 1}) b->Args({layout});
  b->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FacadeWarm)->Apply(layouts)->Iterations(3);
BENCHMARK(BM_FacadeCold)->Apply(layouts)->Iterations(1);

}  // namespace
