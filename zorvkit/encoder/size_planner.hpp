// The size-driven planner: from what probing learned about an input (rows,
// columns, frames, bands, sample type, dates) it derives tiling, hash-grid,
// decoder, training and output parameters, estimates their cost, renders a
// plain-text report and converts the parameters into the sectioned
// configuration dictionary that a configuration file is written from.
//
// Every function is pure: no file, no environment variable, no state kept
// between calls. Re-entrant; the constants are immutable.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvkit/core/json.hpp"
#include "zorvkit/encoder/source_scan.hpp"
#include "zorvkit/utils/grid_sizing.hpp"

namespace zorvkit::encoder {

// Exported for callers that size grids themselves; no planner step reads them.
inline constexpr int CLIFF_LOG2 = 27;
inline constexpr int L_MAX_XY = 10;
inline constexpr int L_MAX_T = 8;
inline constexpr int HASH_MAX_T = 24;
// Smallest table-size exponent the hash sizing returns.
inline constexpr int HASH_MIN = 16;
// Default cap on the table-size exponent, and the spatial grid's cap.
inline constexpr int HASH_MAX_XY = 25;
// Fixed activation share of the GPU memory estimate, in GB.
inline constexpr double ACTIVATION_BUFFER_GB = 2.0;

// Factor from one stored sample step to its physical value, per sample type.
struct DtypeScale {
  std::string_view dtype;
  double scale;
};
inline constexpr std::array<DtypeScale, 5> DTYPE_SCALE{{
    {"uint8", 1.0 / 255.0},
    {"uint16", 0.0001},
    {"int16", 0.0001},
    {"float32", 1.0},
    {"float64", 1.0},
}};
// The DTYPE_SCALE entry of `dtype`; nullopt for a sample type not in the
// table (each caller picks its own fallback).
std::optional<double> dtype_scale(std::string_view dtype);

// One advisory note of a plan.
struct Downgrade {
  std::string rule;
  std::string msg;
  friend bool operator==(const Downgrade&, const Downgrade&) = default;
};

// The planner's result. `params` (49 keys) and `estimated` (7 keys) are
// ordered JSON objects; `report` is filled by estimate_params after the
// record is built. Plain value; field-wise equality.
struct Plan {
  core::Json params = core::Json::object();
  core::Json estimated = core::Json::object();
  std::vector<Downgrade> downgrades;
  std::string report;
  bool feasible = true;
  friend bool operator==(const Plan&, const Plan&) = default;
};
// The text form of a plan is its report and nothing else.
std::ostream& operator<<(std::ostream& out, const Plan& plan);

// Forced choices of estimate_params; every field may stay unset.
struct EstimateOptions {
  // GPU memory in GB; unset: detected, else 8.0.
  std::optional<double> gpu_mem_gb;
  // Share of the GPU memory that may be planned.
  double safety_factor = 0.85;
  // Pixel rows and columns per decoder query; unset: (1, 1).
  std::optional<std::pair<std::int64_t, std::int64_t>> block_size_override;
  // Tile edge in pixels / segment length in frames. Unset: automatic; 0 or
  // less, or at least the axis length: that axis is not tiled; otherwise
  // that size, also outside the automatic band.
  std::optional<std::int64_t> xy_tile_size_override;
  std::optional<std::int64_t> t_tile_size_override;
  // The plan's "input_valid_range": unset keeps [0, 1]; a value (null,
  // which masks nothing, included) is taken as given.
  std::optional<core::Json> input_valid_range;
  // Host memory this machine has available, in bytes (the caller asks
  // core::available_memory_bytes; the planner reads no machine state).
  // Unset: the need is reported but not compared with anything.
  std::optional<std::int64_t> host_mem_available_bytes;
  // What bounds host_mem_available_bytes when it is not the machine's free
  // memory ("cgroup limit"); the report and the HOST lines name it.
  std::string host_mem_limit;
  // Samples per training step the run will use, for the trainer's batch
  // buffers in the host-memory figure; unset: the tiled run's default.
  std::optional<std::int64_t> train_batch;
};

// Plans `probe`: the GPU budget, block size, spatial and temporal tiling,
// the spatial grid, the spatio-temporal grid and its coordinate scale, the
// parameter dictionary, a memory check (at most one "WARN" downgrade; the
// plan stays feasible), the estimates, and finally the report.
// With host_mem_available_bytes set, a chunk whose training would not fit
// in host memory is tiled finer (space, then time) until it fits, with a
// "HOST" downgrade giving the figures; an axis whose tile size was forced
// is left as forced.
// Throws ValueError for empty probe dates ("ProbeResult.dates must not be
// empty"), block edges below 1 ("block_size edges must be >= 1"), a
// non-finite gpu_mem_gb / safety_factor, or a cube no tiling makes fit in
// the available host memory (naming --xy-tile-size / --t-tile-size);
// OverflowError when the last date is 9999-12-31 or an exact count leaves
// the 64-bit range.
Plan estimate_params(const ProbeResult& probe, const EstimateOptions& options = {});

// The human-readable report of `plan` for `probe`: lines joined by "\n",
// none after the last. Reads "block_size", "xy_tile_size" and "t_tile_size"
// with defaults; any other key it needs missing from params or estimated is
// a KeyError. Throws ValueError for block edges below 1 or empty probe
// dates, IndexError for a "block_size" with fewer than two elements.
std::string build_report(const ProbeResult& probe, const Plan& plan);

// The sectioned configuration ("project", "paths", "data", "train",
// "output", "tiled") of `plan`'s params; only params is read. Throws the
// integer conversion's errors (core::to_int) for a tile size or overlap
// that is not a whole number; no partial result.
core::Json plan_to_config_dict(const Plan& plan, const std::filesystem::path& input_path,
                               const std::filesystem::path& output_model);

// The smallest table-size exponent that keeps the finest level's cells per
// table entry at or below max_collision_ratio, held between HASH_MIN and
// hard_cap (the cap first, HASH_MIN last). Integer arguments take their
// integer part. Throws ValueError "max_collision_ratio must be >= 1.0", or
// naming a NaN or infinite argument.
std::int64_t solve_hash_size_for_collision_ratio(double base_res, double scale,
                                                 utils::Number n_levels, utils::Number dims,
                                                 double max_collision_ratio = 1.0,
                                                 utils::Number hard_cap = HASH_MAX_XY);

}  // namespace zorvkit::encoder
