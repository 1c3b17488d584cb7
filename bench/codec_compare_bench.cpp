// zorvkit against LERC_ZSTD GeoTIFFs at equal maximum error.
//
// One generated cube (default 12 frames of 256 x 256 pixels, 2 float32
// bands: smooth fields that drift over time, noise of about 0.3 % of each
// band's range, and a nodata patch in some frames) is written as a dated
// GeoTIFF folder. zorvkit
// compresses the folder (CPU trainer, float32 targets, residual threshold
// 0.5 % of each band's valid range, dynamic mask) and reads every frame
// back; then every band of every frame is written as a LERC_ZSTD GeoTIFF
// with MAX_Z_ERROR equal to the largest error zorvkit reached in that band,
// and read back. Both report
// bytes, ratio to the raw float32 cube, max error and PSNR at valid pixels,
// and encode and decode seconds; the LERC row is the baseline of the run
// and carries the size ratio zorvkit / LERC.
//
// Sizes: ZORV_CODEC_BENCH_FRAMES, ZORV_CODEC_BENCH_SIZE (edge in pixels).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "examples/cube_accuracy.hpp"
#include "examples/small_model.hpp"
#include "zorvkit/core/datetime.hpp"
#include "zorvkit/core/env.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace fs = std::filesystem;
using namespace zorvkit;

namespace {

constexpr float kNodata = -9999.0f;
constexpr std::int64_t kBands = 2;

// Unset or empty: `fallback`; else the text read as every setting is
// (decimal only), a text that is no integer refused naming the variable.
std::int64_t env_int(const char* name, std::int64_t fallback) {
  const std::optional<std::string> v = core::env_get(name);
  return v && !v->empty() ? core::env_int(name, "") : fallback;
}

struct Cube {
  std::int64_t t = 0, h = 0, w = 0;
  std::vector<float> values;  // (T, H, W, C); kNodata at nodata pixels
  std::vector<std::uint8_t> nodata;  // (T, H, W)
  std::size_t pixels() const { return static_cast<std::size_t>(t * h * w); }
  std::uint64_t raw_bytes() const { return values.size() * sizeof(float); }
};

Cube make_cube(std::int64_t frames, std::int64_t edge) {
  Cube c{frames, edge, edge, {}, {}};
  c.values.resize(c.pixels() * kBands);
  c.nodata.assign(c.pixels(), 0);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 1.5f);
  for (std::int64_t f = 0; f < frames; ++f) {
    const double season = std::sin(2.0 * M_PI * double(f) / double(frames));
    for (std::int64_t y = 0; y < edge; ++y) {
      for (std::int64_t x = 0; x < edge; ++x) {
        const double u = double(x) / double(edge), v = double(y) / double(edge);
        const std::size_t p = static_cast<std::size_t>((f * edge + y) * edge + x);
        // A nodata patch in the middle frames.
        if (f >= frames / 3 && f < frames / 2 && x >= edge / 4 && x < edge / 4 + edge / 8 &&
            y >= edge / 2 && y < edge / 2 + edge / 8) {
          c.nodata[p] = 1;
          for (std::int64_t b = 0; b < kBands; ++b) c.values[p * kBands + b] = kNodata;
          continue;
        }
        const double a = 400.0 + 250.0 * std::sin(5.0 * u + 1.3 * season) * std::cos(4.0 * v) +
                         120.0 * std::exp(-((u - 0.6) * (u - 0.6) + (v - 0.3) * (v - 0.3)) * 18.0) *
                             (1.0 + 0.5 * season);
        const double b = 0.2 + 0.15 * std::cos(3.0 * u + 2.0 * v + 0.8 * season) +
                         0.05 * std::sin(9.0 * u * v);
        c.values[p * kBands] = static_cast<float>(a) + noise(rng);
        c.values[p * kBands + 1] = static_cast<float>(b) + 0.0008f * noise(rng);
      }
    }
  }
  return c;
}

// Frame f as a band-major raster.
core::RasterData frame_raster(const Cube& c, std::int64_t f) {
  core::RasterData data(core::SampleType::kFloat32, kBands, c.h, c.w);
  auto out = data.values<float>();
  const std::size_t plane = static_cast<std::size_t>(c.h * c.w);
  for (std::size_t p = 0; p < plane; ++p) {
    for (std::size_t b = 0; b < static_cast<std::size_t>(kBands); ++b) {
      out[b * plane + p] = c.values[(static_cast<std::size_t>(f) * plane + p) * kBands + b];
    }
  }
  return data;
}

