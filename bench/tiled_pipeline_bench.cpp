// Training throughput of the tiled pipeline against the bare fit.
//
// A generated dated folder (8 frames of 128 x 128 pixels, 2 uint16 bands,
// no nodata) cut into 2 x 2 equal chunks of 64 x 64 pixels without halo,
// every chunk trained on "native_cpu" with the same layout (both grids L=8,
// F=2, H=14; decoder W=64, 2 hidden layers), batch 4096, float32 targets,
// early stopping and importance sampling off. Three figures from one run:
//   prefetch:    training samples/s of a whole encode_tiled run (read,
//                prepare, fit, save, assemble), the next slab read on the
//                worker thread while a chunk trains;
//   no_prefetch: the same with every slab read inline;
//   fit:         samples/s of ZORVCompressor::fit alone on one chunk-sized
//                cube in memory (read and prepared before the clock starts).
// Samples are the fit's steps x the batch, counted the same for all three.
// The ratios prefetch/fit and no_prefetch/fit show what the pipeline
// around the training costs; the goal with prefetch is >= 0.90.
//
// Run: build/bench/tiled_pipeline_bench
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/small_layout.hpp"
#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/sources.hpp"
#include "zorvkit/tiled/encoder.hpp"
#include "zorvkit/tiled/encoder_internal.hpp"

