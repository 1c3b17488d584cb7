// The multi-chunk facade against the raw decoder: a 2 x 2048 x 2048 x 6
// container of 2 x 2 chunks with a 16-pixel halo, each chunk one network
// of the native runtime benchmark's layouts (bench/runtime_layouts.hpp)
// with a dynamic nodata mask and residuals (bench/tiled_container.hpp). On "native_cpu":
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

#include "bench/facade_container.hpp"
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

using namespace zorvkit::bench::facade;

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