std::string date_name(std::int64_t f) {
  const core::DateTime d = core::DateTime(2023, 1, 1).plus_days(f * std::int64_t{16});
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d%02d%02d", d.year(), d.month(), d.day());
  return std::string("cube_D") + digits + "_.tif";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Adds every valid value of frame f: `decoded` is (H, W, C) pixel-major.
void compare_frame(const Cube& c, std::int64_t f, const float* decoded,
                   std::vector<examples::BandAccuracy>& acc) {
  const std::size_t plane = static_cast<std::size_t>(c.h * c.w);
  for (std::size_t p = 0; p < plane; ++p) {
    const std::size_t g = static_cast<std::size_t>(f) * plane + p;
    if (c.nodata[g]) continue;
    for (std::size_t b = 0; b < static_cast<std::size_t>(kBands); ++b) {
      acc[b].add(c.values[g * kBands + b], decoded[p * kBands + b]);
    }
  }
}

struct Result {
  double bytes = 0, encode_s = 0, decode_s = 0;
  std::vector<examples::BandAccuracy> acc;
  double max_error() const {
    double m = 0;
    for (const auto& a : acc) m = std::max(m, a.max_error);
    return m;
  }
  double mean_psnr() const {
    double s = 0;
    for (const auto& a : acc) s += a.psnr();
    return s / double(acc.size());
  }
};

// The generated folder and both codecs' files live in one temporary
// directory, removed at exit.
struct Shared {
  fs::path dir;
  Cube cube;
  Result zorv;
  bool zorv_done = false;
  ~Shared() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Shared& shared() {
  static Shared s;
  if (s.dir.empty()) {
    s.dir = fs::temp_directory_path() / ("zorvkit-codec-bench-" + std::to_string(::getpid()));
    fs::create_directories(s.dir / "folder");
    s.cube = make_cube(env_int("ZORV_CODEC_BENCH_FRAMES", 12), env_int("ZORV_CODEC_BENCH_SIZE", 256));
    core::GeoTiffOptions options;
    options.nodata = kNodata;
    for (std::int64_t f = 0; f < s.cube.t; ++f) {
      core::write_geotiff(s.dir / "folder" / date_name(f), frame_raster(s.cube, f), options);
    }
  }
  return s;
}

Result run_zorvkit(Shared& s) {
  const Cube& c = s.cube;
  Result r;
  const fs::path out = s.dir / "cube.zorv";
  std::ostringstream log;
  auto start = std::chrono::steady_clock::now();
  {
    auto compressor = encoder::make_compressor("float32", std::nullopt, std::nullopt, "native_cpu", log);
    encoder::FolderLoadOptions load;
    load.expected_bands = kBands;
    load.scale_factor = 1.0;
    compressor->load_dataset_folder(s.dir / "folder", load);
    const std::vector<examples::BandAccuracy> ranges =
        examples::source_ranges(c.values.data(), c.nodata.data(), c.pixels(), kBands);
    core::Json thresholds = core::Json::array();
    for (const auto& band : ranges) thresholds.push_back(0.005 * band.range());
    compressor->prepare_training_data_optimized();
    // A little larger than the example's default: 7 spatial levels of 2^13.
    compressor->build_zorv_model(examples::small_model(13, 7, 12));
    encoder::FitSettings fit;
    fit.epochs = 20;
    fit.batch_size = 8192;
    compressor->fit(fit);
    encoder::SaveOptions save;
    save.save_residuals = true;
    save.residual_threshold = thresholds;
    save.mask_mode = "dynamic";
    compressor->save_zorv(out, save);
  }
  r.encode_s = seconds_since(start);
  // Where the bytes went: weights, mask and residual track.
  std::istringstream lines(log.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Ready:") != std::string::npos || line.find("Packed:") != std::string::npos ||
        line.find("escape track") != std::string::npos) {
      std::cerr << line << "\n";
    }
  }
  fs::path container = s.dir / "cube-rectified.zorv";
  if (!fs::exists(container)) container = out;
  r.bytes = static_cast<double>(fs::file_size(container));

  r.acc.assign(kBands, {});
  std::vector<std::int64_t> rows(static_cast<std::size_t>(c.h)), cols(static_cast<std::size_t>(c.w));
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  std::vector<core::HostArray> frames;
  start = std::chrono::steady_clock::now();
  {
    auto ds = std::make_shared<dataset::ZORVDataset>(container, "native_cpu");
    viewer::MultiChunkReaderShim shim(ds);
    for (std::int64_t f = 0; f < c.t; ++f) {
      frames.push_back(shim.render_decimated_window(std::nullopt, f, rows, cols));
    }
  }
  r.decode_s = seconds_since(start);
  for (std::int64_t f = 0; f < c.t; ++f) {
    compare_frame(c, f, frames[static_cast<std::size_t>(f)].span<const float>().data(), r.acc);
  }
  return r;
}

// One file per frame and band, so that each band gets its own MAX_Z_ERROR:
// zorvkit's largest error in that band.
Result run_lerc(Shared& s, const std::vector<double>& max_z_error) {
  const Cube& c = s.cube;
  Result r;
  const fs::path dir = s.dir / "lerc";
  fs::create_directories(dir);
  const std::size_t plane = static_cast<std::size_t>(c.h * c.w);
  std::vector<core::RasterData> rasters;
  for (std::int64_t f = 0; f < c.t; ++f) {
    const core::RasterData frame = frame_raster(c, f);
    for (std::size_t b = 0; b < static_cast<std::size_t>(kBands); ++b) {
      core::RasterData band(core::SampleType::kFloat32, 1, c.h, c.w);
      const auto from = frame.values<float>().subspan(b * plane, plane);
      std::copy(from.begin(), from.end(), band.values<float>().begin());
      rasters.push_back(std::move(band));
    }
  }
  auto name = [&](std::size_t i) {
    return dir / (std::to_string(i / kBands) + "_b" + std::to_string(i % kBands + 1) + ".tif");
  };
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rasters.size(); ++i) {
    core::GeoTiffOptions options;
    options.nodata = kNodata;
    options.lerc_max_z_error = max_z_error[i % kBands];
    core::write_geotiff(name(i), rasters[i], options);
  }
  r.encode_s = seconds_since(start);
  for (std::size_t i = 0; i < rasters.size(); ++i) r.bytes += static_cast<double>(fs::file_size(name(i)));

  std::vector<core::RasterData> decoded;
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rasters.size(); ++i) decoded.push_back(core::GdalRaster(name(i)).read_all());
  r.decode_s = seconds_since(start);
  r.acc.assign(kBands, {});
  std::vector<float> pixel_major(plane * kBands);
  for (std::int64_t f = 0; f < c.t; ++f) {
    for (std::size_t b = 0; b < static_cast<std::size_t>(kBands); ++b) {
      const auto v = decoded[static_cast<std::size_t>(f) * kBands + b].values<float>();
      for (std::size_t p = 0; p < plane; ++p) pixel_major[p * kBands + b] = v[p];
    }
    compare_frame(c, f, pixel_major.data(), r.acc);
  }
  return r;
}