namespace {

namespace fs = std::filesystem;
using zorvkit::core::DateTime;
using zorvkit::core::Json;

constexpr std::int64_t kFrames = 8, kSize = 128, kTile = 64, kBands = 2, kBatch = 4096;
constexpr std::int64_t kChunks = (kSize / kTile) * (kSize / kTile);

Json model_keys() {
  return {{"xy_hash_size", 14},       {"xy_base_resolution", 16}, {"xy_n_levels", 8},
          {"xy_per_level_scale", 1.5}, {"xy_features_per_level", 2}, {"t_hash_size", 14},
          {"t_base_resolution", 16},  {"t_n_levels", 8},          {"t_per_level_scale", 1.5},
          {"t_features_per_level", 2}, {"spatial_scale", 1.0},     {"decoder_hidden", 64},
          {"n_hidden_layers", 2},     {"disable_temporal", false}};
}

Json run_override() {
  Json o = model_keys();
  o["epochs"] = 1;
  o["lr"] = 0.01;
  o["batch_size"] = kBatch;
  o["train_mode"] = "native_cpu";
  o["train_dtype"] = "float32";
  o["early_stop"] = false;
  o["importance_sampling"] = false;
  return o;
}

// A smooth field per band and frame, well inside the uint16 range.
void write_folder(const fs::path& dir) {
  fs::create_directories(dir);
  for (std::int64_t t = 0; t < kFrames; ++t) {
    zorvkit::core::RasterData data(zorvkit::core::SampleType::kUInt16, kBands, kSize, kSize);
    auto v = data.values<std::uint16_t>();
    std::size_t i = 0;
    for (std::int64_t b = 0; b < kBands; ++b) {
      for (std::int64_t r = 0; r < kSize; ++r) {
        for (std::int64_t c = 0; c < kSize; ++c) {
          const double x = static_cast<double>(c) / kSize, y = static_cast<double>(r) / kSize;
          v[i++] = static_cast<std::uint16_t>(3000.0 + 1500.0 * std::sin(6.0 * x + b) *
                                                           std::cos(5.0 * y - 0.3 * t));
        }
      }
    }
    zorvkit::core::GeoTiffOptions options;
    options.crs = "EPSG:4326";
    options.transform = zorvkit::format::Affine(0.01, 0.0, 10.0, 0.0, -0.01, 50.0);
    const DateTime date = DateTime(2024, 1, 1).plus_days(t * 16);
    zorvkit::core::write_geotiff(dir / ("frame_D" + date.strftime("%Y%m%d") + "_.tif"), data,
                                 options);
  }
}

struct FitFigure {
  double samples_per_s = 0.0;
  std::int64_t steps = 0;
};

// The fit of chunk [0, 0, 0] alone, set up exactly as the pipeline's chunk
// training sets it up.
FitFigure bare_fit(const fs::path& folder) {
  using namespace zorvkit;
  std::ostringstream quiet;
  auto src = encoder::open_source(folder);
  tiled::TrainChunkArgs args;
  tiled::ChunkSlab slab = tiled::_read_chunk_volume(*src, 0, kFrames, 0, kTile, 0, kTile,
                                                    std::vector<double>{0.0001}, std::nullopt,
                                                    std::nullopt, core::DType::f32);
  args.vol = std::move(slab.vol);
  args.mask = std::move(slab.mask);
  args.dates_seg = *src->dates;
  args.seg_start = args.dates_seg.front();
  args.seg_end = args.dates_seg.back();
  args.transform_list = std::array<double, 6>{0.01, 0.0, 10.0, 0.0, -0.01, 50.0};
  args.crs = src->crs;
  args.band_names = {"B1", "B2"};
  args.band_scales = std::vector<double>{0.0001, 0.0001};
  args.src_dtype = "uint16";
  Json meta_info = tiled::_chunk_meta_info(args);

  auto c = std::make_unique<encoder::ZORVCompressor>("float32", args.seg_start, args.seg_end, "native_cpu", quiet);
  c->volume = std::move(args.vol);
  c->nodata_mask_vol = std::move(args.mask);
  c->trans_matrix = meta_info["trans_matrix"];
  c->meta_info = std::move(meta_info);
  c->prepare_training_data_optimized(false, 3, false, Json::array({1, 1}));
  const Json k = model_keys();
  encoder::ModelOptions model = bench::small_layout();
  model.block_size = Json::array({1, 1});
  model.disable_temporal = k["disable_temporal"];
  c->build_zorv_model(model);
  encoder::FitSettings fit;
  fit.epochs = 1;
  fit.batch_size = kBatch;
  fit.lr = 0.01;
  fit.lr_hash = 0.01;  // the native trainer has one rate
  fit.loss_type = tiled::_TRAIN_OPT_DEFAULTS.at("train_loss_type").get<std::string>();
  fit.early_stop = false;
  fit.importance_sampling = false;
  const auto start = std::chrono::steady_clock::now();
  c->fit(fit);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  FitFigure figure;
  figure.steps = c->model->step();
  figure.samples_per_s = static_cast<double>(figure.steps * kBatch) / seconds;
  return figure;
}

double pipeline_seconds(const fs::path& folder, const fs::path& out, bool prefetch) {
  zorvkit::tiled::EncodeTiledOptions o;
  o.input_path = folder;
  o.output_path = out;
  o.xy_tile_size = kTile;
  o.params_override = run_override();
  o.prefetch_chunks = prefetch;
  o.bake_preview = false;
  std::ostringstream quiet;
  const auto start = std::chrono::steady_clock::now();
  zorvkit::tiled::encode_tiled(o, quiet);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TiledPipelineAgainstBareFit(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / "zorvkit_tiled_pipeline_bench";
  fs::remove_all(dir);
  write_folder(dir / "in");
  for (auto _ : state) {
    // The bare fit before and after the runs, so that a change of machine
    // load weighs on every figure alike.
    const FitFigure before = bare_fit(dir / "in");
    const double with = pipeline_seconds(dir / "in", dir / "on.zorv", true);
    const double without = pipeline_seconds(dir / "in", dir / "off.zorv", false);
    const FitFigure after = bare_fit(dir / "in");
    const double fit = 0.5 * (before.samples_per_s + after.samples_per_s);
    const double samples = static_cast<double>(kChunks * before.steps * kBatch);
    state.counters["fit_samples_per_s"] = fit;
    state.counters["prefetch_samples_per_s"] = samples / with;
    state.counters["no_prefetch_samples_per_s"] = samples / without;
    state.counters["prefetch_over_fit"] = samples / with / fit;
    state.counters["no_prefetch_over_fit"] = samples / without / fit;
    state.SetIterationTime(with);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_TiledPipelineAgainstBareFit)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
