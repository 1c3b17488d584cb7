// The automatic compression entry points.
//
// `compress` runs one compression strictly from a configuration (a
// ZORVConfig, or the YAML file one is read from) through the tiled pipeline.
// `estimate_config` probes an input, plans every parameter from its size,
// prints the planner's report and returns the editable configuration;
// `quickpack` is estimate_config followed by compress, or only the report
// on a dry run.
//
// Each call runs on the calling thread and keeps nothing between calls.
// Errors of probing, opening the input, planning and the tiled pipeline
// reach the caller unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "zorvkit/config.hpp"
#include "zorvkit/core/json.hpp"

namespace zorvkit::encoder {

// Trains the container `config` describes and returns its path (absolute,
// links resolved). Steps: both paths must be set (ValueError
// "paths.input_path is not set" / "paths.output_model is not set", before
// anything opens); settings no run can use are refused (see
// detail::check_settings); the per-chunk overrides are the set ones of the
// 43 model and training settings, then "lr_hash" (the configured one;
// without it `lr` for the "native_" train modes, else 0.005) and
// "batch_size" (the configured one, else 524288); with tiling off both tile
// sizes are -1 and the temporal overlap 0; the two HiGLASS modes without a
// layout get one built from tile_name and data_scale. A centred window (at
// most 512 x 512) of the first, middle and last frames is read first; with
// an input_valid_range set, a note per band says how many sampled values
// it masks, a range that masks every valid sampled pixel is a ValueError
// that says how to fix it, and one that masks over 1 % prints a warning.
// A container larger than the raw cube ends the run with a warning. The
// configuration is only read.
std::string compress(const ZORVConfig& config);
// compress of ZORVConfig::from_yaml(yaml_path).
std::string compress(const std::filesystem::path& yaml_path);

struct EstimateConfigOptions {
  // GPU memory budget of the planner's feasibility note; unset: its default.
  std::optional<double> gpu_mem_gb{};
  // Input layout; "dual_var_multiband", "higlass", "higlass_lai_fpar" and
  // "twinsat" (any case) are read through their data source instead of
  // being probed as GeoTIFFs. A non-empty mode is written into the
  // configuration unchanged.
  std::optional<std::string> dataset_mode{};
  // Layout mapping of a compound mode; written into the configuration.
  std::optional<core::Json> layout{};
  // Tile edge in pixels / segment length in frames: unset lets the planner
  // choose, 0 or less switches tiling of that axis off.
  std::optional<std::int64_t> xy_tile_size{};
  std::optional<std::int64_t> t_tile_size{};
  // Null (the planner chooses), an integer edge, or a list of one or two.
  core::Json block_size{};
};

// Refuses options no plan can use, before anything is read: gpu_mem_gb not
// positive and finite, a block edge below 1, an xy_tile_size above 0 below
// the block's larger edge. ValueError naming the setting (and
// "block_size must be an int or a 1-2 element sequence").
void check_estimate_options(const EstimateConfigOptions& options);

// Probes `input_path` (a GeoTIFF, a folder of them, or a compound layout's
// root), plans it, prints the report and a line end on standard output and
// returns a new configuration. Without `output_path` the container is the
// input file with the extension ".zorv", or, for a folder, a file named
// after the folder plus ".zorv" inside it; a given output path is kept as
// given. A compound source that declares its own scales gets data_scale
// null (its windows are already physical). The planner's input_valid_range
// [0, 1] is kept when at most 1 % of the sampled values lie outside it;
// otherwise it is null and no value is masked by range. The options are
// checked first (check_estimate_options); the planned configuration is
// checked as compress checks its settings (detail::check_settings and the
// band count) before the report is printed. Writes no file.
ZORVConfig estimate_config(const std::filesystem::path& input_path,
                           const std::optional<std::filesystem::path>& output_path = std::nullopt,
                           const EstimateConfigOptions& options = {});

// An automatic run's configuration with the plan's size estimate, which
// the run's last lines compare with what it wrote.
struct PlannedRun {
  ZORVConfig config;
  double planned_mb = 0.0;  // the plan's container size, MB of 2^20 bytes
};

// estimate_config, keeping the plan's size estimate.
PlannedRun plan_run(const std::filesystem::path& input_path,
                    const std::optional<std::filesystem::path>& output_path = std::nullopt,
                    const EstimateConfigOptions& options = {});

// compress(run.config), then one line "Container size: <written> written;
// the plan's ~<planned> counts only the quantized grids of one chunk"
// before the warning of a container larger than its raw cube.
std::string compress(const PlannedRun& run);

struct QuickpackOptions {
  std::optional<double> gpu_mem_gb{};
  // Print the report and "\n(dry-run: not training)" only.
  bool dry_run = false;
  std::optional<std::int64_t> xy_tile_size{};
  std::optional<std::int64_t> t_tile_size{};
  core::Json block_size{};
};

// estimate_config, then compress; returns the container path, or nothing
// after a dry run (which reads no pixel and writes nothing).
std::optional<std::string> quickpack(
    const std::filesystem::path& input_path,
    const std::optional<std::filesystem::path>& output_path = std::nullopt,
    const QuickpackOptions& options = {});

}  // namespace zorvkit::encoder