void report(benchmark::State& state, const Result& r, double raw_bytes) {
  state.counters["bytes"] = r.bytes;
  state.counters["ratio"] = raw_bytes / r.bytes;
  state.counters["max_error"] = r.max_error();
  state.counters["psnr_db"] = r.mean_psnr();
  state.counters["encode_s"] = r.encode_s;
  state.counters["decode_s"] = r.decode_s;
}

void BM_Zorvkit(benchmark::State& state) {
  Shared& s = shared();
  for (auto _ : state) {
    s.zorv = run_zorvkit(s);
    s.zorv_done = true;
  }
  report(state, s.zorv, double(s.cube.raw_bytes()));
}

// The baseline: LERC_ZSTD at the maximum error zorvkit reached in each band.
void BM_LercZstd(benchmark::State& state) {
  Shared& s = shared();
  if (!s.zorv_done) s.zorv = run_zorvkit(s), s.zorv_done = true;
  std::vector<double> max_z_error;
  for (const auto& band : s.zorv.acc) max_z_error.push_back(band.max_error);
  Result r;
  for (auto _ : state) r = run_lerc(s, max_z_error);
  report(state, r, double(s.cube.raw_bytes()));
  state.counters["zorv_over_lerc_bytes"] = s.zorv.bytes / r.bytes;
}

BENCHMARK(BM_Zorvkit)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LercZstd)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
