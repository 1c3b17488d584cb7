// Collection queries against the single-container facade they route to: a
// collection of 2 x 2 adjacent members, each 8 x 512 x 512 x 2 in 2 x 2
// chunks with a 16-pixel halo, every chunk one network of the small layout
// (bench/runtime_layouts.hpp) with a dynamic nodata mask and residuals
// (bench/tiled_container.hpp). On "native_cpu":
//   BM_CollectionPoints: 4,096 random pixel centres of one member over all
//     frames through ZORVCollection::query, against that member's
//     ZORVDataset::series of the same pixels (points/s and their ratio);
//   BM_CollectionWindow: the native-resolution window over all four members
//     and frames (one block) with workers 1 and 4, against each member
//     facade's render_decimated_window of its part, frame by frame
//     (pixel-frames/s; query / render and workers 4 / workers 1);
//   BM_CollectionPrefetch: the point query on a fresh collection (cold: its
//     models load inside the query) against the same query on a fresh
//     collection after prefetch (warm), warm / cold.
// Both sides of a ratio run in the same iterations, readers loaded before
// timing unless cold is measured. The point answers are checked against
// the series once, outside the timing.
//
// Run: build/bench/collection_query_bench
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/runtime_layouts.hpp"
#include "bench/tiled_container.hpp"
#include "zorvkit/core/host_array.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/dataset/collection.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace {

namespace fs = std::filesystem;
namespace dataset = zorvkit::dataset;
using zorvkit::core::HostArray;

constexpr std::int64_t kFrames = 8, kSide = 512, kBands = 2, kPoints = 4096;
constexpr double kPixel = 10.0, kX0 = 500000.0, kY0 = 4000000.0;

// The four members, written once into a temporary folder removed at exit;
// member (r, c) lies r members south and c east of member (0, 0).
class Members {
 public:
  Members() {
    fs::create_directories(dir_);
    zorvkit::bench::TiledCube cube{.frames = kFrames, .side = kSide, .chunk = 256, .overlap = 16, .bands = kBands};
    for (std::int64_t t = 0; t < kFrames; ++t) {
      cube.stamps.push_back("2021-0" + std::to_string(t / 2 + 1) + (t % 2 == 0 ? "-01" : "-15"));
    }
    zorvkit::core::Json config = zorvkit::bench::runtime_layout(1);
    config["n_bands"] = kBands;
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 2; ++c) {
        cube.x0 = kX0 + c * kSide * kPixel;
        cube.y0 = kY0 - r * kSide * kPixel;
        const fs::path path = dir_ / ("m" + std::to_string(r) + std::to_string(c) + ".zorv");
        zorvkit::bench::write_tiled_container(path, cube, config);
        paths_.push_back(path);
      }
    }
  }
  ~Members() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  const fs::path& dir() const { return dir_; }
  // Row-major: m00, m01, m10, m11.
  const std::vector<fs::path>& paths() const { return paths_; }

 private:
  fs::path dir_ = fs::temp_directory_path() / ("zorvkit_collection_bench_" + std::to_string(getpid()));
  std::vector<fs::path> paths_;
};

const Members& members() {
  static const Members instance;
  return instance;
}

std::unique_ptr<dataset::ZORVCollection> open_collection() {
  auto coll = std::make_unique<dataset::ZORVCollection>(
      std::nullopt, dataset::CollectionOptions{.mode = "native_cpu", .workers = 1});
  coll->add(members().dir());
  return coll;
}

// kPoints random pixels of member (0, 0), fixed seed.
struct Pixels {
  std::vector<std::int64_t> rows, cols;
  HostArray centres;  // (kPoints, 2) world x, y
};

const Pixels& pixels() {
  static const Pixels instance = [] {
    Pixels p;
    std::mt19937_64 rng(20211);
    std::uniform_int_distribution<std::int64_t> any(0, kSide - 1);
    std::vector<double> xy;
    for (std::int64_t i = 0; i < kPoints; ++i) {
      p.rows.push_back(any(rng));
      p.cols.push_back(any(rng));
      xy.push_back(kX0 + (static_cast<double>(p.cols.back()) + 0.5) * kPixel);
      xy.push_back(kY0 - (static_cast<double>(p.rows.back()) + 0.5) * kPixel);
    }
    p.centres = HostArray::from_vector({static_cast<std::size_t>(kPoints), 2}, std::move(xy));
    return p;
  }();
  return instance;
}

HostArray query_points(dataset::ZORVCollection& coll) {
  return std::get<HostArray>(coll.query({.points = pixels().centres, .workers = 1}));
}

void series_pass(dataset::ZORVDataset& ds) {
  const Pixels& p = pixels();
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    HostArray s = ds.series(p.rows[i], p.cols[i]);
    benchmark::DoNotOptimize(s.span<float>().data());
  }
}

