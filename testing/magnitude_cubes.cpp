/*
 * Builds small GeoTIFF folders through the fixture generator, compresses them by running the
 * command line, and measures how far the decoded container strays from the stored samples. The
 * configuration comes from a planning dry run and is then pointed at one folder per run, so it has
 * to exist before compression starts. Each compression leaves its container and its YAML beside
 * the samples, and the result pairs the error measured here with the one the run recorded itself.
 */
#include "testing/magnitude_cubes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "testing/fixtures.hpp"
#include "testing/stored_samples.hpp"
#include "testing/tiny_config.hpp"
#include "zorvkit/core/atomic_file.hpp"
#include "zorvkit/core/pyformat.hpp"
#include "zorvkit/core/yaml.hpp"
#include "zorvkit/reader/container.hpp"
#include "zorvkit/dataset/dataset.hpp"
#include "zorvkit/viewer/tile_mosaic.hpp"

namespace zorvkit::testing {

namespace fs = std::filesystem;

void write_magnitude_folder(const fs::path& dir, double m, const std::string& sample_type) {
  make_fixture({"dated", dir.string(), "--frames", "3", "--size", "20x16", "--type", sample_type,
                "--range", core::float_repr(0.8 * m), core::float_repr(1.2 * m), "--nodata",
                "-9999"});
}

void write_two_ends_folder(const fs::path& dir, const std::string& low, const std::string& high) {
  std::vector<std::string> args{"dated", dir.string(), "--frames", "3", "--size", "6x8", "--type", "Float32",
                                "--range", "0", "1", "--no-patch", "--nodata", "none"};
  for (int t = 0; t < 3; ++t) {
    for (int row = 0; row < 8; ++row) {
      for (int col = 0; col < 6; ++col) {
        // The frame index enters the parity, so a pixel swaps ends from frame to frame: (row 0,
        // col 0) is low, high, low. The loops add 3 * 8 * 6 = 144 position and value pairs,
        // covering the full grid.
        args.insert(args.end(), {"--sample-at", std::to_string(t) + "," + std::to_string(row) + "," +
                                                    std::to_string(col) + ",0",
                                 "--sample", (t + row + col) % 2 == 0 ? low : high});
      }
    }
  }
  make_fixture(args);
}

double decoded_max_error(const fs::path& container, const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // The extension filter matters because compress_magnitude_folder puts cube.zorv and c.yaml in
    // this same folder.
    if (entry.path().extension() == ".tif") files.push_back(entry.path());
  }
  // The dated names sort in date order, the container's frame order.
  std::sort(files.begin(), files.end());
  auto ds = std::make_shared<dataset::ZORVDataset>(container);
  viewer::MultiChunkReaderShim shim(ds);
  std::vector<std::int64_t> rows(static_cast<std::size_t>(ds->height()));
  std::vector<std::int64_t> cols(static_cast<std::size_t>(ds->width()));
  // Listing each row and column index once asks for the window at full resolution, so decoded[p]
  // lines up with samples[p].
  std::iota(rows.begin(), rows.end(), 0);
  std::iota(cols.begin(), cols.end(), 0);
  double worst = 0.0;
  for (std::size_t t = 0; t < files.size(); ++t) {
    const std::vector<double> samples = stored_samples(files[t], 1);
    const core::HostArray frame =
        shim.render_decimated_window(std::nullopt, static_cast<std::int64_t>(t), rows, cols);
    const auto decoded = frame.span<const float>();
    for (std::size_t p = 0; p < samples.size(); ++p) {
      if (samples[p] == -9999.0 || !std::isfinite(samples[p])) continue;
      const double e = std::fabs(static_cast<double>(decoded[p]) - samples[p]);
      // std::max(worst, NaN) would return worst and lose the failure, so NaN becomes infinity,
      // which no later finite error can lower.
      worst = std::isnan(e) ? std::numeric_limits<double>::infinity() : std::max(worst, e);
    }
  }
  ds->close();
  return worst;
}

core::Json magnitude_config(const fs::path& dir) {
  const fs::path folder = dir / "plan";
  write_magnitude_folder(folder, 1.0, "Float32");
  const fs::path saved = dir / "plan.yaml";
  const CliResult plan =
      run_cli({"quickpack", folder.string(), "--save-config", saved.string(), "--dry-run"});
  if (plan.exit_code != 0) throw std::runtime_error("quickpack failed: " + plan.err);
  core::Json config = core::yaml_load_file(saved);
  // The plan saw only samples from 0.8 to 1.2; a valid range or scale fitted to those would not
  // suit a folder near 1e-30 or 1e6.
  config["data"]["input_valid_range"] = nullptr;
  config["data"]["data_scale"] = 1.0;
  core::Json& train = config["train"];
  const core::Json tiny = tiny_config();
  for (const auto& [key, value] : tiny.items()) {
    // Only keys the saved section already has are replaced, and the planned block_size stays. The
    // epochs and mode set below come after this loop so that they win over the tiny values.
    if (train.contains(key) && key != "block_size") train[key] = value;
  }
  train["epochs"] = 1;
  train["mode"] = "native_cpu";
  config["output"]["bake_preview"] = false;
  return config;
}

MagnitudeRun compress_magnitude_folder(core::Json config, const fs::path& folder, bool residuals,
                                       double threshold) {
  config["paths"]["input_path"] = folder.string();
  const fs::path container = folder / "cube.zorv";
  config["paths"]["output_model"] = container.string();
  config["output"]["save_residuals"] = residuals;
  config["output"]["residual_threshold"] = threshold;
  const fs::path path = folder / "c.yaml";
  core::write_file_atomically(path, core::yaml_dumps(config));
  MagnitudeRun row;
  row.run = run_cli({"compress", "-c", path.string()});
  // A failed run returns with decoded still 0.0, which looks like a perfect result, so check
  // run.exit_code before reading it.
  if (row.run.exit_code != 0) return row;
  row.decoded = decoded_max_error(container, folder);
  const core::Json metrics =
      core::json_loads(reader::Container::open(container).read_sidecar("metrics.json"));
  row.recorded = metrics.at("bands")[0].at("max").get<double>();
  row.recorded_count = metrics.at("bands")[0].at("n_valid").get<std::int64_t>();
  return row;
}

}  // namespace zorvkit::testing
