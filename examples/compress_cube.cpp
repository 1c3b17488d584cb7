// Compresses a folder of dated GeoTIFFs into a ".zorv" container through
// the library, reads it back frame by frame and reports its size and
// accuracy against the folder.
//
//   compress_cube FOLDER OUTPUT.zorv [--threshold X] [--epochs N] [--batch-size N]
//
// The steps are the single-cube path of the library: load the folder
// (bands from its first file, values as stored), prepare, build a small
// model, fit it on the CPU trainer with float32 targets, save with a
// residual track, then open the container through the multi-chunk reader
// and decode every frame. The residual threshold is 0.5 % of each band's
// valid range unless --threshold gives one value (physical units) for
// every band; the rectified container holds every valid value within it.
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "examples/cube_accuracy.hpp"
#include "examples/small_model.hpp"
#include "zorvkit/cli/usage.hpp"
#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/errors.hpp"
#include "zorvkit/core/gdal_raster.hpp"
#include "zorvkit/core/json.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/encoder/compressor.hpp"
#include "zorvkit/encoder/source_scan.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace fs = std::filesystem;
using namespace zorvkit;

namespace {

// Training takes minutes: an output that cannot be written is found before
// it, not after. Missing folders are made when the container is saved, so
// the nearest existing one must take a new file.
void check_writable(const fs::path& output) {
  std::error_code ec;
  if (fs::is_directory(output, ec)) {
    throw core::ValueError("cannot write " + output.string() + ": it is a folder");
  }
  fs::path dir = fs::absolute(output).parent_path();
  while (!fs::exists(dir, ec) && dir.has_parent_path() && dir != dir.parent_path()) {
    dir = dir.parent_path();
  }
  if (!fs::is_directory(dir, ec)) {
    throw core::ValueError("cannot write " + output.string() + ": " + dir.string() +
                           " is not a folder");
  }
  try {
    const core::AtomicFile trial(dir / output.filename());
  } catch (const core::OSError& e) {
    throw core::OSError("cannot write " + output.string() + ": " + e.what());
  }
}

int run(const fs::path& folder, const fs::path& output, std::optional<double> threshold,
        int epochs, int batch_size) {
  check_writable(output);
  const encoder::ProbeResult probe = encoder::probe(folder);
  const auto T = static_cast<std::size_t>(probe.T), H = static_cast<std::size_t>(probe.H),
             W = static_cast<std::size_t>(probe.W), C = static_cast<std::size_t>(probe.n_bands);
  const std::uintmax_t raw_bytes =
      T * H * W * C * core::sample_type_size(core::parse_sample_type(probe.dtype));

  auto compressor = std::make_unique<encoder::ZORVCompressor>("float32", std::nullopt,
                                                              std::nullopt, "native_cpu");
  encoder::FolderLoadOptions load;
  load.expected_bands = probe.n_bands;
  load.scale_factor = 1.0;
  // The loader returns the cube and its nodata flags; preparation releases
  // the compressor's own handles, these stay for the comparison.
  const auto [volume, nodata] = compressor->load_dataset_folder(folder, load);
  // The container holds the samples as float32 values at scale 1.0, and
  // says so: readers take its units from meta.json's dtype and scale.
  compressor->meta_info["dtype"] = "float32";
  const core::HostArray source = volume.astype(core::DType::f32);
  const core::HostArray flags = nodata.astype(core::DType::boolean);
  const auto values = source.span<const float>();
  const auto nodata_flags = flags.span<const std::uint8_t>();
  const std::vector<examples::BandAccuracy> ranges =
      examples::source_ranges(values.data(), nodata_flags.data(), T * H * W, C);

  core::Json thresholds = core::Json::array();
  for (const auto& band : ranges) thresholds.push_back(threshold ? *threshold : 0.005 * band.range());

  compressor->prepare_training_data_optimized();
  compressor->build_zorv_model(examples::small_model());
  encoder::FitSettings fit;
  fit.epochs = epochs;
  fit.batch_size = batch_size;
  if (!compressor->fit(fit)) {
    std::cerr << "error: no valid pixel to train on in " << folder << "\n";
    return 1;
  }
  encoder::SaveOptions save;
  save.save_residuals = true;
  save.residual_threshold = thresholds;
  save.mask_mode = "dynamic";
  compressor->save_zorv(output, save);
  compressor.reset();

  // The rectified sibling exists when some value escaped the threshold.
  fs::path container = output;
  const fs::path rectified =
      output.parent_path() / (output.stem().string() + "-rectified.zorv");
  if (fs::exists(rectified)) container = rectified;

  auto ds = std::make_shared<dataset::ZORVDataset>(container, "native_cpu");
  viewer::MultiChunkReaderShim shim(ds);
  std::vector<std::int64_t> rows(H), cols(W);
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  std::vector<examples::BandAccuracy> accuracy(C);
  for (std::size_t t = 0; t < T; ++t) {
    const core::HostArray frame = shim.render_decimated_window(
        std::nullopt, static_cast<std::int64_t>(t), rows, cols);
    const auto decoded = frame.span<const float>();
    for (std::size_t p = 0; p < H * W; ++p) {
      if (nodata_flags[t * H * W + p]) continue;
      for (std::size_t b = 0; b < C; ++b) {
        const float v = values[(t * H * W + p) * C + b];
        if (std::isnan(v)) continue;
        accuracy[b].add(v, decoded[p * C + b]);
      }
    }
  }
  ds->close();

  std::cout << "\ncube:           " << T << " x " << H << " x " << W << " x " << C << " "
            << probe.dtype << "\n";
  examples::print_sizes(std::cout, "container size: ", fs::file_size(container), raw_bytes);
  std::cout << "read back:      " << container.string() << "\n";
  std::cout << "threshold:      " << core::json_dumps(thresholds) << "\n";
  examples::print_band_table(std::cout, {}, accuracy);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Compress a dated GeoTIFF folder into a .zorv container and read it back",
               "compress_cube"};
  std::string folder, output;
  std::optional<double> threshold;
  int epochs = 10;
  int batch_size = 4096;
  app.add_option("FOLDER", folder, "folder of dated GeoTIFFs")->required()->check(CLI::ExistingDirectory);
  app.add_option("OUTPUT", output, "container to write (.zorv)")->required();
  app.add_option("--threshold", threshold,
                 "residual threshold in physical units (default: 0.5 % of each band's range)")
      ->transform(cli::number_check({.low = 0.0}));
  constexpr cli::IntegerRange kCount{.low = 1, .high = std::numeric_limits<int>::max()};
  app.add_option("--epochs", epochs, "training epochs (at least 2005 steps run)")
      ->transform(cli::integer_check(kCount));
  app.add_option("--batch-size", batch_size, "samples per training step")
      ->transform(cli::integer_check(kCount));
  if (const auto status = cli::parse_arguments(app, argc, argv)) return *status;
  if (const auto status = cli::check_environment({core::EnvScope::kTraining})) return *status;
  try {
    return run(folder, output, threshold, epochs, batch_size);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return cli::kExitFailure;
  }
}