// The query answers (k, T, C) equal the series' wherever the query has a
// value (it is NaN at nodata, which series does not mask).
bool agrees_with_series(const HostArray& answer, dataset::ZORVDataset& ds) {
  const Pixels& p = pixels();
  const auto a = answer.span<const float>();
  for (std::size_t i = 0; i < p.rows.size(); ++i) {
    const HostArray s = ds.series(p.rows[i], p.cols[i]);
    const auto v = s.span<const float>();
    for (std::size_t k = 0; k < v.size(); ++k) {
      const float got = a[i * v.size() + k];
      if (!std::isnan(got) && got != v[k]) return false;
    }
  }
  return true;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CollectionPoints(benchmark::State& state) {
  auto coll = open_collection();
  dataset::ZORVDataset ds(members().paths()[0], "native_cpu");
  if (!agrees_with_series(query_points(*coll), ds)) {  // also loads both sides' readers
    state.SkipWithError("the point query disagrees with the series");
    return;
  }
  double query_seconds = 0.0, series_seconds = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    HostArray answer = query_points(*coll);
    benchmark::DoNotOptimize(answer.span<float>().data());
    const double q = seconds_since(start);
    state.SetIterationTime(q);
    query_seconds += q;
    start = std::chrono::steady_clock::now();
    series_pass(ds);
    series_seconds += seconds_since(start);
  }
  const double points = static_cast<double>(state.iterations() * kPoints);
  state.SetItemsProcessed(static_cast<std::int64_t>(points));
  state.counters["series_points_per_s"] = points / series_seconds;
  state.counters["ratio"] = series_seconds / query_seconds;
  state.SetLabel("points/s, query / series");
}

void BM_CollectionWindow(benchmark::State& state) {
  auto coll = open_collection();
  const std::array<double, 4> bbox = *coll->bounds();
  // One block holds the whole window, so four workers have four members'
  // jobs to share.
  const auto window = [&](std::int64_t workers) {
    return std::get<HostArray>(coll->query({.bbox = bbox, .workers = workers, .chunk_shape = {8, 1024, 1024}}));
  };
  std::vector<std::unique_ptr<zorvkit::viewer::MultiChunkReaderShim>> shims;
  for (const fs::path& path : members().paths()) {
    shims.push_back(std::make_unique<zorvkit::viewer::MultiChunkReaderShim>(
        std::make_shared<dataset::ZORVDataset>(path, "native_cpu")));
  }
  std::vector<std::int64_t> all(static_cast<std::size_t>(kSide));
  std::iota(all.begin(), all.end(), 0);
  const auto render_pass = [&] {
    for (auto& shim : shims) {
      for (std::int64_t t = 0; t < kFrames; ++t) {
        HostArray frame = shim->render_decimated_window(std::nullopt, t, all, all);
        benchmark::DoNotOptimize(frame.span<float>().data());
      }
    }
  };
  window(1);  // loads the models, outside the timing
  render_pass();

  double one_seconds = 0.0, four_seconds = 0.0, render_seconds = 0.0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    HostArray a = window(1);
    benchmark::DoNotOptimize(a.span<float>().data());
    const double one = seconds_since(start);
    state.SetIterationTime(one);
    one_seconds += one;
    start = std::chrono::steady_clock::now();
    HostArray b = window(4);
    benchmark::DoNotOptimize(b.span<float>().data());
    four_seconds += seconds_since(start);
    start = std::chrono::steady_clock::now();
    render_pass();
    render_seconds += seconds_since(start);
  }
  const double pixel_frames = static_cast<double>(state.iterations()) * 4.0 * kSide * kSide * kFrames;
  state.SetItemsProcessed(static_cast<std::int64_t>(pixel_frames));
  state.counters["render_pixel_frames_per_s"] = pixel_frames / render_seconds;
  state.counters["workers4_pixel_frames_per_s"] = pixel_frames / four_seconds;
  state.counters["ratio"] = render_seconds / one_seconds;
  state.counters["workers4_over_1"] = one_seconds / four_seconds;
  state.SetLabel("pixel-frames/s, workers 1; query / render");
}

void BM_CollectionPrefetch(benchmark::State& state) {
  std::vector<dataset::TimeValue> frames;
  for (std::int64_t t = 0; t < kFrames; ++t) frames.emplace_back(t);
  double cold_seconds = 0.0, warm_seconds = 0.0;
  for (auto _ : state) {
    auto cold = open_collection();
    auto start = std::chrono::steady_clock::now();
    HostArray a = query_points(*cold);
    benchmark::DoNotOptimize(a.span<float>().data());
    const double c = seconds_since(start);
    cold_seconds += c;
    auto warm = open_collection();
    warm->prefetch({.points = pixels().centres, .time = dataset::TimeSelection{frames}, .workers = 1});
    start = std::chrono::steady_clock::now();
    HostArray b = query_points(*warm);
    benchmark::DoNotOptimize(b.span<float>().data());
    const double w = seconds_since(start);
    state.SetIterationTime(w);
    warm_seconds += w;
  }
  const double points = static_cast<double>(state.iterations() * kPoints);
  state.SetItemsProcessed(static_cast<std::int64_t>(points));
  state.counters["cold_points_per_s"] = points / cold_seconds;
  state.counters["ratio"] = cold_seconds / warm_seconds;
  state.SetLabel("points/s, warm / cold");
}

BENCHMARK(BM_CollectionPoints)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CollectionWindow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CollectionPrefetch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
